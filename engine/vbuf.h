// VBuf: a region of virtual memory reserved once (maximum plus 4096 bytes) and committed from its
// start on demand. The read buffer of a run, and the crash reporter's buffers.
#pragma once

#include <cstdint>

namespace zyvrel {

struct VBuf {
  uint8_t* base = nullptr;
  uint32_t committed = 0;
  uint32_t used = 0;  // kept by the buffer's user; reset to 0 here
  uint32_t maxSize = 0;

  VBuf() = default;
  explicit VBuf(uint32_t commit, uint32_t max = 0);
  ~VBuf();
  VBuf(const VBuf&) = delete;
  VBuf& operator=(const VBuf&) = delete;

  // Frees any region, reserves max (or commit when max is 0) + 4096 bytes and commits `commit`.
  bool Alloc(uint32_t commit, uint32_t max = 0);
  // Commits n more bytes; false when that would pass maxSize or the commit fails.
  bool Grow(uint32_t n);
  void Free();
};

}  // namespace zyvrel
