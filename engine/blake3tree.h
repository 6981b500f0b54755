// BLAKE3 of one big file on many cores. A read window at an offset that is a multiple of its
// piece size is cut into whole subtrees of BLAKE3's tree (a power of two of 1 KiB chunks each);
// a pool of digest threads makes each subtree's chaining values, and they are put on one
// hasher's stack strictly in file order, as its own update would have put them. What is left of
// a window (a file's tail, a short read) goes through the hasher's update in its turn, and the
// root is made by the library's own finalize: the digest is BLAKE3's, bit for bit, however the
// reads were cut. The windows are the job's buffer; a window is free again once all of it is on
// the stack.
#pragma once

#include <blake3.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zyvrel {

class Blake3Tree;

// Makes the BLAKE3 library ready for use on any thread; called before the first hasher of the
// process (by the digest context and the pool).
void Blake3Ready();

// The digest threads, shared by every job of the process.
class Blake3Pool {
 public:
  // Any number of threads, none included: then the threads that wait for their windows digest
  // them themselves.
  explicit Blake3Pool(unsigned threads);
  ~Blake3Pool();
  Blake3Pool(const Blake3Pool&) = delete;
  Blake3Pool& operator=(const Blake3Pool&) = delete;

  // One thread per usable core, started on first use and kept to the end of the process.
  static Blake3Pool& Shared();
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  friend class Blake3Tree;
  void Run();
  Blake3Tree* FindWork();  // under mutex_

  std::mutex mutex_;                // guards the pool and every tree's queue
  std::condition_variable work_;    // a subtree to digest, or the end
  std::vector<Blake3Tree*> trees_;  // the trees of the jobs, each with its own queue
  size_t next_ = 0;                 // the tree looked at first, in turn
  unsigned idle_ = 0;               // threads waiting for work
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class Blake3Tree {
 public:
  // `windows`: the job's read windows, each handed over at most once before it is released.
  Blake3Tree(Blake3Pool& pool, uint32_t windows);
  ~Blake3Tree();
  Blake3Tree(const Blake3Tree&) = delete;
  Blake3Tree& operator=(const Blake3Tree&) = delete;

  // A new file (after whatever the last one left).
  void Begin();
  // The next `len` bytes of the file, in the window of `slot`; valid until Release(slot).
  void Publish(uint32_t slot, const uint8_t* data, uint32_t len);
  // True when all of the last window of `slot` (or none) is digested.
  bool Idle(uint32_t slot);
  // Waits until all of the last window of `slot` is digested, digesting pieces meanwhile.
  void Release(uint32_t slot);
  // Waits until everything handed over is digested.
  void Settle();
  // Settles and writes the file's 32-byte digest.
  void Final(uint8_t* out);

  // The most pieces a window is cut into, and the smallest piece worth a thread.
  static constexpr uint32_t kMaxPieces = 16;
  static constexpr uint32_t kMinPiece = 128 * 1024;

 private:
  friend class Blake3Pool;
  struct Task {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    uint64_t offset = 0;   // in the file
    bool subtree = false;  // a whole subtree: its pair is made on any thread
    bool done = false;     // its pair is made (or there is none to make)
    uint8_t pair[64];
  };
  Task& At(uint64_t seq) { return ring_[seq % ring_.size()]; }
  bool HasWork() const { return claimed_ < published_; }
  // Takes the oldest task nobody has taken, digests it outside the lock, then puts what is done
  // on the stack. Called and returns with the lock held.
  void RunOne(std::unique_lock<std::mutex>& hold);
  void MergeReady(std::unique_lock<std::mutex>& hold);
  // Waits (under the lock) until done() holds, digesting meanwhile those of this tree's pieces
  // before sequence number `needed` that no thread has taken yet.
  template <typename Done>
  void WaitUntil(std::unique_lock<std::mutex>& hold, uint64_t needed, Done done);
  void Queue(const uint8_t* data, uint32_t len, bool subtree);  // under the lock

  Blake3Pool& pool_;
  blake3_hasher hasher_;              // the merge's; only the thread that merges touches it
  std::vector<Task> ring_;            // by sequence number
  std::vector<uint64_t> slotSeq_;     // per slot: one past the sequence number of its last task
  uint64_t fed_ = 0;                  // bytes of the file handed over
  uint64_t published_ = 0;            // tasks queued
  uint64_t claimed_ = 0;              // tasks taken by a thread
  uint64_t merged_ = 0;               // tasks on the stack
  bool merging_ = false;              // a thread is putting tasks on the stack
  unsigned waiters_ = 0;              // threads waiting for merged_ to advance
  std::condition_variable mergedCv_;  // merged_ advanced
};

}  // namespace zyvrel
