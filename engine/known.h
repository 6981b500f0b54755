// Digests a run already has for files that have not changed since they were taken (the
// manifest of an update): a worker asks before it opens a file, and a file that is found here
// is never read.
#pragma once

#include <cstdint>
#include <span>

#include "engine/digest.h"
#include "platform/file.h"

namespace zyvrel {

enum class KnownFile {
  Unknown,  // to be hashed
  Same,     // unchanged since its digests were taken: they are written out, nothing is read
  Skip,     // no file of the run's (the manifest itself, or its temporary file): left out
};

class KnownDigests {
 public:
  virtual ~KnownDigests() = default;
  // What is known of the file at path (a full path, as the walk gives it) whose stamp is now
  // `now`. For Same, out gets the digests of `algos`, AlgoSize bytes each, in their order.
  // Called by many workers at once: it must not change what it holds.
  virtual KnownFile Find(const wchar_t* path, const platform::FileStamp& now,
                         std::span<const HashAlgo> algos, uint8_t* out) const = 0;
  // True for a path that is never one of the run's files (Skip); asked before the stamp.
  virtual bool Skipped(const wchar_t* path) const = 0;
};

}  // namespace zyvrel
