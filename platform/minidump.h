// The minidump writer: a dump of this process in the minidump ("MDMP") format that Linux crash
// reporters write and LLDB reads. Runs inside the fatal-signal handler: async-signal-safe, no
// heap, static work areas only. Windows: the system's dump writer (MiniDumpWriteDump), called
// in the unhandled-exception filter.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace zyvrel::platform {

// What the fault handler knows about the fault.
struct FaultInfo {
  int signal = 0;                 // 0 on Windows
  int code = 0;                   // si_code; Windows: the exception code
  uint64_t address = 0;           // si_addr; Windows: the exception address
  const void* context = nullptr;  // the handler's ucontext_t; Windows: the EXCEPTION_POINTERS
  int threadId = 0;               // the faulting thread (gettid; Windows: its thread id)
};

// Minidump type flags (the Windows values), which select the optional streams.
constexpr uint32_t kDumpWithDataSegs = 0x1;
constexpr uint32_t kDumpWithHandleData = 0x4;
constexpr uint32_t kDumpWithUnloadedModules = 0x20;
constexpr uint32_t kDumpWithPrivateReadWriteMemory = 0x200;
constexpr uint32_t kDumpWithFullMemoryInfo = 0x800;
constexpr uint32_t kDumpWithThreadInfo = 0x1000;

// Writes the dump to file (positioned at 0, emptied by the caller) with the streams that
// dumpType asks for. False when the file could not be written whole; the caller may retry with
// fewer flags. Windows: false when the system's writer refuses the type or fails.
bool WriteMinidump(FileHandle file, const FaultInfo& fault, uint32_t dumpType);

// Memory ranges the writer must not copy (its caller's own work areas); at most a few. Windows:
// the system's writer takes no such list, and this does nothing.
void ExcludeFromDump(const void* base, uint64_t size);

}  // namespace zyvrel::platform
