// Directory enumeration of a pattern: a path whose last component is a name (looked up directly)
// or a wildcard pattern ('*' any run, '?' one character) matched in its parent directory.
#pragma once

#include <cstdint>

namespace zyvrel::platform {

constexpr int kMaxNameUnits = 1024;

struct FindEntry {
  wchar_t name[kMaxNameUnits];
  bool isDir;  // a directory, or a link to one
};

// Identity of a directory, to notice a link that leads back into the walk.
struct DirId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const DirId&) const = default;
};

struct FindState;
using FindHandle = FindState*;

// How the last component of a pattern is read.
enum class FindName {
  Pattern,  // wildcards are wildcards (a folder's listing "dir/*", the walk's own patterns)
  AsTyped,  // a command-line argument: where '*' and '?' can be part of a name (POSIX), an entry
            // that exists under the name as typed is that entry; only a name that names nothing
            // is taken as a pattern
};

// Opens the enumeration and gives its first entry. Null with *err set when the path does not
// exist, cannot be read or nothing matches. An entry that exists but cannot be followed (a
// dangling link) is an entry all the same: opening it is what fails.
FindHandle FindFirst(const wchar_t* pattern, FindEntry* entry, int* err,
                     FindName how = FindName::Pattern);
// The next entry; false at the end of the listing (*err 0) or when reading it failed (*err the
// system's code).
bool FindNext(FindHandle find, FindEntry* entry, int* err);
void FindClose(FindHandle find);
// The identity of the enumerated directory (the pattern's parent).
DirId FindDirId(FindHandle find);
// The identity of a directory named by path; false when it cannot be taken.
bool DirIdOf(const wchar_t* path, DirId* id);

}  // namespace zyvrel::platform

namespace zyvrel::platform {

// Wildcard match with the system's rules: '*' any run (also empty), '?' exactly one character,
// everything else compared exactly (case-sensitive, as the file system is).
bool MatchPattern(const wchar_t* pattern, const wchar_t* name);

}  // namespace zyvrel::platform
