// The fatal-fault handlers: the Windows code of each signal, and faults in a child that end it
// with their own signal after passing through CrashFilter on the alternate stack.
#include "crash/filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "child_process.h"

namespace zyvrel {
namespace {

using testing::RunInChild;

TEST(FaultCodeFor, Signals) {
  constexpr uintptr_t kSp = 0x7ffff7ff0000;  // a stack pointer as the context would hold it
  const auto at = [](uintptr_t a) { return reinterpret_cast<const void*>(a); };
  const void* sp = at(kSp);
  struct Case {
    int sig;
    int code;
    const void* addr;
    uint32_t want;
  };
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, nullptr, 0xC0000005},
      {SIGSEGV, SEGV_ACCERR, at(0x1000), 0xC0000005},
      {SIGSEGV, SEGV_MAPERR, at(kSp - 8), 0xC00000FD},      // a push past the stack's end
      {SIGSEGV, SEGV_MAPERR, at(kSp - 70000), 0xC0000005},  // too far from the stack pointer
      {SIGSEGV, SEGV_ACCERR, at(kSp + 4096), 0xC00000FD},   // a new frame's first touch
      {SIGSEGV, SI_USER, at(kSp - 8), 0xC0000005},          // sent, not faulted
      {SIGBUS, BUS_ADRERR, nullptr, 0xC0000005},
      {SIGILL, ILL_ILLOPN, nullptr, 0xC000001D},
      {SIGILL, ILL_PRVOPC, nullptr, 0xC0000096},
      {SIGFPE, FPE_INTDIV, nullptr, 0xC0000094},
      {SIGFPE, FPE_INTOVF, nullptr, 0xC0000095},
      {SIGFPE, FPE_FLTDIV, nullptr, 0xC000008E},
      {SIGFPE, FPE_FLTOVF, nullptr, 0xC0000091},
      {SIGFPE, FPE_FLTUND, nullptr, 0xC0000093},
      {SIGFPE, FPE_FLTRES, nullptr, 0xC000008F},
      {SIGFPE, FPE_FLTINV, nullptr, 0xC0000090},
      {SIGFPE, FPE_FLTSUB, nullptr, 0xC000008C},
      {SIGFPE, SI_TKILL, nullptr, 0xC0000090},
      {SIGTRAP, SI_KERNEL, nullptr, 0x80000003},  // int3
      {SIGTRAP, TRAP_BRKPT, nullptr, 0x80000003},
      {SIGTRAP, TRAP_TRACE, nullptr, 0x80000004},
      {SIGABRT, SI_TKILL, nullptr, 0x40000015},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::FaultCodeFor(c.sig, c.code, c.addr, sp), c.want) << c.sig << "/" << c.code;
  }
}

// What the observer saw, sent from the child's signal handler through a pipe.
struct Seen {
  uint32_t code;
  int signal;
  bool onAlternateStack;
};
int SeenPipe = -1;
void Observe(const platform::FaultRecord& fault) {
  const Seen seen = {fault.code, fault.signal, fault.onAlternateStack};
  (void)!write(SeenPipe, &seen, sizeof seen);
}

// A second fault inside the report.
void ObserveThenFault(const platform::FaultRecord& fault) {
  Observe(fault);
  volatile int* volatile p = nullptr;
  *p = 1;
}

volatile int Zero = 0;
volatile int Seven = 7;
volatile int Depth = INT_MAX;

int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= Depth) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

void NullWrite() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

void BusError() {
  char path[] = "/tmp/zyvrel-bus-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  if (fd < 0 || ftruncate(fd, 8192) != 0) return;
  auto* map = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
  if (map == MAP_FAILED || ftruncate(fd, 0) != 0) return;
  (void)map[4096];  // beyond the file's end now
}

void Throw() {
  throw std::runtime_error("nobody catches this");
}
void (*volatile Thrower)() = &Throw;
void NoexceptThrow() noexcept {
  Thrower();
}

struct FaultCase {
  const char* name;
  void (*trigger)();
  int signal;
  uint32_t code;
  bool alternateStack;
};

const FaultCase kFaults[] = {
    {"null write", &NullWrite, SIGSEGV, 0xC0000005, true},
    {"stack overflow", [] { Recurse(0); }, SIGSEGV, 0xC00000FD, true},
    {"raised SIGSEGV", [] { raise(SIGSEGV); }, SIGSEGV, 0xC0000005, true},
    {"bus error", &BusError, SIGBUS, 0xC0000005, true},
    {"illegal instruction", [] { __builtin_trap(); }, SIGILL, 0xC000001D, true},
    {"integer divide by zero", [] { Zero = Seven / Zero; }, SIGFPE, 0xC0000094, true},
    {"abort", [] { abort(); }, SIGABRT, 0x40000015, true},
    {"breakpoint", [] { raise(SIGTRAP); }, SIGTRAP, 0x80000003, true},
    {"terminate", [] { std::terminate(); }, SIGABRT, 0xE06D7363, false},
    {"exception through noexcept", &NoexceptThrow, SIGABRT, 0xE06D7363, false},
};

// Runs trigger in a child with the crash filter installed; returns the wait status and what the
// observer saw (count of records in *count).
int RunFault(void (*trigger)(), void (*observer)(const platform::FaultRecord&), Seen* seen,
             int* count) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const int status = RunInChild([&] {
    close(fds[0]);
    SeenPipe = fds[1];
    SetCrashObserver(observer);
    if (!InstallCrashFilter()) return 90;
    trigger();
    return 91;  // survived the fault
  });
  close(fds[1]);
  *count = 0;
  Seen one;
  while (read(fds[0], &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
    if ((*count)++ == 0) *seen = one;
  }
  close(fds[0]);
  return status;
}

TEST(CrashFilter, FaultsEndWithTheirOwnSignal) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    Seen seen = {};
    int count = 0;
    const int status = RunFault(c.trigger, &Observe, &seen, &count);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(seen.code, c.code) << std::hex << seen.code;
    EXPECT_EQ(seen.signal, c.signal);
    EXPECT_EQ(seen.onAlternateStack, c.alternateStack);
  }
}

TEST(CrashFilter, FaultInsideTheReportEndsAtOnce) {
  Seen seen = {};
  int count = 0;
  const int status = RunFault([] { Zero = Seven / Zero; }, &ObserveThenFault, &seen, &count);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);  // the second fault's signal
  EXPECT_EQ(count, 1);                   // the report is not started again
  EXPECT_EQ(seen.code, 0xC0000094u);
}

TEST(CrashFilter, AlternateStackIsLargeEnough) {
  EXPECT_GE(platform::AlternateStackSize(), size_t{64 * 1024} + MINSIGSTKSZ);
}

}  // namespace
}  // namespace zyvrel
