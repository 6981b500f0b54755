// Lists of names to hash (--files_from): one name a line, or one per NUL-terminated entry, read
// as they come, so that a list of any length holds only the name being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/events.h"
#include "platform/file.h"

namespace zyvrel {

// The longest name a list entry may hold, in bytes: more than any path the system takes.
constexpr size_t kMaxListNameBytes = 4 * 32769;
// A sums or manifest line longer than this is improperly formatted (no name it could hold is
// that long).
constexpr size_t kMaxSumsLine = size_t{1} << 20;

// Splits a byte stream into names. In lines, each name ends with a LF, and a CR right before
// the LF belongs to the line end (a list written with CR LF lines names the same files); a name
// that holds a LF, or ends with a CR, needs NUL-separated entries. Empty entries name nothing and
// are skipped; the last entry needs no separator after it.
class NameListReader {
 public:
  // Gives up to cap bytes: the number read, 0 at the end, -1 with *err set on failure.
  using ReadFn = std::function<int64_t(char* buf, size_t cap, int* err)>;

  // most: the longest entry, in bytes, that is given (a longer one is TooLong).
  NameListReader(ReadFn read, bool nulSeparated, size_t most = kMaxListNameBytes);
  // The same over an input stream opened with platform::OpenInStream (which stays the caller's).
  NameListReader(platform::FileHandle in, bool nulSeparated, size_t most = kMaxListNameBytes);

  enum class Got {
    Name,      // *name holds the next name
    End,       // the list is over
    TooLong,   // the entry was longer than its bound (kMaxListNameBytes) and is skipped
    HoldsNul,  // a line held a NUL, which no name can; the line is skipped
    Failed,    // reading failed (*err); the rest of the list is lost
  };
  Got Next(std::string* name, int* err);
  // The number of the entry that Next last gave or skipped (lines and empty entries counted).
  uint64_t entry() const { return entry_; }

 private:
  ReadFn read_;
  char separator_;
  size_t most_;
  std::vector<char> buf_;
  size_t at_ = 0;
  size_t end_ = 0;
  bool atEnd_ = false;
  uint64_t entry_ = 0;
};

// Reads the list at `path` ("-": standard input) and hands each name to `walk` as wide text,
// in the list's order, until `walk` says false. A list that cannot be opened or read, and an
// entry that no name can be, is a failing argument: its line goes to sink, and it ends the run
// unless --non_stop. False when the run should stop.
bool ReadNameList(const wchar_t* path, bool nulSeparated, WalkSink& sink,
                  const std::function<bool(const wchar_t* name)>& walk);

}  // namespace zyvrel
