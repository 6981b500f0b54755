// A test program with the whole crash reporter installed, as the program installs it, that faults
// on purpose in the way its argument names: null write, illegal instruction, divide by zero,
// abort, a failed assert() two calls below main, stack overflow; on Windows also a breakpoint and
// a runtime library function given an invalid argument (abort ends a Windows program without an
// exception, so it is left out there). Started again by the reporter as its report helper, it
// serves as that.
// Usage: zyvrel_faulter MODE

// The assert mode needs assert() in every build type.
#undef NDEBUG
#include <cassert>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <intrin.h>
#endif

#include "crash/crashstate.h"
#include "crash/reporthelper.h"
#include "support/startup.h"

namespace {

volatile int Zero = 0;
volatile int Sink = 0;

__attribute__((noinline)) void NullWrite() {
  volatile int* volatile p = nullptr;  // a volatile store through a volatile pointer stays
  *p = 1;
}

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (Zero == 1) return 0;  // never: the stack runs out first
  return Recurse(depth + 1) + pad[0];
}

#ifndef _WIN32
// Two frames of the program's own between main and the C library's abort().
__attribute__((noinline)) void AssertDeep(int depth) {
  assert(depth < 0 && "the faulter's assert mode");
  Sink = depth;
}

__attribute__((noinline)) void AssertShallow(int depth) {
  AssertDeep(depth + 1);
  Sink = depth;
}
#endif

#ifdef _WIN32
__attribute__((noinline)) void InvalidParameter() {
  char* volatile dst = nullptr;
  strcpy_s(dst, 0, "x");  // the runtime library's own check reports the null destination
  // A runtime library without the report hook (Wine's msvcrt.dll) only returns EINVAL: report
  // the argument to the installed handler as a library with the hook does.
  if (_invalid_parameter_handler handler = _get_invalid_parameter_handler()) {
    handler(nullptr, nullptr, nullptr, 0, 0);
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (zyvrel::IsReportHelper(argc, argv)) return zyvrel::ReportHelperMain(argc, argv);
  if (argc != 2) return 2;
  zyvrel::InitProcess();
  zyvrel::InstallCrashHandler(L"Zyvrel ver5.2.6");
  const char* mode = argv[1];
  if (strcmp(mode, "null") == 0) NullWrite();
  if (strcmp(mode, "ill") == 0) __builtin_trap();
  if (strcmp(mode, "div0") == 0) Sink = 7 / Zero;
  if (strcmp(mode, "overflow") == 0) Sink = Recurse(0);
#ifdef _WIN32
  if (strcmp(mode, "breakpoint") == 0) __debugbreak();
  if (strcmp(mode, "invparam") == 0) InvalidParameter();
#else
  if (strcmp(mode, "abort") == 0) abort();
  if (strcmp(mode, "assert") == 0) AssertShallow(Zero);
#endif
  return 3;  // no such mode, or the fault did not happen
}
