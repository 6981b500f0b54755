// Win32 back end of the crash report's services: the helper start from the unhandled-exception
// filter (CreateProcessW, waited for), the Yes/No message box on a thread of its own, the
// Authenticode check (WinVerifyTrust), the folder window (SHOpenFolderAndSelectItems) and
// whole-file reads. RunHelperExec runs in the crashed process; the rest runs in the helper
// process, in normal context.
#include "platform/report.h"

// clang-format off
#include <windows.h>  // before the headers that build on its types
// clang-format on
#include <objbase.h>
#include <shlobj.h>
#include <softpub.h>
#include <wintrust.h>

#include <atomic>
#include <cstring>
#include <cwchar>

#include "platform/scope.h"

namespace zyvrel::platform {

namespace {

// Units of the prepared program path and command line: the longest path the system takes.
constexpr int kHelperPathUnits = 32768;
constexpr int kHelperCommandUnits = kHelperMaxArgs * kHelperArgBytes + 1;

// The prepared helper start, written by PrepareHelperExec and read by RunHelperExec. CreateProcessW
// may write into the command line it is given, so each start gets a fresh copy of it.
wchar_t HelperPath[kHelperPathUnits];
wchar_t HelperCommand[kHelperCommandUnits];
wchar_t HelperCommandCopy[kHelperCommandUnits];
std::atomic<bool> HelperReady{false};

// Units of a path the folder window takes, terminator included.
constexpr size_t kShellPathUnits = MAX_PATH;

// UTF-8 to wide into dst (cap units, terminated); false when it is not valid UTF-8 or does not
// fit.
bool Utf8ToWide(const char* text, wchar_t* dst, int cap) {
  if (text[0] == 0) {
    dst[0] = 0;
    return true;
  }
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, dst, cap);
  return n > 0;
}

// An argument the command line carries as it is: not empty, and nothing that its parsing would
// take as a separator or a quote.
bool IsPlainArgument(const char* arg) {
  if (arg[0] == 0) return false;
  for (const char* p = arg; *p; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '"' || *p == '\\' || *p == '\r' || *p == '\n') {
      return false;
    }
  }
  return true;
}

struct BoxArgs {
  const wchar_t* title;
  const wchar_t* text;
};

DWORD WINAPI BoxRoutine(void* param) {
  const auto* args = static_cast<const BoxArgs*>(param);
  return static_cast<DWORD>(MessageBoxW(nullptr, args->text, args->title, MB_YESNO));
}

}  // namespace

bool PrepareHelperExec(const char* path, const char* const* argv, int argc) {
  HelperReady.store(false);
  if (!path || argc < 1 || argc > kHelperMaxArgs) return false;
  if (!Utf8ToWide(path, HelperPath, kHelperPathUnits) || HelperPath[0] == 0) return false;
  // The arguments joined by single spaces; CommandLineToArgvW and the runtime's parser give the
  // same words back.
  int used = 0;
  for (int i = 0; i < argc; ++i) {
    if (!argv[i] || strlen(argv[i]) >= static_cast<size_t>(kHelperArgBytes) ||
        !IsPlainArgument(argv[i])) {
      return false;
    }
    if (i > 0) HelperCommand[used++] = L' ';
    if (!Utf8ToWide(argv[i], HelperCommand + used, kHelperCommandUnits - used)) return false;
    used += static_cast<int>(wcslen(HelperCommand + used));
  }
  HelperCommand[used] = 0;
  HelperReady.store(true);
  return true;
}

int RunHelperExec() {
  if (!HelperReady.load()) return -1;
  const DWORD savedError = GetLastError();
  memcpy(HelperCommandCopy, HelperCommand, sizeof HelperCommand);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  int result = -1;
  // No handle is inherited: the helper opens what it needs itself, and shares the console.
  if (CreateProcessW(HelperPath, HelperCommandCopy, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &info)) {
    CloseHandle(info.hThread);
    DWORD code = 0;
    if (WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(info.hProcess, &code)) {
      result = static_cast<int>(code);
    }
    CloseHandle(info.hProcess);
  }
  SetLastError(savedError);
  return result;
}

Answer AskWithMessageBox(const wchar_t* title, const wchar_t* text) {
  BoxArgs args = {title ? title : L"", text ? text : L""};
  HANDLE thread = CreateThread(nullptr, 0, &BoxRoutine, &args, 0, nullptr);
  if (!thread) return Answer::Unavailable;
  WaitForSingleObject(thread, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeThread(thread, &code)) code = 0;
  CloseHandle(thread);
  if (code == IDYES) return Answer::Yes;
  if (code == IDNO) return Answer::No;
  return Answer::Unavailable;  // 0: the box could not be shown
}

// The system has no desktop dialog tool or controlling terminal of the POSIX kind.
Answer AskWithDialog(const char*, const char*) {
  return Answer::Unavailable;
}

Answer AskOnTerminal(const char*) {
  return Answer::Unavailable;
}

ShowResult ShowInFolderWindow(const wchar_t* folder, const wchar_t* const* names, int count,
                              bool startCom) {
  if (startCom) CoInitialize(nullptr);
  if (!folder || !folder[0] || count < 0) return ShowResult::Failed;
  // Full item identifiers: the folder window takes them in place of ones relative to dir.
  std::vector<PCUITEMID_CHILD> items(static_cast<size_t>(count > 0 ? count : 1), nullptr);
  PIDLIST_ABSOLUTE dir = ILCreateFromPathW(folder);
  if (!dir) return ShowResult::Failed;
  const size_t dirLen = wcslen(folder);
  const bool hasSep = folder[dirLen - 1] == L'\\' || folder[dirLen - 1] == L'/';
  wchar_t joined[kShellPathUnits];
  for (int i = 0; i < count; ++i) {
    if (!names[i]) continue;
    const size_t nameLen = wcslen(names[i]);
    // Room for a separator and the terminator: a longer path would be cut, so that file is not
    // selected.
    if (dirLen + 2 + nameLen >= kShellPathUnits) continue;
    wmemcpy(joined, folder, dirLen);
    size_t at = dirLen;
    if (!hasSep) joined[at++] = L'\\';
    wmemcpy(joined + at, names[i], nameLen + 1);
    items[i] = ILCreateFromPathW(joined);
  }
  const HRESULT hr = SHOpenFolderAndSelectItems(dir, static_cast<UINT>(count), items.data(), 0);
  for (int i = 0; i < count; ++i) {
    if (items[i]) ILFree(const_cast<PITEMID_CHILD>(items[i]));
  }
  ILFree(dir);
  // E_INVALIDARG: a file that could not be selected; the folder window still opened.
  return SUCCEEDED(hr) || hr == E_INVALIDARG ? ShowResult::Shown : ShowResult::Failed;
}

ShowResult ShowItemsOnSessionBus(const char* const*, int) {
  return ShowResult::Missing;
}

bool OpenFolderOnDesktop(const char*) {
  return false;
}

bool CodeSignatureVerifies(const wchar_t* path) {
  if (!path || !path[0]) return false;
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE: there is no interactive user to ask.
  const HWND noUser = static_cast<HWND>(INVALID_HANDLE_VALUE);
  const LONG status = WinVerifyTrust(noUser, &action, &data);
  // The state the check kept is released whatever its outcome.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(noUser, &action, &data);
  return status == ERROR_SUCCESS;
}

bool ReadWholeFile(const wchar_t* path, uint64_t maxBytes, std::vector<uint8_t>* out) {
  if (!path || !path[0]) return false;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused below.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ScopeExit closeFile([file] { CloseHandle(file); });
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > maxBytes) return false;
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(size));
  uint8_t chunk[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) return false;
    if (got == 0) break;
    // The file may have grown since its size was taken.
    if (data.size() + got > maxBytes) return false;
    data.insert(data.end(), chunk, chunk + got);
  }
  *out = std::move(data);
  return true;
}

}  // namespace zyvrel::platform
