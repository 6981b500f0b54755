// Fatal faults: handlers for the fatal signals on an alternate stack, the Windows code of each
// fault, the way out after a report, and the private folder that crash files are written to.
// Functions marked "signal context" are async-signal-safe. On Windows the handler is the
// process's unhandled-exception filter, and "signal context" reads as "in the filter": on the
// faulting thread, with the rest of the process going on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

namespace zyvrel::platform {

// Windows exception codes the faults are reported with.
constexpr uint32_t kCodeAccessViolation = 0xC0000005;
constexpr uint32_t kCodeStackOverflow = 0xC00000FD;
constexpr uint32_t kCodeIllegalInstruction = 0xC000001D;
constexpr uint32_t kCodePrivilegedInstruction = 0xC0000096;
constexpr uint32_t kCodeIntDivideByZero = 0xC0000094;
constexpr uint32_t kCodeIntOverflow = 0xC0000095;
constexpr uint32_t kCodeFltDivideByZero = 0xC000008E;
constexpr uint32_t kCodeFltOverflow = 0xC0000091;
constexpr uint32_t kCodeFltUnderflow = 0xC0000093;
constexpr uint32_t kCodeFltInexactResult = 0xC000008F;
constexpr uint32_t kCodeFltInvalidOperation = 0xC0000090;
constexpr uint32_t kCodeArrayBoundsExceeded = 0xC000008C;
constexpr uint32_t kCodeBreakpoint = 0x80000003;
constexpr uint32_t kCodeSingleStep = 0x80000004;
constexpr uint32_t kCodeFatalAppExit = 0x40000015;  // abort()
constexpr uint32_t kCodeCppException = 0xE06D7363;  // an exception nothing caught

// One fault as the crash reporter sees it.
struct FaultRecord {
  uint32_t code = 0;                   // the Windows exception code of the same fault
  int signal = 0;                      // the signal that ends the process (0 on Windows)
  int signalCode = 0;                  // the signal's cause (si_code); 0 when not from a signal
  const void* address = nullptr;       // the faulting data address (Windows: the exception's)
  const void* pc = nullptr;            // the interrupted instruction
  const void* stackPointer = nullptr;  // the interrupted stack pointer
  void* context = nullptr;             // ucontext_t on POSIX, EXCEPTION_POINTERS on Windows
  bool onAlternateStack = false;       // the handler runs on the alternate signal stack
  uint32_t threadId = 0;               // the faulting thread; 0: the one running the handler
};

// Called in signal context for each fatal signal, on the faulting thread.
using FaultHandler = void (*)(const FaultRecord& fault);

// Bytes of the alternate signal stack (64 KiB above the system's minimum). Windows: the stack
// kept back on the calling thread for the filter after a stack overflow.
size_t AlternateStackSize();
// Gives the calling thread the alternate signal stack (made once, on the first call) and sends
// SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP to handler on that stack; the handlers
// that were installed before are dropped. False when a step failed (the rest is still done).
// Windows: installs the unhandled-exception filter (the one before is not kept), keeps
// AlternateStackSize() of the calling thread's stack back for it, and turns the runtime
// library's invalid-parameter reports into a breakpoint exception (80000003).
bool InstallFaultHandlers(FaultHandler handler);
// The Windows code of a signal with its cause. A SIGSEGV whose address lies within 64 KiB of the
// interrupted stack pointer is a stack overflow. Signal context. (Windows reports its codes
// itself; there this maps the runtime library's signal numbers.)
uint32_t FaultCodeFor(int signal, int signalCode, const void* address, const void* stackPointer);
// The record of an abnormal end that no signal started (std::terminate): it ends like abort().
FaultRecord AbortFault(uint32_t code);
// Restores the default action of fault.signal and raises it on the calling thread, so the
// parent sees the real signal. Signal context; does not return. Windows: ends the process with
// the exception code as its exit code, as a filter returning EXCEPTION_EXECUTE_HANDLER does.
[[noreturn]] void EndWithFault(const FaultRecord& fault);
// Parks the calling thread for good (another thread is reporting a crash). Signal context.
[[noreturn]] void ParkThread();

// The private folder for crash files: "<prefix>-<uid>" below the temporary folder ($TMPDIR when
// it is an absolute path, else /tmp), made with mode 0700 when missing, refused when it is a
// link, no directory, or owned by another user; the access bits of an accepted folder are set
// to 0700. Writes its path with a final separator to dst and returns the length; 0 (dst empty)
// when refused or too long for cap. The accepted folder stays open (CrashFolderHandle) so that
// crash files are later made inside it without walking the path again; a new call closes the
// folder kept before. Windows: the user's temporary folder as GetTempPathW gives it (already the
// user's own; prefix is not used), ending in a backslash; 0 when the system gives none or it
// does not fit cap; no folder is held open.
int OpenCrashFolder(const wchar_t* prefix, wchar_t* dst, int cap);
// The folder kept by the last OpenCrashFolder; kInvalidFile when refused or not yet opened
// (always on Windows).
FileHandle CrashFolderHandle();

// Opens a crash file by its UTF-8 name inside the crash folder: Append (write only, created when
// missing, every write at the end) for the log, Replace (read and write, created or emptied) for
// the dump. Only a regular file of this user with one link is written into; any other entry of
// that name (a link, a hard link, a FIFO, a device) is removed without being opened and the file
// is made anew, and a folder of that name is left and the file skipped. Never waits. kInvalidFile
// when there is no folder or it fails. Signal context. Windows: not shared with any other opener
// while it is open (the folder is the user's own, and nothing is checked).
enum class CrashFileMode { Append, Replace };
FileHandle OpenCrashFile(const char* name, CrashFileMode mode);
// The same check ahead of any crash: removes an entry of that name that OpenCrashFile would not
// write into. Normal context. Windows: nothing.
void ClearUnfitCrashFile(const char* name);
// Writes all n bytes (retrying short writes); false on an error. Signal context.
bool WriteAll(FileHandle file, const void* data, size_t n);
// Writes all n bytes at offset; false on an error. Signal context.
bool WriteAllAt(FileHandle file, const void* data, size_t n, uint64_t offset);
// Empties an open file and moves its position to the start. Signal context.
bool ResetFile(FileHandle file);
// Cuts an open file at size bytes. Signal context.
bool TruncateFile(FileHandle file, uint64_t size);
// Maps the first size bytes of an open file for reading; null when it cannot (size 0 included).
// Signal context. Windows: a read-write view, so the file needs read and write access (Replace).
const void* MapOpenFile(FileHandle file, uint64_t size);
void UnmapOpenFile(const void* view, uint64_t size);
// The current size of an open file; 0 when it cannot be taken. Signal context.
uint64_t OpenFileSize(FileHandle file);
// Closes a file. Signal context.
void CloseCrashFile(FileHandle file);

}  // namespace zyvrel::platform
