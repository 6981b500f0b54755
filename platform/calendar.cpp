// The calendar of a moment given in seconds since 1970: pure arithmetic, the same on every
// system, and safe in a fault handler (no time zone, no library call).
#include "platform/probe.h"

namespace zyvrel::platform {

CalendarTime CalendarOfSeconds(int64_t seconds, int32_t nanoseconds) {
  // Days since 1970-01-01 to a proleptic Gregorian date, by eras of 400 years from 0000-03-01.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int64_t weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  CalendarTime out;
  out.year = static_cast<uint16_t>(year);
  out.month = static_cast<uint16_t>(month);
  out.dayOfWeek = static_cast<uint16_t>(weekday);
  out.day = static_cast<uint16_t>(day);
  out.hour = static_cast<uint16_t>(rest / 3600);
  out.minute = static_cast<uint16_t>(rest / 60 % 60);
  out.second = static_cast<uint16_t>(rest % 60);
  out.milliseconds = static_cast<uint16_t>(nanoseconds / 1000000);
  return out;
}

}  // namespace zyvrel::platform
