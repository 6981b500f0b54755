// Win32 back end: the system's version, the executable's path and module, the system folder,
// library loading with the search restricted to it, the user's language and locale, COM and the
// common controls, thread ids and the debugger's output channel.
#include "platform/process.h"

// clang-format off
#include <windows.h>  // before the headers that build on its types
// clang-format on
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

namespace zyvrel::platform {

namespace {

template <typename Fn>
Fn Kernel32Entry(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32");
  if (!kernel) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

// Where the search cannot be restricted, these are loaded from the system folder first, so that
// no copy of theirs beside the executable is ever taken.
constexpr const wchar_t* kPreloads[] = {L"iertutil.dll", L"cryptbase.dll", L"urlmon.dll",
                                        L"cscapi.dll", L"SspiCli.dll"};

}  // namespace

const int kMaxPathUnits = MAX_PATH;

OsVersionInfo QueryOsVersion() {
  OSVERSIONINFOEXA info = {};
  info.dwOSVersionInfoSize = sizeof info;  // 156
  // GetVersionExA is deprecated, not gone: with the manifest's supported systems it reports the
  // real version up to Windows 10.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info));
#pragma GCC diagnostic pop
  OsVersionInfo v;
  v.majorVersion = info.dwMajorVersion;
  v.minorVersion = info.dwMinorVersion;
  v.buildNumber = info.dwBuildNumber;
  v.servicePackMajor = info.wServicePackMajor;
  v.servicePackMinor = info.wServicePackMinor;
  v.suiteMask = info.wSuiteMask;
  return v;
}

int ExecutablePath(wchar_t* dst, int cap) {
  if (cap <= 0) return 0;
  dst[0] = 0;
  const DWORD n = GetModuleFileNameW(nullptr, dst, static_cast<DWORD>(cap));
  if (n == 0) {
    dst[0] = 0;
    return 0;
  }
  dst[cap - 1] = 0;  // a cut path: the system may leave it unterminated on old versions
  return n >= static_cast<DWORD>(cap) ? cap - 1 : static_cast<int>(n);
}

int SystemLibraryDir(wchar_t* dst, int cap) {
  if (cap <= 0) return 0;
  const UINT n = GetSystemDirectoryW(dst, static_cast<UINT>(cap));
  if (n == 0 || n >= static_cast<UINT>(cap)) {
    dst[0] = 0;
    return 0;
  }
  return static_cast<int>(n);
}

const void* ExecutableBase() {
  return GetModuleHandleW(nullptr);
}

LibraryHandle LoadLibraryAt(const wchar_t* path, int* err) {
  HMODULE h = LoadLibraryW(path);
  if (!h) *err = static_cast<int>(GetLastError());
  return h;
}

bool RestrictLibrarySearch() {
  using SetDirs = BOOL(WINAPI*)(DWORD);
  static const SetDirs entry = Kernel32Entry<SetDirs>("SetDefaultDllDirectories");
  return entry && entry(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::span<const wchar_t* const> PreloadLibraryNames() {
  return std::span<const wchar_t* const>(kPreloads);
}

void ApplyUserLocale() {
  using SetUiLang = LANGID(WINAPI*)(LANGID);
  static const SetUiLang setUiLanguage = Kernel32Entry<SetUiLang>("SetThreadUILanguage");
  static const LCID user = GetUserDefaultLCID();
  if (setUiLanguage) setUiLanguage(LANGIDFROMLCID(user));
  SetThreadLocale(user);
}

void InitUiServices() {
  CoInitialize(nullptr);  // a single-threaded apartment; never uninitialised
  INITCOMMONCONTROLSEX controls;
  controls.dwSize = 8;
  controls.dwICC = 0;
  InitCommonControlsEx(&controls);
}

std::vector<std::wstring> ProgramArguments(int, char**) {
  std::vector<std::wstring> args;
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!list) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(list[i]);
  LocalFree(list);
  return args;
}

unsigned UsableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  unsigned n = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (; process; process &= process - 1) ++n;
  }
  if (n == 0) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    n = info.dwNumberOfProcessors;
  }
  return n ? n : 1;
}

unsigned OpenFileRoom() {
  // Handles have no per-process limit that a run of this program could reach.
  return 1u << 20;
}

uint32_t CurrentThreadId() {
  return GetCurrentThreadId();
}

void DebugChannelWrite(const char* line) {
  OutputDebugStringA(line);
}

}  // namespace zyvrel::platform
