// Win32 back end of the fault handling: the unhandled-exception filter, the runtime library's
// invalid-parameter reports turned into exceptions, the way out after a report, and the crash
// files in the user's temporary folder. Everything reached from OnUnhandledException runs in the
// filter with static memory and plain system calls: on the faulting thread, or, after a stack
// overflow, on a thread started for the report while the faulting one waits.
#include "platform/crash.h"

#include <float.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "platform/win32/native.h"

namespace zyvrel::platform {

namespace {

// The stack kept back on the installing thread for its filter after a stack overflow (where the
// system honours it; Wine leaves one page).
constexpr size_t kGuaranteedStack = 64 * 1024;
// The stack of the thread that reports a stack overflow.
constexpr SIZE_T kReportStack = 1024 * 1024;

FaultHandler Handler = nullptr;

// The temporary folder with its final backslash, as OpenCrashFolder took it; empty when none.
wchar_t CrashFolder[MAX_PATH + 1];
// A crash file's full path, made in OpenCrashFile.
wchar_t CrashFilePath[2 * MAX_PATH];

// The report of a stack overflow, on a thread of its own: the faulting thread has no stack left
// to run it on.
DWORD WINAPI ReportOnOwnStack(void* fault) {
  if (FaultHandler handler = Handler) handler(*static_cast<const FaultRecord*>(fault));
  EndWithFault(*static_cast<const FaultRecord*>(fault));
}

FaultRecord OverflowFault;

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  FaultRecord fault;
  const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
  const CONTEXT* context = pointers ? pointers->ContextRecord : nullptr;
  fault.code = record ? record->ExceptionCode : kCodeAccessViolation;
  fault.address = record ? record->ExceptionAddress : nullptr;
  fault.pc = fault.address;
#if defined(_M_IX86) || defined(__i386__)
  fault.stackPointer = context ? reinterpret_cast<const void*>(context->Esp) : nullptr;
#elif defined(_M_X64) || defined(__x86_64__)
  fault.stackPointer = context ? reinterpret_cast<const void*>(context->Rsp) : nullptr;
#else
  (void)context;
#endif
  fault.context = pointers;
  fault.threadId = GetCurrentThreadId();
  if (fault.code == kCodeStackOverflow) {
    OverflowFault = fault;
    OverflowFault.onAlternateStack = true;
    HANDLE reporter = CreateThread(nullptr, kReportStack, &ReportOnOwnStack, &OverflowFault,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (reporter) {
      WaitForSingleObject(reporter, INFINITE);  // the reporter ends the process
    }
    EndWithFault(fault);
  }
  if (FaultHandler handler = Handler) handler(fault);
  EndWithFault(fault);
}

// A runtime library function given an invalid argument: reported like a breakpoint.
void __cdecl OnInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned,
                                uintptr_t) {
  RaiseException(EXCEPTION_BREAKPOINT, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

// mingw-w64's _set_invalid_parameter_handler for msvcrt.dll only keeps the pointer in the
// mingw library (the msvcrt.dll of Windows XP, and Wine's, export no such hook); the checks of
// msvcrt.dll itself call the handler that its own export sets, where it has one. False when
// the runtime library offers no hook.
bool InstallInvalidParameterTrap() {
  _set_invalid_parameter_handler(&OnInvalidParameter);
  HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  if (!crt) return true;  // another runtime library: the call above was its own
  using Setter = _invalid_parameter_handler(__cdecl*)(_invalid_parameter_handler);
  auto set = reinterpret_cast<Setter>(
      reinterpret_cast<void*>(GetProcAddress(crt, "_set_invalid_parameter_handler")));
  if (!set) return false;
  set(&OnInvalidParameter);
  return true;
}

}  // namespace

size_t AlternateStackSize() {
  return kGuaranteedStack;
}

bool InstallFaultHandlers(FaultHandler handler) {
  Handler = handler;
  SetUnhandledExceptionFilter(&OnUnhandledException);
  bool ok = InstallInvalidParameterTrap();
  ULONG guarantee = static_cast<ULONG>(kGuaranteedStack);
  if (!SetThreadStackGuarantee(&guarantee)) ok = false;
  return ok;
}

uint32_t FaultCodeFor(int signal, int signalCode, const void*, const void*) {
  switch (signal) {
    case SIGSEGV:
      return kCodeAccessViolation;
    case SIGILL:
      return kCodeIllegalInstruction;
    case SIGFPE:
      switch (signalCode) {
        case _FPE_ZERODIVIDE:
          return kCodeFltDivideByZero;
        case _FPE_OVERFLOW:
          return kCodeFltOverflow;
        case _FPE_UNDERFLOW:
          return kCodeFltUnderflow;
        case _FPE_INEXACT:
          return kCodeFltInexactResult;
        default:
          return kCodeFltInvalidOperation;
      }
    case SIGABRT:
      return kCodeFatalAppExit;
    default:
      return kCodeAccessViolation;
  }
}

FaultRecord AbortFault(uint32_t code) {
  FaultRecord fault;
  fault.code = code;
  fault.pc = __builtin_return_address(0);
  fault.address = fault.pc;
  fault.stackPointer = __builtin_frame_address(0);
  return fault;
}

void EndWithFault(const FaultRecord& fault) {
  const UINT code = fault.code != 0 ? fault.code : kCodeFatalAppExit;
  TerminateProcess(GetCurrentProcess(), code);
  ExitProcess(code);  // only when the process could not be ended from here
}

void ParkThread() {
  for (;;) Sleep(INFINITE);
}

int OpenCrashFolder(const wchar_t*, wchar_t* dst, int cap) {
  if (cap > 0) dst[0] = 0;
  CrashFolder[0] = 0;
  const DWORD n = GetTempPathW(MAX_PATH + 1, CrashFolder);
  // 0 is a failure, a longer count the room it would have needed (the buffer is then undefined).
  if (n == 0 || n > MAX_PATH || CrashFolder[n - 1] != L'\\' || static_cast<int>(n) >= cap) {
    CrashFolder[0] = 0;
    return 0;
  }
  wmemcpy(dst, CrashFolder, n + 1);
  return static_cast<int>(n);
}

FileHandle CrashFolderHandle() {
  return kInvalidFile;
}

void ClearUnfitCrashFile(const char*) {}

FileHandle OpenCrashFile(const char* name, CrashFileMode mode) {
  if (!CrashFolder[0] || !name || !*name) return kInvalidFile;
  const size_t dirLen = wcslen(CrashFolder);
  const int room = static_cast<int>(sizeof CrashFilePath / sizeof CrashFilePath[0] - dirLen);
  wmemcpy(CrashFilePath, CrashFolder, dirLen);
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, CrashFilePath + dirLen, room);
  if (n <= 0) return kInvalidFile;
  const bool append = mode == CrashFileMode::Append;
  HANDLE h =
      CreateFileW(CrashFilePath, append ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kInvalidFile;
  // The file is shared with nobody while it is open: one move to its end serves every write.
  if (append) SetFilePointer(h, 0, nullptr, FILE_END);
  return AsValue(h);
}

bool WriteAll(FileHandle file, const void* data, size_t n) {
  HANDLE h = AsHandle(file);
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const DWORD take = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!WriteFile(h, p, take, &written, nullptr) || written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}

bool WriteAllAt(FileHandle file, const void* data, size_t n, uint64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(AsHandle(file), at, nullptr, FILE_BEGIN)) return false;
  return WriteAll(file, data, n);
}

bool ResetFile(FileHandle file) {
  return TruncateFile(file, 0);
}

bool TruncateFile(FileHandle file, uint64_t size) {
  HANDLE h = AsHandle(file);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

const void* MapOpenFile(FileHandle file, uint64_t size) {
  if (file == kInvalidFile || size == 0 || size > SIZE_MAX) return nullptr;
  HANDLE mapping =
      CreateFileMappingA(AsHandle(file), nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                         static_cast<DWORD>(size), nullptr);
  if (!mapping) return nullptr;
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
  CloseHandle(mapping);  // the view keeps the mapping alive until it is unmapped
  return view;
}

void UnmapOpenFile(const void* view, uint64_t) {
  if (view) UnmapViewOfFile(view);
}

uint64_t OpenFileSize(FileHandle file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(AsHandle(file), &size) || size.QuadPart < 0) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

void CloseCrashFile(FileHandle file) {
  if (file != kInvalidFile) CloseHandle(AsHandle(file));
}

}  // namespace zyvrel::platform
