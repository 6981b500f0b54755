// Win32 back end: files and paths.
#include "platform/file.h"

#include <windows.h>

#include "platform/win32/native.h"

namespace zyvrel::platform {

// The share mode admits other readers only: while the handle is open nobody can open the file for
// writing or deletion, and the open itself fails when someone already has it so.
FileHandle OpenForRead(const wchar_t* path, bool useCache, int* err) {
  // An overlapped handle keeps no file position, so each read must bring its own offset. Without
  // buffering, offset, length and buffer address must also be multiples of the sector size.
  const DWORD attributes = FILE_FLAG_OVERLAPPED | (useCache ? 0 : FILE_FLAG_NO_BUFFERING);
  HANDLE h =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = static_cast<int>(GetLastError());
    return kInvalidFile;
  }
  // A device (a console, a pipe, a serial port) could block a read for good: only disk files.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *err = kErrNotRegularFile;
    return kInvalidFile;
  }
  return AsValue(h);
}

bool FileSize(FileHandle file, uint64_t* size, int* err) {
  LARGE_INTEGER li;
  if (!GetFileSizeEx(AsHandle(file), &li)) {
    *err = static_cast<int>(GetLastError());
    return false;
  }
  *size = static_cast<uint64_t>(li.QuadPart);
  return true;
}

// Windows has no cheap question whether a file's data is cached: the flag decides, as before.
bool OpenFileForRead(const wchar_t* path, bool useCache, OpenedFile* out, int* err) {
  *out = OpenedFile{};
  const FileHandle h = OpenForRead(path, useCache, err);
  if (h == kInvalidFile) return false;
  uint64_t size = 0;
  if (!FileSize(h, &size, err)) {
    // FileSize has already set *err, and *out still holds its defaults, so the caller has nothing
    // to close.
    CloseFile(h);
    return false;
  }
  *out = OpenedFile{};
  out->handle = h;
  out->size = size;
  out->direct = !useCache;
  // A file that gives no stamp is still opened; stamped tells the caller whether stamp may be
  // used.
  out->stamped = StampOf(h, &out->stamp);
  return true;
}

// Both queries come before the first assignment, so a failure leaves *stamp as it was. The change
// time is why the second one is needed: the first does not give it.
bool StampOf(FileHandle file, FileStamp* stamp) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(AsHandle(file), &info) ||
      !GetFileInformationByHandleEx(AsHandle(file), FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  stamp->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp->written = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  stamp->changed = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
  // The low 24 bits of the volume serial land in bits 40 to 63, over the top of the file index:
  // serial 0xABCD1234 contributes 0xCD1234 there. ino below keeps the index unmixed.
  stamp->id = ((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) ^
              (static_cast<uint64_t>(info.dwVolumeSerialNumber) << 40);
  stamp->ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool StampOfPath(const wchar_t* path, FileStamp* stamp) {
  // Opened for its attributes only: no read access is asked for, and nothing is read.
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileType(h) == FILE_TYPE_DISK && StampOf(AsValue(h), stamp);
  CloseHandle(h);
  return ok;
}

int64_t StampTimeNanos(uint64_t stampTime) {
  // FILETIME: 100 ns units since 1601-01-01.
  constexpr int64_t kUnixEpoch = 116444736000000000LL;
  // For example, 116444736010000000 is 10000000 units past the epoch, which gives 1000000000 ns,
  // one second.
  return (static_cast<int64_t>(stampTime) - kUnixEpoch) * 100;
}

bool ReadPlain(FileHandle file, void* buf, uint32_t len, uint64_t offset, uint32_t* got, int* err) {
  // The handle is opened for overlapped reads: one, waited for at once.
  OVERLAPPED ov{};
  // The offset goes in as two halves: 0x180000000 becomes Offset 0x80000000 and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!ReadFile(AsHandle(file), buf, len, nullptr, &ov)) {
    const DWORD e = GetLastError();
    // A read that starts at or past the end is a success of zero bytes. The system may report it
    // here or only on completion, hence the same test below.
    if (e == ERROR_HANDLE_EOF) {
      *got = 0;
      return true;
    }
    if (e != ERROR_IO_PENDING) {
      *err = static_cast<int>(e);
      return false;
    }
  }
  // Also reached when ReadFile finished at once, since the count is taken only here. With no event
  // in ov the wait is on the file handle itself, so no other read may be in flight on it.
  if (!GetOverlappedResult(AsHandle(file), &ov, &n, TRUE)) {
    const DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) {
      *got = 0;
      return true;
    }
    *err = static_cast<int>(e);
    return false;
  }
  *got = n;
  return true;
}

void CloseFile(FileHandle file) {
  if (file != kInvalidFile) CloseHandle(AsHandle(file));
}

bool IsNameTooLong(int err) {
  return err == ERROR_FILENAME_EXCED_RANGE;
}

bool IsMissing(int err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool IsOutOfFiles(int err) {
  return err == ERROR_TOO_MANY_OPEN_FILES;
}

bool IsDirectory(const wchar_t* path) {
  const DWORD a = GetFileAttributesW(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Returns the length without the terminator, or 0 with *err set; a result that does not fit gives
// the code IsNameTooLong recognises. *filePart stays -1 when the path ends in a backslash.
int FullPath(const wchar_t* src, wchar_t* dst, int cap, int* filePart, int* err) {
  *filePart = -1;
  wchar_t* part = nullptr;
  const DWORD n = GetFullPathNameW(src, static_cast<DWORD>(cap), dst, &part);
  if (n == 0) {
    *err = static_cast<int>(GetLastError());
    return 0;
  }
  if (n >= static_cast<DWORD>(cap)) {  // the buffer was too small: n is the size it needs
    dst[0] = 0;
    *err = ERROR_FILENAME_EXCED_RANGE;
    return 0;
  }
  // An index into dst: for "C:\a\b.txt" it is 5.
  if (part) *filePart = static_cast<int>(part - dst);
  return static_cast<int>(n);
}

const bool kLongPathPrefix = true;

}  // namespace zyvrel::platform
