// The debug trace: one diagnostic line with the time since start and the calling thread, to the
// debugger channel and, once EnsureConsole has run and while standard error is a terminal, to
// standard error.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "support/format_check.h"

namespace zyvrel {

// The 32-bit millisecond tick taken while static objects are made, before main
// (support/startup.cpp); never changed afterwards.
extern const uint32_t TraceOrigin;

// The line is built in a buffer of this many bytes on the caller's stack; a line holds at most
// kTraceLineBytes - 2 bytes (the last byte is never used).
constexpr int kTraceLineBytes = 8192;

// Writes "SSSS.hh: [tid ]: " and the formatted message. Callers end their formats with a line
// feed; none is added, and a line longer than 8190 bytes is cut there.
void DbgLog(const char* format, ...) __attribute__((format(ZYVREL_PRINTF, 1, 2)));
void DbgLogV(const char* format, va_list args);

// Makes the rest of this process's trace read as part of another run's: the time since origin
// (that run's TraceOrigin) and threadId in every prefix, in place of this process's own. The
// report helper takes both from the crashed process.
void ContinueTrace(uint32_t origin, uint32_t threadId);
// True when trace lines also go to standard error (EnsureConsole has run, as it does for a start
// in a terminal of its own). Signal context.
bool TraceToConsole();

// Where the prefix's numbers come from and where the debugger line goes. The defaults are the
// system's 32-bit tick, the thread id and the debugger channel; tests put their own in.
struct TraceHooks {
  uint32_t (*tickCount)();
  uint32_t (*threadId)();
  void (*debugChannel)(const char* line);
};
// Installs hooks and returns the ones they replace.
TraceHooks SetTraceHooks(const TraceHooks& hooks);

}  // namespace zyvrel
