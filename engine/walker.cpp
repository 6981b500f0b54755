// The directory walker. The walk keeps its own stack of levels instead of recursing, so a deep
// tree cannot overflow the machine stack; a directory that is already on the current walk (a
// link that loops back) is reported and not entered.
#include "engine/walker.h"

#include <cwchar>
#include <new>
#include <string>
#include <vector>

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
};

struct Level {
  std::vector<Subdir> subdirs;  // met in this directory, in enumeration order
  size_t next = 0;
  int nameIndex = 0;
  platform::DirId id;
  uint32_t listing = kNoListing;                         // the sink's id of this listing
  platform::FindName how = platform::FindName::Pattern;  // how its pattern's name is read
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
  ScopeExit close([&] { platform::FindClose(find); });
  level->id = platform::FindDirId(find);
  if (OnWalk(stack, level->id)) {
    path[nameIndex - 1] = 0;
    Failure(sink, FmtWStr(L"\"%ls\" leads back into the walk; not entered\n",
                          ShownText(path + dispIndex).get()));
    path[nameIndex - 1] = platform::kPathSep;
    return true;
  }
  // The pattern, for a listing that breaks off: the names of its entries overwrite it.
  const std::wstring pattern(path + dispIndex);
  bool headerChecked = false;
  int listErr = 0;
  uint32_t index = 0;  // the entry's place in the listing, "." and ".." left out
  do {
    const wchar_t* name = entry.name;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
    const uint32_t at = index++;
    if (entry.isDir) {
      if (Recursive) level->subdirs.push_back(Subdir{name, at});
      continue;
    }
    sink.At(level->listing, at);
    if (!headerChecked) {
      Header(path, nameIndex, dispIndex, sink);
      headerChecked = true;
    }
    bool ok;
    if (PutName(path, nameIndex, name, L"")) {
      ok = sink.Hash(job, WalkFile{path, nameIndex, dispIndex});
    } else {
      TooLong(path, nameIndex, dispIndex, name, sink);
      ok = false;
    }
    if (sink.Stopped()) return false;
    if (!ok && StopOnError) break;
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
             platform::FindName how) {
  std::vector<Level> stack;
  Level top;
  top.how = how;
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
