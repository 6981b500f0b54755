// The check mode: the sums files are read a line at a time, each entry's file is hashed by the
// run's workers, and the verdicts are written in the order the entries stand.
#include "app/check.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "app/filelist.h"
#include "app/progress.h"
#include "engine/parallel.h"
#include "engine/select.h"
#include "engine/streamhash.h"
#include "engine/walker.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/instream.h"
#include "platform/scope.h"
#include "platform/text.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {

namespace {

// The name a verdict shows. For GNU and BSD lines it is the name as coreutils' checkers print
// it, so that a log compares with theirs: as it is, unless it holds a line feed, when it is
// written with a backslash before it and its backslashes and line feeds escaped. This program's
// own lines get the quoting its results use. NUL-ended verdicts (--zero) take every name as it is.
std::string VerdictName(const SumsEntry& entry) {
  if (entry.native && !ZeroLineEnds) return WtoU8String(ShownText(entry.name.c_str()).get());
  const std::string name = entry.native ? WtoU8String(entry.name.c_str()) : entry.bytes;
  if (ZeroLineEnds || name.find('\n') == std::string::npos) return name;
  std::string out = "\\";
  for (char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Verdict lines end with LF wherever they go, as the GNU and BSD lines do (NUL with --zero).
void OutLine(const std::string& text) {
  std::string line = text;
  line += ZeroLineEnds ? '\0' : '\n';
  OutBytes(line.data(), line.size());
}

// The path a listed name is opened by: as written, or where paths need it, in full long form.
std::wstring OpenPath(const std::wstring& name) {
  if (!platform::kLongPathPrefix) return name;
  std::vector<wchar_t> buf(kPathUnits);
  int filePart = -1;
  int err = 0;
  if (platform::FullPath(name.c_str(), buf.data(), kPathUnits - 8, &filePart, &err) == 0) {
    return name;
  }
  AddLongPathPrefix(buf.data(), buf.data());
  return buf.data();
}

const wchar_t* Plural(uint64_t n, const wchar_t* one, const wchar_t* many) {
  return n == 1 ? one : many;
}

// What one sums file's entries came to.
struct CheckCounts {
  uint64_t matched = 0;
  uint64_t mismatched = 0;
  uint64_t unreadable = 0;
  // The algorithms that only a line's number of digits chose, for lines that did not match.
  std::vector<HashAlgo> guessesFailed;
};

// Receives the results of the listed files in the order they stand and writes their verdicts:
// each result is that of the oldest entry still expected.
class Verdicts final : public WalkSink {
 public:
  explicit Verdicts(const CmdOptions& options)
      : say_(!options.status), quiet_(options.quiet), ignoreMissing_(options.ignoreMissing) {}

  // An entry whose file's result comes after those already expected.
  void Expect(const SumsEntry& entry) {
    expected_.push_back(Expected{VerdictName(entry), entry.name, entry.digest, entry.guessed});
  }
  CheckCounts Take() {
    const CheckCounts counts = counts_;
    counts_ = CheckCounts{};
    return counts;
  }

  void Folder(const wchar_t*, int) override {}
  void Digest(const WalkFile&, HashAlgo algo, const uint8_t* digest, uint64_t) override {
    const Expected e = Pop();
    if (e.digest.size() == AlgoSize(algo) &&
        std::memcmp(e.digest.data(), digest, e.digest.size()) == 0) {
      ++counts_.matched;
      if (say_ && !quiet_) OutLine(e.shown + ": OK");
    } else {
      ++counts_.mismatched;
      if (say_) OutLine(e.shown + ": FAILED");
      std::vector<HashAlgo>& failed = counts_.guessesFailed;
      if (e.guessed && std::find(failed.begin(), failed.end(), algo) == failed.end()) {
        failed.push_back(algo);
      }
    }
  }
  void FileFailed(const WalkFile&, const wchar_t* line, int err) override {
    const Expected e = Pop();
    // A file that is not there is no failure when missing files are to be passed over.
    if (ignoreMissing_ && err > 0 && platform::IsMissing(err)) return;
    ++counts_.unreadable;
    const ShownText shown(e.name.c_str());
    if (err > 0) {
      ErrMsg(L"zyvrel: %ls: %ls\n", shown.get(), platform::ErrorText(err).c_str());
    } else if (err == platform::kErrNotRegularFile) {
      ErrMsg(L"zyvrel: %ls: not a regular file\n", shown.get());
    } else if (line && *line) {
      ErrMsg(L"zyvrel: %ls", line);
    }
    if (say_) OutLine(e.shown + ": FAILED open or read");
  }
  // A message on standard error in its place among the verdicts (failure), or the verbose read
  // settings of the file whose verdict follows.
  void Note(const wchar_t* line, bool failure) override {
    if (failure) {
      ErrMsg(L"%ls", line);
    } else if (say_ && !quiet_) {
      std::string text = WtoU8String(line);
      OutBytes(text.data(), text.size());
    }
  }
  bool Stopped() const override { return OutputError() != 0; }

 private:
  struct Expected {
    std::string shown;
    std::wstring name;
    std::vector<uint8_t> digest;
    bool guessed;
  };
  Expected Pop() {
    Expected e = std::move(expected_.front());
    expected_.pop_front();
    return e;
  }

  const bool say_;
  const bool quiet_;
  const bool ignoreMissing_;
  std::deque<Expected> expected_;
  CheckCounts counts_;
};

// Takes the digests of a file hashed with both of the digests a line may be of.
class BothDigests final : public WalkSink {
 public:
  explicit BothDigests(Verdicts& verdicts) : verdicts_(verdicts) {}
  void Folder(const wchar_t*, int) override {}
  void Digest(const WalkFile&, HashAlgo algo, const uint8_t* digest, uint64_t) override {
    (algo == HashAlgo::Md5 ? md5 : xxh3).assign(digest, digest + AlgoSize(algo));
  }
  void FileFailed(const WalkFile&, const wchar_t* line, int err) override {
    failure = line;
    failErr = err;
    failed = true;
  }
  void Note(const wchar_t* line, bool failure) override { verdicts_.Note(line, failure); }

  std::vector<uint8_t> md5, xxh3;
  bool failed = false;
  std::wstring failure;
  int failErr = 0;

 private:
  Verdicts& verdicts_;
};

// Hashes the listed files: on the run's workers, or where none can be had, one after another on
// this thread with a job of its own.
class CheckHasher {
 public:
  CheckHasher(Verdicts& verdicts, unsigned jobs, const CmdOptions& options)
      : verdicts_(verdicts), jobs_(jobs), options_(options) {}
  ~CheckHasher() {
    if (progress_) progress_->Stop();
  }

  // Sets the reads up for the first entry's digest; false (said once) when no read can be had.
  bool Start(HashAlgo algo) {
    if (started_) return ready_;
    started_ = true;
    progress_ = std::make_unique<ProgressDisplay>(jobs_, !options_.noProgress);
    if (jobs_ > 0) {
      const JobSettings settings{
          algo, options_.flags,    options_.unit, options_.count, platform::ReaderKindFromEnv(),
          {},   progress_->board()};
      parallel_ = std::make_unique<ParallelHasher>(verdicts_, jobs_, settings);
      if (parallel_->ready()) return ready_ = true;
      parallel_.reset();
    }
    SetUpJob(job_, algo, options_.flags, options_.unit, options_.count,
             platform::ReaderKindFromEnv());
    if (!job_.buf.base || job_.slots.size() != job_.ovl) {
      ErrMsg(L"zyvrel: can't allocate the read buffer: %u reads of %uKB\n", job_.ovl,
             job_.ioUnit / 1024);
      return false;
    }
    if (!JobCanRead(job_)) {
      ErrMsg(L"zyvrel: can't set up the reads\n");
      return false;
    }
    if (progress_->board()) job_.progress = &progress_->board()->Slot(0);
    return ready_ = true;
  }
  void Hash(const std::wstring& path, HashAlgo algo) {
    const WalkFile file{path.c_str(), 0, 0, algo};
    if (parallel_) {
      parallel_->Hash(job_, file);
    } else {
      verdicts_.Hash(job_, file);
    }
  }
  // Hashes a file with MD5 and XXH3-128 at once, on this thread, once every verdict before it
  // is written; false when no job for it can be had.
  bool HashBoth(const std::wstring& path, BothDigests& sink) {
    Finish();
    if (!both_.buf.base) {
      static constexpr HashAlgo kBoth[] = {HashAlgo::Md5, HashAlgo::Xxh3};
      SetUpJob(both_, kBoth, options_.flags, options_.unit, options_.count,
               platform::ReaderKindFromEnv());
      if (!JobCanRead(both_)) return false;
    }
    HashFile(both_, WalkFile{path.c_str(), 0, 0}, sink);
    return true;
  }
  // A message written once the verdicts before it are.
  void Message(const std::wstring& line) {
    if (parallel_) {
      parallel_->Note(line.c_str(), true);
    } else {
      verdicts_.Note(line.c_str(), true);
    }
  }
  // Every verdict of the files handed in so far is written.
  void Finish() {
    if (parallel_) parallel_->Finish();
  }

 private:
  Verdicts& verdicts_;
  const unsigned jobs_;
  const CmdOptions& options_;
  bool started_ = false;
  bool ready_ = false;
  std::unique_ptr<ProgressDisplay> progress_;
  std::unique_ptr<ParallelHasher> parallel_;
  HashJob job_;
  HashJob both_;
};

// Standard input is read once: as a sums file ("-" argument, or no argument at all) or as the
// data of a "-" entry.
struct StdInUse {
  bool sums = false;
  bool taken = false;
};

// A "-" entry: standard input, hashed on this thread once every verdict before it is written,
// unless it holds the sums or has been read already.
void CheckStandardInput(HashAlgo algo, CheckHasher& hasher, Verdicts& verdicts, StdInUse& stdIn) {
  hasher.Finish();
  const WalkFile file{kStdInName, 0, 0, algo};
  if (stdIn.taken) {
    verdicts.FileFailed(file,
                        stdIn.sums
                            ? L"-: standard input holds the sums; a \"-\" line cannot read it\n"
                            : L"-: standard input has been read already\n",
                        0);
    return;
  }
  stdIn.taken = true;
  uint64_t bytesIn = 0;
  HashStandardInput({&algo, 1}, verdicts, &bytesIn);
}

// For GNU lines that failed as the digest their number of digits chose: the other algorithms
// that write as many digits, any of which may have written them. No line is tried as those.
void SayOtherAlgorithms(const ShownText& sums, const std::vector<HashAlgo>& guesses) {
  for (HashAlgo guess : guesses) {
    const uint32_t size = AlgoSize(guess);
    std::wstring others;
    for (const AlgoRow& row : AlgoRows()) {
      if (row.size != size || row.algo == guess) continue;
      others += others.empty() ? L"--" : L", --";
      others += row.option;
    }
    if (others.empty()) continue;
    ErrMsg(
        L"zyvrel: %ls: the %u-digit digests were checked as %hs; other algorithms write %u "
        L"digits too: %ls\n",
        sums.get(), 2 * size, FindAlgo(guess)->tag, 2 * size, others.c_str());
  }
}

// Checks one sums file (null: standard input); false when the check of it failed, or when it
// cannot go on (*stop: no read could be set up, or the results cannot be written).
bool CheckSumsFile(const wchar_t* sumsName, const CmdOptions& options, CheckHasher& hasher,
                   Verdicts& verdicts, StdInUse& stdIn, bool* stop) {
  const bool say = !options.status;
  const bool fromStdIn = wcscmp(sumsName, L"-") == 0;
  const ShownText shownSums(sumsName);
  if (fromStdIn) stdIn.sums = stdIn.taken = true;
  int err = 0;
  const platform::FileHandle in = platform::OpenInStream(fromStdIn ? nullptr : sumsName, &err);
  if (in == platform::kInvalidFile) {
    ErrMsg(L"zyvrel: %ls: %ls\n", shownSums.get(), platform::ErrorText(err).c_str());
    return false;
  }
  ScopeExit close([&] { platform::CloseInStream(in); });
  // The lines are read as the name lists are, a chunk at a time, so that a manifest of any
  // length takes a fixed amount of memory; their ends (a CR before the LF included) are taken
  // off there, so any CR left is the name's.
  NameListReader lines(in, options.zero, kMaxSumsLine);
  SumsReader reader(options.algoGiven ? options.algo : HashAlgo::None,
                    fromStdIn ? nullptr : sumsName, /*nulLines=*/true);
  const std::string tag = options.algoGiven && FindAlgo(options.algo)
                              ? std::string(FindAlgo(options.algo)->tag) + " "
                              : std::string();
  uint64_t entries = 0, malformed = 0;
  uint64_t chosen = 0;  // the entries the selection took
  HashAlgo decided = HashAlgo::None;
  std::string line;
  int readErr = 0;
  NameListReader::Got got;
  while ((got = lines.Next(&line, &readErr)) != NameListReader::Got::End &&
         got != NameListReader::Got::Failed && OutputError() == 0) {
    SumsEntry entry;
    const SumsLine kind =
        got == NameListReader::Got::Name ? reader.Read(line, &entry) : SumsLine::Malformed;
    if (kind == SumsLine::Malformed) {
      ++malformed;
      if (options.warn) {
        hasher.Message(FmtWStr(L"zyvrel: %ls: %llu: improperly formatted %hschecksum line\n",
                               shownSums.get(), static_cast<unsigned long long>(lines.entry()),
                               tag.c_str()));
      }
    }
    if (kind != SumsLine::Entry) continue;
    ++entries;
    // --include, --exclude and --shard choose the lines by their names, as a walk of "." would
    // have chosen the files.
    if (FileSelection.ByKey() && !FileSelection.TakesName(SelectKey(entry.name))) continue;
    ++chosen;
    if (!hasher.Start(entry.algo)) {
      *stop = true;
      return false;
    }
    // A 32-digit line that nothing names the digest of is MD5's or XXH3-128's: the first file
    // whose digest is either says which wrote the sums file, and the lines after it are taken
    // as that one's alone, so that no line is passed by a digest other than the one its file's
    // first match showed.
    if (entry.orAlgo != HashAlgo::None && decided != HashAlgo::None) entry.algo = decided;
    verdicts.Expect(entry);
    if (!AlgoAvailable(entry.algo)) {
      // Its file cannot be checked here: a failure in its place, never a digest of nothing.
      hasher.Finish();
      verdicts.FileFailed(WalkFile{entry.name.c_str(), 0, 0, entry.algo},
                          FmtWStr(L"%ls: this build's libraries cannot compute its %ls digest\n",
                                  ShownText(entry.name.c_str()).get(), AlgoLabel(entry.algo))
                              .c_str(),
                          0);
      continue;
    }
    if (entry.name == kStdInName) {
      CheckStandardInput(entry.algo, hasher, verdicts, stdIn);
      continue;
    }
    if (entry.orAlgo == HashAlgo::None || decided != HashAlgo::None) {
      hasher.Hash(OpenPath(entry.name), entry.algo);
      continue;
    }
    {
      BothDigests both(verdicts);
      const WalkFile file{entry.name.c_str(), 0, 0, entry.algo};
      if (!hasher.HashBoth(OpenPath(entry.name), both)) {
        *stop = true;
        return false;
      }
      if (both.failed) {
        verdicts.FileFailed(file, both.failure.c_str(), both.failErr);
      } else if (both.md5 == entry.digest || both.xxh3 != entry.digest) {
        if (both.md5 == entry.digest) decided = HashAlgo::Md5;
        verdicts.Digest(file, HashAlgo::Md5, both.md5.data(), 0);
      } else {
        decided = HashAlgo::Xxh3;
        verdicts.Digest(file, HashAlgo::Xxh3, both.xxh3.data(), 0);
      }
    }
  }
  hasher.Finish();
  const CheckCounts counts = verdicts.Take();
  if (OutputError() != 0) {
    *stop = true;
    return false;
  }
  bool ok = true;
  if (got == NameListReader::Got::Failed) {
    ErrMsg(L"zyvrel: %ls: %ls\n", shownSums.get(), platform::ErrorText(readErr).c_str());
    ok = false;
  }
  if (say && reader.assumedMd5() && chosen > 0) {
    if (decided == HashAlgo::Xxh3) {
      ErrMsg(L"zyvrel: %ls: 32-digit digests taken as XXH3-128 (--md5 for MD5)\n", shownSums.get());
    } else if (decided == HashAlgo::Md5) {
      ErrMsg(L"zyvrel: %ls: 32-digit digests taken as MD5 (--xxh3 for XXH3-128)\n",
             shownSums.get());
    } else {
      ErrMsg(L"zyvrel: %ls: 32-digit digests of no file matched as MD5 or XXH3-128\n",
             shownSums.get());
    }
  }
  if (say) SayOtherAlgorithms(shownSums, counts.guessesFailed);
  if (entries == 0) {
    ErrMsg(L"zyvrel: %ls: no properly formatted checksum lines found\n", shownSums.get());
    return false;
  }
  if (say && malformed) {
    ErrMsg(L"zyvrel: WARNING: %llu %ls improperly formatted\n",
           static_cast<unsigned long long>(malformed), Plural(malformed, L"line is", L"lines are"));
  }
  if (say && counts.unreadable) {
    ErrMsg(L"zyvrel: WARNING: %llu listed %ls could not be read\n",
           static_cast<unsigned long long>(counts.unreadable),
           Plural(counts.unreadable, L"file", L"files"));
  }
  if (say && counts.mismatched) {
    ErrMsg(L"zyvrel: WARNING: %llu computed %ls did NOT match\n",
           static_cast<unsigned long long>(counts.mismatched),
           Plural(counts.mismatched, L"checksum", L"checksums"));
  }
  // A selection that takes none of the lines (a shard of a short list) checks nothing, and that
  // is no failure: not even with --ignore_missing, where nothing was to be verified.
  if (chosen == 0 && say && !options.quiet) {
    ErrMsg(L"zyvrel: %ls: no line is of the chosen files (--include, --exclude, --shard)\n",
           shownSums.get());
  }
  // Missing files passed over must still leave something checked.
  if (options.ignoreMissing && chosen > 0 && counts.matched == 0) {
    if (say) ErrMsg(L"zyvrel: %ls: no file was verified\n", shownSums.get());
    ok = false;
  }
  if (counts.unreadable || counts.mismatched || (options.strict && malformed)) ok = false;
  return ok;
}

}  // namespace

int RunCheck(const CmdOptions& options, unsigned jobs, int argc, const wchar_t* const* argv) {
  Verdicts verdicts(options);
  CheckHasher hasher(verdicts, jobs, options);
  StdInUse stdIn;
  bool failed = false;
  bool stop = false;
  // With no sums file named, the sums are read from standard input.
  static const wchar_t* const kStdInOnly[] = {L"-"};
  const wchar_t* const* names = argv + options.firstFile;
  int count = argc - options.firstFile;
  if (count <= 0) {
    names = kStdInOnly;
    count = 1;
  }
  for (int i = 0; i < count && !stop && OutputError() == 0; ++i) {
    if (!CheckSumsFile(names[i], options, hasher, verdicts, stdIn, &stop)) failed = true;
  }
  return failed ? 1 : 0;
}

}  // namespace zyvrel
