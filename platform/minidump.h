// The minidump writer: a dump of this process in the minidump ("MDMP") format that Linux crash
// reporters write and LLDB reads. Runs inside the fatal-signal handler: async-signal-safe, no
// heap, static work areas only.
#pragma once

#include <cstdint>

namespace zyvrel::platform {

// What the signal handler knows about the fault.
struct FaultInfo {
  int signal = 0;
  int code = 0;            // si_code
  uint64_t address = 0;    // si_addr
  const void* context = nullptr;  // the handler's ucontext_t
  int threadId = 0;        // the faulting thread (gettid)
};

// Minidump type flags (the Windows values), which select the optional streams.
constexpr uint32_t kDumpWithDataSegs = 0x1;
constexpr uint32_t kDumpWithHandleData = 0x4;
constexpr uint32_t kDumpWithUnloadedModules = 0x20;
constexpr uint32_t kDumpWithPrivateReadWriteMemory = 0x200;
constexpr uint32_t kDumpWithFullMemoryInfo = 0x800;
constexpr uint32_t kDumpWithThreadInfo = 0x1000;

// Writes the dump to fd (positioned at 0, truncated by the caller) with the streams that
// dumpType asks for. False when the file could not be written whole; the caller may retry with
// fewer flags.
bool WriteMinidump(int fd, const FaultInfo& fault, uint32_t dumpType);

// Memory ranges the writer must not copy (its caller's own work areas); at most a few.
void ExcludeFromDump(const void* base, uint64_t size);

}  // namespace zyvrel::platform
