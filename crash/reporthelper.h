// The report helper: the question to the user, the upload on Yes and the folder window run in a
// fresh process started from the executable, never in the crashed one, so a crash inside the
// allocator or with a lock held cannot hang the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zyvrel {

// Starts the helper process and waits for it to end. Signal context (fork/exec/wait only; the
// arguments are prepared by PrepareReportHelper).
void RunReportHelper();
// Prepares, in normal context, everything RunReportHelper needs (executable path, arguments).
void PrepareReportHelper();

// True when this process was started as the report helper (decided from argv only).
bool IsReportHelper(int argc, char** argv);
// The helper's work: question (only when the executable's signature verifies), upload on Yes,
// folder window. Returns the process's exit code.
int ReportHelperMain(int argc, char** argv);

// The helper's whole argument vector: exactly these two words. As a command line of the program
// it is a usage error (an option word that matches no option), and a start by hand would also
// have to give the program the first word as its own name; so no start that the program would
// run is ever taken for the helper.
constexpr const char kReportHelperName[] = "zyvrel-report-helper";
constexpr const char kReportHelperToken[] = "--zyvrel-report-helper:1";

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
// The text as a dialog or terminal shows it, in UTF-8: CR LF (and a lone CR) as LF, other
// control characters as '?', bytes that were not UTF-8 in a name as U+FFFD.
std::string DisplayText(const wchar_t* text);

// Shows the named files of CrashState.tempDir (names only, no folder) in the system's folder
// window where there is one (Windows: COM started first when InitProcess has not run), else in
// the desktop's file manager; a name whose joined path does not fit a path buffer is left out.
// Without a file manager on the session bus it opens the folder with xdg-open; without a desktop
// it does nothing. True when a window was asked for.
bool ShowInFolder(const wchar_t* const* names, int count);
// "file://" and the path's bytes, each outside A-Z a-z 0-9 - . _ ~ / written as %XX.
std::string FileUri(const wchar_t* path);

// The PEM public key that the executable's detached signature is checked against, fixed when the
// program is built (ZYVREL_SIGNING_PUBKEY); empty when the build has none, and then no signature
// ever verifies.
extern const char kSigningPublicKeyPem[];
// True when sig is a valid signature of the n bytes at data under the PEM public key: Ed25519 and
// Ed448 sign the data itself, other keys (EC, RSA) its SHA-256 digest.
bool VerifySignature(const uint8_t* data, size_t n, const uint8_t* sig, size_t sigLen,
                     const char* publicKeyPem);
// VerifySignature of the whole file at path with the signature file at sigPath. Neither is read
// through a link.
bool VerifyFileSignature(const wchar_t* path, const wchar_t* sigPath, const char* publicKeyPem);
// True when the executable (ModulePath) carries a code signature the system verifies (Windows:
// Authenticode), or, when the build embeds a key, when its detached signature beside it,
// ModulePath() + ".sig", verifies under kSigningPublicKeyPem.
bool ExecutableSignatureVerifies();

}  // namespace zyvrel
