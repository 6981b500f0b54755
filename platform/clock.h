// Millisecond clocks and the local calendar time.
#pragma once

#include <cstdint>

namespace zyvrel::platform {

// Monotonic 64-bit milliseconds; null where the system has no such source.
using Tick64Source = uint64_t (*)();
Tick64Source FindTick64Source();
// The 32-bit millisecond tick that wraps after about 49.7 days.
uint32_t TickCount32();

// A calendar date and time, laid out like Windows' SYSTEMTIME (dayOfWeek 0 = Sunday).
struct CalendarTime {
  uint16_t year = 0;
  uint16_t month = 0;  // 1 to 12
  uint16_t dayOfWeek = 0;
  uint16_t day = 0;  // 1 to 31
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

// The local date and time now.
CalendarTime LocalTimeNow();
// A moment given as seconds and nanoseconds since 1970-01-01 UTC, in the local time zone now in
// force (TZ as it is at the call); all zero when the system cannot convert it.
CalendarTime LocalTimeOf(int64_t seconds, int32_t nanoseconds);

}  // namespace zyvrel::platform
