// The dump step of a crash report: the minidump written beside the log (retrying with fewer
// streams), its size line in the log, and its compression in place with zlib.
#pragma once

#include <cstdint>

#include "engine/vbuf.h"
#include "platform/crash.h"

namespace zyvrel {

// Writes "---- dump info ----", the dump and (once written) its size line, then compresses the
// dump file in place. Signal context.
void DumpStep(platform::FileHandle log, const platform::FaultRecord& fault);

// Replaces an open file's contents by one zlib stream of them. False leaves the file as it was
// (or, when only the final write fails, possibly partly overwritten). Signal context.
bool DeflateInPlace(platform::FileHandle file);
// Compresses n bytes into the committed area of out in one pass; out.used = compressed length.
// zlib's memory comes from a static arena. Signal context.
bool DeflateToBuf(const void* data, uint32_t n, VBuf& out);

}  // namespace zyvrel
