// Linux back end: millisecond clocks from CLOCK_BOOTTIME (falling back to CLOCK_MONOTONIC) and
// the local calendar time through localtime_r.
#include "platform/clock.h"

#include <time.h>

namespace zyvrel::platform {

namespace {

uint64_t BootMs() {
  timespec ts;
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

Tick64Source FindTick64Source() {
  return &BootMs;
}

uint32_t TickCount32() {
  return static_cast<uint32_t>(BootMs());
}

CalendarTime LocalTimeOf(int64_t seconds, int32_t nanoseconds) {
  CalendarTime out;
  tzset();  // localtime_r need not look at TZ again by itself
  const time_t t = static_cast<time_t>(seconds);
  tm parts;
  if (localtime_r(&t, &parts) == nullptr) return out;
  out.year = static_cast<uint16_t>(parts.tm_year + 1900);
  out.month = static_cast<uint16_t>(parts.tm_mon + 1);
  out.dayOfWeek = static_cast<uint16_t>(parts.tm_wday);
  out.day = static_cast<uint16_t>(parts.tm_mday);
  out.hour = static_cast<uint16_t>(parts.tm_hour);
  out.minute = static_cast<uint16_t>(parts.tm_min);
  out.second = static_cast<uint16_t>(parts.tm_sec);
  out.milliseconds = static_cast<uint16_t>(nanoseconds / 1000000);
  return out;
}

CalendarTime LocalTimeNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return LocalTimeOf(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

}  // namespace zyvrel::platform
