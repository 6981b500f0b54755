// The directory walker: one command-line argument (a file, a directory pattern "dir/*" or a
// wildcard pattern) into events for a sink: a folder before its files, each file's digest or
// failure and, with --recur, the subdirectories after the directory's own files, depth first.
#pragma once

#include <string_view>

#include "engine/hashjob.h"
#include "platform/dir.h"

namespace zyvrel {

// Units in the driver's path buffers (32,768 characters and a terminator).
constexpr int kPathUnits = 32769;

// path: a buffer of kPathUnits units holding the pattern; entry names are written into it from
// nameIndex on. dispIndex: leading characters never shown. False only when nameIndex <= 0 or
// nothing could be enumerated for the pattern, or once the sink has stopped the run. how: how
// the pattern's last component is read (AsTyped for a command-line argument that is no folder).
// The files and folders met are judged by FileSelection (engine/select.h); keyPrefix is what
// their keys begin with before their path below the pattern's folder (the folder part of a name
// as given, for an argument that is no folder).
bool WalkDir(HashJob& job, wchar_t* path, int nameIndex, int dispIndex, WalkSink& sink,
             platform::FindName how = platform::FindName::Pattern, std::string_view keyPrefix = {});

}  // namespace zyvrel
