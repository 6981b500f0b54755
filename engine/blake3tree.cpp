// BLAKE3 of one big file on many cores.
#include "engine/blake3tree.h"

#include <system_error>

#include "engine/blake3_subtree.h"
#include "platform/process.h"

namespace zyvrel {
namespace {

constexpr uint32_t kChunk = BLAKE3_CHUNK_LEN;

uint32_t FloorPow2(uint32_t n) {
  uint32_t p = 1;
  while (p <= n / 2) p <<= 1;
  return p;
}

// The size of the subtrees a window of `len` bytes at file offset `offset` is cut into: a power
// of two of at least two chunks that divides the offset, big enough that the window makes no
// more than kMaxPieces of them; 0 when no such cut exists (a window after a short read, say).
uint32_t PieceFor(uint64_t offset, uint32_t len) {
  if (len < 2 * kChunk) return 0;
  const uint32_t most = FloorPow2(len);
  uint32_t piece = Blake3Tree::kMinPiece;
  while (piece < most && len / piece > Blake3Tree::kMaxPieces) piece <<= 1;
  if (piece > most) piece = most;
  if (offset != 0) {
    const uint64_t align = offset & (~offset + 1);  // the lowest 1-bit
    if (align < piece) piece = static_cast<uint32_t>(align);
  }
  if (piece < 2 * kChunk || len / piece > Blake3Tree::kMaxPieces) return 0;
  return piece;
}

}  // namespace

void Blake3Ready() {
  // blake3_dispatch.c asks the processor for its features on first use and keeps the answer in
  // a plain variable, which threads that begin at once would all write: asked once here, and
  // every later use is ordered after it.
  static const bool ready = [] {
    blake3_hasher first;
    blake3_hasher_init(&first);
    uint8_t unused[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&first, unused, sizeof unused);
    return true;
  }();
  (void)ready;
}

Blake3Pool::Blake3Pool(unsigned threads) {
  Blake3Ready();
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  } catch (const std::system_error&) {
    // Fewer threads: the waiting threads digest what the pool's do not.
  }
}

Blake3Pool::~Blake3Pool() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Blake3Pool& Blake3Pool::Shared() {
  // Never destroyed: its threads wait for work until the process ends.
  static Blake3Pool* const pool = new Blake3Pool(platform::UsableCores());
  return *pool;
}

Blake3Tree* Blake3Pool::FindWork() {
  for (size_t i = 0; i < trees_.size(); ++i) {
    const size_t at = (next_ + i) % trees_.size();
    if (trees_[at]->HasWork()) {
      next_ = (at + 1) % trees_.size();
      return trees_[at];
    }
  }
  return nullptr;
}

void Blake3Pool::Run() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    Blake3Tree* tree = FindWork();
    if (tree) {
      tree->RunOne(hold);
      continue;
    }
    if (stopping_) return;
    ++idle_;
    work_.wait(hold);
    --idle_;
  }
}

Blake3Tree::Blake3Tree(Blake3Pool& pool, uint32_t windows)
    : pool_(pool),
      ring_(static_cast<size_t>(windows ? windows : 1) * (kMaxPieces + 1)),
      slotSeq_(windows ? windows : 1, 0) {
  blake3_hasher_init(&hasher_);
  std::lock_guard<std::mutex> hold(pool_.mutex_);
  pool_.trees_.push_back(this);
}

Blake3Tree::~Blake3Tree() {
  std::unique_lock<std::mutex> hold(pool_.mutex_);
  WaitUntil(hold, published_, [&] { return merged_ == published_ && !merging_; });
  auto& trees = pool_.trees_;
  for (size_t i = 0; i < trees.size(); ++i) {
    if (trees[i] == this) {
      trees.erase(trees.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  pool_.next_ = 0;
}

template <typename Done>
void Blake3Tree::WaitUntil(std::unique_lock<std::mutex>& hold, uint64_t needed, Done done) {
  while (!done()) {
    // Waiting is digesting: the pool may be busy with other jobs' pieces, or have no threads.
    // Only a piece that is waited for anyway is taken, so that the caller is back as soon as
    // what it waits for is there (the next read is issued then).
    if (claimed_ < needed) {
      RunOne(hold);
      continue;
    }
    ++waiters_;
    mergedCv_.wait(hold);
    --waiters_;
  }
}

void Blake3Tree::RunOne(std::unique_lock<std::mutex>& hold) {
  Task& task = At(claimed_++);
  if (task.subtree) {
    hold.unlock();
    Blake3SubtreePair(task.data, task.len, task.offset / kChunk, task.pair);
    hold.lock();
  }
  task.done = true;
  MergeReady(hold);
}

void Blake3Tree::MergeReady(std::unique_lock<std::mutex>& hold) {
  // One thread at a time puts the tasks on the stack, oldest first; a task made meanwhile is
  // taken by the same loop.
  if (merging_) return;
  merging_ = true;
  while (merged_ < claimed_ && At(merged_).done) {
    const Task& task = At(merged_);
    hold.unlock();
    if (!task.subtree ||
        !Blake3PushPair(&hasher_, task.pair, task.offset / kChunk, task.len / kChunk)) {
      blake3_hasher_update(&hasher_, task.data, task.len);
    }
    hold.lock();
    ++merged_;
  }
  merging_ = false;
  if (waiters_ > 0) mergedCv_.notify_all();
}

void Blake3Tree::Queue(const uint8_t* data, uint32_t len, bool subtree) {
  Task& task = At(published_++);
  task.data = data;
  task.len = len;
  task.offset = fed_;
  task.subtree = subtree;
  task.done = false;
  fed_ += len;
}

void Blake3Tree::Begin() {
  Settle();
  blake3_hasher_init(&hasher_);
  fed_ = 0;
}

void Blake3Tree::Publish(uint32_t slot, const uint8_t* data, uint32_t len) {
  std::unique_lock<std::mutex> hold(pool_.mutex_);
  // Each window is released before it is handed over again, so the ring has room; this wait
  // only guards it against a caller that did not.
  WaitUntil(hold, published_,
            [&] { return published_ - merged_ + kMaxPieces + 1 <= ring_.size(); });
  const uint64_t before = published_;
  const uint32_t piece = PieceFor(fed_, len);
  uint32_t at = 0;
  if (piece != 0) {
    for (; len - at >= piece; at += piece) Queue(data + at, piece, true);
  }
  if (at < len) Queue(data + at, len - at, false);
  slotSeq_[slot % slotSeq_.size()] = published_;
  const uint64_t added = published_ - before;
  if (added == 0) return;
  const unsigned idle = pool_.idle_;
  hold.unlock();
  if (added >= idle) {
    pool_.work_.notify_all();
  } else {
    for (uint64_t i = 0; i < added; ++i) pool_.work_.notify_one();
  }
}

bool Blake3Tree::Idle(uint32_t slot) {
  std::lock_guard<std::mutex> hold(pool_.mutex_);
  return merged_ >= slotSeq_[slot % slotSeq_.size()];
}

void Blake3Tree::Release(uint32_t slot) {
  std::unique_lock<std::mutex> hold(pool_.mutex_);
  const uint64_t seq = slotSeq_[slot % slotSeq_.size()];
  WaitUntil(hold, seq, [&] { return merged_ >= seq; });
}

void Blake3Tree::Settle() {
  std::unique_lock<std::mutex> hold(pool_.mutex_);
  WaitUntil(hold, published_, [&] { return merged_ == published_ && !merging_; });
}

void Blake3Tree::Final(uint8_t* out) {
  Settle();
  blake3_hasher_finalize(&hasher_, out, BLAKE3_OUT_LEN);
}

}  // namespace zyvrel
