// The crash report, in the order the log reads: the entry's first sections, the dump step (its
// size line lands in the log), the back trace, the closing line; then, at the first crash of the
// process only, the question, the upload and the folder window in the report helper. Signal
// context throughout.
#include "crash/crashstate.h"
#include "crash/dumpstep.h"
#include "crash/exlog.h"
#include "crash/filter.h"
#include "crash/reporthelper.h"
#include "platform/text.h"

namespace zyvrel {

namespace {
char LogNameU8[256];
}

void RunCrashReport(const platform::FaultRecord& fault) {
  // Without the private folder nothing can be written, and there is nothing to show or send.
  if (!CrashState.tempDir || !*CrashState.tempDir || !CrashState.logName) return;
  platform::FileHandle log = platform::kInvalidFile;
  if (platform::WideToUtf8(CrashState.logName, LogNameU8, sizeof LogNameU8) > 0) {
    log = platform::OpenCrashFile(LogNameU8, platform::CrashFileMode::Append);
  }
  LogFaultSections(log, fault);
  DumpStep(log, fault);
  LogBackTrace(log, fault);
  LogClosing(log);
  platform::CloseCrashFile(log);
  if (CrashState.prompted == 0) {
    CrashState.prompted = 1;
    RunReportHelper();
  }
}

}  // namespace zyvrel
