// The system services behind the crash report: starting the report helper from the crash handler
// with what it is handed over, and in the helper its two tasks, asking Yes or No and showing the
// crash files in their folder (each back end keeps its own ways of doing them and the order it
// tries them in), the check of the executable's code signature, and whole-file reads that never
// follow a link. Only RunHelperExec runs in the crash handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zyvrel::platform {

// Most arguments and bytes a prepared start can hold (terminators included), and most bytes
// handed over to the started program.
constexpr int kHelperMaxArgs = 4;
constexpr int kHelperArgBytes = 128;
constexpr int kHelperHandoverBytes = 256;

// Keeps a program start for RunHelperExec in static storage: the program's path (native bytes)
// and its argument vector (argc entries, each below kHelperArgBytes, at most kHelperMaxArgs - 1:
// RunHelperExec adds one). Normal context. False, with nothing kept, when something does not fit.
bool PrepareHelperExec(const char* path, const char* const* argv, int argc);
// Starts the prepared program in a new process with the calling process's environment and every
// signal unblocked, and waits for it to end without a time limit. The n bytes of handover (at
// most kHelperHandoverBytes) wait for it in a pipe whose read end the new process alone inherits;
// the read end's number (a descriptor; Windows: a handle value), in decimal, is added to the
// argument vector as its last word. Returns the wait status (Windows: the exit code); -1 when
// nothing was prepared, or the pipe or the process could not be made (then nothing started).
// Signal context (Windows: the unhandled-exception filter).
int RunHelperExec(const void* handover, size_t n);
// In the started program: reads what waits in the pipe named by word (the last argument
// RunHelperExec added) into buf, at most cap bytes, without ever waiting, and closes the pipe.
// The count read; -1 when word is no number, names no pipe, or nothing waits in it.
int TakeHelperHandover(const char* word, void* buf, size_t cap);

enum class Answer { Yes, No, Unavailable };

// Asks text (wide, as made: CR LF line ends), captioned title, Yes or No in the system's own way,
// waiting for the answer without a time limit. Windows: the system's message box, on a thread of
// its own. POSIX: a dialog of the desktop (zenity, else kdialog, started with an argument vector)
// when a graphical session is at hand (DISPLAY or WAYLAND_DISPLAY), else the controlling terminal
// when this process is in its foreground: the text, "[y/N] ", one line read, "y" or "yes" in any
// case being Yes. The dialog and the terminal get DisplayText of each text. Unavailable when no
// way could ask.
Answer AskYesNo(const wchar_t* title, const wchar_t* text);

// Shows the named files of folder (names only, no folder), selected, in the system's window of
// that folder. Windows: the folder window (startCom: start COM on the calling thread first); a
// name whose joined path would not fit a 260-unit path is left unselected. POSIX: ShowItems of
// their file URIs (FileUri) to org.freedesktop.FileManager1 on the session bus; without a file
// manager there, the folder opened with xdg-open when a graphical session is at hand and
// xdg-open is on the search path (argument vector, no shell, standard streams on the null
// device); else nothing. True when a window was asked for.
bool ShowFilesInFolder(const wchar_t* folder, const wchar_t* const* names, int count,
                       bool startCom);

// The forms the POSIX back end gives its texts; defined there only.
// The text as a dialog or terminal shows it, in UTF-8: CR LF (and a lone CR) as LF, other
// control characters as '?', bytes that were not UTF-8 in a name as U+FFFD.
std::string DisplayText(const wchar_t* text);
// "file://" and the path's bytes, each outside A-Z a-z 0-9 - . _ ~ / written as %XX.
std::string FileUri(const wchar_t* path);

// True when the file at path carries a code signature that the system verifies (Windows:
// Authenticode through WinVerifyTrust, no revocation check, no UI). POSIX has no such signature:
// false.
bool CodeSignatureVerifies(const wchar_t* path);

// Reads the whole regular file at path (wide, as the other path functions) into out, never
// through a link in its last component. False when it cannot be opened, is no regular file or
// holds more than maxBytes.
bool ReadWholeFile(const wchar_t* path, uint64_t maxBytes, std::vector<uint8_t>* out);

}  // namespace zyvrel::platform
