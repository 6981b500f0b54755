// Standard streams and the terminal.
#pragma once

#include <cstdint>
#include <string>

namespace zyvrel::platform {

#ifdef _WIN32
using StreamHandle = intptr_t;  // a Windows handle's value
#else
using StreamHandle = int;
#endif
constexpr StreamHandle kInvalidStream = -1;

enum class StreamType { Unknown, Disk, Pipe, Char };

StreamHandle StdOutHandle();
StreamHandle StdErrHandle();
// Disk: a regular file; Pipe: a FIFO or socket; Char: anything else (terminal, null device).
StreamType TypeOf(StreamHandle h);
// True when h is a terminal.
bool IsTerminal(StreamHandle h);
// The terminal's width in columns; 0 when h is no terminal or the system does not say.
int TerminalColumns(StreamHandle h);
// Writes wide text to a terminal; false when h is no terminal or the write fails.
bool WriteConsoleText(StreamHandle h, const wchar_t* text, int len);
// Writes bytes as they are; false when the system refused them (LastErrorCode() says why).
bool WriteBytes(StreamHandle h, const void* data, int64_t len);
// The system's code for the last call that failed on this thread (errno, GetLastError()).
int LastErrorCode();
// The system's own words for an error code ("No space left on device").
std::wstring ErrorText(int err);
// True when standard output is a terminal that this process leads (started in a terminal of its
// own, as by a desktop launcher).
bool IsSoleTerminalProcess();
// Reads one key from the terminal without echo; the terminal's mode is restored afterwards.
void WaitForKey();
// Gives the process a console to write to: the parent's, else a new one (Windows). POSIX has
// nothing to attach: true.
bool AttachParentConsole();
// Sets the runtime's standard output and error streams up for wide text: UTF-16 text mode on
// Windows; nothing on POSIX.
void PrepareStdStreams();
// Writes wide text (len units, terminated) to standard error through the runtime's stream:
// UTF-16 text on Windows, UTF-8 bytes on POSIX.
void WriteErrorText(const wchar_t* text, int len);

}  // namespace zyvrel::platform
