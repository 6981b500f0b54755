// Win32 back end: a file replaced through a temporary file and MoveFileExW.
#include "platform/replace.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/win32/native.h"

namespace zyvrel::platform {

namespace {

constexpr wchar_t kTempEnd[] = L".zyvrel-tmp";

std::wstring FolderOf(const std::wstring& path) {
  const size_t sep = path.find_last_of(L"\\/");
  return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep + 1);
}

}  // namespace

FileHandle CreateTempBeside(const wchar_t* target, std::wstring* tempPath, int* err) {
  const std::wstring temp =
      std::wstring(target) + L"." + std::to_wstring(GetCurrentProcessId()) + kTempEnd;
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = static_cast<int>(GetLastError());
    return kInvalidFile;
  }
  *tempPath = temp;
  return AsValue(h);
}

bool WriteFully(FileHandle file, const void* data, size_t len, int* err) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
    DWORD done = 0;
    if (!WriteFile(AsHandle(file), p, chunk, &done, nullptr)) {
      *err = static_cast<int>(GetLastError());
      return false;
    }
    p += done;
    len -= done;
  }
  return true;
}

bool SyncFile(FileHandle file, int* err) {
  if (FlushFileBuffers(AsHandle(file))) return true;
  *err = static_cast<int>(GetLastError());
  return false;
}

bool CloseWritten(FileHandle file, int* err) {
  if (CloseHandle(AsHandle(file))) return true;
  *err = static_cast<int>(GetLastError());
  return false;
}

bool ReplaceWith(const wchar_t* temp, const wchar_t* target, int* err) {
  // Write-through: the call returns once the rename is on the disk.
  if (MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  *err = static_cast<int>(GetLastError());
  return false;
}

bool RemoveFile(const wchar_t* path) {
  return DeleteFileW(path) != 0;
}

int RemoveStaleTemps(const wchar_t* target) {
  const std::wstring head = std::wstring(target) + L".";
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((head + L"*" + kTempEnd).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  const std::wstring folder = FolderOf(target);
  const size_t baseLen = head.size() - folder.size();
  const size_t endLen = sizeof kTempEnd / sizeof kTempEnd[0] - 1;
  int removed = 0;
  do {
    const std::wstring name = data.cFileName;
    if (name.size() <= baseLen + endLen) continue;
    const std::wstring digits = name.substr(baseLen, name.size() - baseLen - endLen);
    if (digits.empty() || digits.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
    const DWORD pid = static_cast<DWORD>(std::wcstoul(digits.c_str(), nullptr, 10));
    if (pid != GetCurrentProcessId()) {
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
      if (process) {
        const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        CloseHandle(process);
        if (running) continue;
      } else if (GetLastError() != ERROR_INVALID_PARAMETER) {
        continue;  // there, but not ours to ask
      }
    }
    if (DeleteFileW((folder + name).c_str())) ++removed;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return removed;
}

}  // namespace zyvrel::platform
