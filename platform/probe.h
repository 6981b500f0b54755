// The crashed process seen from its own fault handler: memory read without the risk of a second
// fault, the registers of the interrupted context, a walk of the stack, the loaded modules, and
// the local time. Everything here is async-signal-safe except the Prepare* functions, which run
// once in normal context before any fault. On Windows "the context" is the EXCEPTION_POINTERS
// that the unhandled-exception filter receives, and these functions run inside that filter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

namespace zyvrel::platform {

// Makes ready what the memory probes may need (the pipe, when the system refuses a process
// reading its own memory). Normal context; optional, the probes prepare themselves otherwise.
void PrepareProbe();

// True when all n bytes at p can be read; the memory itself is never touched. n = 0 is true.
bool IsReadable(const void* p, size_t n);
// Copies n bytes from src to dst when all of them are readable; false (dst then holds anything)
// otherwise. The copy is made by the kernel, so an unmapped or protected source cannot fault.
// Windows: the range is tested with IsBadReadPtr, then copied.
bool ReadMemory(const void* src, void* dst, size_t n);
// The same through a pipe (the kernel refuses to write out memory it cannot read): what
// ReadMemory falls back on where a process may not read its own memory directly. Windows has no
// such fallback: the same as ReadMemory.
bool ReadMemoryThroughPipe(const void* src, void* dst, size_t n);

// The general registers of an interrupted x86_64 context. On a 32-bit x86 system the fields of
// the same letters hold the 32-bit registers (rax holds Eax, ..., rsp Esp, rip Eip) and r8 to
// r15 are 0.
struct Registers {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
};
// The registers of a ucontext_t (Windows: of the ContextRecord of an EXCEPTION_POINTERS); false,
// with all of them zero, when context is null or the machine is no x86.
bool ReadRegisters(const void* context, Registers* out);

// Code addresses, newest first: with a context, the interrupted instruction (when it lies in
// code) and the return addresses on the interrupted stack; without one, the return addresses of
// the caller's own frames (the first lies in the function that calls CaptureStack). A bounded
// scan of the stack words, read through ReadMemory, that takes a word only when it lies in an
// executable mapping right after a call instruction, so frames without frame pointers (the C
// library's) are crossed and no data address is ever taken. A stale return address left in a
// live frame can show as an extra frame. Returns the count written (at most max). Windows: the
// system's capture of the calling thread's return addresses (RtlCaptureStackBackTrace), which
// runs through the exception dispatch to the faulting frames; context is not needed.
int CaptureStack(const void* context, const void** frames, int max);

// One loaded file with code in it: base is the lowest start of its mappings, size the span up to
// the highest end, name its base name (cut to 259 bytes).
struct ModuleInfo {
  uintptr_t base;
  uintptr_t size;
  char name[260];
};
// The modules of the process in address order, from /proc/self/maps (read into static memory);
// at most max. Not reentrant. Windows: the first 64 modules the system lists, in its order; a
// module whose name cannot be had keeps an empty name.
int ListModules(ModuleInfo* out, int max);

// Takes the local time zone's offset from UTC in force now, for SignalLocalTime. Normal context.
void PrepareSignalClock();
// The local time now, by the offset PrepareSignalClock took (UTC before it is called). Windows:
// the system's local time (GetLocalTime); PrepareSignalClock has nothing to take.
CalendarTime SignalLocalTime();
// A moment given as seconds since 1970-01-01 in the calendar's fields, without any time zone.
CalendarTime CalendarOfSeconds(int64_t seconds, int32_t nanoseconds);

}  // namespace zyvrel::platform
