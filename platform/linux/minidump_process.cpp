// Linux back end, internal to the minidump writer: the streams about the process as a whole —
// the /proc texts, open descriptors, memory regions, threads and the private memory. Signal
// context: system calls and the static state only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/minidump_streams.h"

namespace zyvrel::platform::md {

namespace {

constexpr uint64_t kWindowsEpochOffset = 11644473600ull;  // seconds from 1601 to 1970
constexpr uint64_t kFileTimeUnits = 10000000;             // 100 ns units per second

// Directory entries read with getdents64 (no allocation): the names that are decimal numbers.
class NumberedEntries {
 public:
  explicit NumberedEntries(int fd) : fd_(fd) {}
  bool Next(const char** name, uint64_t* value) {
    for (;;) {
      if (at_ >= size_) {
        const long got = syscall(SYS_getdents64, fd_, State().dirents, sizeof State().dirents);
        if (got <= 0) return false;
        size_ = static_cast<size_t>(got);
        at_ = 0;
      }
      // struct dirent64 is the kernel's record: fixed fields, then the terminated name.
      unsigned short reclen = 0;
      memcpy(&reclen, State().dirents + at_ + offsetof(struct dirent64, d_reclen), sizeof reclen);
      const char* n = State().dirents + at_ + offsetof(struct dirent64, d_name);
      if (reclen == 0) return false;
      at_ += reclen;
      const char* end = n + strlen(n);
      const char* p = n;
      if (ParseDecimal(&p, end, value) && p == end) {
        *name = n;
        return true;
      }
    }
  }

 private:
  int fd_;
  size_t at_ = 0;
  size_t size_ = 0;
};

uint32_t Protection(const Mapping& m) {
  if (!m.read && !m.write && !m.exec) return kPageNoAccess;
  if (m.exec) return m.write ? kPageExecuteReadWrite : (m.read ? kPageExecuteRead : kPageExecute);
  return m.write ? kPageReadWrite : kPageReadOnly;
}

const ModuleSpan* ModuleAt(const Layout& l, uint64_t address) {
  for (int i = 0; i < l.moduleCount; ++i)
    if (l.modules[i].base <= address && address < l.modules[i].end) return &l.modules[i];
  return nullptr;
}

// A value of this process's auxiliary vector; fallback when it is not there.
uint64_t AuxValue(uint64_t type, uint64_t fallback) {
  const long n = ReadSmallFile("/proc/self/auxv", State().auxv, sizeof State().auxv);
  for (long at = 0; at + 16 <= n; at += 16) {
    uint64_t pair[2];
    memcpy(pair, State().auxv + at, sizeof pair);
    if (pair[0] == type) return pair[1];
    if (pair[0] == 0) break;
  }
  return fallback;
}

// The boot time in seconds since 1970, from /proc/stat's "btime" line; 0 when unknown.
uint64_t BootTime() {
  LineReader stat;
  if (!stat.Open("/proc/stat")) return 0;
  const char* line = nullptr;
  size_t len = 0;
  while (stat.Next(&line, &len)) {
    if (len > 6 && memcmp(line, "btime ", 6) == 0) {
      const char* p = line + 6;
      uint64_t v = 0;
      return ParseDecimal(&p, line + len, &v) ? v : 0;
    }
  }
  return 0;
}

// The type name of an open descriptor, from the target of its /proc/self/fd link.
int HandleKind(const char* target, size_t n) {
  auto starts = [&](const char* prefix) {
    const size_t k = strlen(prefix);
    return n >= k && memcmp(target, prefix, k) == 0;
  };
  if (starts("socket:")) return 1;
  if (starts("pipe:")) return 2;
  if (starts("anon_inode:")) return 3;
  return 0;
}
constexpr const char* kHandleKinds[] = {"File", "Socket", "Pipe", "AnonInode"};

// Private memory pieces in address order: the anonymous read-write mappings less what is
// excluded or already in the memory list, until the budget is spent. Calls each(start, size).
template <typename Each>
bool ForEachPrivatePiece(DumpState& s, Each each) {
  const Layout& l = TheLayout();
  const RangeList blocked[] = {{s.excluded, s.excludedCount}, {s.savedRanges, s.savedCount}};
  uint64_t budget = kPrivateMemoryBytes;
  for (int i = 0; i < l.privateCount && budget > 0; ++i) {
    uint64_t cursor = l.privateMemory[i].start;
    Range piece;
    while (budget > 0 && NextPiece(&cursor, l.privateMemory[i].end, blocked, 2, &piece)) {
      uint64_t size = piece.end - piece.start;
      if (size > budget) size = budget;
      budget -= size;
      if (!each(piece.start, size)) return false;
    }
  }
  return true;
}

}  // namespace

bool WriteProcFile(DumpState& s, uint32_t type, const char* path, Directory* entry) {
  if (!s.out.Align(8)) return false;
  entry->streamType = type;
  return AppendFileContents(s.out, path, &entry->location);
}

bool WriteHandleData(DumpState& s, Directory* entry) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // Count first, then write: another thread may open or close descriptors meanwhile, so the
  // second pass stops at the count and the header is corrected to what was written.
  uint32_t count = 0;
  const char* name = nullptr;
  uint64_t fd = 0;
  {
    NumberedEntries entries(dir);
    while (entries.Next(&name, &fd))
      if (fd != static_cast<uint64_t>(dir)) ++count;
  }
  HandleDataHeader header = {SizeOf<HandleDataHeader>(), SizeOf<HandleDescriptor>(), 0, 0};
  uint64_t at = 0;
  uint64_t table = 0;
  bool ok = s.out.Align(8) && s.out.Append(&header, sizeof header, &at) &&
            s.out.AppendZeros(count * sizeof(HandleDescriptor), &table);
  uint32_t kindRva[4] = {};
  lseek(dir, 0, SEEK_SET);
  NumberedEntries entries(dir);
  while (ok && header.descriptorCount < count && entries.Next(&name, &fd)) {
    if (fd == static_cast<uint64_t>(dir)) continue;
    const ssize_t n = readlinkat(dir, name, s.link, sizeof s.link);
    HandleDescriptor d;
    memset(&d, 0, sizeof d);
    d.handle = fd;
    d.handleCount = 1;
    if (n > 0) {
      const int kind = HandleKind(s.link, static_cast<size_t>(n));
      if (kindRva[kind] == 0)
        ok = AppendString(s.out, kHandleKinds[kind], strlen(kHandleKinds[kind]), &kindRva[kind]);
      d.typeNameRva = kindRva[kind];
      ok = ok && AppendString(s.out, s.link, static_cast<size_t>(n), &d.objectNameRva);
    }
    ok = ok && s.out.WriteAt(table + header.descriptorCount * sizeof d, &d, sizeof d);
    ++header.descriptorCount;
  }
  close(dir);
  if (!ok || !s.out.WriteAt(at, &header, sizeof header)) return false;
  entry->streamType = kHandleDataStream;
  entry->location.dataSize =
      SizeOf<HandleDataHeader>() + header.descriptorCount * SizeOf<HandleDescriptor>();
  return ToRva(at, &entry->location.rva);
}

bool WriteUnloadedModuleList(DumpState& s, Directory* entry) {
  // Linux keeps no record of unloaded modules: the list is empty.
  const UnloadedModuleListHeader header = {SizeOf<UnloadedModuleListHeader>(), 24, 0};
  if (!s.out.Align(8)) return false;
  entry->streamType = kUnloadedModuleListStream;
  return AppendRecord(s.out, header, &entry->location);
}

bool WriteMemoryInfoList(DumpState& s, Directory* entry) {
  LineReader maps;
  if (!maps.Open("/proc/self/maps")) return false;
  const Layout& l = TheLayout();
  MemoryInfoListHeader header = {SizeOf<MemoryInfoListHeader>(), SizeOf<MemoryInfo>(), 0};
  uint64_t at = 0;
  if (!s.out.Align(8) || !s.out.Append(&header, sizeof header, &at)) return false;
  const char* line = nullptr;
  size_t len = 0;
  while (maps.Next(&line, &len)) {
    Mapping m;
    if (!ParseMapping(line, len, &m)) continue;
    MemoryInfo info;
    memset(&info, 0, sizeof info);
    info.baseAddress = m.start;
    info.regionSize = m.end - m.start;
    info.state = kMemCommit;
    info.protect = Protection(m);
    info.allocationProtect = info.protect;
    const ModuleSpan* module = IsFileMapping(m) ? ModuleAt(l, m.start) : nullptr;
    info.allocationBase = module ? module->base : m.start;
    info.type = module ? kMemImage : (IsFileMapping(m) ? kMemMapped : kMemPrivate);
    if (!s.out.Append(&info, sizeof info)) return false;
    ++header.entryCount;
  }
  if (!s.out.WriteAt(at, &header, sizeof header)) return false;
  entry->streamType = kMemoryInfoListStream;
  entry->location.dataSize =
      static_cast<uint32_t>(sizeof header + header.entryCount * sizeof(MemoryInfo));
  return ToRva(at, &entry->location.rva);
}

bool WriteThreadInfoList(DumpState& s, Directory* entry) {
  const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  constexpr uint64_t kAtClockTick = 17;
  const uint64_t ticks = AuxValue(kAtClockTick, 100);
  const uint64_t boot = BootTime();
  ThreadInfoListHeader header = {SizeOf<ThreadInfoListHeader>(), SizeOf<ThreadInfo>(), 0};
  uint64_t at = 0;
  bool ok = s.out.Align(8) && s.out.Append(&header, sizeof header, &at);
  const char* name = nullptr;
  uint64_t tid = 0;
  NumberedEntries entries(dir);
  while (ok && entries.Next(&name, &tid)) {
    ThreadInfo info;
    memset(&info, 0, sizeof info);
    info.threadId = static_cast<uint32_t>(tid);
    if (info.threadId != s.threadId) info.dumpFlags = kThreadInfoInvalidContext;
    // "<tid> (<name>) <state> ...": the fields after the name's closing parenthesis, where the
    // user time is the 12th, the system time the 13th and the start time the 20th.
    char rel[40];
    size_t relLen = 0;
    AppendText(rel, sizeof rel, &relLen, name, strlen(name));
    AppendText(rel, sizeof rel, &relLen, "/stat", 5);
    const int stat = openat(dir, rel, O_RDONLY | O_CLOEXEC);
    const ssize_t n = stat >= 0 ? read(stat, s.stat, sizeof s.stat) : -1;
    if (stat >= 0) close(stat);
    const char* end = s.stat + (n > 0 ? n : 0);
    const char* p = end;
    while (p > s.stat && p[-1] != ')') --p;
    uint64_t fields[20] = {};
    for (int i = 0; p > s.stat && p < end && i < 20; ++i) {
      SkipSpaces(&p, end);
      if (!ParseDecimal(&p, end, &fields[i]))
        while (p < end && *p != ' ') ++p;  // the state letter
    }
    if (ticks > 0 && p > s.stat) {
      info.userTime = fields[11] * kFileTimeUnits / ticks;
      info.kernelTime = fields[12] * kFileTimeUnits / ticks;
      if (boot > 0)
        info.createTime =
            (boot + kWindowsEpochOffset) * kFileTimeUnits + fields[19] * kFileTimeUnits / ticks;
    }
    ok = s.out.Append(&info, sizeof info);
    ++header.entryCount;
  }
  close(dir);
  if (!ok || !s.out.WriteAt(at, &header, sizeof header)) return false;
  entry->streamType = kThreadInfoListStream;
  entry->location.dataSize =
      SizeOf<ThreadInfoListHeader>() + header.entryCount * SizeOf<ThreadInfo>();
  return ToRva(at, &entry->location.rva);
}

bool WriteMemory64List(DumpState& s, Directory* entry) {
  if (!TheLayout().read) return false;
  // The descriptors come first and the bytes after them, all in one run: the pieces are counted,
  // described, then copied, each pass walking the same layout.
  uint64_t count = 0;
  ForEachPrivatePiece(s, [&](uint64_t, uint64_t) {
    ++count;
    return true;
  });
  Memory64ListHeader header = {count, 0};
  uint64_t at = 0;
  if (!s.out.Align(8) || !s.out.Append(&header, sizeof header, &at)) return false;
  const bool described = ForEachPrivatePiece(s, [&](uint64_t start, uint64_t size) {
    const MemoryDescriptor64 d = {start, size};
    return s.out.Append(&d, sizeof d);
  });
  if (!described) return false;
  header.baseRva = s.out.End();
  if (!s.out.WriteAt(at, &header, sizeof header)) return false;
  const bool copied = ForEachPrivatePiece(
      s, [&](uint64_t start, uint64_t size) { return AppendMemory(s.out, start, size); });
  if (!copied) return false;
  entry->streamType = kMemory64ListStream;
  entry->location.dataSize =
      static_cast<uint32_t>(sizeof header + count * sizeof(MemoryDescriptor64));
  return ToRva(at, &entry->location.rva);
}

}  // namespace zyvrel::platform::md
