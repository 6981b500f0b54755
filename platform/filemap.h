// Read-only views of whole files.
#pragma once

#include <cstdint>

namespace zyvrel::platform {

struct FileView {
  const void* data = nullptr;
  uint64_t size = 0;
  int64_t mtimeSeconds = 0;  // last write, seconds since 1970-01-01 UTC
  int32_t mtimeNanoseconds = 0;
};

// Maps the whole file at path for reading (links followed, as opening the executable by name
// does). False, with view untouched, when the file cannot be opened, is empty or is no regular
// file, or cannot be mapped.
bool MapWholeFile(const wchar_t* path, FileView* view);
// Releases a view made by MapWholeFile and clears it; a cleared view is left alone.
void UnmapFile(FileView* view);

}  // namespace zyvrel::platform
