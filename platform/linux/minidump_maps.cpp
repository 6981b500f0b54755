// Linux back end, internal to the minidump writer: one pass over /proc/self/maps that finds the
// modules, their data segments, the private memory and the mappings of the faulting stack and
// code. Signal context: the static layout and the line reader only.
#include "platform/linux/minidump_maps.h"

#include <cstring>

#include "platform/linux/minidump_io.h"

namespace zyvrel::platform::md {

namespace {

// A stack pointer this far below a mapping still belongs to it (a fault in the guard area).
constexpr uint64_t kStackReach = 64 * 1024;

Layout TheLayoutArea;

// The module being gathered: consecutive mappings of one file.
struct Group {
  bool open = false;
  bool exec = false;
  bool lastWritable = false;  // the last mapping added was a private writable one
  uint64_t base = 0;
  uint64_t end = 0;
  uint64_t inode = 0;
  size_t pathAt = 0;
  size_t pathLen = 0;
  int firstDataSegment = 0;
};

bool SamePath(const Layout& l, const Group& g, const Mapping& m) {
  return m.pathLen == g.pathLen && memcmp(l.paths + g.pathAt, m.path, m.pathLen) == 0;
}

void AddDataSegment(Layout& l, uint64_t start, uint64_t end) {
  if (l.dataSegmentCount < kMaxDataSegments) l.dataSegments[l.dataSegmentCount++] = {start, end};
}

// Keeps the group as a module when it has code; otherwise drops its path and data segments.
void CloseGroup(Layout& l, Group& g) {
  if (!g.open) return;
  g.open = false;
  if (!g.exec || l.moduleCount >= kMaxModules) {
    l.dataSegmentCount = g.firstDataSegment;
    return;
  }
  l.modules[l.moduleCount++] = {g.base, g.end, static_cast<uint32_t>(g.pathAt),
                                static_cast<uint32_t>(g.pathLen)};
  l.pathsUsed = g.pathAt + g.pathLen;
}

void OpenGroup(Layout& l, Group& g, const Mapping& m) {
  if (m.pathLen > kPathBytes - l.pathsUsed) return;  // no room for its path: not a module
  g.open = true;
  g.exec = m.exec;
  g.base = m.start;
  g.end = m.end;
  g.inode = m.inode;
  g.pathAt = l.pathsUsed;
  g.pathLen = m.pathLen;
  g.firstDataSegment = l.dataSegmentCount;
  memcpy(l.paths + g.pathAt, m.path, m.pathLen);
  g.lastWritable = m.write && !m.shared;
  if (g.lastWritable) AddDataSegment(l, m.start, m.end);
}

void AddVdso(Layout& l, const Mapping& m) {
  const size_t n = sizeof kVdsoName - 1;
  if (l.moduleCount >= kMaxModules || n > kPathBytes - l.pathsUsed) return;
  memcpy(l.paths + l.pathsUsed, kVdsoName, n);
  l.modules[l.moduleCount++] = {m.start, m.end, static_cast<uint32_t>(l.pathsUsed),
                                static_cast<uint32_t>(n)};
  l.pathsUsed += n;
}

void Take(Layout& l, Group& g, const Mapping& m) {
  const bool privateWritable = m.read && m.write && !m.shared;
  if (g.open && IsFileMapping(m) && m.offset != 0 && m.inode == g.inode && m.start >= g.end &&
      SamePath(l, g, m)) {
    g.end = m.end;
    g.exec = g.exec || m.exec;
    g.lastWritable = privateWritable;
    if (privateWritable) AddDataSegment(l, m.start, m.end);
    return;
  }
  if (g.open && m.pathLen == 0 && m.start == g.end && privateWritable && g.lastWritable) {
    AddDataSegment(l, m.start, m.end);  // the .bss after the file's data
    CloseGroup(l, g);
    return;
  }
  CloseGroup(l, g);
  if (IsFileMapping(m)) {
    OpenGroup(l, g, m);
  } else if (HasName(m, "[vdso]")) {
    AddVdso(l, m);
  }
}

}  // namespace

bool ParseMapping(const char* line, size_t len, Mapping* m) {
  const char* p = line;
  const char* end = line + len;
  *m = Mapping{};
  if (!ParseHex(&p, end, &m->start) || p >= end || *p++ != '-') return false;
  if (!ParseHex(&p, end, &m->end) || m->end < m->start) return false;
  SkipSpaces(&p, end);
  if (end - p < 4) return false;
  m->read = p[0] == 'r';
  m->write = p[1] == 'w';
  m->exec = p[2] == 'x';
  m->shared = p[3] == 's';
  p += 4;
  SkipSpaces(&p, end);
  if (!ParseHex(&p, end, &m->offset)) return false;
  SkipSpaces(&p, end);
  while (p < end && *p != ' ') ++p;  // the device
  SkipSpaces(&p, end);
  if (!ParseDecimal(&p, end, &m->inode)) return false;
  SkipSpaces(&p, end);
  m->path = p;
  m->pathLen = static_cast<size_t>(end - p);
  return true;
}

bool IsFileMapping(const Mapping& m) {
  return m.inode != 0 && m.pathLen > 0 && m.path[0] == '/';
}

bool HasName(const Mapping& m, const char* name) {
  const size_t n = strlen(name);
  return m.pathLen == n && memcmp(m.path, name, n) == 0;
}

bool IsAnonymousMemory(const Mapping& m) {
  if (m.pathLen == 0) return m.inode == 0;
  if (m.path[0] != '[') return false;
  return !HasName(m, "[vvar]") && !HasName(m, "[vvar_vclock]") && !HasName(m, "[vsyscall]") &&
         !HasName(m, "[vdso]");
}

bool NextPiece(uint64_t* cursor, uint64_t end, const RangeList* blocked, int listCount,
               Range* piece) {
  while (*cursor < end) {
    bool moved = false;
    uint64_t stop = end;
    for (int i = 0; i < listCount; ++i) {
      for (int j = 0; j < blocked[i].count; ++j) {
        const Range& r = blocked[i].ranges[j];
        if (r.start <= *cursor && *cursor < r.end) {
          *cursor = r.end;
          moved = true;
        } else if (r.start > *cursor && r.start < stop) {
          stop = r.start;
        }
      }
    }
    if (moved) continue;
    *piece = {*cursor, stop};
    *cursor = stop;
    return true;
  }
  return false;
}

Layout& TheLayout() {
  return TheLayoutArea;
}

bool ScanLayout(uint64_t sp, uint64_t pc) {
  Layout& l = TheLayoutArea;
  l.moduleCount = 0;
  l.pathsUsed = 0;
  l.dataSegmentCount = 0;
  l.privateCount = 0;
  l.stack = {0, 0};
  l.code = {0, 0};
  l.read = false;
  LineReader maps;
  if (!maps.Open("/proc/self/maps")) return false;
  l.read = true;
  Group group;
  Range above = {0, 0};  // the lowest mapping above the stack pointer, within reach
  const char* line = nullptr;
  size_t len = 0;
  while (maps.Next(&line, &len)) {
    Mapping m;
    if (!ParseMapping(line, len, &m)) continue;
    Take(l, group, m);
    if (m.read && m.write && !m.shared && IsAnonymousMemory(m) &&
        l.privateCount < kMaxPrivateRanges)
      l.privateMemory[l.privateCount++] = {m.start, m.end};
    if (m.start <= sp && sp < m.end) l.stack = {m.start, m.end};
    if (m.start > sp && m.start - sp <= kStackReach && above.end == 0) above = {m.start, m.end};
    if (m.read && m.start <= pc && pc < m.end) l.code = {m.start, m.end};
  }
  CloseGroup(l, group);
  if (l.stack.end == 0) l.stack = above;
  return true;
}

}  // namespace zyvrel::platform::md
