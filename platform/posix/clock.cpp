// POSIX back end: millisecond clocks from CLOCK_BOOTTIME (falling back to CLOCK_MONOTONIC).
#include <time.h>

#include "platform/clock.h"

namespace zyvrel::platform {

namespace {

uint64_t BootMs() {
  timespec ts;
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

Tick64Source FindTick64Source() { return &BootMs; }

uint32_t TickCount32() { return static_cast<uint32_t>(BootMs()); }

}  // namespace zyvrel::platform
