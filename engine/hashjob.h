// The file hasher and its context: a HashJob (one per worker, and one for a run on the driver's
// own thread) holds a read buffer, a digest context and read slots; HashFile turns one file into
// its digest (or its failure) through a pipeline of up to `ovl` asynchronous reads, digested
// strictly in file order, and hands it to a sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/blake3tree.h"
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

enum class MapFiles { None, Cached, All };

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
  // A big file's BLAKE3 on many cores: made for the first such file, it takes the windows in
  // place of `digest` while `treeOn`.
  std::unique_ptr<Blake3Tree> tree;
  bool treeOn = false;
  // Which files read through the cache are digested from a mapping of them (MapAndDigest)
  // rather than read: those the cache holds; none where a reader back end was asked for by name,
  // whose reads a mapping would bypass; all of them (ReaderKind::Map).
  MapFiles mapFiles = MapFiles::Cached;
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
// Stops the digests' helpers and closes the reader first (nothing may still target the buffer),
// then frees the buffer, the slots and the digest.
void TearDownJob(HashJob& job);

// The reads of a file of `size` bytes: the unit (halved while the file would fill fewer than half
// the slots, never below 32 KiB) and how many are in flight at most.
struct ReadPlan {
  uint32_t unit = 0;
  uint32_t inFlight = 0;
};
ReadPlan PlanReads(const HashJob& job, uint64_t size);

// The line of a file whose read could not be started (err: the system's code).
std::wstring ReadStartFailure(int err, const wchar_t* name);

// Reads a file whose size is not known (it says 0) to its end into the digest, one unit at a
// time; *size gets the bytes read. False after a failure, as ReadAndDigest.
bool ReadUnsized(HashJob& job, platform::FileHandle file, const wchar_t* name, uint64_t* size,
                 std::wstring* failure, int* failErr);

// Hashes one file with the job's digest; file.path + file.nameIndex is the name its messages
// show. The verbose note, then the digest or the failure, go to sink. False after a failure.
bool HashFile(HashJob& job, const WalkFile& file, WalkSink& sink);
// The two halves of HashFile. OpenForHash opens the file as the job reads it (false after a
// failure, already handed to sink); HashOpened hashes what it opened, closes it and leaves
// opened->handle invalid.
// relief, where given, is asked for room when the open fails for want of descriptors; the open is
// tried again while it gives some.
class OpenRelief {
 public:
  virtual ~OpenRelief() = default;
  // Gives back descriptors the run holds, or waits for others to; false when there is no more to
  // be had.
  virtual bool Relieve() = 0;
};
bool OpenForHash(HashJob& job, const WalkFile& file, WalkSink& sink, platform::OpenedFile* opened,
                 OpenRelief* relief = nullptr);
bool HashOpened(HashJob& job, const WalkFile& file, platform::OpenedFile* opened, WalkSink& sink);

// Reads across files: short files (all of a file in one read) have their reads in flight, each
// in a slot of its own, while the files before them are digested, so that a run of small files
// keeps as many reads going as a big file does. The files are digested strictly in the order
// their reads were started, and each gets exactly the events and counts HashFile gives it.
class ReadAhead {
 public:
  // At most `capacity` files at once (one per slot of the job at the most).
  explicit ReadAhead(HashJob& job, size_t capacity = SIZE_MAX);
  // Waits out every read still in flight and closes the files, without results.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // True when `opened` may be read ahead: it has content, its size says all of it fits one
  // window, and nothing of the run asks for the reads one file at a time (the verbose notes).
  bool Takes(const platform::OpenedFile& opened) const;
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == entries_.size(); }
  size_t size() const { return count_; }
  // The tag of the file that FinishOldest takes next; the i-th oldest with `at`.
  void* OldestTag(size_t at = 0) const { return entries_[(first_ + at) % entries_.size()].tag; }

  // Starts the read of a file that Takes (not full()); the ReadAhead closes it from now on and
  // opened->handle is left invalid. `tag` is the caller's, given back by OldestTag. Allocates
  // nothing: a read that cannot be started fails the file when its turn comes.
  void Start(const WalkFile& file, platform::OpenedFile* opened, void* tag);
  // Waits for the oldest file's read, closes the file and hands its digest or its failure to
  // sink, as HashFile would. False after a failure. The file has left the ReadAhead even when
  // the sink throws.
  bool FinishOldest(WalkSink& sink);

 private:
  struct Entry {
    WalkFile file{};
    platform::OpenedFile opened;
    void* tag = nullptr;
    uint32_t slot = 0;
    uint32_t got = 0;
    int err = 0;               // the read's error, once it has one
    bool startFailed = false;  // the read could not be started
    bool waitFailed = false;   // waiting for it failed: it may still be in flight
    bool inFlight = false;     // started and not yet waited for
    uint64_t ticket = 0;       // the progress display's place of the file
  };
  void Drain(Entry& e);

  HashJob& job_;
  std::vector<Entry> entries_;  // a ring of one entry per slot
  size_t first_ = 0;
  size_t count_ = 0;
};
// Reads size (> 0) bytes of an open file through the pipeline into the digest. False after a
// failure, whose whole message line (naming the file as `name`) is put in *failure and the
// system's error code behind it (0 when the file changed size) in *failErr.
// direct: the file's reads bypass the system cache (as OpenFileForRead found).
bool ReadAndDigest(HashJob& job, platform::FileHandle file, uint64_t size, const wchar_t* name,
                   std::wstring* failure, int* failErr = nullptr, bool direct = true);

// Files of this size and more whose data is in the system cache are digested from a mapping.
constexpr uint64_t kMapFrom = 1 << 20;
// Digests size (> 0) bytes of an open file straight from a mapping of it, without copying them:
// the windows the digests take lie in the mapping, and the pages behind them are let go as the
// digests finish them. *mapped false, with nothing done, where the file cannot be mapped: the
// caller reads it. Otherwise as ReadAndDigest; a page that could not be read fails the file as a
// read error would.
//
// A mapped window costs no buffer, only the pages the system maps for it, so a mapped file's
// windows are longer than its reads: BLAKE3's pool of threads needs work queued well ahead of
// the window it finishes last, or a thread that the system stops for a moment holds all of them
// back, and longer pieces mean fewer hand-overs between threads. On 15 cores, 4 GiB cached: 8
// windows of 1 MiB (pieces of 128 KiB) made 0.7 of b3sum's speed, 8 of 8 MiB (512 KiB pieces,
// 64 MiB in flight) 0.99, 16 of 8 MiB 1.02 at the same CPU time; 4 of 8 MiB or 8 of 4 MiB 0.8.
// The windows ahead are the file's own pages in the page cache, mapped, not allocated: the
// process's anonymous memory stays as it is.
constexpr uint32_t kMapWindowUnits = 8;       // a window is this many read units
constexpr uint32_t kMapWindowsInFlight = 16;  // at least (ovl where it is more)
struct MapPlan {
  uint64_t window = 0;
  uint32_t inFlight = 0;
};
MapPlan PlanMapping(const HashJob& job, uint64_t size);
// How many windows a mapped file has in flight at the most: what a job's digests are made for.
uint32_t MapWindowsInFlight(const HashJob& job);
bool MapAndDigest(HashJob& job, platform::FileHandle file, uint64_t size, const wchar_t* name,
                  std::wstring* failure, int* failErr, bool* mapped);

}  // namespace zyvrel
