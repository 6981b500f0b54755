// Win32 back end of the fault handler's view of its own process: memory tested with
// IsBadReadPtr before it is read, the registers of the filter's context record, the system's
// capture of the return addresses, the module list of psapi and the local time. Runs in the
// unhandled-exception filter: static memory and the stack only.
#include "platform/probe.h"

#include <cstring>

#include "platform/win32/native.h"
// psapi.h needs windows.h before it.
#include <psapi.h>

namespace zyvrel::platform {

namespace {

constexpr int kMaxListedModules = 64;

// The module table and the name of one module, filled by ListModules.
HMODULE ModuleTable[kMaxListedModules];
char ModuleName[MAX_PATH];

bool RangeWraps(const void* p, size_t n) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  return a + n < a;
}

}  // namespace

void PrepareProbe() {}

bool IsReadable(const void* p, size_t n) {
  if (n == 0) return true;
  if (!p || RangeWraps(p, n)) return false;
  return !IsBadReadPtr(p, n);
}

bool ReadMemory(const void* src, void* dst, size_t n) {
  if (n == 0) return true;
  if (!IsReadable(src, n)) return false;
  memcpy(dst, src, n);
  return true;
}

bool ReadMemoryThroughPipe(const void* src, void* dst, size_t n) {
  return ReadMemory(src, dst, n);
}

bool ReadRegisters(const void* context, Registers* out) {
  memset(out, 0, sizeof *out);
  const auto* pointers = static_cast<const EXCEPTION_POINTERS*>(context);
  if (!pointers || !pointers->ContextRecord) return false;
  const CONTEXT& c = *pointers->ContextRecord;
#if defined(_M_IX86) || defined(__i386__)
  out->rax = c.Eax;
  out->rbx = c.Ebx;
  out->rcx = c.Ecx;
  out->rdx = c.Edx;
  out->rsi = c.Esi;
  out->rdi = c.Edi;
  out->rbp = c.Ebp;
  out->rsp = c.Esp;
  out->rip = c.Eip;
  return true;
#elif defined(_M_X64) || defined(__x86_64__)
  out->rax = c.Rax;
  out->rbx = c.Rbx;
  out->rcx = c.Rcx;
  out->rdx = c.Rdx;
  out->rsi = c.Rsi;
  out->rdi = c.Rdi;
  out->rbp = c.Rbp;
  out->rsp = c.Rsp;
  out->r8 = c.R8;
  out->r9 = c.R9;
  out->r10 = c.R10;
  out->r11 = c.R11;
  out->r12 = c.R12;
  out->r13 = c.R13;
  out->r14 = c.R14;
  out->r15 = c.R15;
  out->rip = c.Rip;
  return true;
#else
  (void)c;
  return false;
#endif
}

__attribute__((noinline)) int CaptureStack(const void*, const void** frames, int max) {
  if (!frames || max <= 0) return 0;
  // One frame skipped, this function's own: the first address lies in the caller. A null
  // address is no return address: the walk ended there.
  int n = RtlCaptureStackBackTrace(1, static_cast<DWORD>(max), const_cast<void**>(frames), nullptr);
  while (n > 0 && frames[n - 1] == nullptr) --n;
  return n;
}

int ListModules(ModuleInfo* out, int max) {
  HANDLE self = GetCurrentProcess();
  DWORD bytes = 0;
  if (!EnumProcessModules(self, ModuleTable, sizeof ModuleTable, &bytes)) return 0;
  int count = static_cast<int>(bytes / sizeof(HMODULE));
  if (count > kMaxListedModules) count = kMaxListedModules;
  int n = 0;
  for (int i = 0; i < count && n < max; ++i) {
    MODULEINFO info;
    if (!GetModuleInformation(self, ModuleTable[i], &info, sizeof info)) continue;
    out[n].base = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
    out[n].size = info.SizeOfImage;
    // No name costs the frame lines only their module part.
    const DWORD len = GetModuleBaseNameA(self, ModuleTable[i], ModuleName, sizeof ModuleName);
    const size_t keep = len < sizeof out[n].name ? len : sizeof out[n].name - 1;
    memcpy(out[n].name, ModuleName, keep);
    out[n].name[keep] = 0;
    ++n;
  }
  return n;
}

void PrepareSignalClock() {}

// GetLocalTime, which is safe in the filter.
CalendarTime SignalLocalTime() {
  return LocalTimeNow();
}

}  // namespace zyvrel::platform
