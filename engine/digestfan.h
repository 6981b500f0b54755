// Several digests of one file in one pass: each window the read pipeline completes is handed to
// one thread per digest, and the window is free again only once every one of them has taken it.
// The digests keep the file's order, each on its own core; the slowest one sets the pace.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "engine/digest.h"
#include "platform/reader.h"

namespace zyvrel {

struct HashJob;
class WalkSink;
struct WalkFile;

class DigestFan {
 public:
  // One digest thread per algorithm; `slots` is the number of read windows the job has.
  DigestFan(std::span<const HashAlgo> algos, uint32_t slots);
  ~DigestFan();
  DigestFan(const DigestFan&) = delete;
  DigestFan& operator=(const DigestFan&) = delete;

  // True when every digest and its thread could be made.
  bool ready() const { return ready_; }
  // Hands the completed window of `slot` to every digest (in the order of the calls).
  void Publish(uint32_t slot, const uint8_t* data, uint32_t len);
  // Waits until every digest has taken the last window handed out from `slot`.
  void Release(uint32_t slot);
  // Waits until every window handed out has been taken by every digest.
  void Settle();
  // True when every digest has taken the last window handed out from `slot` (or none was).
  bool Idle(uint32_t slot);

  size_t size() const { return ctxs_.size(); }
  // The i-th digest; only between Settle() and the next Publish.
  DigestCtx& ctx(size_t i) { return *ctxs_[i]; }

 private:
  struct Window {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
  };
  void Run(size_t index);
  bool AllTaken(uint64_t seq) const;  // under mutex_

  std::vector<std::unique_ptr<DigestCtx>> ctxs_;
  std::vector<Window> ring_;       // by sequence number modulo its size
  std::vector<uint64_t> slotSeq_;  // per slot: the sequence number of its last window (0: none)
  std::vector<uint64_t> taken_;    // per digest: how many windows it has taken
  uint64_t published_ = 0;
  bool stopping_ = false;
  bool waiting_ = false;  // the hashing thread waits for a window to be taken
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable more_;   // a window to take, or the end
  std::condition_variable freed_;  // a window taken
  std::vector<std::thread> threads_;
};

// Sets the job up for every digest in `algos` (at least one), in that order: with one, as the
// plain SetUpJob; with more, the job's reads stay on its own thread and a DigestFan takes them.
void SetUpJob(HashJob& job, std::span<const HashAlgo> algos, uint32_t flags, uint32_t ioUnit,
              uint32_t ovl, platform::ReaderKind kind, bool oneOfMany = false);

// The job's digests take a completed window of `slot`: the job's own digest at once, or the
// fan's threads while the pipeline goes on.
void TakeWindow(HashJob& job, uint32_t slot, const uint8_t* data, uint32_t len);
// True when `slot` may be read into again: its last window has been digested.
bool WindowFree(HashJob& job, uint32_t slot);
// Before `slot` is read into again: waits until its last window has been digested.
void FreeWindow(HashJob& job, uint32_t slot);
// Waits until every window handed to the digests has been digested.
void SettleWindows(HashJob& job);
// A new file's digests: every one of them initialised again where it was used, or the one digest
// of a file that names its own algorithm. A BLAKE3 file of at least kTreeMinFile bytes (as its
// size says) is digested on many cores (Blake3Tree).
constexpr uint64_t kTreeMinFile = 1024 * 1024;
void ReinitDigests(HashJob& job, const WalkFile& file, uint64_t size = 0);
// Finalises every digest of the file and hands each result to the sink, in the order given.
void FinishDigests(HashJob& job, const WalkFile& file, uint64_t size, WalkSink& sink);

}  // namespace zyvrel
