// Win32 back end: GetTickCount64 where the system has it (looked up at run time), the 32-bit
// GetTickCount, and the local calendar time.
#include "platform/clock.h"

#include <windows.h>

namespace zyvrel::platform {

namespace {

CalendarTime FromSystemTime(const SYSTEMTIME& st) {
  CalendarTime out;
  out.year = st.wYear;
  out.month = st.wMonth;
  out.dayOfWeek = st.wDayOfWeek;
  out.day = st.wDay;
  out.hour = st.wHour;
  out.minute = st.wMinute;
  out.second = st.wSecond;
  out.milliseconds = st.wMilliseconds;
  return out;
}

}  // namespace

Tick64Source FindTick64Source() {
  // GetModuleHandleW takes no reference, so there is nothing to free. A null result, here or from
  // the export lookup below, means the system has no 64-bit counter to offer.
  HMODULE kernel = GetModuleHandleW(L"kernel32");
  if (!kernel) return nullptr;
  FARPROC entry = GetProcAddress(kernel, "GetTickCount64");
  return reinterpret_cast<Tick64Source>(reinterpret_cast<void*>(entry));
}

// Milliseconds since system start, wrapping to 0 after 2^32 ms, about 49.7 days.
uint32_t TickCount32() {
  return GetTickCount();
}

CalendarTime LocalTimeOf(int64_t seconds, int32_t nanoseconds) {
  // 100-ns intervals since 1601-01-01 UTC.
  constexpr int64_t kEpochDelta = 11644473600LL;
  // Seconds 0 gives 116444736000000000 ticks; nanoseconds below 100 are dropped.
  const int64_t ticks = (seconds + kEpochDelta) * 10000000LL + nanoseconds / 100;
  // A moment before 1601 would become a huge unsigned value in the split below, so it yields a
  // default CalendarTime, as failed conversions do.
  if (ticks < 0) return CalendarTime{};
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  SYSTEMTIME utc;
  SYSTEMTIME local;
  if (!FileTimeToSystemTime(&ft, &utc)) return CalendarTime{};
  // The null zone selects the system's current one, with daylight saving judged for the converted
  // date rather than for today.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return CalendarTime{};
  return FromSystemTime(local);
}

CalendarTime LocalTimeNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return FromSystemTime(st);
}

}  // namespace zyvrel::platform
