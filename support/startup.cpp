// Process start-up: the values made before main, in their order, and InitProcess with the
// library loading and the process-wide paths behind it.
#include "support/startup.h"

#include <cwchar>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/text.h"
#include "support/console.h"
#include "support/text.h"
#include "support/trace.h"

namespace zyvrel {

// Made while static objects are initialised, in the order written here (one translation unit,
// so the order is the order of definition). The OpenSSL library has detected the processor's
// abilities before all of them: the loader runs the initialisers of a library before those of
// the program that links it, and libcrypto's detect the CPU.
const platform::OsVersionInfo OsVersion = platform::QueryOsVersion();
// The process-wide lock and the tick fallback's two words; constant-initialised, so it is
// usable before any constructor runs, and destroyed at exit.
constinit TickWrap TickFallbackState;
const uint32_t TraceOrigin = platform::TickCount32();
const std::string UploadAgent;
const std::string UploadHeaders;

std::atomic<uint32_t> StartupDone{0};

namespace {

std::once_flag InitProcessOnce;

}  // namespace

bool RestrictDllSearch() {
  return platform::RestrictLibrarySearch();
}

void PreloadSystemDlls() {
  for (const wchar_t* name : platform::PreloadLibraryNames()) LoadSystemDll(name);
}

platform::LibraryHandle LoadSystemDll(const wchar_t* name) {
  const wchar_t* dir = SystemDir();
  if (!dir || !dir[0]) return nullptr;
  // The folder, one separator and the name must fit with the terminator; a longer path is not
  // tried at all rather than loaded cut.
  const size_t dirLen = wcslen(dir);
  const size_t need = dirLen + (dir[dirLen - 1] == platform::kPathSep ? 0 : 1) + wcslen(name);
  if (need >= static_cast<size_t>(kSystemPathUnits)) return nullptr;
  wchar_t path[kSystemPathUnits];
  MakePath(path, dir, name);
  return TLoadLibraryW(path);
}

platform::LibraryHandle TLoadLibraryW(const wchar_t* path) {
  int err = 0;
  platform::LibraryHandle handle = platform::LoadLibraryAt(path, &err);
  if (!handle) DbgLog("TLoadLibraryW err=%d\n", err);
  return handle;
}

const wchar_t* SystemDir() {
  static const wchar_t* const dir = [] {
    wchar_t buf[kSystemPathUnits] = {};
    platform::SystemLibraryDir(buf, kSystemPathUnits);
    return StrDupW(buf);
  }();
  return dir;
}

const wchar_t* ModulePath() {
  static const wchar_t* const path = [] {
    auto buf = std::make_unique<wchar_t[]>(static_cast<size_t>(platform::kMaxPathUnits));
    platform::ExecutablePath(buf.get(), platform::kMaxPathUnits);
    return StrDupW(buf.get());
  }();
  return path;
}

void InitThreadLang() {
  ApplyThreadLang();
}

void ApplyThreadLang() {
  platform::ApplyUserLocale();
}

void InitProcess() {
  std::call_once(InitProcessOnce, [] {
    if (!RestrictDllSearch()) PreloadSystemDlls();
    InitThreadLang();
    platform::InitUiServices();
    StartupDone.store(1);
  });
}

}  // namespace zyvrel
