// Win32 back end: the console's control events noted by a handler, which runs on a thread of
// its own that the system starts for it.
#include "platform/endsignal.h"

#include <windows.h>

#include <atomic>

namespace zyvrel::platform {

namespace {

std::atomic<int> Caught{0};
bool Installed = false;

BOOL WINAPI NoteEndEvent(DWORD event) {
  // The values of SIGINT and SIGTERM in the C runtime, so that callers see one set of numbers.
  const int signal = event == CTRL_C_EVENT ? 2 : 15;
  int none = 0;
  Caught.compare_exchange_strong(none, signal);
  return TRUE;
}

}  // namespace

void CatchEndSignals() {
  if (Installed) return;
  Installed = SetConsoleCtrlHandler(NoteEndEvent, TRUE) != 0;
}

int EndSignalCaught() {
  return Caught.load();
}

void EndBySignal(int) {
  // What a console program ended by Ctrl+C reports.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace zyvrel::platform
