// Win32 back end: pattern enumeration with FindFirstFileExW, and directory identities (volume
// serial number and file index) for the walker's loop check.
#include "platform/dir.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/process.h"

namespace zyvrel::platform {

struct FindState {
  HANDLE find = INVALID_HANDLE_VALUE;
  std::wstring parent;   // the pattern's folder, for its identity
  bool listing = false;  // the pattern has wildcards
};

namespace {

// listing: the entry comes from a wildcard listing, not from a name looked up directly (which
// is followed whatever it is).
bool CopyEntry(const WIN32_FIND_DATAW& data, bool listing, FindEntry* entry) {
  const size_t n = wcslen(data.cFileName);
  if (n >= static_cast<size_t>(kMaxNameUnits)) return false;
  wmemcpy(entry->name, data.cFileName, n + 1);
  entry->isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // With the reparse attribute, dwReserved0 holds the reparse tag.
  entry->isLink = listing && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                  (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                   data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
  return true;
}

// Windows 7 (6.1) and later know the basic information level and the large fetch.
bool HasBasicFind() {
  static const bool basic = [] {
    const OsVersionInfo v = QueryOsVersion();
    return v.majorVersion > 6 || (v.majorVersion == 6 && v.minorVersion >= 1);
  }();
  return basic;
}

bool IdOfHandle(HANDLE h, DirId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  id->dev = info.dwVolumeSerialNumber;
  id->ino = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

// '*' and '?' cannot be part of a Windows name: every argument that holds them is a pattern,
// which the system matches with its own rules (WildcardRules::Windows: "*.*" is every name).
// A name from a list is never a pattern, and one that holds them names nothing.
FindHandle FindFirst(const wchar_t* pattern, FindEntry* entry, int* err, FindName how) {
  const wchar_t* last = wcsrchr(pattern, L'\\');
  if (how == FindName::Literal && wcspbrk(last ? last + 1 : pattern, L"*?")) {
    *err = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  WIN32_FIND_DATAW data;
  HANDLE h;
  if (HasBasicFind()) {
    h = FindFirstFileExW(pattern, FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                         FIND_FIRST_EX_LARGE_FETCH);
  } else {
    h = FindFirstFileExW(pattern, FindExInfoStandard, &data, FindExSearchNameMatch, nullptr, 0);
  }
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_NO_UNICODE_TRANSLATION) {
    h = FindFirstFileW(pattern, &data);
  }
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    *err = static_cast<int>(GetLastError());
    return nullptr;
  }
  auto* find = new FindState;
  find->find = h;
  find->listing = wcspbrk(last ? last + 1 : pattern, L"*?") != nullptr;
  const wchar_t* sep = wcsrchr(pattern, L'\\');
  if (sep) find->parent.assign(pattern, static_cast<size_t>(sep - pattern) + 1);
  // A name too long for an entry cannot occur on Windows (260 units); skip it all the same.
  while (!CopyEntry(data, find->listing, entry)) {
    if (!FindNextFileW(h, &data)) {
      *err = static_cast<int>(GetLastError());
      FindClose(find);
      return nullptr;
    }
  }
  return find;
}

bool FindNext(FindHandle find, FindEntry* entry, int* err) {
  *err = 0;
  if (!find) return false;
  WIN32_FIND_DATAW data;
  do {
    if (!FindNextFileW(find->find, &data)) {
      const DWORD e = GetLastError();
      *err = e == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(e);
      return false;
    }
  } while (!CopyEntry(data, find->listing, entry));
  return true;
}

void FindClose(FindHandle find) {
  if (!find) return;
  if (find->find != INVALID_HANDLE_VALUE) ::FindClose(find->find);
  delete find;
}

DirId FindDirId(FindHandle find) {
  DirId id;
  if (find && !find->parent.empty()) DirIdOf(find->parent.c_str(), &id);
  return id;
}

bool DirIdOf(const wchar_t* path, DirId* id) {
  // Backup semantics open a directory; no access right is needed for its identity.
  HANDLE h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = IdOfHandle(h, id);
  CloseHandle(h);
  return ok;
}

}  // namespace zyvrel::platform
