// Linux back end of the minidump writer. Dump writes the header and an empty directory first,
// then one stream after another, and enters each stream in the directory as it succeeds, so a
// stream whose source cannot be read is left out and the rest still make a valid file. Runs
// inside the fatal-signal handler: async-signal-safe calls and static work areas only.
#include "platform/minidump.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "platform/linux/minidump_streams.h"

namespace zyvrel::platform {

namespace {

using md::Directory;
using md::DumpState;

// Every 32-bit offset of the format stays far below this.
constexpr uint64_t kFileLimit = 2ull << 30;

// Ranges registered by ExcludeFromDump (normal context, before any crash).
md::Range Registered[md::kMaxExcluded];
int RegisteredCount = 0;

// The streams the flags ask for: ten always, one for each optional stream.
uint32_t PlannedStreams(uint32_t dumpType) {
  uint32_t n = 10;
  for (uint32_t flag :
       {kDumpWithHandleData, kDumpWithUnloadedModules, kDumpWithPrivateReadWriteMemory,
        kDumpWithFullMemoryInfo, kDumpWithThreadInfo})
    if (dumpType & flag) ++n;
  return n;
}

void AddExcluded(DumpState& s, const void* base, uint64_t size) {
  constexpr int kCap = sizeof s.excluded / sizeof s.excluded[0];
  if (s.excludedCount >= kCap || size == 0) return;
  const auto start = reinterpret_cast<uint64_t>(base);
  s.excluded[s.excludedCount++] = {start, start + size};
}

// The directory: planned slots right after the header; the header's count follows the entries.
class StreamDirectory {
 public:
  StreamDirectory(DumpState& s, uint64_t headerAt, uint64_t at, uint32_t slots)
      : s_(s), headerAt_(headerAt), at_(at), slots_(slots) {}
  void Add(bool written, const Directory& entry) {
    if (!written || count_ >= slots_) return;
    if (!s_.out.WriteAt(at_ + count_ * sizeof entry, &entry, sizeof entry)) return;
    ++count_;
    s_.out.WriteAt(headerAt_ + offsetof(md::Header, streamCount), &count_, sizeof count_);
  }

 private:
  DumpState& s_;
  uint64_t headerAt_;
  uint64_t at_;
  uint32_t slots_;
  uint32_t count_ = 0;
};

void Dump(DumpState& s) {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint32_t slots = PlannedStreams(s.dumpType);
  md::Header header = {md::kSignature,
                       md::kVersion,
                       0,
                       md::SizeOf<md::Header>(),
                       0,
                       static_cast<uint32_t>(now.tv_sec),
                       s.dumpType};
  uint64_t headerAt = 0;
  uint64_t directoryAt = 0;
  if (!s.out.Append(&header, sizeof header, &headerAt) ||
      !s.out.AppendZeros(slots * sizeof(Directory), &directoryAt))
    return;
  StreamDirectory dir(s, headerAt, directoryAt, slots);
  Directory e = {};

  dir.Add(md::WriteSystemInfo(s, &e), e);
  dir.Add(md::WriteThreadList(s, &e), e);
  dir.Add(md::WriteException(s, &e), e);
  dir.Add(md::WriteMemoryList(s, &e), e);
  dir.Add(md::WriteModuleList(s, &e), e);
  dir.Add(md::WriteMiscInfo(s, &e), e);
  dir.Add(md::WriteProcFile(s, md::kLinuxProcStatusStream, "/proc/self/status", &e), e);
  dir.Add(md::WriteProcFile(s, md::kLinuxCmdLineStream, "/proc/self/cmdline", &e), e);
  dir.Add(md::WriteProcFile(s, md::kLinuxAuxvStream, "/proc/self/auxv", &e), e);
  dir.Add(md::WriteProcFile(s, md::kLinuxMapsStream, "/proc/self/maps", &e), e);
  if (s.dumpType & kDumpWithHandleData) dir.Add(md::WriteHandleData(s, &e), e);
  if (s.dumpType & kDumpWithUnloadedModules) dir.Add(md::WriteUnloadedModuleList(s, &e), e);
  if (s.dumpType & kDumpWithFullMemoryInfo) dir.Add(md::WriteMemoryInfoList(s, &e), e);
  if (s.dumpType & kDumpWithThreadInfo) dir.Add(md::WriteThreadInfoList(s, &e), e);
  if (s.dumpType & kDumpWithPrivateReadWriteMemory) dir.Add(md::WriteMemory64List(s, &e), e);
}

}  // namespace

bool WriteMinidump(FileHandle fd, const FaultInfo& fault, uint32_t dumpType) {
  DumpState& s = md::State();
  s.out.Start(fd, kFileLimit);
  s.dumpType = dumpType;
  s.fault = fault;
  s.threadId = fault.threadId > 0 ? static_cast<uint32_t>(fault.threadId)
                                  : static_cast<uint32_t>(syscall(SYS_gettid));
  s.savedCount = 0;
  memset(&s.contextLocation, 0, sizeof s.contextLocation);
  memset(&s.stack, 0, sizeof s.stack);
  s.excludedCount = 0;
  for (int i = 0; i < RegisteredCount; ++i)
    AddExcluded(s, reinterpret_cast<const void*>(Registered[i].start),
                Registered[i].end - Registered[i].start);
  AddExcluded(s, md::WorkAreaBase(), md::WorkAreaSize());
  AddExcluded(s, &md::TheLayout(), sizeof(md::Layout));
  AddExcluded(s, &s, sizeof s);

  md::CaptureContext(s, fault.context);
  md::ScanLayout(s.sp, s.pc);
  Dump(s);
  md::EndReadSelf();
  if (!s.out.Flush()) return false;
  // A retry on the same file may end before an earlier, longer attempt did. Not every file can
  // be cut (a device cannot), and that is no failure.
  if (ftruncate(fd, static_cast<off_t>(s.out.End())) != 0) {
  }
  return true;
}

void ExcludeFromDump(const void* base, uint64_t size) {
  if (RegisteredCount >= md::kMaxExcluded || size == 0) return;
  const auto start = reinterpret_cast<uint64_t>(base);
  Registered[RegisteredCount++] = {start, start + size};
}

}  // namespace zyvrel::platform
