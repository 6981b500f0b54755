// The crash reporter's entry for fatal faults and its installation. CrashFilter and
// RunCrashReport run in signal context: async-signal-safe calls and prepared memory only.
#pragma once

#include "platform/crash.h"

namespace zyvrel {

// The entry of every fatal fault and of std::terminate, on the thread that failed. The first
// thread in makes the report; a fault inside the report ends the process at once; a second
// thread faulting meanwhile waits for the first to end it. Ends the process with the fault's
// signal.
[[noreturn]] void CrashFilter(const platform::FaultRecord& fault);
// The report itself: log entry, dump, question, upload, folder window (crash/report.cpp).
void RunCrashReport(const platform::FaultRecord& fault);

// Installs CrashFilter for the fatal signals, on the calling thread's alternate stack, and as
// the terminate handler. The handlers it replaces are dropped. False when a step failed.
bool InstallCrashFilter();

// Called by CrashFilter, in signal context, just before the report; none by default. Lets a test
// see which fault arrived and on which stack.
using CrashObserver = void (*)(const platform::FaultRecord& fault);
void SetCrashObserver(CrashObserver observer);

}  // namespace zyvrel
