// Win32 back end: read-only views of whole files through file mappings.
#include "platform/filemap.h"

#include <windows.h>

namespace zyvrel::platform {

namespace {

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ULL;

}  // namespace

// Returns false and leaves the view untouched on failure, which includes an empty file: a
// zero-length file cannot be mapped.
bool MapWholeFile(const wchar_t* path, FileView* view, Links links) {
  // With Refuse, a link is opened as itself, so its reparse attribute fails the test below;
  // otherwise the open follows it and the attributes are the target's.
  const DWORD flags = links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  LARGE_INTEGER size;
  const void* data = nullptr;
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
      GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
      static_cast<uint64_t>(size.QuadPart) <= SIZE_MAX) {
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping) {
      data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      CloseHandle(mapping);  // the view keeps the mapping
    }
  }
  CloseHandle(file);
  if (!data) return false;
  // Data is set only after both queries succeeded, so info and size are filled in here.
  const uint64_t ticks =
      (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  const int64_t since1970 = static_cast<int64_t>(ticks) - static_cast<int64_t>(kEpochDelta);
  int64_t seconds = since1970 / 10000000;
  int64_t rest = since1970 % 10000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 tick gives 0 and -1,
  // corrected to -1 second and 9999999 ticks, or 999999900 ns.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  view->data = data;
  view->size = static_cast<uint64_t>(size.QuadPart);
  view->mtimeSeconds = seconds;
  view->mtimeNanoseconds = static_cast<int32_t>(rest * 100);
  return true;
}

// Clearing the view makes a second call harmless.
void UnmapFile(FileView* view) {
  if (view->data) UnmapViewOfFile(view->data);
  *view = FileView{};
}

// Open files are not mapped for digesting here: the hasher reads them.
bool MapOpenFile(FileHandle, uint64_t, MappedFile* view, int* err) {
  *view = MappedFile{};
  *err = ERROR_NOT_SUPPORTED;
  return false;
}

void DropMappedPages(const MappedFile&, uint64_t, uint64_t) {}

bool MappingFaulted(const MappedFile&) {
  return false;
}

int MappedPageError() {
  return ERROR_READ_FAULT;
}

void UnmapOpenFile(MappedFile* view) {
  *view = MappedFile{};
}

uint64_t MapGranule() {
  return 65536;
}

}  // namespace zyvrel::platform
