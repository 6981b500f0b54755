// Linux back end of the fault handling: sigaction for the fatal signals on an alternate stack,
// the Windows code of each signal, the way out after a report, and the private crash folder.
// Everything reached from OnFatalSignal runs in signal context: system calls and plain memory
// only.
#include "platform/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/native.h"
#include "platform/text.h"

namespace zyvrel::platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// A fault this close to the stack pointer is a stack overflow (a push or a new frame's first
// touch beyond the stack's end).
constexpr uintptr_t kStackOverflowReach = 64 * 1024;

std::atomic<FaultHandler> Handler{nullptr};
void* AltStackMap = nullptr;  // the whole mapping: one guard page, then the stack
size_t AltStackMapBytes = 0;
FileHandle CrashFolder = kInvalidFile;

size_t PageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

void ReadContext(const void* uctx, FaultRecord* fault) {
  if (!uctx) return;
  const auto* uc = static_cast<const ucontext_t*>(uctx);
#if defined(__x86_64__)
  fault->pc = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
  fault->stackPointer = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
  fault->pc = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_EIP]);
  fault->stackPointer = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
  fault->pc = reinterpret_cast<const void*>(uc->uc_mcontext.pc);
  fault->stackPointer = reinterpret_cast<const void*>(uc->uc_mcontext.sp);
#else
  (void)uc;
#endif
}

// Signal context.
void OnFatalSignal(int sig, siginfo_t* info, void* uctx) {
  FaultRecord fault;
  fault.signal = sig;
  fault.signalCode = info ? info->si_code : 0;
  // Only a signal the kernel raised for a fault (a positive cause) carries an address; for one
  // sent by a process the same field holds the sender's id.
  fault.address = info && info->si_code > 0 ? info->si_addr : nullptr;
  fault.context = uctx;
  ReadContext(uctx, &fault);
  fault.code = FaultCodeFor(sig, fault.signalCode, fault.address, fault.stackPointer);
  stack_t current;
  fault.onAlternateStack =
      sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0;
  if (FaultHandler handler = Handler.load()) handler(fault);
  EndWithFault(fault);
}

bool SetUpAlternateStack() {
  if (!AltStackMap) {
    const size_t page = PageSize();
    const size_t bytes = AlternateStackSize() + page;
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return false;
    // The lowest page stays inaccessible: a handler that overruns the stack faults instead of
    // writing over whatever lies below it.
    mprotect(map, page, PROT_NONE);
    AltStackMap = map;
    AltStackMapBytes = bytes;
  }
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = static_cast<char*>(AltStackMap) + PageSize();
  ss.ss_size = AltStackMapBytes - PageSize();
  ss.ss_flags = 0;
  return sigaltstack(&ss, nullptr) == 0;
}

}  // namespace

size_t AlternateStackSize() {
  const size_t page = PageSize();
  const size_t want = 64 * 1024 + static_cast<size_t>(SIGSTKSZ);
  return (want + page - 1) / page * page;
}

bool InstallFaultHandlers(FaultHandler handler) {
  bool ok = SetUpAlternateStack();
  Handler.store(handler);
  for (int sig : kFatalSignals) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) != 0) ok = false;
  }
  return ok;
}

uint32_t FaultCodeFor(int signal, int signalCode, const void* address, const void* stackPointer) {
  switch (signal) {
    case SIGSEGV: {
      if (signalCode > 0 && address && stackPointer) {
        const auto a = reinterpret_cast<uintptr_t>(address);
        const auto sp = reinterpret_cast<uintptr_t>(stackPointer);
        const uintptr_t distance = a > sp ? a - sp : sp - a;
        if (distance < kStackOverflowReach) return kCodeStackOverflow;
      }
      return kCodeAccessViolation;
    }
    case SIGBUS:
      return kCodeAccessViolation;
    case SIGILL:
      return signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG ? kCodePrivilegedInstruction
                                                                  : kCodeIllegalInstruction;
    case SIGFPE:
      switch (signalCode) {
        case FPE_INTDIV:
          return kCodeIntDivideByZero;
        case FPE_INTOVF:
          return kCodeIntOverflow;
        case FPE_FLTDIV:
          return kCodeFltDivideByZero;
        case FPE_FLTOVF:
          return kCodeFltOverflow;
        case FPE_FLTUND:
          return kCodeFltUnderflow;
        case FPE_FLTRES:
          return kCodeFltInexactResult;
        case FPE_FLTSUB:
          return kCodeArrayBoundsExceeded;
        default:
          return kCodeFltInvalidOperation;
      }
    case SIGTRAP:
      return signalCode == TRAP_TRACE ? kCodeSingleStep : kCodeBreakpoint;
    case SIGABRT:
      return kCodeFatalAppExit;
    default:
      return kCodeAccessViolation;
  }
}

FaultRecord AbortFault(uint32_t code) {
  FaultRecord fault;
  fault.code = code;
  fault.signal = SIGABRT;
  fault.pc = __builtin_return_address(0);
  fault.stackPointer = __builtin_frame_address(0);
  return fault;
}

void EndWithFault(const FaultRecord& fault) {
  const int sig = fault.signal > 0 ? fault.signal : SIGABRT;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // pending while the handler blocks it
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);  // delivered here: the process ends
  _exit(128 + sig);
}

void ParkThread() {
  for (;;) pause();
}

int OpenCrashFolder(const wchar_t* prefix, wchar_t* dst, int cap) {
  if (cap > 0) dst[0] = 0;
  if (CrashFolder != kInvalidFile) close(CrashFolder);
  CrashFolder = kInvalidFile;
  NativePath name(prefix);
  if (!name.ok || cap <= 0) return 0;
  const char* base = getenv("TMPDIR");
  if (!base || base[0] != '/') base = "/tmp";
  const size_t baseLen = strlen(base);
  const char* sep = base[baseLen - 1] == '/' ? "" : "/";
  char path[PATH_MAX];
  const int len = snprintf(path, sizeof path, "%s%s%s-%u/", base, sep, name.bytes,
                           static_cast<unsigned>(geteuid()));
  if (len <= 0 || static_cast<size_t>(len) >= sizeof path) return 0;
  path[len - 1] = 0;  // without the final separator while it is looked at
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return 0;
  // Never through a link: O_NOFOLLOW refuses one in the last place, O_DIRECTORY anything else.
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return 0;
  }
  path[len - 1] = '/';
  const int n = Utf8ToWide(path, dst, cap);
  if (n <= 0) {
    dst[0] = 0;
    close(fd);
    return 0;
  }
  CrashFolder = fd;
  return n - 1;
}

FileHandle CrashFolderHandle() {
  return CrashFolder;
}

}  // namespace zyvrel::platform

namespace zyvrel::platform {

namespace {

// True for the entry a crash file may be written into: a regular file of this user with no other
// name. Anything else found in the folder (a hard link to another user's file, a FIFO, a device,
// a folder, a link) was put there by someone else while the folder was open to others.
bool IsOwnSoleFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Removes name from the crash folder unless it is missing or an own sole file. Signal context.
// False when an unfit entry is still there (a folder, or the unlink failed).
bool RemoveUnfit(const char* name) {
  struct stat st;
  if (fstatat(CrashFolder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (IsOwnSoleFile(st)) return true;
  return unlinkat(CrashFolder, name, 0) == 0 || errno == ENOENT;
}

// openat that never waits (a FIFO or a device opened with O_NONBLOCK returns at once) and never
// follows a link; the entry it opened must be an own sole file, else -1.
int OpenOwnSoleFile(const char* name, int flags) {
  int fd;
  do {
    fd = openat(CrashFolder, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !IsOwnSoleFile(st)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void ClearUnfitCrashFile(const char* name) {
  if (CrashFolder != kInvalidFile && name && *name) RemoveUnfit(name);
}

FileHandle OpenCrashFile(const char* name, CrashFileMode mode) {
  if (CrashFolder == kInvalidFile || !name || !*name) return kInvalidFile;
  const int access = mode == CrashFileMode::Append ? O_WRONLY | O_APPEND : O_RDWR;
  // The entry is looked at before it is opened, so a FIFO or a device is never opened at all;
  // whatever slips in between the look and the open is caught by the check on the open file.
  // An unfit entry is removed and the file made anew (O_EXCL: only a file this call creates).
  if (!RemoveUnfit(name)) return kInvalidFile;
  int fd = OpenOwnSoleFile(name, access);
  if (fd < 0 && RemoveUnfit(name)) fd = OpenOwnSoleFile(name, access | O_CREAT | O_EXCL);
  if (fd < 0) return kInvalidFile;
  if (mode == CrashFileMode::Replace && ftruncate(fd, 0) != 0) {
    close(fd);
    return kInvalidFile;
  }
  return fd;
}

bool WriteAll(FileHandle file, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(file, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool WriteAllAt(FileHandle file, const void* data, size_t n, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = pwrite(file, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

bool ResetFile(FileHandle file) {
  return ftruncate(file, 0) == 0 && lseek(file, 0, SEEK_SET) == 0;
}

const void* MapOpenFile(FileHandle file, uint64_t size) {
  if (file < 0 || size == 0) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void UnmapOpenFile(const void* view, uint64_t size) {
  if (view) munmap(const_cast<void*>(view), size);
}

bool TruncateFile(FileHandle file, uint64_t size) {
  return ftruncate(file, static_cast<off_t>(size)) == 0;
}

uint64_t OpenFileSize(FileHandle file) {
  struct stat st;
  return fstat(file, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void CloseCrashFile(FileHandle file) {
  if (file >= 0) close(file);
}

}  // namespace zyvrel::platform
