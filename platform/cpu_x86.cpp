// Processor queries for x86 with GCC or Clang, on every system: CPUID through <cpuid.h>, XGETBV
// as inline assembly.
#include <cpuid.h>

#include "platform/cpu.h"

namespace zyvrel::platform {

CpuIdRegs CpuId(uint32_t leaf, uint32_t subleaf) {
  CpuIdRegs r{};
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

uint64_t XGetBv(uint32_t index) {
  uint32_t lo = 0;
  uint32_t hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return (uint64_t{hi} << 32) | lo;
}

}  // namespace zyvrel::platform
