// Files and paths: open for reading (optionally bypassing the system cache), size, close,
// directory test and the lexical full path of a name.
#pragma once

#include <cstdint>

namespace zyvrel::platform {

// A file descriptor on POSIX; a Windows handle's value on Windows, where the invalid handle
// (INVALID_HANDLE_VALUE) is also -1.
#ifdef _WIN32
using FileHandle = intptr_t;
#else
using FileHandle = int;
#endif
constexpr FileHandle kInvalidFile = -1;

// Error code returned by OpenForRead for a FIFO, socket or character device: such files are
// refused without ever blocking the run.
constexpr int kErrNotRegularFile = -1;
// The code of a file that changed while it was read (no system error is behind it).
constexpr int kErrChanged = -2;

// Opens a regular file or a block device for reading. Direct I/O unless useCache; a file system
// that refuses direct I/O is read through the cache instead. On failure returns kInvalidFile and
// sets *err to the system error code (or kErrNotRegularFile).
FileHandle OpenForRead(const wchar_t* path, bool useCache, int* err);
// What opening a file for reading found: its handle, its 64-bit length (a block device's size
// for a block device) and whether its reads bypass the system cache (and so must be aligned).
// What a file's metadata says at one time: its size, its last write and change times and its
// identity on its volume. Two stamps that differ tell that the file was written, cut, grown,
// renamed or replaced in between.
struct FileStamp {
  uint64_t size = 0;
  uint64_t written = 0;
  uint64_t changed = 0;
  uint64_t id = 0;
  uint64_t ino = 0;  // the file's number on its volume alone (inode, file index)
  bool operator==(const FileStamp&) const = default;
};
struct OpenedFile {
  FileHandle handle = kInvalidFile;
  uint64_t size = 0;
  bool direct = false;
  bool cached = false;   // its data was in the system cache (as for direct, all but a sixteenth)
  FileStamp stamp;       // as the file was when it was opened
  bool stamped = false;  // the system said what the stamp is
};
// Opens a regular file or a block device for reading. Unless useCache, a file whose data is in
// the system cache already (all of it, or all but a sixteenth) is read from it, and every other
// file bypasses the cache (a file system that refuses that is read through the cache). With
// useCache a file of kCachedCheckFrom bytes and more is still looked up in the cache (cached).
// False on failure with *err set as by OpenForRead.
constexpr uint64_t kCachedCheckFrom = 1 << 20;
bool OpenFileForRead(const wchar_t* path, bool useCache, OpenedFile* out, int* err);
// One plain, synchronous read of up to len bytes at offset into buf (aligned as direct reads
// need); *got 0 at the end of the file.
bool ReadPlain(FileHandle file, void* buf, uint32_t len, uint64_t offset, uint32_t* got, int* err);
// The stamp of an open file as it is now; false when the system cannot say.
bool StampOf(FileHandle file, FileStamp* stamp);
// The stamp of the regular file a path names (links followed), without opening it for reading;
// false when the system cannot say, or the path names no regular file.
bool StampOfPath(const wchar_t* path, FileStamp* stamp);
// A stamp's time (written, changed) in nanoseconds since 1970-01-01 UTC.
int64_t StampTimeNanos(uint64_t stampTime);
// The 64-bit length of an open file (a block device's size for a block device).
bool FileSize(FileHandle file, uint64_t* size, int* err);
void CloseFile(FileHandle file);

// True when err says that a path is longer than the system accepts.
bool IsNameTooLong(int err);
// True when err says that nothing is there by that name.
bool IsMissing(int err);
// True when err says that the process (or the system) has no room for one more open file.
bool IsOutOfFiles(int err);

// True when the path names a directory (links followed).
bool IsDirectory(const wchar_t* path);

// The full path of src: joined with the working directory, with ".", ".." and repeated
// separators folded; a trailing separator is kept. Writes at most cap units (terminator
// included). *filePart gets the index of the last component's first character, or -1 when the
// path ends with a separator. Returns the length, or 0 on failure with *err set.
int FullPath(const wchar_t* src, wchar_t* dst, int cap, int* filePart, int* err);

// True where full paths get the long-path prefix ("\\?\", "\\?\UNC") so that paths of any
// length work (Windows); POSIX needs none.
extern const bool kLongPathPrefix;

}  // namespace zyvrel::platform
