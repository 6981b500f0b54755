// The crash reporter's entry for fatal faults and std::terminate. Signal context throughout,
// except InstallCrashFilter.
#include "crash/filter.h"

#include <atomic>
#include <exception>

#include "platform/process.h"

namespace zyvrel {

namespace {

// The thread making the report; 0 while none is.
std::atomic<uint32_t> ReportingThread{0};
std::atomic<CrashObserver> Observer{nullptr};

[[noreturn]] void OnTerminate() {
  CrashFilter(platform::AbortFault(platform::kCodeCppException));
}

}  // namespace

void CrashFilter(const platform::FaultRecord& fault) {
  const uint32_t self = platform::CurrentThreadId();
  uint32_t busy = 0;
  if (!ReportingThread.compare_exchange_strong(busy, self)) {
    if (busy == self) platform::EndWithFault(fault);  // the report itself failed
    platform::ParkThread();                           // the reporting thread ends the process
  }
  if (CrashObserver observer = Observer.load()) observer(fault);
  RunCrashReport(fault);
  platform::EndWithFault(fault);
}

bool InstallCrashFilter() {
  static_assert(std::atomic<uint32_t>::is_always_lock_free, "the guard must be lock-free");
  std::set_terminate(&OnTerminate);
  return platform::InstallFaultHandlers(&CrashFilter);
}

void SetCrashObserver(CrashObserver observer) {
  Observer.store(observer);
}

}  // namespace zyvrel
