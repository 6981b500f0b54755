// Win32 back end: plain reads of standard input and of named files.
#include "platform/instream.h"

#include <windows.h>

#include "platform/win32/native.h"

namespace zyvrel::platform {

FileHandle OpenInStream(const wchar_t* path, int* err) {
  if (!path) {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      *err = ERROR_INVALID_HANDLE;
      return kInvalidFile;
    }
    return AsValue(h);
  }
  // Sequential plain reads; the writer of a list may still be appending to it.
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = static_cast<int>(GetLastError());
    return kInvalidFile;
  }
  return AsValue(h);
}

int64_t ReadInStream(FileHandle in, void* buf, size_t cap, int* err) {
  const DWORD want = cap > 0x40000000u ? 0x40000000u : static_cast<DWORD>(cap);
  DWORD got = 0;
  if (!ReadFile(AsHandle(in), buf, want, &got, nullptr)) {
    const DWORD e = GetLastError();
    // The writing end of a pipe closed: the end of the data.
    if (e == ERROR_BROKEN_PIPE) return 0;
    *err = static_cast<int>(e);
    return -1;
  }
  return got;
}

void CloseInStream(FileHandle in) {
  if (in == kInvalidFile || AsHandle(in) == GetStdHandle(STD_INPUT_HANDLE)) return;
  CloseHandle(AsHandle(in));
}

}  // namespace zyvrel::platform
