// Read-only views of whole files, and of open files mapped for digesting.
#pragma once

#include <cstdint>

#include "platform/file.h"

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

// ---- open files mapped for digesting ---------------------------------------------------------

// An open file's first `size` bytes mapped for reading, guarded against a file that shrinks
// under the mapping: a page that cannot be had any more (the file was cut short, or its device
// failed) reads as zeros instead of ending the process with a bus error, and the view says that
// it happened. Any thread may read the view until it is unmapped.
struct MappedFile {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  int guard = -1;  // its entry in the fault handler's table
};

// Maps the file; false, with *err set and view empty, where it cannot be mapped (no room in the
// address space, too many views at once, or a system without guarded mappings).
bool MapOpenFile(FileHandle file, uint64_t size, MappedFile* view, int* err);
// The view's pages from offset for len bytes will not be read again: their mapping is let go
// (the data stays in the system cache). offset is a multiple of MapGranule().
void DropMappedPages(const MappedFile& view, uint64_t offset, uint64_t len);
// True when some page of the view could not be read (it read as zeros).
bool MappingFaulted(const MappedFile& view);
// The system's code for such a page, as a read that failed would give it (EIO).
int MappedPageError();
// Unmaps a view made by MapOpenFile and clears it; a cleared view is left alone.
void UnmapOpenFile(MappedFile* view);
// What DropMappedPages' offsets are multiples of (the page size).
uint64_t MapGranule();

}  // namespace zyvrel::platform
