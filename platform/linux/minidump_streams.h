// Linux back end, internal to the minidump writer: the state one dump shares between its
// streams, and one function per stream. Signal context.
#pragma once

#include <elf.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "platform/linux/minidump_format.h"
#include "platform/linux/minidump_io.h"
#include "platform/linux/minidump_maps.h"
#include "platform/minidump.h"

namespace zyvrel::platform::md {

constexpr int kMaxSavedRanges = 4096;
constexpr int kMaxExcluded = 8;
constexpr int kMaxPhdrs = 64;
constexpr size_t kNoteBytes = 4096;
constexpr size_t kTextBytes = 4096;

// What the streams of one dump share. Static: the dump runs in a signal handler.
struct DumpState {
  DumpFile out;
  uint32_t dumpType;
  FaultInfo fault;
  uint32_t threadId;
  uint64_t sp;
  uint64_t pc;
  ContextAmd64 context;      // the faulting thread's registers
  Location contextLocation;  // where the context went; written with the thread list
  MemoryDescriptor stack;    // the faulting thread's stack bytes
  // The ranges of the memory list, in the order written; savedRanges holds the same as ranges.
  MemoryDescriptor saved[kMaxSavedRanges];
  Range savedRanges[kMaxSavedRanges];
  int savedCount;
  // Memory never copied: the registered ranges and the writer's own work areas.
  Range excluded[kMaxExcluded + 4];
  int excludedCount;
  // Work areas of the streams.
  Elf64_Phdr phdrs[kMaxPhdrs];
  uint8_t notes[kNoteBytes];
  char text[kTextBytes];
  alignas(8) char dirents[8192];
  char link[4096];
  char stat[2048];
  char auxv[4096];
  ucontext_t ownContext;  // the current registers, when the caller has no context
};

DumpState& State();

// Builds s.context from the handler's ucontext_t (or the current registers when there is none)
// and sets s.sp and s.pc.
void CaptureContext(DumpState& s, const void* ucontext);

// Streams. Each appends its stream and fills *entry (type and location); false when the stream
// is not written (its source cannot be read, or the file failed: see s.out.Failed()).
bool WriteSystemInfo(DumpState& s, Directory* entry);
bool WriteThreadList(DumpState& s, Directory* entry);  // also the stack bytes and the context
bool WriteException(DumpState& s, Directory* entry);   // after the thread list
bool WriteMemoryList(DumpState& s, Directory* entry);  // code around pc, data segments
bool WriteModuleList(DumpState& s, Directory* entry);
bool WriteMiscInfo(DumpState& s, Directory* entry);
bool WriteProcFile(DumpState& s, uint32_t type, const char* path, Directory* entry);
bool WriteHandleData(DumpState& s, Directory* entry);
bool WriteUnloadedModuleList(DumpState& s, Directory* entry);
bool WriteMemoryInfoList(DumpState& s, Directory* entry);
bool WriteThreadInfoList(DumpState& s, Directory* entry);
bool WriteMemory64List(DumpState& s, Directory* entry);  // last: its bytes end the file

// Caps on the memory copied.
constexpr uint64_t kStackBelowSp = 256;              // below the stack pointer: the red zone
constexpr uint64_t kStackBytes = 256 * 1024;         // from there up
constexpr uint64_t kCodeAroundPc = 256;              // on each side of the program counter
constexpr uint64_t kDataSegmentBytes = 64ull << 20;  // all data segments together
constexpr uint64_t kPrivateMemoryBytes = 512ull << 20;

}  // namespace zyvrel::platform::md
