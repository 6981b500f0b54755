// Win32 back end: standard handles, the console, and the one-key wait.
#include "platform/console.h"

// clang-format off
#include <windows.h>  // before the headers that build on its types
// clang-format on
#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/win32/native.h"

namespace zyvrel::platform {

StreamHandle StdOutHandle() {
  return AsValue(GetStdHandle(STD_OUTPUT_HANDLE));
}
StreamHandle StdErrHandle() {
  return AsValue(GetStdHandle(STD_ERROR_HANDLE));
}

StreamType TypeOf(StreamHandle h) {
  if (h == kInvalidStream || h == 0) return StreamType::Unknown;
  switch (GetFileType(AsHandle(h))) {
    case FILE_TYPE_DISK:
      return StreamType::Disk;
    case FILE_TYPE_PIPE:
      return StreamType::Pipe;
    case FILE_TYPE_CHAR:
      return StreamType::Char;
    default:
      return StreamType::Unknown;
  }
}

bool IsTerminal(StreamHandle h) {
  DWORD mode = 0;
  return h != kInvalidStream && h != 0 && GetConsoleMode(AsHandle(h), &mode);
}

int TerminalColumns(StreamHandle h) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (h == kInvalidStream || h == 0 || !GetConsoleScreenBufferInfo(AsHandle(h), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool WriteConsoleText(StreamHandle h, const wchar_t* text, int len) {
  if (h == kInvalidStream || h == 0) return false;
  DWORD written = 0;
  return WriteConsoleW(AsHandle(h), text, static_cast<DWORD>(len), &written, nullptr) != 0;
}

int LastErrorCode() {
  return static_cast<int>(GetLastError());
}

std::wstring ErrorText(int err) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), 0, buf, 512, nullptr);
  // The system's text ends in CR LF and often a full stop.
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L'.')) --n;
  // A code that the system has no text for (or one of the program's own) is shown as a number,
  // never as nothing.
  if (n == 0) return L"Error " + std::to_wstring(err);
  return std::wstring(buf, n);
}

bool WriteBytes(StreamHandle h, const void* data, int64_t len) {
  if (h == kInvalidStream || h == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const DWORD chunk = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
    DWORD written = 0;
    if (!WriteFile(AsHandle(h), p, chunk, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    p += written;
    len -= written;
  }
  return true;
}

bool IsSoleTerminalProcess() {
  if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_CHAR) return false;
  DWORD list[3];
  return GetConsoleProcessList(list, 3) <= 1;
}

void WaitForKey() {
  _getch();
}

bool AttachParentConsole() {
  return AttachConsole(ATTACH_PARENT_PROCESS) || AllocConsole();
}

void PrepareStdStreams() {
  _setmode(_fileno(stdout), _O_U16TEXT);
  _setmode(_fileno(stderr), _O_U16TEXT);
}

void WriteErrorText(const wchar_t* text, int) {
  fputws(text, stderr);
  fflush(stderr);
}

}  // namespace zyvrel::platform
