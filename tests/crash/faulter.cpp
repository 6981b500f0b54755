// A test program with the whole crash reporter installed, as the program installs it, that faults
// on purpose in the way its argument names: null write, illegal instruction, divide by zero,
// abort, stack overflow. Started again by the reporter as its report helper, it serves as that.
// Usage: zyvrel_faulter MODE
#include <cstdlib>
#include <cstring>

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
  if (strcmp(mode, "abort") == 0) abort();
  if (strcmp(mode, "overflow") == 0) Sink = Recurse(0);
  return 3;  // no such mode, or the fault did not happen
}
