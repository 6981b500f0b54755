// The exception log entry. Signal context throughout, except PrepareCrashLog: every item is
// formatted with SigFmt into static work areas and written with WriteAll, and memory of the
// process is only ever read through platform::ReadMemory.
#include "crash/exlog.h"

#include <cstring>

#include "crash/crashstate.h"
#include "crash/sigfmt.h"
#include "platform/probe.h"

namespace zyvrel {

namespace {

constexpr int kTextBytes = 2048;
constexpr int kMaxFrames = 62;
constexpr int kMaxModules = 64;
constexpr int kWordBytes = static_cast<int>(sizeof(uintptr_t));
constexpr int kStackBlockBytes = 256;
constexpr int kStackBlockWords = kStackBlockBytes / kWordBytes;
constexpr int kStackBlocks = 4;
constexpr int kRowSpan = 32;       // bytes shown by one register row
constexpr int kRowGroupBytes = 4;  // a row shows its bytes in groups of four
constexpr int kRowGroups = kRowSpan / kRowGroupBytes;
// A label, eight groups, CR LF: the longest row.
constexpr int kMaxRowBytes = 3 + kRowGroups * 9 + 2;
// A register's block: its own CR LF and three rows. Shorter ones show (almost) nothing.
constexpr int kMaxRegisterBlockBytes = 2 + 3 * kMaxRowBytes;
constexpr int kMinRegisterBlockBytes = 50;
constexpr int kShownRegisters = 9;  // Rax Rbx Rcx Rdx Rsi Rdi Rbp Rsp Rip (32-bit: Eax ... Eip)
static_assert(kMaxRegisterBlockBytes == 233);
// A 32-bit build shows the 32-bit registers with eight digits; a 64-bit one the 64-bit ones
// with sixteen.
constexpr bool kWide = sizeof(void*) == 8;

constexpr char kHeaderFormat[] =
    "------ %.100s -----\r\n"
    " Date        : %d/%02d/%02d %02d:%02d:%02d\r\n"
    " Start       : %d/%02d/%02d %02d:%02d:%02d\r\n"
    " OS Infos    : %.100s\r\n"
    " Mod Addr    : %p\r\n"
    " Mod Date    : %d/%02d/%02d %02d:%02d:%02d\r\n"
    " Mod Size    : %d\r\n"
    " Build Date  : %s\r\n"
    " Hash        : %s\r\n";
constexpr char kExceptionFormat[] =
    " Code/Addr   : %X / %p\r\n"
    " AX/BX/CX/DX : %016llx / %016llx / %016llx / %016llx\r\n"
    " SI/DI/BP/SP : %016llx / %016llx / %016llx / %016llx\r\n"
    "----- pre stack info ---\r\n";
constexpr char kExceptionFormat32[] =
    " Code/Addr   : %X / %p\r\n"
    " AX/BX/CX/DX : %08x / %08x / %08x / %08x\r\n"
    " SI/DI/BP/SP : %08x / %08x / %08x / %08x\r\n"
    "----- pre stack info ---\r\n";
constexpr char kStackHeading[] = "------- stack info -----\r\n";
constexpr char kRegisterHeading[] = "---- reg point info ----";
constexpr char kBackTraceHeading[] = "\r\n---- back trace info ----\r\n";
constexpr char kClosing[] = "------------------------\r\n\r\n";
constexpr char kSideLabel[] = "   ";

// The work areas, shared by every fault (the filter lets one thread at a time make a report).
char Text[kTextBytes];
// The register rows are written in one piece, longer than the text buffer at their longest.
char RegisterText[sizeof kRegisterHeading - 1 + kShownRegisters * kMaxRegisterBlockBytes + 1];
uintptr_t StackWords[kStackBlockWords];
const void* Frames[kMaxFrames];
int FrameCount;
int FirstFrame;
platform::ModuleInfo Modules[kMaxModules];
int ModuleCount;

void Write(platform::FileHandle log, const char* text, int len) {
  if (len > 0) platform::WriteAll(log, text, static_cast<size_t>(len));
}

int Copy(char* out, const char* text) {
  const size_t n = strlen(text);
  memcpy(out, text, n + 1);
  return static_cast<int>(n);
}

const void* AsAddress(uint64_t v) {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(v));
}

// Each is used by the layout of one word size only.
[[maybe_unused]] unsigned long long Hex(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

[[maybe_unused]] unsigned Low32(uint64_t v) {
  return static_cast<uint32_t>(v);
}

// The registers of the fault; without a context (an end that no signal started) only the stack
// pointer and the instruction pointer are known.
platform::Registers FaultRegisters(const platform::FaultRecord& fault) {
  platform::Registers r;
  if (!platform::ReadRegisters(fault.context, &r)) {
    r.rsp = reinterpret_cast<uintptr_t>(fault.stackPointer);
    r.rip = reinterpret_cast<uintptr_t>(fault.pc);
  }
  return r;
}

// The address the log names is the faulting instruction, for every kind of fault; the data
// address of a memory fault is kept by the dump's exception record.
const void* ExceptionAddress(const platform::FaultRecord& fault) {
  return fault.pc;
}

// count words as %p, eight to a line.
int WordDump(char* out, int cap, const uintptr_t* words, int count) {
  int len = 0;
  for (int i = 0; i < count; ++i) {
    len += SigFmt(out + len, cap - len, "%p%s", reinterpret_cast<const void*>(words[i]),
                  (i + 1) % 8 == 0 ? "\r\n" : " ");
  }
  return len;
}

// Words from address sp + offset, when all 256 bytes are readable: the dump's length, else 0.
int StackBlock(uint64_t sp, int64_t offset) {
  const uintptr_t at = static_cast<uintptr_t>(sp + static_cast<uint64_t>(offset));
  if (!platform::ReadMemory(reinterpret_cast<const void*>(at), StackWords, sizeof StackWords)) {
    return 0;
  }
  return WordDump(Text, kTextBytes, StackWords, kStackBlockWords);
}

void LogHeader(platform::FileHandle log) {
  const platform::CalendarTime now = platform::SignalLocalTime();
  const platform::CalendarTime& start = CrashState.startTime;
  const platform::CalendarTime& mod = CrashState.moduleTime;
  const int len =
      SigFmt(Text, kTextBytes, kHeaderFormat, CrashState.titleU8, now.year, now.month, now.day,
             now.hour, now.minute, now.second, start.year, start.month, start.day, start.hour,
             start.minute, start.second, CrashState.osInfo, CrashState.moduleHandle, mod.year,
             mod.month, mod.day, mod.hour, mod.minute, mod.second,
             static_cast<int>(CrashState.moduleSize), BuildDate(), SelfDigest());
  Write(log, Text, len);
}

void LogException(platform::FileHandle log, const platform::FaultRecord& fault,
                  const platform::Registers& r) {
  int len;
  if constexpr (kWide) {
    len =
        SigFmt(Text, kTextBytes, kExceptionFormat, fault.code, ExceptionAddress(fault), Hex(r.rax),
               Hex(r.rbx), Hex(r.rcx), Hex(r.rdx), Hex(r.rsi), Hex(r.rdi), Hex(r.rbp), Hex(r.rsp));
  } else {
    len = SigFmt(Text, kTextBytes, kExceptionFormat32, fault.code, ExceptionAddress(fault),
                 Low32(r.rax), Low32(r.rbx), Low32(r.rcx), Low32(r.rdx), Low32(r.rsi), Low32(r.rdi),
                 Low32(r.rbp), Low32(r.rsp));
  }
  Write(log, Text, len);
}

void LogStack(platform::FileHandle log, const platform::Registers& r) {
  Write(log, Text, StackBlock(r.rsp, -kStackBlockBytes));
  Write(log, kStackHeading, static_cast<int>(sizeof kStackHeading - 1));
  for (int k = 0; k < kStackBlocks; ++k) {
    const int len = StackBlock(r.rsp, int64_t{kStackBlockBytes} * k);
    if (len == 0) break;
    Write(log, Text, len);
  }
}

void LogRegisterRows(platform::FileHandle log, const platform::Registers& r) {
  struct Shown {
    const char* name;
    uint64_t value;
  };
  const Shown shown[kShownRegisters] = {
      {kWide ? "Rax" : "Eax", r.rax}, {kWide ? "Rbx" : "Ebx", r.rbx},
      {kWide ? "Rcx" : "Ecx", r.rcx}, {kWide ? "Rdx" : "Edx", r.rdx},
      {kWide ? "Rsi" : "Esi", r.rsi}, {kWide ? "Rdi" : "Edi", r.rdi},
      {kWide ? "Rbp" : "Ebp", r.rbp}, {kWide ? "Rsp" : "Esp", r.rsp},
      {kWide ? "Rip" : "Eip", r.rip}};
  int len = Copy(RegisterText, kRegisterHeading);
  for (const Shown& s : shown) {
    char* block = RegisterText + len;
    int n = Copy(block, "\r\n");
    n += HexRow(block + n, AsAddress(s.value - kRowSpan), kSideLabel);
    n += HexRow(block + n, AsAddress(s.value), s.name);
    n += HexRow(block + n, AsAddress(s.value + kRowSpan), kSideLabel);
    if (n >= kMinRegisterBlockBytes) len += n;  // else the next block takes its place
  }
  Write(log, RegisterText, len);
}

const platform::ModuleInfo* ModuleOf(const void* address) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  for (int i = 0; i < ModuleCount; ++i) {
    if (a >= Modules[i].base && a - Modules[i].base < Modules[i].size) return &Modules[i];
  }
  return nullptr;
}

}  // namespace

void PrepareCrashLog() {
  platform::PrepareSignalClock();
  platform::PrepareProbe();
}

int HexRow(char* out, const void* p, const char* label) {
  int len = Copy(out, label);
  unsigned char bytes[kRowSpan];
  // One read for the whole row when it can; word by word when part of it is unreadable.
  const bool whole = platform::ReadMemory(p, bytes, sizeof bytes);
  int words = 0;
  for (int i = 0; i < kRowGroups; ++i) {
    unsigned char* b = bytes + i * kRowGroupBytes;
    const void* at = AsAddress(reinterpret_cast<uintptr_t>(p) + uintptr_t(i) * kRowGroupBytes);
    if (!whole && !platform::ReadMemory(at, b, kRowGroupBytes)) continue;
    len += SigFmt(out + len, 10, " %02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    ++words;
  }
  if (words == 0) len += Copy(out + len, " ........");
  len += Copy(out + len, "\r\n");
  return len;
}

void LogFaultSections(platform::FileHandle log, const platform::FaultRecord& fault) {
  const platform::Registers r = FaultRegisters(fault);
  LogHeader(log);
  LogException(log, fault, r);
  LogStack(log, r);
  LogRegisterRows(log, r);
}

void LogBackTrace(platform::FileHandle log, const platform::FaultRecord& fault) {
  int len = Copy(Text, kBackTraceHeading);
  FrameCount = platform::CaptureStack(fault.context, Frames, kMaxFrames);
  if (FrameCount > 0) {
    ModuleCount = platform::ListModules(Modules, kMaxModules);
    FirstFrame = 0;
    for (int i = 0; i < FrameCount; ++i) {
      if (Frames[i] == fault.pc) {
        FirstFrame = i;
        break;
      }
    }
    for (int i = 0; FirstFrame + i < FrameCount && len < kTextBytes - 1; ++i) {
      const void* a = Frames[FirstFrame + i];
      const platform::ModuleInfo* m = ModuleOf(a);
      if (m && m->name[0]) {
        len += SigFmt(Text + len, kTextBytes - len, "%2d: %p : %8zx : %s\r\n", i, a,
                      static_cast<size_t>(reinterpret_cast<uintptr_t>(a) - m->base), m->name);
      } else {
        len += SigFmt(Text + len, kTextBytes - len, "%2d: %p\r\n", i, a);
      }
    }
  }
  Write(log, Text, len);
}

void LogClosing(platform::FileHandle log) {
  Write(log, kClosing, static_cast<int>(sizeof kClosing - 1));
}

}  // namespace zyvrel
