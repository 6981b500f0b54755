// Several digests in one pass.
#include "engine/digestfan.h"

#include <new>

#include "engine/events.h"
#include "engine/hashjob.h"
#include "engine/progress.h"

namespace zyvrel {

DigestFan::DigestFan(std::span<const HashAlgo> algos, uint32_t slots)
    : ring_(slots ? slots : 1), slotSeq_(slots ? slots : 1, 0), taken_(algos.size(), 0) {
  for (HashAlgo algo : algos) {
    auto ctx = std::make_unique<DigestCtx>();
    if (!ctx->Init(algo)) return;
    ctxs_.push_back(std::move(ctx));
  }
  try {
    for (size_t i = 0; i < ctxs_.size(); ++i) threads_.emplace_back([this, i] { Run(i); });
  } catch (const std::system_error&) {
    return;  // the threads made so far are joined by the destructor
  }
  ready_ = !ctxs_.empty();
}

DigestFan::~DigestFan() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  more_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool DigestFan::AllTaken(uint64_t seq) const {
  for (uint64_t n : taken_) {
    if (n < seq) return false;
  }
  return true;
}

void DigestFan::Run(size_t index) {
  DigestCtx& ctx = *ctxs_[index];
  uint64_t taken = 0;
  for (;;) {
    Window w;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      more_.wait(hold, [&] { return published_ > taken || stopping_; });
      if (published_ == taken) return;  // stopping, and nothing is left to take
      w = ring_[taken % ring_.size()];
    }
    ctx.Update(w.data, w.len);
    bool wake = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      taken_[index] = ++taken;
      wake = waiting_;
    }
    if (wake) freed_.notify_one();
  }
}

void DigestFan::Publish(uint32_t slot, const uint8_t* data, uint32_t len) {
  {
    std::unique_lock<std::mutex> hold(mutex_);
    const uint64_t seq = published_ + 1;
    // The ring holds as many windows as the job has slots, and a slot is read into again only
    // after Release; this wait only guards the ring against a caller that skipped it.
    if (seq > ring_.size()) {
      waiting_ = true;
      freed_.wait(hold, [&] { return AllTaken(seq - ring_.size()); });
      waiting_ = false;
    }
    ring_[(seq - 1) % ring_.size()] = Window{data, len};
    slotSeq_[slot % slotSeq_.size()] = seq;
    published_ = seq;
  }
  more_.notify_all();
}

void DigestFan::Release(uint32_t slot) {
  std::unique_lock<std::mutex> hold(mutex_);
  const uint64_t seq = slotSeq_[slot % slotSeq_.size()];
  if (seq == 0 || AllTaken(seq)) return;
  waiting_ = true;
  freed_.wait(hold, [&] { return AllTaken(seq); });
  waiting_ = false;
}

bool DigestFan::Idle(uint32_t slot) {
  std::lock_guard<std::mutex> hold(mutex_);
  return AllTaken(slotSeq_[slot % slotSeq_.size()]);
}

void DigestFan::Settle() {
  std::unique_lock<std::mutex> hold(mutex_);
  if (AllTaken(published_)) return;
  waiting_ = true;
  freed_.wait(hold, [&] { return AllTaken(published_); });
  waiting_ = false;
}

void SetUpJob(HashJob& job, std::span<const HashAlgo> algos, uint32_t flags, uint32_t ioUnit,
              uint32_t ovl, platform::ReaderKind kind, bool oneOfMany) {
  job.fan.reset();
  const HashAlgo first = algos.empty() ? HashAlgo::Xxh3 : algos[0];
  // With several digests the job's own thread only reads: the digests have cores of their own.
  SetUpJob(job, first, flags, ioUnit, ovl, kind, oneOfMany || algos.size() > 1);
  if (algos.size() < 2 || !JobCanRead(job)) return;
  auto fan = std::make_unique<DigestFan>(algos, job.ovl);
  // Without its threads the job cannot read: the driver says so as for a missing buffer.
  if (!fan->ready()) {
    platform::CloseReader(&job.reader);
    return;
  }
  job.fan = std::move(fan);
}

void TakeWindow(HashJob& job, uint32_t slot, const uint8_t* data, uint32_t len) {
  ProgressAdd(job.progress, len);
  if (job.treeOn) {
    job.tree->Publish(slot, data, len);
  } else if (job.fan) {
    job.fan->Publish(slot, data, len);
  } else {
    job.digest.Update(data, len);
  }
}

bool WindowFree(HashJob& job, uint32_t slot) {
  if (job.tree && !job.tree->Idle(slot)) return false;
  return !job.fan || job.fan->Idle(slot);
}

void FreeWindow(HashJob& job, uint32_t slot) {
  if (job.tree) job.tree->Release(slot);
  if (job.fan) job.fan->Release(slot);
}

void SettleWindows(HashJob& job) {
  if (job.tree) job.tree->Settle();
  if (job.fan) job.fan->Settle();
}

void ReinitDigests(HashJob& job, const WalkFile& file, uint64_t size) {
  if (!job.fan) {
    // A file checked against a sums line gets that line's digest.
    if (file.algo != HashAlgo::None && job.digest.algo() != file.algo) {
      job.digest.Init(file.algo);
    } else {
      job.digest.ReinitIfUsed();
    }
    job.treeOn = job.digest.algo() == HashAlgo::Blake3 && size >= kTreeMinFile;
    if (job.treeOn) {
      if (!job.tree) {
        job.tree = std::make_unique<Blake3Tree>(Blake3Pool::Shared(), MapWindowsInFlight(job));
      }
      job.tree->Begin();
    }
    return;
  }
  job.fan->Settle();
  for (size_t i = 0; i < job.fan->size(); ++i) job.fan->ctx(i).ReinitIfUsed();
}

void FinishDigests(HashJob& job, const WalkFile& file, uint64_t size, WalkSink& sink) {
  uint8_t result[kMaxDigestBytes];
  if (job.treeOn) {
    job.treeOn = false;
    job.tree->Final(result);
    sink.Digest(file, HashAlgo::Blake3, result, size);
    return;
  }
  if (!job.fan) {
    job.digest.Final(result);
    sink.Digest(file, job.digest.algo(), result, size);
    return;
  }
  job.fan->Settle();
  for (size_t i = 0; i < job.fan->size(); ++i) {
    DigestCtx& ctx = job.fan->ctx(i);
    ctx.Final(result);
    sink.Digest(file, ctx.algo(), result, size);
  }
}

}  // namespace zyvrel
