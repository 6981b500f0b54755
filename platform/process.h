// The running process and its system: the system's version, the executable's path and load
// address, the system library folder, library loading, the user's locale, thread ids and the
// debugger's output channel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zyvrel::platform {

// The system's version numbers, in the fields of an extended version record. POSIX: the kernel
// release's major, minor and patch numbers, the patch standing as the build number; the
// service-pack numbers and the suite mask are 0.
struct OsVersionInfo {
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint32_t servicePackMajor = 0;
  uint32_t servicePackMinor = 0;
  uint32_t suiteMask = 0;
};

OsVersionInfo QueryOsVersion();
// The numbers at the start of a kernel release text such as "6.1.0-18-amd64"; a missing number
// reads 0.
OsVersionInfo ParseKernelRelease(const char* release);

// Units of a buffer that holds any path of this system, terminator included (POSIX: PATH_MAX).
extern const int kMaxPathUnits;

// The running executable's full path, cut to cap - 1 units. Returns the length; 0 (dst empty)
// when the system cannot tell.
int ExecutablePath(wchar_t* dst, int cap);
// The folder of the system's own libraries (POSIX: the folder the C library was loaded from,
// else /usr/lib). Returns the length; 0 (dst empty) when it does not fit in cap units.
int SystemLibraryDir(wchar_t* dst, int cap);
// The executable's load address: its first byte in memory.
const void* ExecutableBase();

using LibraryHandle = void*;
// Loads the library at path; null on failure with *err set to the system error code.
LibraryHandle LoadLibraryAt(const wchar_t* path, int* err);
// Limits later loads by bare name to the system folder; true when that is in force. POSIX: the
// loader's search order is fixed when the program is linked (no run-path, full RELRO), so there
// is nothing left to restrict at run time: true.
bool RestrictLibrarySearch();
// The libraries that are loaded by full path from the system folder where the search cannot be
// restricted (POSIX: none).
std::span<const wchar_t* const> PreloadLibraryNames();

// The calling thread's language and locale from the user's settings. POSIX: LC_CTYPE and
// LC_MESSAGES from the environment; LC_NUMERIC stays "C" so numbers keep their "." point.
void ApplyUserLocale();
// The system's user-interface services (COM and the common controls on Windows; POSIX: none).
void InitUiServices();

// The program's arguments as wide text, the program's own name first. POSIX decodes argv
// losslessly; Windows splits GetCommandLineW with CommandLineToArgvW (the runtime's argv is not
// used). Empty when the split fails.
std::vector<std::wstring> ProgramArguments(int argc, char** argv);

// The calling thread's id (POSIX: the kernel's thread id, gettid). Safe in a signal handler.
uint32_t CurrentThreadId();
// The processors this process may run on (its affinity: a `taskset` or a container's share),
// at least 1.
unsigned UsableCores();
// How many more files the process may have open at once now, after raising its soft limit of open
// files to the hard one; a large number where the system sets no such limit.
unsigned OpenFileRoom();

// One terminated line to the system's debugger channel. POSIX has none: the line goes to the
// system log at debug priority (facility user), where no logger listens it is lost.
void DebugChannelWrite(const char* line);

}  // namespace zyvrel::platform
