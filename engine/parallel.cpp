// Several files at once.
#include "engine/parallel.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>

#include "engine/digestfan.h"
#include "platform/endsignal.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/console.h"
#include "support/outofmemory.h"
#include "support/text.h"

namespace zyvrel {

namespace {

// One event a worker's file gave, kept until the file's turn comes.
struct Recorded {
  enum class Kind : uint8_t { Note, Digest, Failed, Stamp };
  Kind kind = Kind::Note;
  bool failure = false;
  HashAlgo algo = HashAlgo::None;
  int err = 0;
  uint64_t size = 0;
  std::wstring line;
  uint8_t digest[kMaxDigestBytes] = {};
  platform::FileStamp stamp;
};

// A worker's sink: keeps the events of the one file it hashes.
class Recorder final : public WalkSink {
 public:
  explicit Recorder(std::vector<Recorded>* events) : events_(events) {}
  void Folder(const wchar_t*, int) override {}
  void Digest(const WalkFile&, HashAlgo algo, const uint8_t* digest, uint64_t size) override {
    Recorded r;
    r.kind = Recorded::Kind::Digest;
    r.algo = algo;
    r.size = size;
    std::memcpy(r.digest, digest, AlgoSize(algo));
    events_->push_back(std::move(r));
  }
  void Stamp(const WalkFile&, const platform::FileStamp& stamp) override {
    Recorded r;
    r.kind = Recorded::Kind::Stamp;
    r.stamp = stamp;
    events_->push_back(std::move(r));
  }
  void FileFailed(const WalkFile&, const wchar_t* line, int err) override {
    Recorded r;
    r.kind = Recorded::Kind::Failed;
    r.line = line;
    r.err = err;
    events_->push_back(std::move(r));
  }
  void Note(const wchar_t* line, bool failure) override {
    Recorded r;
    r.kind = Recorded::Kind::Note;
    r.line = line;
    r.failure = failure;
    events_->push_back(std::move(r));
  }

 private:
  std::vector<Recorded>* events_;
};

// A worker's job: its digests (one, or several in one pass) and its slot of the progress board.
void SetUpWorkerJob(HashJob& job, const JobSettings& s, unsigned index, bool oneOfMany) {
  const std::span<const HashAlgo> algos =
      s.algos.empty() ? std::span<const HashAlgo>(&s.algo, 1) : std::span<const HashAlgo>(s.algos);
  SetUpJob(job, algos, s.flags, s.ioUnit, s.ovl, s.kind, oneOfMany);
  if (s.board && index < s.board->jobs()) job.progress = &s.board->Slot(index);
}

// How far the walk may run ahead of what is shown, per worker: enough files queued that no
// worker waits while the head of the queue is being read, few enough that a tree of any size
// holds only a small, fixed amount.
constexpr size_t kQueuedPerWorker = 64;
// How many files wait before an idle worker is woken for them.
constexpr size_t kWakeFor = 8;

}  // namespace

struct ParallelHasher::Item {
  enum class Kind : uint8_t { Listing, Argument, Folder, Note, File } kind;
  uint32_t listing = kNoListing;  // where it belongs (a Listing: its parent)
  uint32_t index = 0;             // its place there (a Listing: its place in the parent)
  uint32_t self = 0;              // a Listing's own id
  int nameIndex = 0;
  int dispIndex = 0;
  HashAlgo algo = HashAlgo::None;  // a file's own digest, if it names one
  bool failure = false;
  std::wstring text;  // the folder, the line, the file's path, the argument as typed
  // A file's result, written by its worker before `done`.
  bool done = false;
  bool ok = false;
  uint64_t files = 0;
  uint64_t bytes = 0;
  bool outOfMemory = false;  // the file failed for lack of memory; nothing in events
  std::vector<Recorded> events;
};

namespace {

std::unique_ptr<ParallelHasher::Item> NewItem(ParallelHasher::Item::Kind kind,
                                              const wchar_t* text) {
  auto item = std::make_unique<ParallelHasher::Item>();
  item->kind = kind;
  if (text) item->text = text;
  return item;
}

// An open that finds no descriptor free first gives back those of the files read ahead, then
// waits a little for the other workers to give back theirs.
constexpr int kMostWaits = 200;  // two seconds for one open

class Relief final : public OpenRelief {
 public:
  explicit Relief(const std::function<void()>& finishAll, const ReadAhead& ahead)
      : finishAll_(finishAll), ahead_(ahead) {}
  bool Relieve() override {
    if (!ahead_.empty()) {
      finishAll_();
      return true;
    }
    if (waits_++ >= kMostWaits) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  void Reset() { waits_ = 0; }

 private:
  const std::function<void()>& finishAll_;
  const ReadAhead& ahead_;
  int waits_ = 0;
};
}  // namespace

unsigned DefaultJobs() {
  const unsigned cores = platform::UsableCores();
  return 4 * cores < kMaxDefaultJobs ? 4 * cores : kMaxDefaultJobs;
}

// The first worker is set up here, so that a run that cannot have one knows it at once; the
// others start only when more files wait than idle workers can take, so a run of one file (or
// of a few) never pays for workers it does not use. The first worker's job is the one a single
// big file gets: it keeps the reads' arrangement of a serial run (a slow digest's submission
// thread) until a second worker starts; the others leave the cores to the digests.
ParallelHasher::ParallelHasher(WalkSink& out, unsigned workers, const JobSettings& s)
    : out_(out), settings_(s), maxWorkers_(workers ? workers : 1) {
  jobs_.push_back(std::make_unique<HashJob>());
  SetUpWorkerJob(*jobs_[0], s, 0, false);
  if (!JobCanRead(*jobs_[0])) return;
  FitToDescriptors(platform::OpenFileRoom(), jobs_[0]->slots.size());
  for (unsigned i = 1; i < maxWorkers_; ++i) jobs_.push_back(std::make_unique<HashJob>());
  threads_.reserve(maxWorkers_);
  // What a worker holds for its whole run is taken before it starts, not by a thread that
  // may first run once the walk has used up the memory.
  try {
    auto ahead = std::make_unique<ReadAhead>(*jobs_[0], aheadCapacity_);
    threads_.emplace_back([this, ahead = std::move(ahead)] {
      ThrowOnOutOfMemory throws;
      Work(0, *ahead);
    });
    ready_ = true;
  } catch (const std::system_error&) {
    // No thread to be had (memory, or the system's limit): the run hashes on its own thread.
  } catch (const std::bad_alloc&) {
    RefillMemoryReserve();
  }
}

// Each worker holds its ring's descriptor, the file it hashes and one per file it reads ahead;
// the walk holds one for the folder it lists, and the rest of the run a few (the sums file, the
// crash handler's). As many workers start as fit in what is left of the limit, each with all its
// read-ahead, and at least one, with as much read-ahead as fits.
void ParallelHasher::FitToDescriptors(unsigned room, size_t slots) {
  const unsigned reserve = 8 + room / 16;
  const unsigned usable = room > reserve ? room - reserve : room / 2;
  const unsigned perWorker = static_cast<unsigned>(slots) + 2;
  const unsigned fit = usable / perWorker;
  if (fit < maxWorkers_) maxWorkers_ = fit > 0 ? fit : 1;
  if (fit == 0) aheadCapacity_ = usable > 2 ? usable - 2 : 0;
}

bool ParallelHasher::Relieve() {
  if (order_.empty()) return false;
  Drain(0);
  return true;
}

void ParallelHasher::StartWorker() {
  const unsigned index = static_cast<unsigned>(threads_.size());
  many_.store(true, std::memory_order_relaxed);
  try {
    threads_.emplace_back([this, index] {
      ThrowOnOutOfMemory throws;
      // A worker whose buffer or reader cannot be had leaves the files to the others (the
      // first worker is there from the start).
      std::unique_ptr<ReadAhead> ahead;
      try {
        SetUpWorkerJob(*jobs_[index], settings_, index, /*oneOfMany=*/true);
        if (!JobCanRead(*jobs_[index])) return;
        ahead = std::make_unique<ReadAhead>(*jobs_[index], aheadCapacity_);
      } catch (const std::bad_alloc&) {
        return;
      }
      Work(index, *ahead);
    });
  } catch (const std::system_error&) {
    // No further thread to be had: the workers there are do the rest.
    noMoreWorkers_ = true;
  } catch (const std::bad_alloc&) {
    // Not even the thread's own state: the same, and the walk goes on with its reserve back.
    noMoreWorkers_ = true;
    RefillMemoryReserve();
  }
}

ParallelHasher::~ParallelHasher() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    // What was never taken is never hashed: the run is over.
    queue_.clear();
  }
  work_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

ParallelHasher::Item* ParallelHasher::Take(HashJob& job, const ReadAhead& ahead) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (!ahead.empty()) {
    // Files read ahead are finished before more are taken when nothing else waits, when the
    // other workers wait for files, or when the walk waits for one of them.
    if (queue_.size() <= idle_) return nullptr;
    for (size_t i = 0; i < ahead.size(); ++i) {
      if (ahead.OldestTag(i) == awaited_) return nullptr;
    }
  }
  while (queue_.empty() && !stopping_) {
    ++idle_;
    work_.wait(hold);
    --idle_;
    waking_ = false;  // whoever was woken is awake now, with or without a file
  }
  if (queue_.empty()) return nullptr;
  Item* item = queue_.front();
  queue_.pop_front();
  // The progress display shows the oldest file being read: tickets follow the walk.
  if (job.progress) job.progress->ticket = ++taken_;
  // Wake-ups pass from worker to worker while files wait, not from the walk's thread.
  if (!queue_.empty() && idle_ > 0 && !waking_) {
    waking_ = true;
    hold.unlock();
    work_.notify_one();
  }
  return item;
}

void ParallelHasher::Done(Item* item, bool ok, uint64_t files, uint64_t bytes) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    item->ok = ok;
    item->files = files;
    item->bytes = bytes;
    item->done = true;
    if (item != awaited_) return;
  }
  done_.notify_one();
}

namespace {

// What a file gives when the memory for its own result is not there: it is marked, without
// allocating, and the walk's thread writes its line when it passes the result on.
void OutOfMemory(ParallelHasher::Item* item) {
  item->events.clear();
  item->outOfMemory = true;
}

}  // namespace

// A worker takes the files in the walk's order. A short file's read is started and the file
// left in the read-ahead while the next ones are opened, so that a worker keeps several reads
// in flight on a tree of small files; up to half of them are finished at a time, each in the
// order it was taken. Any other file is hashed through the whole pipeline once the files read
// ahead are finished. A file's events are written to its item only by the worker that took it,
// before the item is marked done.
void ParallelHasher::Work(unsigned index, ReadAhead& ahead) {
  HashJob& job = *jobs_[index];
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++running_;
  }
  // The first worker's reads keep a slow digest's submission thread only while it hashes alone;
  // once others hash beside it, that thread's core is better spent on their digests.
  bool alone = index == 0;
  auto finish = [&](size_t keep) {
    while (ahead.size() > keep) {
      Item* item = static_cast<Item*>(ahead.OldestTag());
      const uint64_t files = job.files;
      const uint64_t bytes = job.bytes;
      bool ok = false;
      try {
        Recorder recorder(&item->events);
        ok = ahead.FinishOldest(recorder);
      } catch (const std::bad_alloc&) {
        OutOfMemory(item);
      }
      Done(item, ok, job.files - files, job.bytes - bytes);
    }
  };
  const std::function<void()> finishAll = [&] { finish(0); };
  Relief relief(finishAll, ahead);
  for (;;) {
    Item* item = Take(job, ahead);
    if (!item) {
      if (ahead.empty()) {
        std::lock_guard<std::mutex> hold(mutex_);
        --running_;
        return;
      }
      finish(0);
      continue;
    }
    if (alone && many_.load(std::memory_order_relaxed)) {
      platform::SetConsumer(&job.reader, platform::Consumer::Fast);
      alone = false;
    }
    const WalkFile file{item->text.c_str(), item->nameIndex, item->dispIndex, item->algo};
    if ((settings_.known || settings_.endOnSignal) && Settled(item, file)) continue;
    platform::OpenedFile opened;
    bool ok = false;
    uint64_t files = job.files;
    uint64_t bytes = job.bytes;
    try {
      Recorder recorder(&item->events);
      relief.Reset();
      if (OpenForHash(job, file, recorder, &opened, &relief)) {
        if (ahead.Takes(opened)) {
          ahead.Start(file, &opened, item);
          if (ahead.full()) finish(ahead.size() / 2);
          continue;
        }
        finish(0);
        // What the files read ahead add to the counts is theirs, not this file's.
        files = job.files;
        bytes = job.bytes;
        ok = HashOpened(job, file, &opened, recorder);
      }
    } catch (const std::bad_alloc&) {
      if (opened.handle != platform::kInvalidFile) platform::CloseFile(opened.handle);
      // While other workers are there, this one gives its memory back and leaves the file to
      // them; only the last fails it.
      item->events.clear();
      if (Retire(index, item)) {
        finish(0);
        TearDownJob(job);
        return;
      }
      OutOfMemory(item);
    }
    Done(item, ok, job.files - files, job.bytes - bytes);
  }
}

bool ParallelHasher::Settled(Item* item, const WalkFile& file) {
  if (settings_.endOnSignal && platform::EndSignalCaught() != 0) {
    // Never shown: the run stops at the walk's next step.
    Done(item, false, 0, 0);
    return true;
  }
  if (!settings_.known) return false;
  if (settings_.known->Skipped(file.path)) {
    Done(item, true, 0, 0);
    return true;
  }
  platform::FileStamp now;
  if (!platform::StampOfPath(file.path, &now)) return false;
  const std::span<const HashAlgo> algos = settings_.algos.empty()
                                              ? std::span<const HashAlgo>(&settings_.algo, 1)
                                              : std::span<const HashAlgo>(settings_.algos);
  uint8_t digests[8 * kMaxDigestBytes];
  if (algos.size() > 8) return false;
  const KnownFile known = settings_.known->Find(file.path, now, algos, digests);
  if (known == KnownFile::Unknown) return false;
  if (known == KnownFile::Same) {
    try {
      Recorder recorder(&item->events);
      recorder.Stamp(file, now);
      size_t at = 0;
      for (HashAlgo algo : algos) {
        recorder.Digest(file, algo, digests + at, now.size);
        at += AlgoSize(algo);
      }
    } catch (const std::bad_alloc&) {
      OutOfMemory(item);
    }
  }
  // A file kept unread counts as a file, with no bytes read.
  Done(item, true, known == KnownFile::Same ? 1 : 0, 0);
  return true;
}

bool ParallelHasher::Retire(unsigned index, Item* item) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (running_ <= 1) return false;
    --running_;
    short_ = true;
    queue_.push_front(item);
    retired_.push_back(index);
    if (idle_ > 0 && !waking_) wake = waking_ = true;
  }
  if (wake) work_.notify_one();
  return true;
}

void ParallelHasher::JoinRetired() {
  std::vector<unsigned> retired;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (retired_.empty()) return;
    retired.swap(retired_);
  }
  // Their threads' stacks go back as well: a retired worker ends once its read-ahead is done.
  for (unsigned index : retired) {
    if (index < threads_.size() && threads_[index].joinable()) threads_[index].join();
  }
}

void ParallelHasher::Place(std::unique_ptr<Item> item) {
  item->listing = item->kind == Item::Kind::Listing ? item->listing : listing_;
  if (item->kind != Item::Kind::Listing) item->index = index_;
  order_.push_back(std::move(item));
}

void ParallelHasher::Push(std::unique_ptr<Item> item) {
  Place(std::move(item));
  Drain(kQueuedPerWorker * maxWorkers_);
}

uint32_t ParallelHasher::BeginListing(uint32_t parent, uint32_t indexInParent) {
  auto item = NewItem(Item::Kind::Listing, nullptr);
  item->listing = parent;
  item->index = indexInParent;
  item->self = nextListing_++;
  const uint32_t id = item->self;
  Push(std::move(item));
  return id;
}

void ParallelHasher::At(uint32_t listing, uint32_t index) {
  listing_ = listing;
  index_ = index;
}

bool ParallelHasher::Hash(HashJob&, const WalkFile& file) {
  auto item = NewItem(Item::Kind::File, file.path);
  // The room for the file's results is made here, where it is let go: memory a worker took for
  // them would go back to that worker's heap from this thread, and many workers' heaps grow
  // apart with the tree.
  item->events.reserve(settings_.algos.empty() ? 2 : settings_.algos.size() + 1);
  item->nameIndex = file.nameIndex;
  item->dispIndex = file.dispIndex;
  item->algo = file.algo;
  Item* raw = item.get();
  // The walk owns the item before a worker can take it. When the queue cannot grow, the item
  // is done with nothing to show and the walk's listing fails for lack of memory.
  Place(std::move(item));
  bool wake = false;
  bool start = false;
  try {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(raw);
    // An idle worker is woken for a few files at a time, not for each (the walk wakes it
    // itself before it waits for one).
    if (idle_ > 0 && !waking_ && queue_.size() >= kWakeFor) wake = waking_ = true;
    // Another worker is started while more files wait than there are idle workers to take
    // them: one that was woken counts as idle until it runs, so files queued before it runs
    // (the arguments of a run, all at once) still find workers of their own.
    start = queue_.size() > idle_ && threads_.size() < maxWorkers_ && !noMoreWorkers_ && !short_;
  } catch (const std::bad_alloc&) {
    raw->ok = true;
    raw->done = true;
    throw;
  }
  if (wake) work_.notify_one();
  if (start) StartWorker();
  JoinRetired();
  Drain(kQueuedPerWorker * maxWorkers_);
  return true;
}

void ParallelHasher::Argument(const wchar_t* typed, int rootIndex) {
  auto item = NewItem(Item::Kind::Argument, typed);
  item->nameIndex = rootIndex;
  Push(std::move(item));
}

void ParallelHasher::Folder(const wchar_t* path, int dispIndex) {
  auto item = NewItem(Item::Kind::Folder, path);
  item->dispIndex = dispIndex;
  Push(std::move(item));
}

// The walk itself sends no results: they come from the workers' own sinks.
void ParallelHasher::Digest(const WalkFile&, HashAlgo, const uint8_t*, uint64_t) {}
void ParallelHasher::FileFailed(const WalkFile&, const wchar_t* line, int) {
  Note(line, true);
}

void ParallelHasher::Note(const wchar_t* line, bool failure) {
  auto item = NewItem(Item::Kind::Note, line);
  item->failure = failure;
  Push(std::move(item));
}

bool ParallelHasher::Dropped(uint32_t listing, uint32_t index) const {
  if (listing == kNoListing || listing >= dropped_.size()) return false;
  return dropped_[listing] || index > cutoff_[listing];
}

void ParallelHasher::Emit(Item& item) {
  switch (item.kind) {
    case Item::Kind::Listing:
      dropped_.push_back(Dropped(item.listing, item.index) ? 1 : 0);
      cutoff_.push_back(0xFFFFFFFFu);
      return;
    case Item::Kind::Argument:
      out_.Argument(item.text.c_str(), item.nameIndex);
      return;
    default:
      break;
  }
  if (Dropped(item.listing, item.index)) return;
  switch (item.kind) {
    case Item::Kind::Folder:
      out_.Folder(item.text.c_str(), item.dispIndex);
      break;
    case Item::Kind::Note:
      out_.Note(item.text.c_str(), item.failure);
      break;
    case Item::Kind::File: {
      const WalkFile file{item.text.c_str(), item.nameIndex, item.dispIndex, item.algo};
      if (item.outOfMemory) {
        out_.FileFailed(file,
                        FmtWStr(L"out of memory hashing \"%ls\"\n",
                                ShownText(item.text.c_str() + item.nameIndex).get())
                            .c_str(),
                        0);
      }
      for (const Recorded& r : item.events) {
        switch (r.kind) {
          case Recorded::Kind::Note:
            out_.Note(r.line.c_str(), r.failure);
            break;
          case Recorded::Kind::Digest:
            out_.Digest(file, r.algo, r.digest, r.size);
            break;
          case Recorded::Kind::Failed:
            out_.FileFailed(file, r.line.c_str(), r.err);
            break;
          case Recorded::Kind::Stamp:
            out_.Stamp(file, r.stamp);
            break;
        }
      }
      files_ += item.files;
      bytes_ += item.bytes;
      // A failing file ends its listing, as in a serial walk: nothing after it there is shown.
      if (!item.ok && StopOnError && item.listing != kNoListing) cutoff_[item.listing] = item.index;
      break;
    }
    default:
      break;
  }
}

// Once the walk has to wait, it waits for the file that leaves half the queue behind it and
// passes on all before it, so that the walk and the workers do not hand files to each other one
// at a time (a wake-up each way per file).
void ParallelHasher::Drain(size_t until) {
  bool waited = false;
  while (!order_.empty()) {
    Item& head = *order_.front();
    if (head.kind == Item::Kind::File) {
      std::unique_lock<std::mutex> hold(mutex_);
      if (!head.done) {
        if (order_.size() <= (waited ? until / 2 : until)) return;
        Item* target = &head;
        if (!waited && until > 1) {
          for (size_t i = order_.size() - 1 - until / 2; i > 0; --i) {
            if (order_[i]->kind == Item::Kind::File) {
              target = order_[i].get();
              break;
            }
          }
        }
        waited = true;
        if (!target->done) {
          awaited_ = target;
          if (!queue_.empty() && idle_ > 0 && !waking_) {
            waking_ = true;
            work_.notify_one();
          }
          done_.wait(hold, [&] { return target->done; });
          awaited_ = nullptr;
        }
        if (!head.done) continue;
      }
    }
    if (!out_.Stopped()) Emit(head);
    order_.pop_front();
  }
}

void ParallelHasher::Finish() {
  Drain(0);
}

}  // namespace zyvrel
