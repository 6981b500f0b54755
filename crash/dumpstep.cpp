// The dump step: minidump beside the log, retried with fewer streams, its size line, and zlib
// compression in place. Signal context throughout: static work areas, no heap.
#include "crash/dumpstep.h"

#include <zlib.h>

#include <cstddef>
#include <cstring>

#include "crash/crashstate.h"
#include "crash/dumpwriter.h"
#include "crash/sigfmt.h"
#include "platform/minidump.h"
#include "platform/process.h"
#include "platform/text.h"

namespace zyvrel {

namespace {

// zlib's memory: deflate at level 6 with a 15-bit window and memory level 8 needs about 270 KiB.
constexpr size_t kArenaBytes = 384 * 1024;
alignas(16) unsigned char Arena[kArenaBytes];
size_t ArenaUsed = 0;

voidpf ArenaAlloc(voidpf, uInt items, uInt size) {
  const size_t bytes = (static_cast<size_t>(items) * size + 15) & ~static_cast<size_t>(15);
  if (bytes > kArenaBytes - ArenaUsed) return Z_NULL;
  void* p = Arena + ArenaUsed;
  ArenaUsed += bytes;
  return p;
}

void ArenaFree(voidpf, voidpf) {}  // the whole arena is reset for the next stream

DumpWriter Writer = &platform::WriteMinidump;

char DumpNameU8[256];
char Line[64];

void Write(platform::FileHandle file, const char* text) {
  platform::WriteAll(file, text, strlen(text));
}

}  // namespace

void SetDumpWriter(DumpWriter writer) {
  Writer = writer ? writer : &platform::WriteMinidump;
}

bool DeflateToBuf(const void* data, uint32_t n, VBuf& out) {
  ArenaUsed = 0;
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  zs.zalloc = &ArenaAlloc;
  zs.zfree = &ArenaFree;
  if (deflateInit(&zs, 6) != Z_OK) return false;
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  zs.avail_in = n;
  zs.next_out = out.base;
  zs.avail_out = out.committed;
  bool ok = deflate(&zs, Z_NO_FLUSH) == Z_OK && deflate(&zs, Z_FINISH) == Z_STREAM_END;
  if (ok) out.used = out.committed - zs.avail_out;
  deflateEnd(&zs);
  return ok;
}

bool DeflateInPlace(platform::FileHandle file) {
  const uint64_t n = platform::OpenFileSize(file);
  if (n == 0 || n > 0xFFFFFFFFull - 2 * 4096) return false;
  VBuf out(static_cast<uint32_t>(n) + 4096);
  if (!out.base || out.committed == 0) return false;
  const void* view = platform::MapOpenFile(file, n);
  if (!view) return false;
  const bool packed = DeflateToBuf(view, static_cast<uint32_t>(n), out);
  platform::UnmapOpenFile(view, n);
  if (!packed) return false;
  return platform::WriteAllAt(file, out.base, out.used, 0) &&
         platform::TruncateFile(file, out.used);
}

void DumpStep(platform::FileHandle log, const platform::FaultRecord& fault) {
  // A fault that came with a signal is told by the signal and its cause; one without (Windows
  // exceptions) by its exception code. The context is the handler's: a ucontext_t, or the
  // filter's EXCEPTION_POINTERS. The address goes through uintptr_t so that a 32-bit address is
  // widened without its sign.
  platform::FaultInfo info;
  info.signal = fault.signal;
  info.code = fault.signal != 0 ? fault.signalCode : static_cast<int>(fault.code);
  info.address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(fault.address));
  info.context = fault.context;
  info.threadId =
      static_cast<int>(fault.threadId != 0 ? fault.threadId : platform::CurrentThreadId());

  Write(log, "---- dump info ----\r\n");
  if (!CrashState.dumpName ||
      platform::WideToUtf8(CrashState.dumpName, DumpNameU8, sizeof DumpNameU8) <= 0) {
    return;
  }
  platform::FileHandle dump = platform::OpenCrashFile(DumpNameU8, platform::CrashFileMode::Replace);
  if (dump == platform::kInvalidFile) return;

  // Each failed attempt drops the highest remaining stream flag for good.
  bool written = Writer(dump, info, CrashState.dumpType);
  while (!written && CrashState.dumpType != 0) {
    uint32_t top = 0x80000000u;
    while (!(CrashState.dumpType & top)) top >>= 1;
    CrashState.dumpType &= ~top;
    platform::ResetFile(dump);
    written = Writer(dump, info, CrashState.dumpType);
  }
  if (written) {
    // The size as the log has always shown it: the low 32 bits, as a signed number.
    const int size = static_cast<int>(static_cast<uint32_t>(platform::OpenFileSize(dump)));
    const int n = SigFmt(Line, sizeof Line, " size=%d flags=%x\r\n", size, CrashState.dumpType);
    platform::WriteAll(log, Line, static_cast<size_t>(n));
  }
  DeflateInPlace(dump);
  platform::CloseCrashFile(dump);
}

}  // namespace zyvrel
