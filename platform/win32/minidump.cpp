// Win32 back end of the minidump writer: the system's own (dbghelp's MiniDumpWriteDump), called
// in the unhandled-exception filter on the faulting thread with the filter's exception pointers.
#include "platform/minidump.h"

#include "platform/win32/native.h"
// dbghelp.h needs windows.h before it.
#include <dbghelp.h>

namespace zyvrel::platform {

namespace {

// Static, as the filter's other work areas: nothing of the dump's own lies on the faulting
// thread's stack.
MINIDUMP_EXCEPTION_INFORMATION ExceptionInfo;
MINIDUMP_CALLBACK_INFORMATION CallbackInfo;

// Takes every piece the writer offers and changes none of its outputs.
BOOL CALLBACK AcceptAll(PVOID, const PMINIDUMP_CALLBACK_INPUT, PMINIDUMP_CALLBACK_OUTPUT) {
  return TRUE;
}

}  // namespace

bool WriteMinidump(FileHandle file, const FaultInfo& fault, uint32_t dumpType) {
  auto* pointers = static_cast<EXCEPTION_POINTERS*>(const_cast<void*>(fault.context));
  ExceptionInfo.ThreadId =
      fault.threadId != 0 ? static_cast<DWORD>(fault.threadId) : GetCurrentThreadId();
  ExceptionInfo.ExceptionPointers = pointers;
  ExceptionInfo.ClientPointers = FALSE;  // the pointers belong to this process
  CallbackInfo.CallbackRoutine = &AcceptAll;
  CallbackInfo.CallbackParam = nullptr;
  // An end that no exception started (std::terminate) has no pointers: a dump without an
  // exception stream.
  return MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), AsHandle(file),
                           static_cast<MINIDUMP_TYPE>(dumpType),
                           pointers ? &ExceptionInfo : nullptr, nullptr, &CallbackInfo) != FALSE;
}

void ExcludeFromDump(const void*, uint64_t) {}

}  // namespace zyvrel::platform
