// A test program that crashes on purpose: its SIGSEGV handler, on an alternate stack, writes a
// minidump of the process with the dump writer and then lets the signal end the process. Built
// for the dump reader tests only.
// Usage: zyvrel_crashme DUMP [TYPE]  (TYPE: the dump type flags in hex, 1a25 when absent)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/minidump.h"

namespace {

int DumpFd = -1;
uint32_t DumpType = 0x1a25;
std::atomic<bool> Stop{false};
char* volatile Heap = nullptr;  // a marked heap block the dump's memory must hold

void OnSegv(int sig, siginfo_t* info, void* context) {
  zyvrel::platform::FaultInfo fault;
  fault.signal = sig;
  fault.code = info->si_code;
  fault.address = reinterpret_cast<uint64_t>(info->si_addr);
  fault.context = context;
  fault.threadId = static_cast<int>(syscall(SYS_gettid));
  if (!zyvrel::platform::WriteMinidump(DumpFd, fault, DumpType)) _exit(3);
  // Returning runs the faulting write again, now under the default action.
  signal(SIGSEGV, SIG_DFL);
}

__attribute__((noinline)) void CrashInner(volatile int* target) {
  *target = 42;
}

__attribute__((noinline)) void CrashMiddle(volatile int* target) {
  CrashInner(target);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
}

__attribute__((noinline)) void CrashOuter() {
  volatile int* target = nullptr;
  CrashMiddle(target);
  asm volatile("" ::: "memory");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc > 2) DumpType = static_cast<uint32_t>(strtoul(argv[2], nullptr, 16));
  DumpFd = open(argv[1], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (DumpFd < 0) return 2;

  // The smallest alternate stack the writer is meant to run on.
  constexpr size_t kAltStack = 64 * 1024;
  void* alt = mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alt == MAP_FAILED) return 2;
  stack_t ss = {};
  ss.ss_sp = alt;
  ss.ss_size = kAltStack;
  if (sigaltstack(&ss, nullptr) != 0) return 2;
  struct sigaction sa = {};
  sa.sa_sigaction = &OnSegv;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGSEGV, &sa, nullptr) != 0) return 2;

  // A second thread and some heap, for the thread and memory streams.
  std::thread idle([] {
    while (!Stop.load()) usleep(1000);
  });
  Heap = static_cast<char*>(malloc(1 << 20));
  if (!Heap) return 2;
  memset(Heap, 0x5a, 1 << 20);
  CrashOuter();
  Stop.store(true);
  idle.join();
  free(Heap);
  return 1;
}
