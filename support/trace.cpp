// The debug trace: prefix, message, the debugger channel and the console.
#include "support/trace.h"

#include <cstdio>

#include "support/console.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "support/text.h"

namespace zyvrel {

namespace {

TraceHooks Hooks = {&platform::TickCount32, &platform::CurrentThreadId,
                    &platform::DebugChannelWrite};

}  // namespace

TraceHooks SetTraceHooks(const TraceHooks& hooks) {
  TraceHooks old = Hooks;
  Hooks = hooks;
  return old;
}

void DbgLogV(const char* format, va_list args) {
  char line[kTraceLineBytes];
  const uint32_t elapsed = Hooks.tickCount() - TraceOrigin;  // wraps after about 49.7 days
  int n = snprintf(line, sizeof line, "%04d.%02d: [%4x]: ", static_cast<int>(elapsed / 1000),
                   static_cast<int>(elapsed % 1000 / 10), Hooks.threadId());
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
