// Which files a run takes: --include/--exclude patterns, --max_depth, --one_file_system,
// --no_follow, --sorted and --shard. A file is judged by its key: its path below the walked
// argument (for a name on the command line or in a list, the name as given), in UTF-8 with '/'
// between its parts and without a leading "./".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zyvrel {

// One --include or --exclude pattern, as .gitignore and rsync read them: without a '/' (a final
// one aside) it matches a name at any depth; with one it matches the whole key (a leading '/'
// only anchors it). '*' is any run within a name, '?' one character, "[a-z]" (or "[!a-z]") one
// character of a set, '\' takes the next character as it is, and a whole part "**" is any
// number of folders, none included ("a/**" is everything below a, not a itself). A final '/'
// limits the pattern to folders.
struct Glob {
  std::vector<std::string> parts;  // split at '/'; one part for a pattern of names
  bool anchored = false;           // matched against the whole key
  bool folderOnly = false;         // ended with '/'
};

// False for a pattern that names nothing ("", "/").
bool ParseGlob(std::string_view text, Glob* glob);
// True when the pattern matches the key (of a folder when isFolder).
bool GlobMatches(const Glob& glob, std::string_view key, bool isFolder);
// '*', '?', sets and '\' within one name (no '/').
bool NameMatches(std::string_view pattern, std::string_view name);

// The shard a key belongs to among n: XXH64 (seed 0) of its UTF-8 bytes, modulo n. Fixed for
// every host and build, so that each file stays in its shard whatever else is added.
uint32_t ShardOf(std::string_view key, uint32_t n);

// The key of a name as given: UTF-8, the separators as '/', without leading "./" parts.
std::string SelectKey(std::wstring_view name);

struct Selection {
  std::vector<Glob> includes;
  std::vector<Glob> excludes;
  int64_t maxDepth = -1;  // -1: no limit; 0: the argument's own files
  bool oneFileSystem = false;
  bool noFollow = false;
  bool sorted = false;
  uint32_t shard = 0;
  uint32_t shards = 0;  // 0: no --shard

  // True when files are judged by their keys (patterns or a shard).
  bool ByKey() const { return !includes.empty() || !excludes.empty() || shards > 0; }
  // A folder met in a walk: false when an exclude matches it. *included: the folder is inside
  // one that a folder include ("name/") matched, or is one itself (starts as its parent's).
  bool EntersFolder(std::string_view key, bool* included) const;
  // A file whose folders were entered: taken when no include is given, or a file include
  // matches it, or its folder is inside an included one; and no exclude matches it; and it is
  // of the shard.
  bool TakesFile(std::string_view key, bool inIncluded) const;
  // The folders a key lies in ("a" and "a/b" of "a/b/c" or "a/b/"), judged from the top as a
  // walk would judge them: false when one is excluded; *included as for EntersFolder.
  bool EntersFolders(std::string_view key, bool* included) const;
  // A file by its key alone (a listed name, a sums file's line): its folders are judged as a
  // walk would judge them, then the file itself.
  bool TakesName(std::string_view key) const;
};

// The run's selection, set while the command line is read.
extern Selection FileSelection;

}  // namespace zyvrel
