// The crash reporter's record, filled once at start with everything a report needs that can be
// had before anything goes wrong; the executable's own digest and the build date.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/process.h"

namespace zyvrel {

// All zero (every string null) when the process starts. The strings belong to the record and
// are never released: a fault may read them at any moment.
struct CrashInfo {
  wchar_t* title;     // caption of the question box
  char* titleU8;      // the title in UTF-8; heads every log entry
  wchar_t* message;   // the question's wide format: log path, then dump path (%ls, %ls)
  uint32_t dumpType;  // minidump type flags; the dump clears bits of it when one fails
  char* version;      // "5.2.6"
  wchar_t* tempDir;   // the private crash folder, ending in a separator; empty when refused
  wchar_t* logName;   // "zyvrel_exception.log"
  wchar_t* logPath;   // tempDir and logName joined; empty when there is no folder
  wchar_t* dumpName;  // "zyvrel_exception.dmp"
  wchar_t* dumpPath;  // tempDir and dumpName joined; empty when there is no folder
  char* osInfo;       // the system's version numbers, "%02x/%02x/%02x/%02x/%02x/%02x"
  platform::CalendarTime startTime;   // local time at which InstallCrashHandler began
  const void* moduleHandle;           // the executable's load address
  uint32_t moduleSize;                // the executable file's size, low 32 bits
  platform::CalendarTime moduleTime;  // its last-write time, local
  uint32_t prompted;                  // set at the first crash that reaches the question
};

extern CrashInfo CrashState;

// MiniDumpWithDataSegs | WithHandleData | WithUnloadedModules | WithPrivateReadWriteMemory |
// WithFullMemoryInfo | WithThreadInfo.
constexpr uint32_t kDefaultDumpType = 0x1A25;
// The first part of the private crash folder's name ("zyvrel-<uid>").
constexpr const wchar_t* kCrashFolderPrefix = L"zyvrel";

// Fills CrashState, installs the fatal-fault handlers and identifies the executable. Called once
// by the entry point, on the main thread, before any other thread exists. Always 1.
int InstallCrashHandler(const wchar_t* title);
// Makes tempDir, logName, logPath, dumpName and dumpPath, releasing any value already held.
void MakeCrashPaths();
// Sets moduleSize, moduleTime and SelfDigest from the file at ModulePath(); leaves them as they
// are when it cannot be mapped.
void IdentifyExecutable();

// A file's identity: its size (low 32 bits), last-write time in local time and XXH3 128-bit
// digest in lowercase hex. False, with out untouched, when the file cannot be mapped.
struct FileIdentity {
  uint32_t size = 0;
  platform::CalendarTime time;
  char digest[36] = "00";
};
bool IdentifyFile(const wchar_t* path, FileIdentity* out);

// The osInfo text of a version record into buf (size bytes); returns its length.
int FormatOsInfo(const platform::OsVersionInfo& v, char* buf, int size);

// "00" until IdentifyExecutable succeeds, then the 32 hex digits of the executable's digest.
const char* SelfDigest();
// The build's date and time, "YYYY/MM/DD hh:mm:ss".
const char* BuildDate();

}  // namespace zyvrel
