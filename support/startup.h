// Process start-up: the values made before main, InitProcess, the two process-wide paths, and
// the library loader that leaves a trace line when a load fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/process.h"

namespace zyvrel {

// The system's version numbers, read while static objects are made.
extern const platform::OsVersionInfo OsVersion;
// 1 once InitProcess has run to its end.
extern std::atomic<uint32_t> StartupDone;
// The upload's agent text and extra-header text: made empty before main, never changed,
// released at exit.
extern const std::string UploadAgent;
extern const std::string UploadHeaders;

// Units of the buffers that hold the system folder and a library path joined to it.
constexpr int kSystemPathUnits = 260;

// Runs once per process (concurrent callers wait, later calls return at once): restricts the
// library search or preloads the system libraries, applies the user's locale, starts the
// system's UI services and sets StartupDone.
void InitProcess();

// True when later loads by bare name search only the system folder.
bool RestrictDllSearch();
// Loads each of the platform's preload names from the system folder, whatever the results.
void PreloadSystemDlls();
// Loads name from SystemDir(); null without loading anything when the folder is empty or the
// joined path does not fit kSystemPathUnits.
platform::LibraryHandle LoadSystemDll(const wchar_t* name);
// Loads the library at path; a failure leaves the trace line "TLoadLibraryW err=%d\n".
platform::LibraryHandle TLoadLibraryW(const wchar_t* path);

// The system library folder, taken on first use (empty when it cannot be had).
const wchar_t* SystemDir();
// The executable's full path, taken on first use (cut to platform::kMaxPathUnits - 1 units;
// empty when the system cannot tell).
const wchar_t* ModulePath();

// The user's language and locale for the calling thread.
void InitThreadLang();
void ApplyThreadLang();

}  // namespace zyvrel
