// The command-line words that choose the files: --include=, --exclude=, --max_depth=,
// --one_file_system, --no_follow, --sorted and --shard=K/N.
#pragma once

#include "engine/select.h"

namespace zyvrel {

// Applies w (an option word without its "--") when it is one of them: true with *why null when
// it was taken, or set to what is wrong with it; false when it is none of them.
bool ApplySelectionWord(const wchar_t* w, Selection* selection, const wchar_t** why);

// True for the words that shape a walk alone (a check has none): --max_depth=,
// --one_file_system, --no_follow, --sorted.
bool IsWalkOnlyWord(const wchar_t* w);

}  // namespace zyvrel
