// Raw processor queries for the XXH3 build choice.
#pragma once

#include <cstdint>

namespace zyvrel::platform {

struct CpuIdRegs {
  uint32_t eax, ebx, ecx, edx;
};

CpuIdRegs CpuId(uint32_t leaf, uint32_t subleaf);
// XGETBV with ECX = index; only valid when CPUID leaf 1 reports OSXSAVE.
uint64_t XGetBv(uint32_t index);

}  // namespace zyvrel::platform
