// The dump writer behind the dump step, replaceable so that tests can make attempts fail.
#pragma once

#include <cstdint>

#include "platform/minidump.h"

namespace zyvrel {

using DumpWriter = bool (*)(platform::FileHandle file, const platform::FaultInfo& fault,
                            uint32_t dumpType);
// Null restores the real writer.
void SetDumpWriter(DumpWriter writer);

}  // namespace zyvrel
