// The report helper: the question to the user, the upload on Yes and the folder window run in a
// fresh process started from the executable, never in the crashed one, so a crash inside the
// allocator or with a lock held cannot hang the report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyvrel {

// Starts the helper process and waits for it to end. Signal context (fork/exec/wait only; the
// arguments are prepared by PrepareReportHelper).
void RunReportHelper();
// Prepares, in normal context, everything RunReportHelper needs (executable path, arguments).
void PrepareReportHelper();

// True when this process was started as the report helper: the argument vector is the helper's
// name, its token and the number of the pipe that RunReportHelper hands over, and that pipe holds
// a valid hand-over (taken here, once). A start by hand has no such pipe: it is then no helper,
// and the words are an ordinary command line (a usage error).
bool IsReportHelper(int argc, char** argv);
// The helper's work: question (only when the executable's signature verifies), upload on Yes,
// folder window. Returns the process's exit code.
int ReportHelperMain(int argc, char** argv);

// The helper's first two words. As a command line of the program they are a usage error (an
// option word that matches no option).
constexpr const char kReportHelperName[] = "zyvrel-report-helper";
constexpr const char kReportHelperToken[] = "--zyvrel-report-helper:1";

// The hand-over, one line: "zyvrel-report 1 tid=<hex> origin=<decimal> console=<0|1>" and LF, with
// the crashed thread's id, the crashed process's trace origin, and whether its trace went to a
// terminal of its own (TraceToConsole). Format: signal context, returns the length.
int FormatHandover(char* buf, int size);
// False, with nothing set, unless text is exactly such a line.
bool ParseHandover(const char* text, uint32_t* threadId, uint32_t* origin, int* console);

// The answers AskUser passes on, as the Yes/No box of the Windows build returns them.
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// Wide units of the question text.
constexpr int kQuestionUnits = 1024;
// The question text, made by FormatQuestion from CrashState; read by AskUser.
extern wchar_t QuestionText[kQuestionUnits];
// The question: CrashState.message with the log path and the dump path, cut to size - 1 units.
// Returns its length (0, buf empty, when there is no message).
int FormatQuestion(wchar_t* buf, int size);
// Asks QuestionText, captioned with CrashState.title: the system's message box where there is
// one (Windows), else a desktop dialog where one can be shown, else the controlling terminal.
// kIdYes, kIdNo, or 0 when it could not be asked at all.
int AskUser();
// Shows the named files of CrashState.tempDir (names only, no folder) in the system's window of
// that folder (platform::ShowFilesInFolder; Windows: COM started first when InitProcess has not
// run). True when a window was asked for.
bool ShowInFolder(const wchar_t* const* names, int count);

}  // namespace zyvrel
