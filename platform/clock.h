// Millisecond clocks.
#pragma once

#include <cstdint>

namespace zyvrel::platform {

// Monotonic 64-bit milliseconds; null where the system has no such source.
using Tick64Source = uint64_t (*)();
Tick64Source FindTick64Source();
// The 32-bit millisecond tick that wraps after about 49.7 days.
uint32_t TickCount32();

}  // namespace zyvrel::platform
