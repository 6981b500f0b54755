// The run context and the file hasher: one HashJob per run with its read buffer, digest context
// and read slots; HashFile turns one file into one result line through a pipeline of up to `ovl`
// asynchronous reads, digested strictly in file order.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/digest.h"
#include "engine/vbuf.h"
#include "platform/file.h"
#include "platform/reader.h"

namespace zyvrel {

constexpr uint32_t kDefaultIoUnit = 1048576;
constexpr uint32_t kDefaultOvl = 8;
constexpr uint32_t kRequestAlign = 32768;  // every request is a multiple of this
constexpr uint32_t kFlagUseCache = 1;      // read through the system cache

// One read in flight and its fixed window of the buffer.
struct ReadSlot {
  uint64_t offset = 0;  // file offset of the slot's latest read
  uint32_t reqLen = 0;  // true length of the latest request; 0 once nothing is left to wait for
  uint32_t gotLen = 0;  // bytes transferred by the latest read
  uint8_t* data = nullptr;
};

struct HashJob {
  VBuf buf;
  DigestCtx digest;
  std::vector<ReadSlot> slots;
  uint32_t flags = 0;
  uint32_t ioUnit = kDefaultIoUnit;
  uint32_t ovl = kDefaultOvl;
  uint64_t files = 0;
  uint64_t bytes = 0;
  platform::Reader reader;

  HashJob() = default;
  ~HashJob();
  HashJob(const HashJob&) = delete;
  HashJob& operator=(const HashJob&) = delete;
};

// Sets the job up in the order the hasher relies on: options, digest, buffer of ovl x ioUnit
// bytes, then (only when the buffer exists) the slots and their windows and the reader. A reader
// kind other than Auto forces one back end.
void SetUpJob(HashJob& job, HashAlgo algo, uint32_t flags, uint32_t ioUnit, uint32_t ovl,
              platform::ReaderKind kind = platform::ReaderKind::Auto);
// True when every slot has its window and a reader is there to fill them.
bool JobCanRead(const HashJob& job);
// Frees the buffer, then the slots and the reader, then the digest.
void TearDownJob(HashJob& job);

// Hashes one file and prints its result line; path is the full path, name = path + nameIndex is
// what its messages show. False after a failure, whose message is already printed.
bool HashFile(HashJob& job, const wchar_t* path, int nameIndex);
// Reads size (> 0) bytes of an open file through the pipeline into the digest.
bool ReadAndDigest(HashJob& job, platform::FileHandle file, uint64_t size, const wchar_t* name);

}  // namespace zyvrel
