// The check mode.
#include "app/check.h"

#include <cstring>
#include <cwctype>
#include <memory>
#include <string_view>

#include "engine/streamhash.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/instream.h"
#include "platform/text.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {

namespace {

// Receives the one file that a check hashes.
class CheckSink final : public WalkSink {
 public:
  void Folder(const wchar_t*, int) override {}
  void Digest(const WalkFile&, HashAlgo, const uint8_t* digest, uint64_t) override {
    got.assign(digest, digest + AlgoSize(algo));
    ok = true;
  }
  void FileFailed(const WalkFile&, const wchar_t* line, int err) override {
    failure = line;
    failErr = err;
  }
  void Note(const wchar_t* line, bool) override { notes += line; }

  HashAlgo algo = HashAlgo::None;
  bool ok = false;
  std::vector<uint8_t> got;
  std::wstring failure;
  int failErr = 0;
  std::wstring notes;
};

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

// A whole sums file (null: standard input), read to its end.
bool ReadSums(const wchar_t* path, std::string* out, int* err) {
  const platform::FileHandle in = platform::OpenInStream(path, err);
  if (in == platform::kInvalidFile) return false;
  out->clear();
  char chunk[65536];
  int64_t n = 0;
  while ((n = platform::ReadInStream(in, chunk, sizeof chunk, err)) > 0) {
    out->append(chunk, static_cast<size_t>(n));
  }
  platform::CloseInStream(in);
  return n == 0;
}

}  // namespace

int RunCheck(HashJob& job, const CmdOptions& options, int argc, const wchar_t* const* argv) {
  const bool say = !options.status;
  bool failed = false;
  // Standard input is read once: as a sums file ("-" argument) or as the data of a "-" entry.
  bool stdInSums = false;
  bool stdInTaken = false;
  for (int i = options.firstFile; i < argc && OutputError() == 0; ++i) {
    const wchar_t* sumsName = argv[i];
    const ShownText shownSums(sumsName);
    std::string bytes;
    int err = 0;
    const bool stdIn = wcscmp(sumsName, L"-") == 0;
    if (stdIn) stdInSums = stdInTaken = true;
    if (!ReadSums(stdIn ? nullptr : sumsName, &bytes, &err)) {
      ErrMsg(L"zyvrel: %ls: %ls\n", shownSums.get(), platform::ErrorText(err).c_str());
      failed = true;
      continue;
    }
    SumsReader reader(options.algoGiven ? options.algo : HashAlgo::None,
                      stdIn ? nullptr : sumsName, options.zero);
    const char lineEnd = options.zero ? '\0' : '\n';
    uint64_t entries = 0, malformed = 0, unreadable = 0, mismatched = 0;
    size_t at = 0;
    while (at < bytes.size() && OutputError() == 0) {
      size_t end = bytes.find(lineEnd, at);
      if (end == std::string::npos) end = bytes.size();
      SumsEntry entry;
      const SumsLine kind = reader.Read(bytes.substr(at, end - at), &entry);
      at = end + 1;
      if (kind == SumsLine::Malformed) ++malformed;
      if (kind != SumsLine::Entry) continue;
      ++entries;
      const ShownText shown(entry.name.c_str());
      if (job.digest.algo() != entry.algo) job.digest.Init(entry.algo);
      CheckSink sink;
      sink.algo = entry.algo;
      if (entry.name != kStdInName) {
        const std::wstring path = OpenPath(entry.name);
        HashFile(job, WalkFile{path.c_str(), 0, 0}, sink);
      } else if (stdInTaken) {
        sink.failure = stdInSums
                           ? L"-: standard input holds the sums; a \"-\" line cannot read it\n"
                           : L"-: standard input has been read already\n";
      } else {
        stdInTaken = true;
        uint64_t bytesIn = 0;
        HashStandardInput({&entry.algo, 1}, sink, &bytesIn);
      }
      if (say && !options.quiet && !sink.notes.empty()) OutMsg(L"%ls", sink.notes.c_str());
      if (!sink.ok) {
        ++unreadable;
        if (sink.failErr > 0) {
          ErrMsg(L"zyvrel: %ls: %ls\n", shown.get(), platform::ErrorText(sink.failErr).c_str());
        } else if (sink.failErr == platform::kErrNotRegularFile) {
          ErrMsg(L"zyvrel: %ls: not a regular file\n", shown.get());
        } else if (!sink.failure.empty()) {
          ErrMsg(L"zyvrel: %ls", sink.failure.c_str());
        }
        if (say) OutMsg(L"%ls: FAILED open or read\n", shown.get());
      } else if (sink.got != entry.digest) {
        ++mismatched;
        if (say) OutMsg(L"%ls: FAILED\n", shown.get());
      } else if (say && !options.quiet) {
        OutMsg(L"%ls: OK\n", shown.get());
      }
    }
    if (OutputError() != 0) break;
    if (say && reader.assumedMd5()) {
      ErrMsg(L"zyvrel: %ls: 32-digit digests taken as MD5 (--xxh3 for XXH3-128)\n",
             shownSums.get());
    }
    if (entries == 0) {
      ErrMsg(L"zyvrel: %ls: no properly formatted checksum lines found\n", shownSums.get());
      failed = true;
      continue;
    }
    if (say && malformed) {
      ErrMsg(L"zyvrel: WARNING: %llu %ls improperly formatted\n",
             static_cast<unsigned long long>(malformed),
             Plural(malformed, L"line is", L"lines are"));
    }
    if (say && unreadable) {
      ErrMsg(L"zyvrel: WARNING: %llu listed %ls could not be read\n",
             static_cast<unsigned long long>(unreadable), Plural(unreadable, L"file", L"files"));
    }
    if (say && mismatched) {
      ErrMsg(L"zyvrel: WARNING: %llu computed %ls did NOT match\n",
             static_cast<unsigned long long>(mismatched),
             Plural(mismatched, L"checksum", L"checksums"));
    }
    if (unreadable || mismatched || (options.strict && malformed)) failed = true;
  }
  return failed ? 1 : 0;
}

}  // namespace zyvrel
