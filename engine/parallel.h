// Several files at once: workers, each with a job of its own (its ring, its buffer, its
// digest), hash the files of a walk at the same time, and their results are put back in the
// walk's order before they reach the sink, with the stop rules of a serial walk applied there:
// what a serial run would not have reached (the rest of a listing after a failing file, and the
// folders met after it) is hashed perhaps, but never shown or counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/events.h"
#include "engine/hashjob.h"
#include "engine/known.h"
#include "engine/progress.h"

namespace zyvrel {

// What each worker's job is set up with.
struct JobSettings {
  HashAlgo algo = HashAlgo::Xxh3;
  uint32_t flags = 0;
  uint32_t ioUnit = 0;
  uint32_t ovl = 0;
  platform::ReaderKind kind = platform::ReaderKind::Auto;
  std::vector<HashAlgo> algos;     // several digests in one pass (empty: algo alone)
  ProgressBoard* board = nullptr;  // one slot per worker, for a progress display
  // Digests known already (an update's manifest): a file found unchanged there is not read.
  const KnownDigests* known = nullptr;
  // Once an end signal is caught (platform/endsignal.h), files not yet taken are not hashed:
  // a run that saves its work on that signal ends soon after it.
  bool endOnSignal = false;
};

class ParallelHasher final : public WalkSink {
 public:
  // Starts `workers` threads, each with its own job; results go to `out` in the walk's order.
  ParallelHasher(WalkSink& out, unsigned workers, const JobSettings& settings);
  ~ParallelHasher() override;
  ParallelHasher(const ParallelHasher&) = delete;
  ParallelHasher& operator=(const ParallelHasher&) = delete;

  // True when every worker's job could be set up (its buffer and its reader).
  bool ready() const { return ready_; }
  // Waits for every file queued and passes everything on.
  void Finish();
  // The files and bytes read, of the results passed on.
  uint64_t files() const { return files_; }
  uint64_t bytes() const { return bytes_; }

  uint32_t BeginListing(uint32_t parent, uint32_t indexInParent) override;
  void At(uint32_t listing, uint32_t index) override;
  bool Hash(HashJob& job, const WalkFile& file) override;
  void Argument(const wchar_t* typed, int rootIndex) override;
  void Folder(const wchar_t* path, int dispIndex) override;
  void Digest(const WalkFile& file, HashAlgo algo, const uint8_t* digest, uint64_t size) override;
  void FileFailed(const WalkFile& file, const wchar_t* line, int err) override;
  void Note(const wchar_t* line, bool failure) override;
  bool Stopped() const override { return out_.Stopped(); }
  bool Relieve() override;

  struct Item;

 private:
  // Puts an item in the walk's order; Push also passes on what is ready.
  void Place(std::unique_ptr<Item> item);
  void Push(std::unique_ptr<Item> item);
  void StartWorker();
  // A worker that ran out of memory: unless it is the last one running, it hands its file back
  // to the queue and ends (true); the walk's thread joins it.
  bool Retire(unsigned index, Item* item);
  void JoinRetired();
  void FitToDescriptors(unsigned room, size_t slots);
  void Work(unsigned index, ReadAhead& ahead);
  // A file that is known (settings_.known) or must not be hashed now: its events are recorded
  // and true returned, and nothing is read.
  bool Settled(Item* item, const WalkFile& file);
  // The next file for a worker; null at the end, or when the worker should first finish the
  // files it reads ahead.
  Item* Take(HashJob& job, const ReadAhead& ahead);
  // A worker's file is hashed (or failed): its result may be passed on.
  void Done(Item* item, bool ok, uint64_t files, uint64_t bytes);
  // Passes on what is ready at the head of the queue; with `until`, waits until at most that
  // many items are left.
  void Drain(size_t until);
  void Emit(Item& item);
  bool Dropped(uint32_t listing, uint32_t index) const;

  WalkSink& out_;
  const JobSettings settings_;
  unsigned maxWorkers_;              // as many as the descriptors allow, at most as asked for
  size_t aheadCapacity_ = SIZE_MAX;  // files a worker may read ahead
  bool noMoreWorkers_ = false;       // the system refused a thread: no further worker is started
  std::atomic<bool> many_{false};    // a second worker has started
  std::vector<std::unique_ptr<HashJob>> jobs_;  // one per worker that may start
  std::vector<std::thread> threads_;            // the workers started (main thread only)
  bool ready_ = false;
  uint64_t files_ = 0;
  uint64_t bytes_ = 0;
  uint32_t listing_ = kNoListing;
  uint32_t index_ = 0;
  // Per listing, by id: dropped as a whole, or from which index on (a failing file's own).
  std::vector<uint8_t> dropped_;
  std::vector<uint32_t> cutoff_;
  uint32_t nextListing_ = 0;

  std::deque<std::unique_ptr<Item>> order_;  // every item, in the walk's order (main thread)
  std::mutex mutex_;
  std::condition_variable work_;  // a file to hash, or the end
  std::condition_variable done_;  // a file hashed
  std::deque<Item*> queue_;       // files not yet taken by a worker
  bool stopping_ = false;
  unsigned running_ = 0;           // workers in their loop
  bool short_ = false;             // a worker ran out of memory: no further one is started
  std::vector<unsigned> retired_;  // workers that ended so, not yet joined
  unsigned idle_ = 0;              // workers waiting for a file
  bool waking_ = false;            // one of them has been woken and has not yet taken a file
  Item* awaited_ = nullptr;        // the file the main thread waits for, if it does
  uint64_t taken_ = 0;             // files taken by the workers so far, in the walk's order
};

// How many workers a run may get when --jobs is not given: four per core the process may run
// on, at most kMaxDefaultJobs. A worker that waits for the device holds no core: a cold tree of
// small files is read only as fast as there are reads and opens in flight (a worker has up to
// ovl reads of short files going, but opens one file at a time), and a warm one loses nothing
// to the extra workers (bench/RESULTS.md). Workers start only as files wait for them.
constexpr unsigned kMaxDefaultJobs = 32;
unsigned DefaultJobs();

}  // namespace zyvrel
