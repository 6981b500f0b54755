// Linux back end: end signals noted by a handler that only stores the signal's number.
#include "platform/endsignal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace zyvrel::platform {

namespace {

std::atomic<int> Caught{0};

// Signal context.
extern "C" void NoteEndSignal(int signal) {
  int none = 0;
  Caught.compare_exchange_strong(none, signal);
}

}  // namespace

void CatchEndSignals() {
  for (int s : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = NoteEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(s, &sa, nullptr);
  }
}

int EndSignalCaught() {
  return Caught.load();
}

void EndBySignal(int signal) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace zyvrel::platform
