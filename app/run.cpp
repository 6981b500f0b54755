// The run driver: options, the job, one walk per argument, the total line.
#include "app/run.h"

#include <memory>

#include "app/cmdline.h"
#include "support/console.h"
#include "app/version.h"
#include "crash/crashstate.h"
#include "engine/hashjob.h"
#include "engine/walker.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/text.h"
#include "support/startup.h"
#include "support/text.h"

namespace zyvrel {

namespace {

int BareStart() {
  if (IsSoleConsoleProcess()) {
    EnsureConsole();
    PrintVersion();
    ErrMsg(L"\n");
    PrintUsage();
    ErrMsg(L"\n  Push Any Key ... ");
    platform::WaitForKey();
    return 0;
  }
  PrintVersion();
  ErrMsg(L"\n");
  return PrintUsage();
}

// Turns one argument into its walk pattern and walks it; false when the run should stop.
bool WalkArgument(HashJob& job, const wchar_t* arg, wchar_t* a, wchar_t* b) {
  int filePart = -1;
  int err = 0;
  if (platform::FullPath(arg, a, kPathUnits - 1, &filePart, &err) == 0) {
    if (StopOnError) {
      OutMsg(L"GetFullPathNameW(%d) \"%ls\"\n", err, ShownText(arg).get());
      return false;
    }
    return true;
  }
  const int dispIndex = platform::kLongPathPrefix ? AddLongPathPrefix(a, a) : 0;
  if (platform::IsDirectory(a)) {
    size_t len = wcslen(a);
    if (len + 3 <= static_cast<size_t>(kPathUnits)) {
      if (len == 0 || a[len - 1] != platform::kPathSep) a[len++] = platform::kPathSep;
      a[len++] = L'*';
      a[len] = 0;
    }
  }
  if (platform::FullPath(a, b, kPathUnits - 1, &filePart, &err) == 0 || filePart < 0) {
    if (err == 0) err = 2;  // the path ends with a separator: nothing to look up
    OutMsg(L"GetFullPathNameW2(%d) \"%ls\"\n", err, ShownText(arg).get());
    return !StopOnError;
  }
  return WalkDir(job, b, filePart, dispIndex) || !StopOnError;
}

}  // namespace

int RunMain(int argc, const wchar_t* const* argv) {
  InitProcess();
  InstallCrashHandler(ProgramTitle());
  platform::PrepareStdStreams();
  if (argc <= 1) return BareStart();

  CmdOptions options = ParseCommandLine(argc, argv);
  StopOnError = options.stopOnError;
  Recursive = options.recursive;
  Verbose = options.verbose;
  switch (options.action) {
    case CmdAction::Usage:
      return PrintUsage();
    case CmdAction::Version:
      return PrintVersion();
    case CmdAction::Self:
      return PrintSelfInfo();
    case CmdAction::Run:
      break;
  }

  HashJob job;
  SetUpJob(job, options.algo, options.flags, options.unit, options.count,
           platform::ReaderKindFromEnv());
  auto pathA = std::make_unique<wchar_t[]>(kPathUnits);
  auto pathB = std::make_unique<wchar_t[]>(kPathUnits);
  const uint64_t t0 = Tick64();
  if (!job.buf.base || job.slots.size() != job.ovl) {
    OutMsg(L"Can't allocate the read buffer: %u reads of %uKB\n", job.ovl, job.ioUnit / 1024);
  } else if (!JobCanRead(job)) {
    OutMsg(L"Can't set up the reads\n");
  } else {
    for (int i = options.firstFile; i < argc; ++i) {
      if (!WalkArgument(job, argv[i], pathA.get(), pathB.get())) break;
    }
  }
  const uint64_t t1 = Tick64();
  double seconds = static_cast<double>(t1 - t0) / 1000.0;
  double mib = static_cast<double>(job.bytes) * 0.0009765625 * 0.0009765625;
  double rate = seconds == 0 ? 0 : mib / seconds;
  OutMsg(L"\nTotal: %lldfiles, %.1fMiB, %.1fsec, %.1fMiB/s\n", static_cast<long long>(job.files),
         mib, seconds, rate);
  return 0;
}

}  // namespace zyvrel
