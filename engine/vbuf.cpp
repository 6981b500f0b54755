// VBuf on the platform's reserve/commit/release.
#include "engine/vbuf.h"

#include "platform/memory.h"

namespace zyvrel {

namespace {
constexpr uint64_t kGuard = 4096;  // the reservation's tail that is never committed
}

// A constructor can't return Alloc's result: after a failed reservation base is null, after a
// failed commit committed is 0.
VBuf::VBuf(uint32_t commit, uint32_t max) {
  if (commit || max) Alloc(commit, max);
}

VBuf::~VBuf() {
  if (base) Free();
}

bool VBuf::Alloc(uint32_t commit, uint32_t max) {
  Free();
  uint32_t limit = max ? max : commit;
  void* p = platform::ReserveMemory(static_cast<uint64_t>(limit) + kGuard);
  if (!p) return false;
  base = static_cast<uint8_t*>(p);
  maxSize = limit;
  // If this fails the reservation stays, until Free or the destructor releases it.
  return Grow(commit);
}

bool VBuf::Grow(uint32_t n) {
  // Added in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 and pass.
  if (static_cast<uint64_t>(committed) + n > maxSize) return false;
  if (n == 0) return true;
  if (!platform::CommitMemory(base + committed, n)) return false;
  committed += n;
  return true;
}

void VBuf::Free() {
  if (base) platform::ReleaseMemory(base, static_cast<uint64_t>(maxSize) + kGuard);
  base = nullptr;
  committed = used = maxSize = 0;
}

}  // namespace zyvrel
