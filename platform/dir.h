// Directory enumeration of a pattern: a path whose last component is a name (looked up directly)
// or a wildcard pattern ('*' any run, '?' one character) matched in its parent directory.
#pragma once

#include <cstdint>

namespace zyvrel::platform {

constexpr int kMaxNameUnits = 1024;

struct FindEntry {
  wchar_t name[kMaxNameUnits];
  bool isDir;   // a directory, or a link to one
  bool isLink;  // a symbolic link (on Windows also a junction) met in a listing; false for a
                // name looked up directly, which is followed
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
  Literal,  // a name from a list of names: only the entry of that very name, never a pattern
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

// Whose wildcard rules a match follows.
enum class WildcardRules {
  // The shell's (glob, fnmatch, find -name): '*.*' needs a dot in the name. The POSIX walk's, so
  // that a quoted pattern names what the same pattern unquoted does.
  Posix,
  // FindFirstFile's: a pattern that ends in ".*" also matches the name without that dot, so
  // '*.*' matches every name, as '*' does, and 'a.*' matches "a". The system applies them in the
  // Win32 walk; here for the tests and for any walk that must behave the same.
  Windows,
};

// Wildcard match: '*' any run (also empty), '?' exactly one character, everything else compared
// exactly (case-sensitive, as the POSIX file system is), and the rules' own cases above.
bool MatchPattern(const wchar_t* pattern, const wchar_t* name,
                  WildcardRules rules = WildcardRules::Posix);

}  // namespace zyvrel::platform
