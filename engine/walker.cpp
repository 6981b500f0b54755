// The directory walker. The walk keeps its own stack of levels instead of recursing, so a deep
// tree cannot overflow the machine stack; a directory that is already on the current walk (a
// link that loops back) is reported and not entered.
#include "engine/walker.h"

#include <algorithm>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "engine/select.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/scope.h"
#include "platform/text.h"
#include "support/console.h"
#include "support/outofmemory.h"
#include "support/text.h"

namespace zyvrel {

namespace {

// A subdirectory met in a listing, and its place among the listing's entries.
struct Subdir {
  std::wstring name;
  uint32_t index = 0;
  bool included = false;  // inside a folder that a folder include matched
};

struct Level {
  std::vector<Subdir> subdirs;  // met in this directory, in enumeration order
  size_t next = 0;
  int nameIndex = 0;
  platform::DirId id;
  uint32_t listing = kNoListing;                         // the sink's id of this listing
  platform::FindName how = platform::FindName::Pattern;  // how its pattern's name is read
  uint32_t depth = 0;                                    // folders below the argument
  std::string key;        // with a selection by key: the key of its entries before their names
  bool included = false;  // inside a folder that a folder include matched
};

// An entry of a listing that is read whole before any of it is used (--sorted): its name, in
// UTF-8 in the level's pool, or (where the system's name does not survive the round trip)
// kept wide aside.
struct Sorted {
  size_t offset = 0;
  uint32_t length = 0;
  uint32_t wide = kNoListing;  // index of the wide copy, or none
  bool isDir = false;
};

// What the walk does with an entry once the selection has judged it.
enum class Visit {
  Next,     // go on with the listing
  Stop,     // the listing ends here (a failing file)
  Stopped,  // the run ends
};

// Announces the folder whose files follow.
void Header(wchar_t* path, int nameIndex, int dispIndex, WalkSink& sink) {
  wchar_t saved = path[nameIndex - 1];
  path[nameIndex - 1] = 0;
  ScopeExit restore([&] { path[nameIndex - 1] = saved; });
  sink.Folder(path, dispIndex);
}

void Failure(WalkSink& sink, const std::wstring& line) {
  sink.Note(line.c_str(), true);
}

// Writes name at nameIndex, followed by tail; false (path unchanged past nameIndex) when the
// result would not fit the buffer.
bool PutName(wchar_t* path, int nameIndex, const wchar_t* name, const wchar_t* tail) {
  size_t need = static_cast<size_t>(nameIndex) + wcslen(name) + wcslen(tail) + 1;
  if (need > static_cast<size_t>(kPathUnits)) return false;
  int n = StrCpyW(path + nameIndex, name);
  wcscpy(path + nameIndex + n, tail);
  return true;
}

void TooLong(const wchar_t* path, int nameIndex, int dispIndex, const wchar_t* name,
             WalkSink& sink) {
  std::wstring full(path + dispIndex, path + nameIndex);
  full += name;
  Failure(sink, FmtWStr(L"\"%ls\" path too long\n", ShownText(full.c_str()).get()));
}

bool OnWalk(const std::vector<Level>& stack, const platform::DirId& id) {
  for (const Level& level : stack) {
    if (level.id == id) return true;
  }
  return false;
}

// Whether a folder met in the listing is walked: with --recur, above the depth limit, and not
// excluded.
bool TakesFolder(const Level& level, const wchar_t* name, Subdir* sub) {
  const Selection& select = FileSelection;
  if (!Recursive) return false;
  if (select.maxDepth >= 0 && level.depth >= select.maxDepth) return false;
  sub->included = level.included;
  return !select.ByKey() || select.EntersFolder(level.key + WtoU8String(name), &sub->included);
}

// One file of the listing: the header before the first, then the sink's hash.
Visit HashEntry(HashJob& job, wchar_t* path, int nameIndex, int dispIndex, Level* level,
                const wchar_t* name, uint32_t at, bool* headerChecked, WalkSink& sink) {
  sink.At(level->listing, at);
  if (!*headerChecked) {
    Header(path, nameIndex, dispIndex, sink);
    *headerChecked = true;
  }
  bool ok;
  if (PutName(path, nameIndex, name, L"")) {
    ok = sink.Hash(job, WalkFile{path, nameIndex, dispIndex});
  } else {
    TooLong(path, nameIndex, dispIndex, name, sink);
    ok = false;
  }
  if (sink.Stopped()) return Visit::Stopped;
  return !ok && StopOnError ? Visit::Stop : Visit::Next;
}

// Byte order of the names' UTF-8, files before folders.
struct SortedOrder {
  const std::string& pool;
  bool operator()(const Sorted& a, const Sorted& b) const {
    if (a.isDir != b.isDir) return b.isDir;
    const int c = pool.compare(a.offset, a.length, pool, b.offset, b.length);
    return c < 0;
  }
};

// --sorted: the listing is read whole (its names only, in one pool), closed, put in order, and
// then used as a listing read in that order would be.
// pattern: the listing's pattern as shown, for a listing that breaks off. The enumeration is
// closed (and find nulled) once it has been read.
bool ListSorted(HashJob& job, wchar_t* path, int nameIndex, int dispIndex,
                const std::wstring& pattern, platform::FindHandle& find, platform::FindEntry& entry,
                Level* level, WalkSink& sink) {
  const Selection& select = FileSelection;
  std::string pool;
  std::vector<Sorted> entries;
  std::vector<std::wstring> wide;
  int listErr = 0;
  do {
    const wchar_t* name = entry.name;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
    if (entry.isLink && select.noFollow) continue;
    if (entry.isDir && !Recursive) continue;
    Sorted e;
    e.isDir = entry.isDir;
    e.offset = pool.size();
    const std::string utf8 = WtoU8String(name);
    pool += utf8;
    e.length = static_cast<uint32_t>(utf8.size());
    if (U8toWString(utf8) != name) {
      e.wide = static_cast<uint32_t>(wide.size());
      wide.emplace_back(name);
    }
    entries.push_back(e);
  } while (platform::FindNext(find, &entry, &listErr));
  platform::FindClose(find);
  find = nullptr;
  std::sort(entries.begin(), entries.end(), SortedOrder{pool});

  bool headerChecked = false;
  uint32_t at = 0;
  uint32_t files = 0;
  std::wstring name;
  for (const Sorted& e : entries) {
    const std::string_view utf8(pool.data() + e.offset, e.length);
    name = e.wide != kNoListing ? wide[e.wide] : U8toWString(utf8);
    if (e.isDir) {
      Subdir sub{name, at};
      if (TakesFolder(*level, name.c_str(), &sub)) level->subdirs.push_back(std::move(sub));
      ++at;
      continue;
    }
    const uint32_t index = at++;
    ++files;
    if (select.ByKey() && !select.TakesFile(level->key + std::string(utf8), level->included)) {
      continue;
    }
    const Visit v = HashEntry(job, path, nameIndex, dispIndex, level, name.c_str(), index,
                              &headerChecked, sink);
    if (v == Visit::Stopped) return false;
    // A failing file ends the listing, its folders included: they come after its files.
    if (v == Visit::Stop) break;
  }
  // The entries not read are lost: said after the files, as a listing read in its own order.
  if (listErr) {
    sink.At(level->listing, files);
    Failure(sink, FmtWStr(L"Can't list \"%ls\" (%d)\n", ShownText(pattern.c_str()).get(), listErr));
  }
  return true;
}

// Enumerates one pattern: hashes its files at once, collects its subdirectories into level.
bool ListLevel(HashJob& job, wchar_t* path, int nameIndex, int dispIndex,
               const std::vector<Level>& stack, Level* level, WalkSink& sink) {
  level->nameIndex = nameIndex;
  if (nameIndex <= 0) {
    Failure(sink, FmtWStr(L"len <= 0 \"%ls\"\n", ShownText(path + dispIndex).get()));
    return false;
  }
  platform::FindEntry entry;
  int err = 0;
  platform::FindHandle find = platform::FindFirst(path, &entry, &err, level->how);
  // Files the workers still hold open may be what keeps the folder from being opened.
  while (!find && platform::IsOutOfFiles(err) && sink.Relieve()) {
    find = platform::FindFirst(path, &entry, &err, level->how);
  }
  if (!find) {
    const ShownText shown(path + dispIndex);
    if (platform::IsNameTooLong(err)) {
      Failure(sink, FmtWStr(L"\"%ls\" path too long\n", shown.get()));
    } else if (platform::IsOutOfFiles(err)) {
      Failure(sink, FmtWStr(L"Can't list \"%ls\" (%d, too many open files)\n", shown.get(), err));
    } else {
      Failure(sink, FmtWStr(L"\"%ls\" not found\n", shown.get()));
    }
    return false;
  }
  ScopeExit close([&] {
    if (find) platform::FindClose(find);
  });
  level->id = platform::FindDirId(find);
  const Selection& select = FileSelection;
  // --one_file_system: a folder on another device than the argument's is left alone.
  if (select.oneFileSystem && !stack.empty() && level->id.dev != stack.front().id.dev) {
    return true;
  }
  if (OnWalk(stack, level->id)) {
    path[nameIndex - 1] = 0;
    Failure(sink, FmtWStr(L"\"%ls\" leads back into the walk; not entered\n",
                          ShownText(path + dispIndex).get()));
    path[nameIndex - 1] = platform::kPathSep;
    return true;
  }
  // The pattern, for a listing that breaks off: the names of its entries overwrite it.
  const std::wstring pattern(path + dispIndex);
  if (select.sorted) {
    return ListSorted(job, path, nameIndex, dispIndex, pattern, find, entry, level, sink);
  }
  bool headerChecked = false;
  int listErr = 0;
  uint32_t index = 0;  // the entry's place in the listing, "." and ".." left out
  do {
    const wchar_t* name = entry.name;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
    const uint32_t at = index++;
    if (entry.isLink && select.noFollow) continue;
    if (entry.isDir) {
      Subdir sub{name, at};
      if (TakesFolder(*level, name, &sub)) level->subdirs.push_back(std::move(sub));
      continue;
    }
    if (select.ByKey() && !select.TakesFile(level->key + WtoU8String(name), level->included)) {
      continue;
    }
    const Visit v =
        HashEntry(job, path, nameIndex, dispIndex, level, name, at, &headerChecked, sink);
    if (v == Visit::Stopped) return false;
    if (v == Visit::Stop) break;
  } while (platform::FindNext(find, &entry, &listErr));
  // The entries not yet read are lost: say so, once, and go on as after a failed file.
  if (listErr) {
    sink.At(level->listing, index);
    Failure(sink, FmtWStr(L"Can't list \"%ls\" (%d)\n", ShownText(pattern.c_str()).get(), listErr));
  }
  return true;
}

// ListLevel, where a listing that memory cannot hold (its names, or what its files need) makes
// a failing directory: what it held is let go, one line says so, and the stop rules decide.
bool WalkLevel(HashJob& job, wchar_t* path, int nameIndex, int dispIndex,
               const std::vector<Level>& stack, Level* level, WalkSink& sink) {
  try {
    return ListLevel(job, path, nameIndex, dispIndex, stack, level, sink);
  } catch (const std::bad_alloc&) {
    std::vector<Subdir>().swap(level->subdirs);
    level->next = 0;
    // The folder is the part of the path that its entries' names never overwrite.
    const int end = nameIndex > dispIndex ? nameIndex - 1 : dispIndex;
    const wchar_t saved = path[end];
    path[end] = 0;
    ScopeExit restore([&] { path[end] = saved; });
    Failure(sink, FmtWStr(L"out of memory listing \"%ls\"\n", ShownText(path + dispIndex).get()));
    RefillMemoryReserve();
    return false;
  }
}

}  // namespace

bool WalkDir(HashJob& job, wchar_t* path, int nameIndex, int dispIndex, WalkSink& sink,
             platform::FindName how, std::string_view keyPrefix) {
  std::vector<Level> stack;
  Level top;
  top.how = how;
  if (FileSelection.ByKey()) {
    top.key = keyPrefix;
    // The folders of a name as given are judged as the walk's own would be.
    if (!FileSelection.EntersFolders(top.key, &top.included)) return true;
  }
  top.listing = sink.BeginListing(kNoListing, 0);
  sink.At(top.listing, 0);
  // What the run itself says next belongs to no listing.
  ScopeExit leave([&] { sink.At(kNoListing, 0); });
  if (!WalkLevel(job, path, nameIndex, dispIndex, stack, &top, sink)) return false;
  if (sink.Stopped()) return false;
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next >= level.subdirs.size()) {
      stack.pop_back();
      continue;
    }
    const Subdir sub = level.subdirs[level.next++];
    const int at = level.nameIndex;
    const wchar_t tail[] = {platform::kPathSep, L'*', 0};
    bool ok;
    Level child;
    child.depth = level.depth + 1;
    child.included = sub.included;
    if (FileSelection.ByKey()) child.key = level.key + WtoU8String(sub.name.c_str()) + '/';
    if (PutName(path, at, sub.name.c_str(), tail)) {
      int childIndex = at + static_cast<int>(wcslen(path + at)) - 1;
      child.listing = sink.BeginListing(level.listing, sub.index);
      sink.At(child.listing, 0);
      ok = WalkLevel(job, path, childIndex, dispIndex, stack, &child, sink);
    } else {
      sink.At(level.listing, sub.index);
      TooLong(path, at, dispIndex, sub.name.c_str(), sink);
      ok = false;
    }
    if (sink.Stopped()) return false;
    if (!ok) {
      if (StopOnError) stack.back().next = stack.back().subdirs.size();
      continue;
    }
    stack.push_back(std::move(child));
  }
  return true;
}

}  // namespace zyvrel
