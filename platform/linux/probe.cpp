// Linux back end of the fault handler's view of its own process. Signal context throughout,
// except PrepareProbe and PrepareSignalClock: system calls, static memory and the stack only.
#include "platform/probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zyvrel::platform {

namespace {

// Restores errno on leaving, so a probe in a signal handler leaves the interrupted code's alone.
struct KeepErrno {
  int saved = errno;
  ~KeepErrno() { errno = saved; }
};

// Whether process_vm_readv on this process works: not tried yet, yes, or refused (no such call,
// or forbidden by a sandbox).
enum VmRead : int { kVmUntried, kVmWorks, kVmRefused };
std::atomic<int> VmReadState{kVmUntried};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
                  std::atomic<int64_t>::is_always_lock_free,
              "signal context needs lock-free atomics");

// The pipe of ReadMemoryThroughPipe and the process that made it (a forked child makes its own).
std::atomic<int> PipeRead{-1};
std::atomic<int> PipeWrite{-1};
std::atomic<pid_t> PipeOwner{0};

bool RangeWraps(const void* p, size_t n) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  return a + n < a;
}

bool HavePipe() {
  const pid_t self = getpid();
  if (PipeOwner.load() == self && PipeRead.load() >= 0) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // A pipe inherited from the parent is shared with it: leave it to the parent and use this one.
  PipeRead.store(fds[0]);
  PipeWrite.store(fds[1]);
  PipeOwner.store(self);
  return true;
}

void DrainPipe() {
  char sink[256];
  while (read(PipeRead.load(), sink, sizeof sink) > 0) {
  }
}

// process_vm_readv on this process: 1 copied, 0 unreadable, -1 refused by the system.
int ReadThroughKernel(const void* src, void* dst, size_t n) {
  iovec local = {dst, n};
  iovec remote = {const_cast<void*>(src), n};
  const ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (r >= 0) return static_cast<size_t>(r) == n ? 1 : 0;
  return errno == ENOSYS || errno == EPERM || errno == EACCES ? -1 : 0;
}

// The /proc/self/maps text, read line by line into static memory.
char MapsText[16384];

// Every executable mapping (files, the vDSO), in the order of the maps text: where code lies.
struct CodeRange {
  uintptr_t start;
  uintptr_t end;
};
constexpr int kMaxCodeRanges = 256;
CodeRange CodeRanges[kMaxCodeRanges];
int CodeRangeCount = 0;

bool InCode(uintptr_t a) {
  for (int i = 0; i < CodeRangeCount; ++i) {
    if (a >= CodeRanges[i].start && a < CodeRanges[i].end) return true;
  }
  return false;
}

// Files with at least one mapping, in the order first seen; the executable ones are the modules.
struct Candidate {
  uintptr_t start;
  uintptr_t end;
  uint64_t pathHash;
  bool exec;
  char name[sizeof ModuleInfo::name];
};
constexpr int kMaxCandidates = 256;
Candidate Candidates[kMaxCandidates];

bool HexField(const char*& p, const char* end, uintptr_t* out) {
  uintptr_t v = 0;
  const char* begin = p;
  for (; p < end; ++p) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    v = v << 4 | static_cast<uintptr_t>(d);
  }
  *out = v;
  return p > begin;
}

void SkipField(const char*& p, const char* end) {
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
}

// "start-end perms offset dev inode path": a mapping of a file, added to the candidates.
void TakeMapsLine(const char* p, const char* end, int* count) {
  uintptr_t start, stop;
  if (!HexField(p, end, &start) || p >= end || *p++ != '-' || !HexField(p, end, &stop)) return;
  while (p < end && *p == ' ') ++p;
  const bool exec = end - p >= 3 && p[2] == 'x';
  if (exec && CodeRangeCount < kMaxCodeRanges) CodeRanges[CodeRangeCount++] = {start, stop};
  for (int i = 0; i < 4; ++i) SkipField(p, end);  // perms, offset, dev, inode
  if (p >= end || *p != '/') return;              // anonymous memory or a kernel area
  uint64_t hash = 1469598103934665603ull;         // FNV-1a of the whole path
  const char* base = p;
  for (const char* c = p; c < end; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    if (*c == '/') base = c + 1;
  }
  for (int i = 0; i < *count; ++i) {
    Candidate& c = Candidates[i];
    if (c.pathHash != hash) continue;
    if (start < c.start) c.start = start;
    if (stop > c.end) c.end = stop;
    c.exec = c.exec || exec;
    return;
  }
  if (*count >= kMaxCandidates) return;
  Candidate& c = Candidates[(*count)++];
  c.start = start;
  c.end = stop;
  c.pathHash = hash;
  c.exec = exec;
  size_t len = static_cast<size_t>(end - base);
  if (len > sizeof c.name - 1) len = sizeof c.name - 1;
  memcpy(c.name, base, len);
  c.name[len] = 0;
}

int ReadCandidates() {
  int fd;
  do {
    fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  int count = 0;
  CodeRangeCount = 0;
  size_t held = 0;        // bytes of an unfinished line at the start of MapsText
  bool skipping = false;  // inside a line too long for the buffer: dropped up to its end
  for (;;) {
    const ssize_t got = read(fd, MapsText + held, sizeof MapsText - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const char* p = MapsText;
    const char* end = MapsText + held + static_cast<size_t>(got);
    for (const char* nl;
         (nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p))));
         p = nl + 1) {
      if (!skipping) TakeMapsLine(p, nl, &count);
      skipping = false;
    }
    held = static_cast<size_t>(end - p);
    if (held == sizeof MapsText) {
      held = 0;
      skipping = true;
    } else {
      memmove(MapsText, p, held);
    }
  }
  close(fd);
  return count;
}

// The local time zone's offset from UTC, in seconds east.
std::atomic<int64_t> UtcOffset{0};

}  // namespace

void PrepareProbe() {
  KeepErrno keep;
  static const char kSample[16] = {};
  char copy[sizeof kSample];
  const int r = ReadThroughKernel(kSample, copy, sizeof copy);
  VmReadState.store(r > 0 ? kVmWorks : kVmRefused);
  if (r <= 0) HavePipe();
}

bool IsReadable(const void* p, size_t n) {
  char chunk[256];
  const auto* src = static_cast<const char*>(p);
  while (n > 0) {
    const size_t take = n < sizeof chunk ? n : sizeof chunk;
    if (!ReadMemory(src, chunk, take)) return false;
    src += take;
    n -= take;
  }
  return true;
}

bool ReadMemory(const void* src, void* dst, size_t n) {
  if (n == 0) return true;
  if (RangeWraps(src, n)) return false;
  KeepErrno keep;
  if (VmReadState.load() != kVmRefused) {
    const int r = ReadThroughKernel(src, dst, n);
    if (r >= 0) {
      if (r > 0) VmReadState.store(kVmWorks);
      return r > 0;
    }
    if (VmReadState.load() == kVmWorks) return false;  // it worked before: this is no refusal
    VmReadState.store(kVmRefused);
  }
  return ReadMemoryThroughPipe(src, dst, n);
}

bool ReadMemoryThroughPipe(const void* src, void* dst, size_t n) {
  if (n == 0) return true;
  if (RangeWraps(src, n)) return false;
  KeepErrno keep;
  if (!HavePipe()) return false;
  DrainPipe();
  const auto* from = static_cast<const char*>(src);
  auto* to = static_cast<char*>(dst);
  while (n > 0) {
    // Within PIPE_BUF a write is whole or fails; an unreadable byte makes it fail (EFAULT) or
    // stop short.
    const size_t take = n < PIPE_BUF ? n : PIPE_BUF;
    ssize_t w;
    do {
      w = write(PipeWrite.load(), from, take);
    } while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(take)) {
      DrainPipe();
      return false;
    }
    size_t got = 0;
    while (got < take) {
      const ssize_t r = read(PipeRead.load(), to + got, take - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    from += take;
    to += take;
    n -= take;
  }
  return true;
}

bool ReadRegisters(const void* context, Registers* out) {
  memset(out, 0, sizeof *out);
#if defined(__x86_64__)
  if (!context) return false;
  const greg_t* g = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
  const auto u = [g](int reg) { return static_cast<uint64_t>(g[reg]); };
  out->rax = u(REG_RAX);
  out->rbx = u(REG_RBX);
  out->rcx = u(REG_RCX);
  out->rdx = u(REG_RDX);
  out->rsi = u(REG_RSI);
  out->rdi = u(REG_RDI);
  out->rbp = u(REG_RBP);
  out->rsp = u(REG_RSP);
  out->r8 = u(REG_R8);
  out->r9 = u(REG_R9);
  out->r10 = u(REG_R10);
  out->r11 = u(REG_R11);
  out->r12 = u(REG_R12);
  out->r13 = u(REG_R13);
  out->r14 = u(REG_R14);
  out->r15 = u(REG_R15);
  out->rip = u(REG_RIP);
  return true;
#else
  (void)context;
  return false;
#endif
}

namespace {

// Most bytes of stack looked at for return addresses: far beyond the frames a trace shows.
constexpr size_t kScanBytes = 256 * 1024;
constexpr size_t kScanChunk = 256;

// True when a is a return address: it lies in code and the bytes before it end in a call (e8
// rel32, or ff /2 with a register, a memory operand, an 8-bit or a 32-bit displacement, any of
// them with a prefix). A code address that no call precedes (a function's entry kept in a
// variable, a stale pointer) is no frame.
bool IsReturnAddress(uintptr_t a) {
  if (a < 8 || !InCode(a) || !InCode(a - 7)) return false;
  uint8_t b[8];
  if (!ReadMemory(reinterpret_cast<const void*>(a - 8), b, sizeof b)) return false;
  const auto callsThrough = [](uint8_t modrm) { return (modrm & 0x38) == 0x10; };
  if (b[3] == 0xE8) return true;                                                 // call rel32
  if (b[6] == 0xFF && callsThrough(b[7]) && (b[7] & 0xC0) == 0xC0) return true;  // call *%reg
  if (b[6] == 0xFF && callsThrough(b[7]) && (b[7] & 0xC7) != 0x05 && (b[7] & 0x07) != 0x04 &&
      (b[7] & 0xC0) == 0x00) {
    return true;  // call *(%reg)
  }
  if (b[5] == 0xFF && callsThrough(b[6]) && (b[6] & 0xC0) == 0x40) return true;  // disp8
  if (b[5] == 0xFF && callsThrough(b[6]) && (b[6] & 0xC7) == 0x04) return true;  // (sib)
  if (b[4] == 0xFF && callsThrough(b[5]) && (b[5] & 0xC0) == 0x40) return true;  // sib, disp8
  if (b[2] == 0xFF && callsThrough(b[3]) && (b[3] & 0xC7) == 0x05) return true;  // *rel(%rip)
  if (b[2] == 0xFF && callsThrough(b[3]) && (b[3] & 0xC0) == 0x80) return true;  // disp32
  if (b[1] == 0xFF && callsThrough(b[2]) && (b[2] & 0xC0) == 0x80) return true;  // sib, disp32
  return false;
}

// Appends every return address found in the stack words from sp upwards to frames[*n..max): a
// bounded scan that needs no frame pointers, so it goes on through the C library and anything
// else built without them. It ends at the first unreadable piece of memory (the stack's end).
void ScanStack(uintptr_t sp, const void** frames, int* n, int max) {
  uintptr_t words[kScanChunk / sizeof(uintptr_t)];
  sp &= ~static_cast<uintptr_t>(sizeof(uintptr_t) - 1);
  const uintptr_t limit = sp + kScanBytes < sp ? UINTPTR_MAX : sp + kScanBytes;
  for (uintptr_t at = sp; at < limit && *n < max;) {
    // Pieces end on chunk boundaries, so one never reaches past the end of a page.
    const uintptr_t next = (at / kScanChunk + 1) * kScanChunk;
    const size_t bytes = static_cast<size_t>(next - at);
    if (!ReadMemory(reinterpret_cast<const void*>(at), words, bytes)) return;
    for (size_t i = 0; i < bytes / sizeof(uintptr_t) && *n < max; ++i) {
      if (IsReturnAddress(words[i])) frames[(*n)++] = reinterpret_cast<const void*>(words[i]);
    }
    at = next;
  }
}

}  // namespace

__attribute__((noinline)) int CaptureStack(const void* context, const void** frames, int max) {
  int n = 0;
  if (!frames || max <= 0) return 0;
  KeepErrno keep;
  ReadCandidates();  // where code lies
  Registers regs;
  if (!ReadRegisters(context, &regs)) {
    // No context: the caller's own stack, from this frame up.
    ScanStack(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), frames, &n, max);
    return n;
  }
  // The interrupted instruction, when it lies in code (a call through a bad pointer leaves the
  // instruction pointer outside it, and the return address on the stack tells the caller).
  if (InCode(static_cast<uintptr_t>(regs.rip))) {
    frames[n++] = reinterpret_cast<const void*>(regs.rip);
  }
  ScanStack(static_cast<uintptr_t>(regs.rsp), frames, &n, max);
  return n;
}

int ListModules(ModuleInfo* out, int max) {
  KeepErrno keep;
  const int count = ReadCandidates();
  int n = 0;
  for (int i = 0; i < count && n < max; ++i) {
    const Candidate& c = Candidates[i];
    if (!c.exec) continue;  // a data file mapped by the program
    out[n].base = c.start;
    out[n].size = c.end - c.start;
    memcpy(out[n].name, c.name, sizeof out[n].name);
    ++n;
  }
  return n;
}

void PrepareSignalClock() {
  tzset();
  const time_t now = time(nullptr);
  tm parts;
  if (localtime_r(&now, &parts) != nullptr) UtcOffset.store(parts.tm_gmtoff);
}

CalendarTime SignalLocalTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return CalendarOfSeconds(static_cast<int64_t>(ts.tv_sec) + UtcOffset.load(),
                           static_cast<int32_t>(ts.tv_nsec));
}

}  // namespace zyvrel::platform
