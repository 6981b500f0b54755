// Linux back end: pattern enumeration. A last component without wildcards is looked up
// directly; with wildcards the parent directory is read and its names matched.
#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/linux/native.h"

namespace zyvrel::platform {

struct FindState {
  DIR* dir = nullptr;  // null for a direct lookup
  std::wstring pattern;
  DirId id;
};

namespace {

bool HasWildcards(const wchar_t* s) {
  return wcspbrk(s, L"*?") != nullptr;
}

// An entry, whatever it is (a dangling link included), under the path as typed.
bool ExistsAsTyped(const wchar_t* path) {
  NativePath native(path);
  struct stat st;
  return native.ok && lstat(native.bytes, &st) == 0;
}

bool StatId(const char* path, DirId* id) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

bool CopyName(const char* bytes, FindEntry* entry) {
  return Utf8ToWide(bytes, entry->name, kMaxNameUnits) > 0;
}

// Reads entries until one matches the pattern; false at the end of the directory (errno 0) or
// when reading it failed (errno set).
bool NextMatch(FindState* find, FindEntry* entry) {
  int dfd = dirfd(find->dir);
  for (;;) {
    errno = 0;
    dirent* d = readdir(find->dir);
    if (!d) return false;
    if (!CopyName(d->d_name, entry)) continue;
    if (!MatchPattern(find->pattern.c_str(), entry->name, WildcardRules::Posix)) continue;
    entry->isLink = d->d_type == DT_LNK;
    if (d->d_type == DT_DIR) {
      entry->isDir = true;
    } else if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (d->d_type == DT_UNKNOWN && fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry->isLink = S_ISLNK(st.st_mode);
      }
      entry->isDir = fstatat(dfd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    } else {
      entry->isDir = false;
    }
    return true;
  }
}

}  // namespace

FindHandle FindFirst(const wchar_t* pattern, FindEntry* entry, int* err, FindName how) {
  const wchar_t* slash = wcsrchr(pattern, L'/');
  const wchar_t* name = slash ? slash + 1 : pattern;
  std::wstring parent = slash ? std::wstring(pattern, slash) : std::wstring(L".");
  if (parent.empty()) parent = L"/";
  NativePath nativeParent(parent.c_str());
  if (!nativeParent.ok) {
    *err = nativeParent.err;
    return nullptr;
  }
  auto* find = new FindState;
  if (!HasWildcards(name) || how == FindName::Literal ||
      (how == FindName::AsTyped && ExistsAsTyped(pattern))) {
    NativePath native(pattern);
    struct stat st;
    bool found = native.ok && *name != 0 && stat(native.bytes, &st) == 0;
    // A link whose target is missing is still an entry, a file that cannot be opened.
    if (!found && native.ok && *name != 0 && errno == ENOENT && lstat(native.bytes, &st) == 0) {
      found = true;
    }
    if (!found || wcslen(name) >= static_cast<size_t>(kMaxNameUnits)) {
      *err = !native.ok ? native.err : (*name == 0 || found ? ENOENT : errno);
      delete find;
      return nullptr;
    }
    wcscpy(entry->name, name);
    entry->isDir = S_ISDIR(st.st_mode);
    entry->isLink = false;
    StatId(nativeParent.bytes, &find->id);
    return find;
  }
  find->pattern = name;
  find->dir = opendir(nativeParent.bytes);
  if (!find->dir) {
    *err = errno;
    delete find;
    return nullptr;
  }
  struct stat st;
  if (fstat(dirfd(find->dir), &st) == 0) find->id = {st.st_dev, st.st_ino};
  if (!NextMatch(find, entry)) {
    *err = errno ? errno : ENOENT;
    FindClose(find);
    return nullptr;
  }
  return find;
}

bool FindNext(FindHandle find, FindEntry* entry, int* err) {
  *err = 0;
  if (!find || !find->dir) return false;
  if (NextMatch(find, entry)) return true;
  *err = errno;
  return false;
}

void FindClose(FindHandle find) {
  if (!find) return;
  if (find->dir) closedir(find->dir);
  delete find;
}

DirId FindDirId(FindHandle find) {
  return find ? find->id : DirId{};
}

bool DirIdOf(const wchar_t* path, DirId* id) {
  NativePath native(path);
  return native.ok && StatId(native.bytes, id);
}

}  // namespace zyvrel::platform
