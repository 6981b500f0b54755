// The requests to end a run (an interrupt, SIGINT or Ctrl+C; a request to end, SIGTERM or the
// console's close), caught so that a run can first save its work and then end as it would have.
#pragma once

namespace zyvrel::platform {

// From now on an end request is noted instead of ending the process; a signal the process was
// started to ignore stays ignored. May be called again (after a display put its own back).
void CatchEndSignals();
// The request noted (SIGINT, SIGTERM; on Windows the console's control event), 0 while none.
// Safe from any thread.
int EndSignalCaught();
// Ends the process by that request, as it would have ended had nothing caught it.
[[noreturn]] void EndBySignal(int signal);

}  // namespace zyvrel::platform
