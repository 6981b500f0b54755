// Linux back end, internal to the minidump writer: the streams about the fault — system, thread,
// exception, memory list, modules and the process id. Signal context: system calls and the
// static state only.
#include "platform/linux/minidump_streams.h"

#include <cpuid.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace zyvrel::platform::md {

namespace {

constexpr unsigned long kUcSigcontextSs = 0x2;  // uc_flags: the ss field of REG_CSGSFS is valid
constexpr uint32_t kNoteGnuBuildId = 3;
// Also sizes the CodeView record in WriteModuleList, so the length test in ReadBuildId is what
// keeps the id inside that buffer.
constexpr size_t kMaxBuildId = 64;

// Static because a signal handler must not allocate. There is a single instance, shared by the
// stream writers, so two dumps cannot be built at the same time.
DumpState StateArea;

// The saved machine context has no slot for ds or es, so CaptureContext reads them from the live
// registers of the thread running this code.
uint16_t SegmentDs() {
  uint16_t v;
  asm volatile("mov %%ds, %0" : "=r"(v));
  return v;
}
uint16_t SegmentEs() {
  uint16_t v;
  asm volatile("mov %%es, %0" : "=r"(v));
  return v;
}
uint16_t SegmentSs() {
  uint16_t v;
  asm volatile("mov %%ss, %0" : "=r"(v));
  return v;
}

// The saved registers are signed; the cast keeps the bit pattern, so high addresses come out as
// large unsigned values.
uint64_t Reg(const ucontext_t* uc, int r) {
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[r]);
}

// Memory-list bookkeeping: a range written to the file.
bool Save(DumpState& s, uint64_t start, uint64_t size, uint64_t at) {
  // The descriptor holds a 32-bit size, so a longer range is refused rather than cut short.
  if (s.savedCount >= kMaxSavedRanges || size > UINT32_MAX) return false;
  MemoryDescriptor& d = s.saved[s.savedCount];
  d.startOfMemoryRange = start;
  d.memory.dataSize = static_cast<uint32_t>(size);
  if (!ToRva(at, &d.memory.rva)) return false;
  // The count rises only here, after ToRva has succeeded, so a failed call leaves the slot free
  // for the next one. saved and savedRanges share one index: the first goes to the file, the
  // second serves NextPiece as a blocked list.
  s.savedRanges[s.savedCount++] = {start, start + size};
  return true;
}

// Copies each part of [start, end) that is neither excluded nor already saved, within *budget.
bool SaveRange(DumpState& s, uint64_t start, uint64_t end, uint64_t* budget) {
  uint64_t cursor = start;
  Range piece;
  for (;;) {
    // A RangeList holds its count by value and Save raises savedCount, so the lists are rebuilt in
    // each round.
    const RangeList blocked[] = {{s.excluded, s.excludedCount}, {s.savedRanges, s.savedCount}};
    if (*budget == 0 || !NextPiece(&cursor, end, blocked, 2, &piece)) break;
    uint64_t size = piece.end - piece.start;
    // A cut piece uses up the budget, so the next round ends the loop even though the cursor has
    // already passed the whole piece.
    if (size > *budget) size = *budget;
    if (s.savedCount >= kMaxSavedRanges) break;
    // Aligning must come before End() is read, or the recorded offset would point at the padding.
    if (!s.out.Align(16)) return false;
    const uint64_t at = s.out.End();
    if (!AppendMemory(s.out, piece.start, size)) return false;
    Save(s, piece.start, size, at);
    *budget -= size;
  }
  // A spent budget or a full table also ends here: false is kept for a dump file that failed.
  return true;
}

// Copies [low, high) whole, with the excluded parts written as zeros.
bool AppendMasked(DumpState& s, uint64_t low, uint64_t high) {
  const RangeList blocked[] = {{s.excluded, s.excludedCount}};
  uint64_t cursor = low;
  // End of what has been written so far, as an address. With [0x1000, 0x5000) and [0x2000, 0x3000)
  // excluded, the first piece moves it to 0x2000, the second starts at 0x3000, and the 0x1000
  // bytes between them become zeros. This keeps every byte at its address minus low within the
  // copy.
  uint64_t done = low;
  Range piece;
  while (NextPiece(&cursor, high, blocked, 1, &piece)) {
    if (piece.start > done && !s.out.AppendZeros(piece.start - done)) return false;
    if (!AppendMemory(s.out, piece.start, piece.end - piece.start)) return false;
    done = piece.end;
  }
  // Covers an excluded tail, and also a range that is excluded entirely, where the loop never
  // runs.
  return done >= high || s.out.AppendZeros(high - done);
}

// The GNU build id from the notes of the ELF image mapped at base; its length, 0 when none.
size_t ReadBuildId(DumpState& s, uint64_t base, uint8_t* id) {
  Elf64_Ehdr eh;
  // The headers are read through ReadSelf because the image may be damaged or unmapped by now; a
  // short read means no id instead of a second fault.
  if (ReadSelf(base, &eh, sizeof eh) != sizeof eh) return 0;
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0)
    return 0;
  const size_t count = eh.e_phnum < kMaxPhdrs ? eh.e_phnum : kMaxPhdrs;
  const size_t bytes = count * sizeof(Elf64_Phdr);
  if (ReadSelf(base + eh.e_phoff, s.phdrs, bytes) != bytes) return 0;
  // The load bias: where the lowest loaded page of the file sits.
  uint64_t lowest = UINT64_MAX;
  for (size_t i = 0; i < count; ++i)
    if (s.phdrs[i].p_type == PT_LOAD && s.phdrs[i].p_vaddr < lowest) lowest = s.phdrs[i].p_vaddr;
  if (lowest == UINT64_MAX) return 0;
  // Turns the file's virtual addresses into addresses in memory. A library whose lowest segment is
  // at 0 gets bias = base; a program linked at 0x400000 and mapped there gets 0.
  const uint64_t bias = base - (lowest & ~uint64_t{4095});
  for (size_t i = 0; i < count; ++i) {
    if (s.phdrs[i].p_type != PT_NOTE) continue;
    const size_t want = s.phdrs[i].p_memsz < kNoteBytes ? s.phdrs[i].p_memsz : kNoteBytes;
    const size_t got = ReadSelf(bias + s.phdrs[i].p_vaddr, s.notes, want);
    size_t at = 0;
    // Each note is a 12-byte header, the name and the descriptor, the last two padded to 4 bytes.
    // With a 4-byte name and a 20-byte id at offset 0, name is 12, desc is 16 and next is 36.
    while (at + sizeof(Elf64_Nhdr) <= got) {
      Elf64_Nhdr nh;
      memcpy(&nh, s.notes + at, sizeof nh);
      const size_t name = at + sizeof nh;
      const size_t desc = name + ((nh.n_namesz + 3) & ~3u);
      const size_t next = desc + ((nh.n_descsz + 3) & ~3u);
      // desc is compared first so that got - desc cannot wrap. Passing this test also means that
      // the name bytes compared below were really read.
      if (desc > got || nh.n_descsz > got - desc) break;
      if (nh.n_type == kNoteGnuBuildId && nh.n_namesz == 4 &&
          memcmp(s.notes + name, "GNU", 4) == 0 && nh.n_descsz > 0 && nh.n_descsz <= kMaxBuildId) {
        memcpy(id, s.notes + desc, nh.n_descsz);
        return nh.n_descsz;
      }
      at = next;
    }
  }
  return 0;
}

// The number of processors the kernel has online ("0-3,6" lists four... and one).
uint8_t ProcessorCount(DumpState& s) {
  const long n = ReadSmallFile("/sys/devices/system/cpu/online", s.text, kTextBytes);
  uint64_t count = 0;
  const char* p = s.text;
  const char* end = s.text + (n > 0 ? n : 0);
  while (p < end) {
    uint64_t first = 0;
    uint64_t last = 0;
    // Also the normal way out: the newline after the last number is not a digit.
    if (!ParseDecimal(&p, end, &first)) break;
    last = first;
    if (p < end && *p == '-') {
      ++p;
      if (!ParseDecimal(&p, end, &last) || last < first) break;
    }
    // For "0-3,6" the range adds 3 - 0 + 1 = 4 and the single number, with last equal to first,
    // adds 1: five in all.
    count += last - first + 1;
    if (p < end && *p == ',') ++p;
  }
  if (count == 0) count = 1;
  // The field in the system info record is one byte, so larger counts stay at 255 instead of
  // wrapping.
  return static_cast<uint8_t>(count > 255 ? 255 : count);
}

}  // namespace

DumpState& State() {
  return StateArea;
}

// Must run before the thread and memory list streams, which take the stack and code ranges from
// the sp and pc set at its end.
void CaptureContext(DumpState& s, const void* ucontext) {
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  // Without a signal context the registers are those of this call itself, so the stack and code
  // saved later are the dump writer's own.
  if (!uc) {
    getcontext(&s.ownContext);
    uc = &s.ownContext;
  }
  ContextAmd64& c = s.context;
  memset(&c, 0, sizeof c);
  c.contextFlags = kContextControl | kContextInteger | kContextSegments;
  c.rax = Reg(uc, REG_RAX);
  c.rcx = Reg(uc, REG_RCX);
  c.rdx = Reg(uc, REG_RDX);
  c.rbx = Reg(uc, REG_RBX);
  c.rsp = Reg(uc, REG_RSP);
  c.rbp = Reg(uc, REG_RBP);
  c.rsi = Reg(uc, REG_RSI);
  c.rdi = Reg(uc, REG_RDI);
  c.r8 = Reg(uc, REG_R8);
  c.r9 = Reg(uc, REG_R9);
  c.r10 = Reg(uc, REG_R10);
  c.r11 = Reg(uc, REG_R11);
  c.r12 = Reg(uc, REG_R12);
  c.r13 = Reg(uc, REG_R13);
  c.r14 = Reg(uc, REG_R14);
  c.r15 = Reg(uc, REG_R15);
  c.rip = Reg(uc, REG_RIP);
  c.eflags = static_cast<uint32_t>(Reg(uc, REG_EFL));
  // REG_CSGSFS packs cs, gs, fs and (when the kernel says so) ss, 16 bits each.
  const uint64_t segs = Reg(uc, REG_CSGSFS);
  c.cs = static_cast<uint16_t>(segs);
  c.gs = static_cast<uint16_t>(segs >> 16);
  c.fs = static_cast<uint16_t>(segs >> 32);
  c.ss = (uc->uc_flags & kUcSigcontextSs) ? static_cast<uint16_t>(segs >> 48) : SegmentSs();
  c.ds = SegmentDs();
  c.es = SegmentEs();
  // The FXSAVE image has the same layout in both formats.
  if (uc->uc_mcontext.fpregs && ReadSelf(reinterpret_cast<uint64_t>(uc->uc_mcontext.fpregs),
                                         c.fxsave, sizeof c.fxsave) == sizeof c.fxsave) {
    // Set only after a full read, so a bad fpregs pointer costs the floating point state and
    // nothing else. MXCSR lies at byte 24 of the FXSAVE image.
    c.contextFlags |= kContextFloatingPoint;
    memcpy(&c.mxCsr, c.fxsave + 24, sizeof c.mxCsr);
  }
  s.sp = c.rsp;
  s.pc = c.rip;
}

bool WriteSystemInfo(DumpState& s, Directory* entry) {
  SystemInfo info;
  memset(&info, 0, sizeof info);
  info.processorArchitecture = kArchitectureAmd64;
  info.platformId = kPlatformLinux;
  info.numberOfProcessors = ProcessorCount(s);

  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    // CPUID leaf 0 spells the vendor name in the order ebx, edx, ecx, which the comparison with
    // "AuthenticAMD" below relies on.
    info.cpu.vendorId[0] = b;
    info.cpu.vendorId[1] = d;
    info.cpu.vendorId[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    info.cpu.versionInformation = a;
    info.cpu.featureInformation = d;
    // The extended family counts only when the base family is 15. For a = 0x906EA, family is 6,
    // model is 0xE with 9 above it, 0x9E, and stepping is 0xA, so the revision is 0x9E0A. For
    // 0x870F10, family is 15 + 8 = 23 and model is 0x71.
    uint32_t family = (a >> 8) & 0xf;
    uint32_t model = (a >> 4) & 0xf;
    if (family == 0xf) family += (a >> 20) & 0xff;
    if (family >= 6) model |= ((a >> 16) & 0xf) << 4;
    info.processorLevel = static_cast<uint16_t>(family);
    info.processorRevision = static_cast<uint16_t>((model << 8) | (a & 0xf));
  }
  if (memcmp(info.cpu.vendorId, "AuthenticAMD", 12) == 0 && __get_cpuid(0x80000001, &a, &b, &c, &d))
    info.cpu.amdExtendedCpuFeatures = d;

  // The kernel's version: numbers from the release, and the whole uname text as the service pack
  // string.
  struct utsname u;
  size_t n = 0;
  // ProcessorCount used the same buffer, so it is emptied before the uname text is built; if uname
  // fails, an empty string is written.
  s.text[0] = '\0';
  if (syscall(SYS_uname, &u) == 0) {
    const char* p = u.release;
    const char* end = u.release + strnlen(u.release, sizeof u.release);
    uint64_t v = 0;
    if (ParseDecimal(&p, end, &v)) info.majorVersion = static_cast<uint32_t>(v);
    // The comma steps over the dot before parsing. "5.15.0-91-generic" gives 5, 15 and 0, and
    // parsing stops at the dash.
    if (p < end && *p == '.' && (++p, ParseDecimal(&p, end, &v)))
      info.minorVersion = static_cast<uint32_t>(v);
    if (p < end && *p == '.' && (++p, ParseDecimal(&p, end, &v)))
      info.buildNumber = static_cast<uint32_t>(v);
    for (const char* part : {u.sysname, u.release, u.version, u.machine}) {
      if (n > 0) AppendText(s.text, kTextBytes, &n, " ", 1);
      AppendText(s.text, kTextBytes, &n, part, strnlen(part, sizeof u.sysname));
    }
  }
  // The string goes out before the record because the record must already contain its offset.
  if (!AppendString(s.out, s.text, n, &info.csdVersionRva)) return false;
  if (!s.out.Align(8)) return false;
  entry->streamType = kSystemInfoStream;
  return AppendRecord(s.out, info, &entry->location);
}

bool WriteThreadList(DumpState& s, Directory* entry) {
  // The stack: from a little below the stack pointer up to the top of its mapping, capped.
  memset(&s.stack, 0, sizeof s.stack);
  const Layout& l = TheLayout();
  uint64_t low = s.sp > kStackBelowSp ? s.sp - kStackBelowSp : 0;
  uint64_t high = s.sp + kStackBytes;
  if (l.stack.end != 0) {
    if (low < l.stack.start) low = l.stack.start;
    if (high > l.stack.end) high = l.stack.end;
  }
  // low lies below the stack pointer, so the range can exceed the cap; the excess is dropped from
  // the top, farthest from the current frame.
  if (high > low && high - low > kStackBytes) high = low + kStackBytes;
  if (high > low) {
    if (!s.out.Align(16)) return false;
    const uint64_t at = s.out.End();
    if (!AppendMasked(s, low, high)) return false;
    // Save puts the stack in the memory list too, so WriteMemoryList lists it without copying it
    // again. If the table is full, s.stack stays zero.
    if (Save(s, low, high - low, at)) s.stack = s.saved[s.savedCount - 1];
  }

  if (!s.out.Align(16) || !AppendRecord(s.out, s.context, &s.contextLocation)) return false;

  Thread thread;
  // The whole struct is written as raw bytes, so memset is used to clear any padding as well as
  // the fields.
  memset(&thread, 0, sizeof thread);
  thread.threadId = s.threadId;
  thread.stack = s.stack;
  thread.threadContext = s.contextLocation;
  uint64_t fsBase = 0;
  constexpr int kArchGetFs = 0x1003;
  // On x86-64 Linux the FS base is the thread pointer, the nearest match to a TEB address. It
  // belongs to the calling thread.
  if (syscall(SYS_arch_prctl, kArchGetFs, &fsBase) == 0) thread.teb = fsBase;
  const uint32_t count = 1;
  uint64_t at = 0;
  if (!s.out.Align(8) || !s.out.Append(&count, sizeof count, &at) ||
      !s.out.Append(&thread, sizeof thread))
    return false;
  entry->streamType = kThreadListStream;
  entry->location.dataSize = sizeof count + SizeOf<Thread>();
  return ToRva(at, &entry->location.rva);
}

bool WriteException(DumpState& s, Directory* entry) {
  // The context is written by WriteThreadList, which therefore has to run first; this stream only
  // points to that same record.
  if (s.contextLocation.dataSize == 0) return false;
  ExceptionStream e;
  memset(&e, 0, sizeof e);
  e.threadId = s.threadId;
  e.exceptionRecord.exceptionCode = static_cast<uint32_t>(s.fault.signal);
  e.exceptionRecord.exceptionFlags = static_cast<uint32_t>(s.fault.code);
  e.exceptionRecord.exceptionAddress = s.fault.address;
  e.threadContext = s.contextLocation;
  if (!s.out.Align(8)) return false;
  entry->streamType = kExceptionStream;
  return AppendRecord(s.out, e, &entry->location);
}

bool WriteMemoryList(DumpState& s, Directory* entry) {
  const Layout& l = TheLayout();
  // Never less than high - low below, so it does not shorten the code range.
  uint64_t codeBudget = 2 * kCodeAroundPc;
  if (l.code.end != 0) {
    uint64_t low = s.pc > kCodeAroundPc ? s.pc - kCodeAroundPc : 0;
    uint64_t high = s.pc + kCodeAroundPc;
    if (low < l.code.start) low = l.code.start;
    if (high > l.code.end) high = l.code.end;
    if (!SaveRange(s, low, high, &codeBudget)) return false;
  }
  if (s.dumpType & kDumpWithDataSegs) {
    // One budget for all segments together: once it is spent, the remaining calls write nothing
    // and still succeed.
    uint64_t budget = kDataSegmentBytes;
    for (int i = 0; i < l.dataSegmentCount; ++i)
      if (!SaveRange(s, l.dataSegments[i].start, l.dataSegments[i].end, &budget)) return false;
  }
  // The table is written after all the copies, when the count is final. It includes the stack
  // saved by WriteThreadList.
  const uint32_t count = static_cast<uint32_t>(s.savedCount);
  uint64_t at = 0;
  if (!s.out.Align(8) || !s.out.Append(&count, sizeof count, &at) ||
      !s.out.Append(s.saved, count * sizeof s.saved[0]))
    return false;
  entry->streamType = kMemoryListStream;
  entry->location.dataSize = sizeof count + count * SizeOf<MemoryDescriptor>();
  return ToRva(at, &entry->location.rva);
}

bool WriteModuleList(DumpState& s, Directory* entry) {
  const Layout& l = TheLayout();
  if (!l.read) return false;
  const uint32_t count = static_cast<uint32_t>(l.moduleCount);
  uint64_t at = 0;
  uint64_t table = 0;
  // The entries must follow the count in one run, while names and build ids are appended during
  // the loop. The table is therefore reserved as zeros and each entry is filled in through
  // WriteAt.
  if (!s.out.Align(8) || !s.out.Append(&count, sizeof count, &at) ||
      !s.out.AppendZeros(count * sizeof(Module), &table))
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    const ModuleSpan& span = l.modules[i];
    Module m;
    memset(&m, 0, sizeof m);
    m.baseOfImage = span.base;
    const uint64_t size = span.end - span.base;
    m.sizeOfImage = static_cast<uint32_t>(size > UINT32_MAX ? UINT32_MAX : size);
    if (!AppendString(s.out, l.paths + span.pathAt, span.pathLen, &m.moduleNameRva)) return false;
    uint8_t record[4 + kMaxBuildId];
    // The id is read in place behind the 4 bytes kept for the signature. With no id, cvRecord
    // stays zero and the module is still listed.
    const size_t idLen = ReadBuildId(s, span.base, record + 4);
    if (idLen > 0) {
      memcpy(record, &kCodeViewElfBuildId, 4);
      uint64_t cv = 0;
      if (!s.out.Align(4) || !s.out.Append(record, 4 + idLen, &cv) || !ToRva(cv, &m.cvRecord.rva))
        return false;
      m.cvRecord.dataSize = static_cast<uint32_t>(4 + idLen);
    }
    if (!s.out.WriteAt(table + i * sizeof(Module), &m, sizeof m)) return false;
  }
  entry->streamType = kModuleListStream;
  entry->location.dataSize = sizeof count + count * SizeOf<Module>();
  return ToRva(at, &entry->location.rva);
}

bool WriteMiscInfo(DumpState& s, Directory* entry) {
  MiscInfo info;
  memset(&info, 0, sizeof info);
  info.sizeOfInfo = SizeOf<MiscInfo>();
  // Tells the reader which fields hold data: only the process id, the rest being zero.
  info.flags1 = kMiscProcessId;
  info.processId = static_cast<uint32_t>(getpid());
  if (!s.out.Align(8)) return false;
  entry->streamType = kMiscInfoStream;
  return AppendRecord(s.out, info, &entry->location);
}

}  // namespace zyvrel::platform::md
