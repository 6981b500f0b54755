// Linux back end, internal to the minidump writer: the process's memory layout as
// /proc/self/maps gives it (modules, data segments, private memory, the mappings of the faulting
// stack and code), and address ranges with the parts to leave out. Signal context.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyvrel::platform::md {

// One line of /proc/self/maps.
struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  uint64_t inode = 0;
  bool read = false;
  bool write = false;
  bool exec = false;
  bool shared = false;
  const char* path = nullptr;  // the rest of the line; empty for anonymous memory
  size_t pathLen = 0;
};

bool ParseMapping(const char* line, size_t len, Mapping* m);
// A mapping of a file (not anonymous memory, not a kernel area such as "[vdso]").
bool IsFileMapping(const Mapping& m);
// Anonymous memory: no name, or a bracketed name other than the kernel's own areas ("[heap]",
// "[stack]", "[anon:...]").
bool IsAnonymousMemory(const Mapping& m);
bool HasName(const Mapping& m, const char* name);

struct Range {
  uint64_t start;
  uint64_t end;
};

struct RangeList {
  const Range* ranges;
  int count;
};

// Walks the parts of [*cursor, end) that lie outside every range of the blocked lists: the next
// such part in *piece, with *cursor moved past it; false when none is left.
bool NextPiece(uint64_t* cursor, uint64_t end, const RangeList* blocked, int listCount,
               Range* piece);

// A module: the mappings of one file, at least one of them executable. base is the lowest
// mapping's start, end the highest mapping's end.
struct ModuleSpan {
  uint64_t base;
  uint64_t end;
  uint32_t pathAt;  // into Layout::paths
  uint32_t pathLen;
};

constexpr int kMaxModules = 1024;
constexpr size_t kPathBytes = 128 * 1024;
constexpr int kMaxDataSegments = 2048;
constexpr int kMaxPrivateRanges = 8192;

struct Layout {
  ModuleSpan modules[kMaxModules];
  int moduleCount;
  char paths[kPathBytes];
  size_t pathsUsed;
  Range dataSegments[kMaxDataSegments];  // modules' private writable mappings and their .bss
  int dataSegmentCount;
  Range privateMemory[kMaxPrivateRanges];  // anonymous private read-write mappings
  int privateCount;
  Range stack;  // the mapping holding the stack pointer (or just above it); empty when none
  Range code;   // the readable mapping holding the program counter; empty when none
  bool read;    // /proc/self/maps could be read
};

// The one static layout, filled by ScanLayout.
Layout& TheLayout();
// Reads /proc/self/maps into TheLayout(). False when it cannot be read.
bool ScanLayout(uint64_t sp, uint64_t pc);

// The name the kernel's vDSO module is given in the module list.
constexpr char kVdsoName[] = "linux-vdso.so.1";

}  // namespace zyvrel::platform::md
