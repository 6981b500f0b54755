// The run driver: options, the job, one walk per argument, the total line.
#include "app/run.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/audit.h"
#include "app/check.h"
#include "app/cmdline.h"
#include "app/filelist.h"
#include "app/printer.h"
#include "app/progress.h"
#include "app/update.h"
#include "app/version.h"
#include "crash/crashstate.h"
#include "engine/digestfan.h"
#include "engine/hashjob.h"
#include "engine/parallel.h"
#include "engine/select.h"
#include "engine/streamhash.h"
#include "engine/walker.h"
#include "platform/console.h"
#include "platform/endsignal.h"
#include "platform/file.h"
#include "platform/text.h"
#include "support/console.h"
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

// The argument's folder part as typed: the whole argument for a folder (with a separator at its
// end), else what comes before its last separator; the interchange forms' names begin with it.
std::wstring TypedFolder(const wchar_t* arg, bool isDir) {
  std::wstring typed(arg);
  if (isDir) {
    if (!typed.empty() && typed.back() != platform::kPathSep && typed.back() != L'/') {
      typed += platform::kPathSep;
    }
    return typed;
  }
  const size_t sep = typed.find_last_of(platform::kPathSep == L'/' ? L"/" : L"\\/");
  return sep == std::wstring::npos ? std::wstring() : typed.substr(0, sep + 1);
}

// Turns one argument into its walk pattern and walks it; false when the run should stop.
// how: how a name that is no folder is read (AsTyped for the command line, Literal for a list).
bool WalkArgument(HashJob& job, const wchar_t* arg, wchar_t* a, wchar_t* b, WalkSink& sink,
                  platform::FindName how) {
  int filePart = -1;
  int err = 0;
  if (platform::FullPath(arg, a, kPathUnits - 1, &filePart, &err) == 0) {
    if (StopOnError) {
      sink.Note(FmtWStr(L"GetFullPathNameW(%d) \"%ls\"\n", err, ShownText(arg).get()).c_str(),
                true);
      return false;
    }
    sink.Note(L"", true);
    return true;
  }
  const int dispIndex = platform::kLongPathPrefix ? AddLongPathPrefix(a, a) : 0;
  const bool isDir = platform::IsDirectory(a);
  if (isDir) {
    size_t len = wcslen(a);
    if (len + 3 <= static_cast<size_t>(kPathUnits)) {
      if (len == 0 || a[len - 1] != platform::kPathSep) a[len++] = platform::kPathSep;
      a[len++] = L'*';
      a[len] = 0;
    }
  }
  if (platform::FullPath(a, b, kPathUnits - 1, &filePart, &err) == 0 || filePart < 0) {
    if (err == 0) err = 2;  // the path ends with a separator: nothing to look up
    sink.Note(FmtWStr(L"GetFullPathNameW2(%d) \"%ls\"\n", err, ShownText(arg).get()).c_str(), true);
    return !StopOnError;
  }
  const std::wstring typed = TypedFolder(arg, isDir);
  sink.Argument(typed.c_str(), filePart);
  // The keys the selection judges: a folder's files by their path below it, any other name's
  // by the name as given.
  const std::string keyPrefix = !isDir && FileSelection.ByKey() ? SelectKey(typed) : std::string();
  const bool ok = WalkDir(job, b, filePart, dispIndex, sink,
                          isDir ? platform::FindName::Pattern : how, keyPrefix);
  if (sink.Stopped()) return false;
  if (!ok) sink.Note(L"", true);
  return ok || !StopOnError;
}

// True when a command-line argument names a FIFO or a character device (links followed, as
// /dev/fd/N of `<(cmd)` is one): it has no size to read up to and is read as a stream, as the
// peers read it. A socket cannot be opened, and a name the system cannot stat is the walk's.
bool NamesStream(const wchar_t* arg) {
  std::error_code ec;
  std::filesystem::file_status st;
  if constexpr (sizeof(wchar_t) == 2) {
    st = std::filesystem::status(std::filesystem::path(std::wstring(arg)), ec);
  } else {
    // The native bytes of the name, whatever they are (names need not be UTF-8).
    const int need = platform::WideToUtf8(arg, nullptr, 0);
    if (need <= 1) return false;
    std::string bytes(static_cast<size_t>(need), '\0');
    if (platform::WideToUtf8(arg, bytes.data(), need) <= 0) return false;
    bytes.resize(static_cast<size_t>(need - 1));
    st = std::filesystem::status(std::filesystem::path(bytes), ec);
  }
  if (ec) return false;
  return st.type() == std::filesystem::file_type::fifo ||
         st.type() == std::filesystem::file_type::character;
}

// Standard input and the streams named on the command line, read on this thread at their place
// among the arguments. What the workers have of the arguments before is passed on first, so the
// lines keep the arguments' order.
struct StreamRun {
  std::span<const HashAlgo> algos;
  WalkSink& printer;
  ParallelHasher* parallel = nullptr;
  uint64_t files = 0;
  uint64_t bytes = 0;

  // path null: standard input. False when the run should stop.
  bool Hash(const wchar_t* path) {
    if (parallel) parallel->Finish();
    if (printer.Stopped()) return false;
    printer.Argument(L"", 0);
    uint64_t got = 0;
    const bool ok = path ? HashNamedStream(algos, path, printer, &got)
                         : HashStandardInput(algos, printer, &got);
    if (ok) {
      ++files;
      bytes += got;
    }
    return (ok || !StopOnError) && !printer.Stopped();
  }
};

// The names of the run in their order: the arguments, then the list's; false when it stops.
bool WalkNames(HashJob& job, const CmdOptions& options, int argc, const wchar_t* const* argv,
               wchar_t* a, wchar_t* b, WalkSink& sink, StreamRun& streams) {
  for (int i = options.firstFile; i < argc; ++i) {
    const wchar_t* arg = argv[i];
    if (wcscmp(arg, L"-") == 0 || NamesStream(arg)) {
      if (FileSelection.ByKey() && !FileSelection.TakesName(SelectKey(arg))) continue;
      if (!streams.Hash(arg[0] == L'-' && arg[1] == 0 ? nullptr : arg)) return false;
      continue;
    }
    if (!WalkArgument(job, arg, a, b, sink, platform::FindName::AsTyped)) return false;
  }
  if (!options.filesFrom) return true;
  return ReadNameList(options.filesFrom, options.nullNames, sink, [&](const wchar_t* name) {
    return WalkArgument(job, name, a, b, sink, platform::FindName::Literal);
  });
}

// The workers of a run without --jobs: ZYVREL_JOBS=N where it is set to a number from 1 to
// kMaxJobs, else DefaultJobs().
unsigned JobsFromEnv() {
  if (const char* v = std::getenv("ZYVREL_JOBS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == 0 && n >= 1 && n <= kMaxJobs) return static_cast<unsigned>(n);
  }
  return DefaultJobs();
}

// The run's end: what standard output holds is written, and results that could not be written
// end it with one line on standard error and exit code 1.
int Finished(int code) {
  FlushOut();
  if (OutputError() == 0) return code;
  ErrMsg(L"zyvrel: can't write the results: %ls\n", platform::ErrorText(OutputError()).c_str());
  return 1;
}

}  // namespace

int RunMain(int argc, const wchar_t* const* argv) {
  InitProcess();
  InstallCrashHandler(ProgramTitle());
  platform::PrepareStdStreams();
  if (argc <= 1) return BareStart();

  CmdOptions options = ParseCommandLine(argc, argv);
  StopOnError = options.stopOnError;
  ZeroLineEnds = options.zero && options.action == CmdAction::Run;
  Recursive = options.recursive;
  Verbose = options.verbose;
  FileSelection = options.selection;
  switch (options.action) {
    case CmdAction::Usage:
      return PrintUsageError(options);
    case CmdAction::Version:
      return PrintVersion();
    case CmdAction::Self:
      return PrintSelfInfo();
    case CmdAction::Help:
      return Finished(PrintHelp());
    case CmdAction::Run:
      break;
  }

  // --update: the manifest's form and digests are the run's, and its lines its output.
  std::unique_ptr<ManifestUpdate> update;
  if (options.update && options.mode == CmdMode::Hash) {
    update = std::make_unique<ManifestUpdate>(options.update);
    if (!update->Begin(options)) return Finished(1);
    options.format = update->format();
    options.algo = update->algos()[0];
    options.algos = update->algos().size() > 1 ? update->algos() : std::vector<HashAlgo>{};
  }

  // The digests of each file, in the order their lines are printed.
  const std::span<const HashAlgo> algos = options.algos.empty()
                                              ? std::span<const HashAlgo>(&options.algo, 1)
                                              : std::span<const HashAlgo>(options.algos);
  const unsigned jobs = options.jobs ? options.jobs : JobsFromEnv();
  if (options.mode == CmdMode::Check) return Finished(RunCheck(options, jobs, argc, argv));
  // A digest that the linked library cannot make (a libcrypto built without SM3, or one whose
  // configuration loads no provider of it) is said once, before any file: its results would
  // be no digest.
  for (HashAlgo algo : algos) {
    if (!AlgoAvailable(algo)) {
      ErrMsg(L"zyvrel: %ls: this build's libraries cannot compute this digest\n", AlgoLabel(algo));
      return Finished(1);
    }
  }
  if (options.mode == CmdMode::Audit) {
    return Finished(RunAudit(options, jobs,
                             [&](HashJob& job, WalkSink& walk, WalkSink& results,
                                 ParallelHasher* parallel, HashAlgo algo) {
                               auto a = std::make_unique<wchar_t[]>(kPathUnits);
                               auto b = std::make_unique<wchar_t[]>(kPathUnits);
                               StreamRun streams{{&algo, 1}, results, parallel};
                               if (options.stdIn && !streams.Hash(nullptr)) return;
                               WalkNames(job, options, argc, argv, a.get(), b.get(), walk, streams);
                             }));
  }

  HashJob job;
  ResultPrinter printer(options.format);
  printer.SetDigestsPerFile(algos.size());
  if (update) {
    printer.SetLineOut(
        [&](const WalkFile& file, const std::string* line) { update->Line(file, line); });
    printer.StopOnEndSignal();
  }
  // The files of the walk are hashed by workers, one or several, each with a job of its own;
  // their results come back in the walk's order. The driver's job is set up only where no
  // worker can be had (no thread, or the first worker's buffer or reader cannot be had: the
  // run on this thread then says why).
  ProgressDisplay progress(jobs, !options.noProgress);
  JobSettings settings{
      options.algo,  options.flags,   options.unit, options.count, platform::ReaderKindFromEnv(),
      options.algos, progress.board()};
  if (update) {
    settings.known = update->trustsStamps() ? update.get() : nullptr;
    settings.endOnSignal = true;
    // An interrupted update saves what it has done, then ends by the signal.
    platform::CatchEndSignals();
  }
  auto parallel = std::make_unique<ParallelHasher>(printer, jobs, settings);
  if (!parallel->ready()) parallel.reset();
  if (!parallel) {
    SetUpJob(job, algos, options.flags, options.unit, options.count, platform::ReaderKindFromEnv());
    if (progress.board()) job.progress = &progress.board()->Slot(0);
  }
  WalkSink& sink = parallel ? static_cast<WalkSink&>(*parallel) : printer;
  auto pathA = std::make_unique<wchar_t[]>(kPathUnits);
  auto pathB = std::make_unique<wchar_t[]>(kPathUnits);
  const uint64_t t0 = Tick64();
  // --stdin comes first, before anything is queued; a "-" among the names at its place.
  StreamRun streams{algos, printer, parallel.get()};
  const bool go = !options.stdIn || (FileSelection.ByKey() && !FileSelection.TakesName("-")) ||
                  streams.Hash(nullptr);
  if (parallel) {
    if (go) WalkNames(job, options, argc, argv, pathA.get(), pathB.get(), sink, streams);
    parallel->Finish();
    job.files = parallel->files();
    job.bytes = parallel->bytes();
  } else if (!job.buf.base || job.slots.size() != job.ovl) {
    printer.Note(
        FmtWStr(L"Can't allocate the read buffer: %u reads of %uKB\n", job.ovl, job.ioUnit / 1024)
            .c_str(),
        true);
  } else if (!JobCanRead(job)) {
    printer.Note(L"Can't set up the reads\n", true);
  } else if (go) {
    WalkNames(job, options, argc, argv, pathA.get(), pathB.get(), sink, streams);
  }
  job.files += streams.files;
  job.bytes += streams.bytes;
  progress.Stop();
  if (update) platform::CatchEndSignals();  // the progress display put its own back
  parallel.reset();
  FlushOut();
  if (OutputError() != 0) return Finished(1);
  const uint64_t t1 = Tick64();
  double seconds = static_cast<double>(t1 - t0) / 1000.0;
  double mib = static_cast<double>(job.bytes) * 0.0009765625 * 0.0009765625;
  double rate = seconds == 0 ? 0 : mib / seconds;
  if (options.format == OutputFormat::Zyvrel) {
    OutMsg(L"\nTotal: %lldfiles, %.1fMiB, %.1fsec, %.1fMiB/s\n", static_cast<long long>(job.files),
           mib, seconds, rate);
  } else if (options.format == OutputFormat::Json || update) {
    // Standard output holds only the objects (or nothing: an update writes its manifest).
    ErrMsg(L"Total: %lldfiles, %.1fMiB, %.1fsec, %.1fMiB/s\n", static_cast<long long>(job.files),
           mib, seconds, rate);
  }
  if (update) {
    const int signal = platform::EndSignalCaught();
    const int code = update->Finish(signal != 0, printer.failed());
    update.reset();
    Finished(code);
    if (signal != 0) platform::EndBySignal(signal);
    return code;
  }
  return Finished(printer.failed() ? 1 : 0);
}

}  // namespace zyvrel
