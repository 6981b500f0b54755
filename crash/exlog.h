// The exception log: one entry per crash, appended to zyvrel_exception.log with CR LF line ends.
// Every function here runs in signal context: static work areas, async-signal-safe calls, memory
// probed before it is read.
#pragma once

#include "platform/crash.h"

namespace zyvrel {

// Takes, in normal context, what the log needs later and cannot take in signal context: the
// local time zone's offset from UTC now in force (the entry's date) and the memory probe's pipe
// where the system needs one. Called once by the crash handler's installation.
void PrepareCrashLog();

// Items 1 to 5 of an entry: header, exception block with the pre-stack words, stack blocks and
// register rows.
void LogFaultSections(platform::FileHandle log, const platform::FaultRecord& fault);
// The back trace section, starting at the faulting frame when it is among the captured ones.
void LogBackTrace(platform::FileHandle log, const platform::FaultRecord& fault);
// The closing line that ends an entry.
void LogClosing(platform::FileHandle log);

// One register row: the label, then each readable word of the 32 bytes at p as " %02x%02x%02x%02x"
// of its bytes in memory order (8-byte words on 64-bit systems keep the 4-byte groups), or
// " ........" when none is readable, then CR LF, then a terminator (out has room for the label
// and 75 more bytes). Returns the row's length.
int HexRow(char* out, const void* p, const char* label);

}  // namespace zyvrel
