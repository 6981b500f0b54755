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

// Whether a link in the last place of a path is followed (as opening the executable by name
// does) or refused (the crash files).
enum class Links { Follow, Refuse };

// Maps the whole file at path for reading. False, with view untouched, when the file cannot be
// opened (or is a link that links refuses), is empty or is no regular file, or cannot be mapped.
bool MapWholeFile(const wchar_t* path, FileView* view, Links links = Links::Follow);
// Releases a view made by MapWholeFile and clears it; a cleared view is left alone.
void UnmapFile(FileView* view);

}  // namespace zyvrel::platform
