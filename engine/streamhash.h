// Data that comes as a stream rather than as a file of known size: standard input, or a pipe
// named on the command line (`<(cmd)`, a FIFO, a character device). It is read
// with plain reads as it comes (a pipe, a terminal, a redirected file), digested in order, and its
// digest or failure goes to a sink as a file's would, under the name "-".
#pragma once

#include <cstdint>
#include <span>

#include "engine/digest.h"
#include "engine/events.h"
#include "platform/file.h"

namespace zyvrel {

// The name that standard input's result lines and messages show, and that a sums file's line
// gives for it.
constexpr wchar_t kStdInName[] = L"-";

// Digests everything `in` gives up to its end with each of algos, in one pass; the digests, in
// the order of algos (or the failure's line, naming file's name), go to sink. *bytes gets the
// bytes read. False after a failure.
bool HashStream(std::span<const HashAlgo> algos, platform::FileHandle in, const WalkFile& file,
                WalkSink& sink, uint64_t* bytes);
// HashStream of standard input, named kStdInName.
bool HashStandardInput(std::span<const HashAlgo> algos, WalkSink& sink, uint64_t* bytes);
// HashStream of a pipe, FIFO or character device named by path, named by path as it is given;
// opening it waits for a writer as the peers' opens do.
bool HashNamedStream(std::span<const HashAlgo> algos, const wchar_t* path, WalkSink& sink,
                     uint64_t* bytes);

}  // namespace zyvrel
