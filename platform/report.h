// The system services behind the crash report's question and folder window: starting the report
// helper from the crash handler, the Yes/No question (the system's message box, a desktop dialog
// or the controlling terminal), the check of the executable's code signature, the folder window
// ("show these items") with its fallbacks, and whole-file reads that never follow a link. Only
// PrepareHelperExec's result is used in the crash handler.
#pragma once

#include <cstdint>
#include <vector>

namespace zyvrel::platform {

// Most arguments and bytes a prepared start can hold (terminators included).
constexpr int kHelperMaxArgs = 4;
constexpr int kHelperArgBytes = 128;

// Keeps a program start for RunHelperExec in static storage: the program's path (native bytes)
// and its argument vector (argc entries, each below kHelperArgBytes). Normal context. False,
// with nothing kept, when something does not fit.
bool PrepareHelperExec(const char* path, const char* const* argv, int argc);
// Starts the prepared program in a new process with the calling process's environment and every
// signal unblocked, and waits for it to end without a time limit. Returns its wait status
// (Windows: its exit code); -1 when nothing was prepared or the process could not be made.
// Signal context (Windows: the unhandled-exception filter).
int RunHelperExec();

enum class Answer { Yes, No, Unavailable };

// Asks text (wide, as made: CR LF line ends) with the system's Yes/No message box, captioned
// title, shown by a thread of its own that is waited for without a time limit. Unavailable where
// the system has no such box (POSIX), or when the thread could not be made or the box could not
// be shown.
Answer AskWithMessageBox(const wchar_t* title, const wchar_t* text);

// Asks text (UTF-8, LF line ends) with a Yes/No dialog of the desktop when a graphical session
// is at hand (DISPLAY or WAYLAND_DISPLAY) and zenity or kdialog is on the search path. The tool
// is started with an argument vector (no shell) and waited for without a time limit.
// Unavailable when there is no session or tool, or the tool gave no Yes/No answer.
Answer AskWithDialog(const char* title, const char* text);
// Asks text (UTF-8, LF line ends) on the controlling terminal: the text, then "[y/N] ", then one
// line is read; "y" or "yes" in any case is Yes, anything else No. Unavailable when there is no
// controlling terminal or this process is not in its foreground.
Answer AskOnTerminal(const char* text);

enum class ShowResult { Shown, Missing, Failed };

// Opens the system's own window of folder with the named files in it selected (names only, no
// folder; a name whose joined path would not fit a 260-unit path is left unselected). startCom:
// start COM on the calling thread first. Missing where the system has no such window (POSIX);
// Failed when it could not be opened.
ShowResult ShowInFolderWindow(const wchar_t* folder, const wchar_t* const* names, int count,
                              bool startCom);

// Sends org.freedesktop.FileManager1.ShowItems(uris, "") on the session bus. Missing when there
// is no session bus or no file manager serving the call; Failed when the file manager refused it.
ShowResult ShowItemsOnSessionBus(const char* const* uris, int count);
// Opens folder (native bytes) with xdg-open when a graphical session is at hand and xdg-open is
// on the search path: argument vector, no shell, standard streams on the null device. True when
// it started and did not fail within a few seconds.
bool OpenFolderOnDesktop(const char* folder);

// True when the file at path carries a code signature that the system verifies (Windows:
// Authenticode through WinVerifyTrust, no revocation check, no UI). POSIX has no such signature:
// false.
bool CodeSignatureVerifies(const wchar_t* path);

// Reads the whole regular file at path (wide, as the other path functions) into out, never
// through a link in its last component. False when it cannot be opened, is no regular file or
// holds more than maxBytes.
bool ReadWholeFile(const wchar_t* path, uint64_t maxBytes, std::vector<uint8_t>* out);

}  // namespace zyvrel::platform
