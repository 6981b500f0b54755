// The run context and the file hasher: one HashJob per run with its read buffer, digest context
// and read slots; HashFile turns one file into its digest (or its failure) through a pipeline of
// up to `ovl` asynchronous reads, digested strictly in file order, and hands it to a sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/digest.h"
#include "engine/digestfan.h"
#include "engine/events.h"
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

struct FileProgress;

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
  // Several digests at once (--algos): they take the windows in place of `digest`.
  std::unique_ptr<DigestFan> fan;
  // Where the job tells a progress display how far it is; null without one.
  FileProgress* progress = nullptr;

  HashJob() = default;
  ~HashJob();
  HashJob(const HashJob&) = delete;
  HashJob& operator=(const HashJob&) = delete;
};

// Sets the job up in the order the hasher relies on: options, digest, buffer of ovl x ioUnit
// bytes, then (only when the buffer exists) the slots and their windows and the reader. A reader
// kind other than Auto forces one back end. A job that is one of several hashing at once leaves
// the cores to the digests: its reads stay on its own thread whatever the algorithm.
void SetUpJob(HashJob& job, HashAlgo algo, uint32_t flags, uint32_t ioUnit, uint32_t ovl,
              platform::ReaderKind kind = platform::ReaderKind::Auto, bool oneOfMany = false);
// True when every slot has its window and a reader is there to fill them.
bool JobCanRead(const HashJob& job);
// Frees the buffer, then the slots and the reader, then the digest.
void TearDownJob(HashJob& job);

// The reads of a file of `size` bytes: the unit (halved while the file would fill fewer than half
// the slots, never below 32 KiB) and how many are in flight at most.
struct ReadPlan {
  uint32_t unit = 0;
  uint32_t inFlight = 0;
};
ReadPlan PlanReads(const HashJob& job, uint64_t size);

// Reads a file whose size is not known (it says 0) to its end into the digest, one unit at a
// time; *size gets the bytes read. False after a failure, as ReadAndDigest.
bool ReadUnsized(HashJob& job, platform::FileHandle file, const wchar_t* name, uint64_t* size,
                 std::wstring* failure, int* failErr);

// Hashes one file with the job's digest; file.path + file.nameIndex is the name its messages
// show. The verbose note, then the digest or the failure, go to sink. False after a failure.
bool HashFile(HashJob& job, const WalkFile& file, WalkSink& sink);
// Reads size (> 0) bytes of an open file through the pipeline into the digest. False after a
// failure, whose whole message line (naming the file as `name`) is put in *failure and the
// system's error code behind it (0 when the file changed size) in *failErr.
// direct: the file's reads bypass the system cache (as OpenFileForRead found).
bool ReadAndDigest(HashJob& job, platform::FileHandle file, uint64_t size, const wchar_t* name,
                   std::wstring* failure, int* failErr = nullptr, bool direct = true);

}  // namespace zyvrel
