// The debug trace: prefix, message, the debugger channel and the console, and the trace a
// report helper continues.
#include "support/trace.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {

namespace {

TraceHooks Hooks = {&platform::TickCount32, &platform::CurrentThreadId,
                    &platform::DebugChannelWrite};

// Set by ContinueTrace: the other run's origin and thread, in place of this process's.
bool Continued = false;
uint32_t ContinuedOrigin = 0;
uint32_t ContinuedThread = 0;

}  // namespace

TraceHooks SetTraceHooks(const TraceHooks& hooks) {
  TraceHooks old = Hooks;
  Hooks = hooks;
  return old;
}

void ContinueTrace(uint32_t origin, uint32_t threadId) {
  ContinuedOrigin = origin;
  ContinuedThread = threadId;
  Continued = true;
}

bool TraceToConsole() {
  return CachedErr != platform::kInvalidStream;
}

void DbgLogV(const char* format, va_list args) {
  char line[kTraceLineBytes];
  const uint32_t origin = Continued ? ContinuedOrigin : TraceOrigin;
  const uint32_t elapsed = Hooks.tickCount() - origin;  // wraps after about 49.7 days
  const uint32_t thread = Continued ? ContinuedThread : Hooks.threadId();
  int n = snprintf(line, sizeof line, "%04d.%02d: [%4x]: ", static_cast<int>(elapsed / 1000),
                   static_cast<int>(elapsed % 1000 / 10), thread);
  if (n < 0) n = 0;
  line[n] = 0;
  const int m = FmtAV(line + n, kTraceLineBytes - 1 - n, format, args);
  Hooks.debugChannel(line);
  const platform::StreamHandle err = CachedErr;
  if (err != platform::kInvalidStream && platform::IsTerminal(err)) {
    platform::WriteBytes(err, line, n + m);
  }
}

void DbgLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  DbgLogV(format, args);
  va_end(args);
}

}  // namespace zyvrel
