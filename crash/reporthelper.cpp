// The report helper: its start from the crashed process (RunReportHelper, signal context) with
// the hand-over that alone lets a process be the helper, and its work in the new process: the
// question when the executable's signature verifies, the upload on Yes, then the folder window.
#include "crash/reporthelper.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "crash/crashstate.h"
#include "crash/sigfmt.h"
#include "crash/signature.h"
#include "crash/upload.h"
#include "platform/process.h"
#include "platform/report.h"
#include "platform/text.h"
#include "support/console.h"
#include "support/program.h"
#include "support/startup.h"
#include "support/text.h"
#include "support/trace.h"

namespace zyvrel {

wchar_t QuestionText[kQuestionUnits];

namespace {

// The hand-over from the crashed process: its tracing thread, its trace's time origin and
// whether its trace went to a terminal of its own.
constexpr char kHandoverFormat[] = "zyvrel-report 1 tid=%x origin=%u console=%d\n";

struct Handover {
  bool taken = false;
  uint32_t threadId = 0;
  uint32_t origin = 0;
  int console = 0;
};
Handover Received;
char HandoverText[platform::kHelperHandoverBytes];

}  // namespace

bool IsReportHelper(int argc, char** argv) {
  if (argc != 3 || !argv || !argv[0] || !argv[1] || !argv[2] ||
      strcmp(argv[0], kReportHelperName) != 0 || strcmp(argv[1], kReportHelperToken) != 0) {
    return false;
  }
  if (Received.taken) return true;
  // Taken once: reading it closes the pipe.
  const int n = platform::TakeHelperHandover(argv[2], HandoverText, sizeof HandoverText - 1);
  if (n <= 0) return false;
  HandoverText[n] = 0;
  if (!ParseHandover(HandoverText, &Received.threadId, &Received.origin, &Received.console)) {
    return false;
  }
  Received.taken = true;
  return true;
}

bool ParseHandover(const char* text, uint32_t* threadId, uint32_t* origin, int* console) {
  unsigned tid = 0;
  unsigned from = 0;
  int tty = -1;
  int used = -1;
  if (sscanf(text, "zyvrel-report 1 tid=%x origin=%u console=%d%n", &tid, &from, &tty, &used) !=
          3 ||
      used < 0 || strcmp(text + used, "\n") != 0 || (tty != 0 && tty != 1)) {
    return false;
  }
  *threadId = tid;
  *origin = from;
  *console = tty;
  return true;
}

int FormatHandover(char* buf, int size) {
  return SigFmt(buf, size, kHandoverFormat, platform::CurrentThreadId(), TraceOrigin,
                TraceToConsole() ? 1 : 0);
}

void PrepareReportHelper() {
  const char* const argv[] = {kReportHelperName, kReportHelperToken};
  std::unique_ptr<char[]> path(WtoU8(ModulePath()));
  platform::PrepareHelperExec(path ? path.get() : "", argv, 2);
}

void RunReportHelper() {
  const int n = FormatHandover(HandoverText, sizeof HandoverText);
  platform::RunHelperExec(HandoverText, static_cast<size_t>(n));
}

int FormatQuestion(wchar_t* buf, int size) {
  if (size < 1) return 0;
  buf[0] = 0;
  if (!CrashState.message) return 0;
  return FmtW(buf, size, CrashState.message, CrashState.logPath ? CrashState.logPath : L"",
              CrashState.dumpPath ? CrashState.dumpPath : L"");
}

int AskUser() {
  switch (platform::AskYesNo(CrashState.title ? CrashState.title : L"", QuestionText)) {
    case platform::Answer::Yes:
      return kIdYes;
    case platform::Answer::No:
      return kIdNo;
    case platform::Answer::Unavailable:
      break;
  }
  return 0;
}

bool ShowInFolder(const wchar_t* const* names, int count) {
  const wchar_t* dir = CrashState.tempDir;
  if (!dir || !dir[0]) return false;
  return platform::ShowFilesInFolder(dir, names, count, StartupDone.load() == 0);
}

int ReportHelperMain(int, char**) {
  InitProcess();
  // The trace reads as the crashed run's: its time origin and thread; and it reaches standard
  // error only where the crashed run's did, a terminal of its own.
  if (Received.taken) ContinueTrace(Received.origin, Received.threadId);
  if (Received.console) EnsureConsole();
  InstallCrashHandler(ProgramTitle());
  // A crash in here still writes its log entry and dump, but asks nothing and opens nothing.
  CrashState.prompted = 1;
  FormatQuestion(QuestionText, kQuestionUnits);
  if (ExecutableSignatureVerifies() && AskUser() == kIdYes) UploadReport();
  const wchar_t* const names[] = {CrashState.logName, CrashState.dumpName};
  ShowInFolder(names, 2);
  return 0;
}

}  // namespace zyvrel
