// Win32 back end of the crash report's services: the helper start from the unhandled-exception
// filter (CreateProcessW, waited for, the hand-over in an inherited pipe), the Yes/No message box
// on a thread of its own, the Authenticode check (WinVerifyTrust), the folder window
// (SHOpenFolderAndSelectItems) and whole-file reads. RunHelperExec runs in the crashed process; the
// rest runs in the helper process, in normal context.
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
wchar_t HelperCommandCopy[kHelperCommandUnits + 24];
// The start's attribute list (the one inherited handle), in static storage: the filter makes no
// heap calls.
alignas(16) unsigned char AttributeList[256];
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
  if (!path || argc < 1 || argc > kHelperMaxArgs - 1) return false;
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

int RunHelperExec(const void* handover, size_t n) {
  if (!HelperReady.load() || n > static_cast<size_t>(kHelperHandoverBytes)) return -1;
  const DWORD savedError = GetLastError();
  int result = -1;
  // The hand-over waits in an anonymous pipe whose read end alone is inheritable, and is
  // inherited by the helper alone (the attribute list names it); the write end is closed before
  // the start, so the helper reads it whole without waiting.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, kHelperHandoverBytes)) {
    SetLastError(savedError);
    return -1;
  }
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  DWORD written = 0;
  const bool handed =
      WriteFile(writeEnd, handover, static_cast<DWORD>(n), &written, nullptr) && written == n;
  CloseHandle(writeEnd);
  if (handed) {
    memcpy(HelperCommandCopy, HelperCommand, sizeof HelperCommand);
    // " <handle value>" after the prepared words.
    size_t at = wcslen(HelperCommandCopy);
    wchar_t digits[24];
    int len = 0;
    for (uintptr_t v = reinterpret_cast<uintptr_t>(readEnd); len == 0 || v != 0; v /= 10) {
      digits[len++] = static_cast<wchar_t>(L'0' + v % 10);
    }
    HelperCommandCopy[at++] = L' ';
    while (len > 0) HelperCommandCopy[at++] = digits[--len];
    HelperCommandCopy[at] = 0;

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    SIZE_T listBytes = sizeof AttributeList;
    DWORD flags = 0;
    if (InitializeProcThreadAttributeList(
            reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(AttributeList), 1, 0, &listBytes)) {
      startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(AttributeList);
      if (UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                    &readEnd, sizeof readEnd, nullptr, nullptr)) {
        flags = EXTENDED_STARTUPINFO_PRESENT;
      }
    }
    if (flags == 0) startup.StartupInfo.cb = sizeof startup.StartupInfo;
    PROCESS_INFORMATION info = {};
    // The helper shares the console.
    if (CreateProcessW(HelperPath, HelperCommandCopy, nullptr, nullptr, TRUE, flags, nullptr,
                       nullptr, &startup.StartupInfo, &info)) {
      CloseHandle(info.hThread);
      DWORD code = 0;
      if (WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
          GetExitCodeProcess(info.hProcess, &code)) {
        result = static_cast<int>(code);
      }
      CloseHandle(info.hProcess);
    }
    if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
  }
  CloseHandle(readEnd);
  SetLastError(savedError);
  return result;
}

int TakeHelperHandover(const char* word, void* buf, size_t cap) {
  if (!word || !*word || strlen(word) > 19) return -1;
  uintptr_t value = 0;
  for (const char* p = word; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + static_cast<uintptr_t>(*p - '0');
  }
  HANDLE pipe = reinterpret_cast<HANDLE>(value);
  // Only a pipe that holds bytes now: a number typed by hand that names another handle, or a
  // pipe nobody wrote to, is refused without waiting.
  if (!pipe || GetFileType(pipe) != FILE_TYPE_PIPE) return -1;
  ScopeExit closePipe([pipe] { CloseHandle(pipe); });
  DWORD waiting = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) return -1;
  const DWORD take = waiting < cap ? waiting : static_cast<DWORD>(cap);
  DWORD got = 0;
  if (!ReadFile(pipe, buf, take, &got, nullptr) || got == 0) return -1;
  return static_cast<int>(got);
}

Answer AskYesNo(const wchar_t* title, const wchar_t* text) {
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

bool ShowFilesInFolder(const wchar_t* folder, const wchar_t* const* names, int count,
                       bool startCom) {
  if (startCom) CoInitialize(nullptr);
  if (!folder || !folder[0] || count < 0) return false;
  // Full item identifiers: the folder window takes them in place of ones relative to dir.
  std::vector<PCUITEMID_CHILD> items(static_cast<size_t>(count > 0 ? count : 1), nullptr);
  PIDLIST_ABSOLUTE dir = ILCreateFromPathW(folder);
  if (!dir) return false;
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
  return SUCCEEDED(hr) || hr == E_INVALIDARG;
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
