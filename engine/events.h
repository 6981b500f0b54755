// What a walk hands out: each event (a folder whose files follow, a file's digest, a file that
// failed, any other line) goes to a sink that the caller gives it. Printing the result lines,
// checking against a sums file or writing another format are sinks; the engine prints nothing.
#pragma once

#include <cstdint>

#include "engine/digest.h"
#include "platform/file.h"

namespace zyvrel {

struct HashJob;

// A listing's id when there is none (the run itself, between walks).
constexpr uint32_t kNoListing = 0xFFFFFFFFu;

// A file met by the walk or listed by a sums file: its full path, where its own name begins in
// it, how many leading characters are never shown, and the digest it is checked with (None: the
// job's own).
struct WalkFile {
  const wchar_t* path = nullptr;
  int nameIndex = 0;
  int dispIndex = 0;
  HashAlgo algo = HashAlgo::None;
};

class WalkSink {
 public:
  virtual ~WalkSink() = default;
  // A folder whose files follow; path is the folder without its trailing separator. Sent before
  // the first file of each listing, so the same folder may come again (a pattern per argument).
  virtual void Folder(const wchar_t* path, int dispIndex) = 0;
  // A file's digest: AlgoSize(algo) bytes; size is the bytes read.
  virtual void Digest(const WalkFile& file, HashAlgo algo, const uint8_t* digest,
                      uint64_t size) = 0;
  // A file that failed; line is its whole message (ending in a line feed), its name shown as
  // output lines show it; err is the system's error code behind it (0: none, as for a file that
  // changed size; platform::kErrNotRegularFile: no regular file).
  virtual void FileFailed(const WalkFile& file, const wchar_t* line, int err) = 0;
  // A file's stamp as it was opened, sent before its digests when the system gave one (a form
  // that shows sizes and times wants it; a stream has none).
  virtual void Stamp(const WalkFile& file, const platform::FileStamp& stamp) {
    (void)file;
    (void)stamp;
  }
  // Any other line: an argument or folder that failed (failure true), or a note such as the
  // verbose read settings (failure false).
  virtual void Note(const wchar_t* line, bool failure) = 0;
  // True once the run must end at once (the results can no longer be written).
  virtual bool Stopped() const { return false; }
  // For a walk short of descriptors: waits until the files handed to the sink are done and
  // closed; false when it holds none, and there is nothing to wait for.
  virtual bool Relieve() { return false; }

  // Hashes a file of the walk with the job: at once (HashFile), or for a sink that has workers,
  // later. False when it failed, which ends the listing unless --non_stop; a sink that hashes
  // later says true and applies that rule to the results itself.
  virtual bool Hash(HashJob& job, const WalkFile& file);
  // The walk's shape, for a sink that hashes later: a listing begins (an argument's own, parent
  // kNoListing, or a folder met at index indexInParent of its parent's listing) and gets an id;
  // the events that follow At belong to that place of that listing.
  virtual uint32_t BeginListing(uint32_t parent, uint32_t indexInParent) {
    (void)parent;
    (void)indexInParent;
    return 0;
  }
  virtual void At(uint32_t listing, uint32_t index) {
    (void)listing;
    (void)index;
  }
  // The argument walked next: its folder part as typed, and where the walk's root entries
  // begin in the full paths (for names shown relative to the argument).
  virtual void Argument(const wchar_t* typed, int rootIndex) {
    (void)typed;
    (void)rootIndex;
  }
};

}  // namespace zyvrel
