// The audit mode: the manifests are read into a table of their entries (the only memory that
// grows with them), the walk's files are hashed by the run's workers with the algorithm of the
// entry of their name, and each result is written in the walk's order as it comes back. A new
// name whose digest some not yet found entry has may turn out to be that entry moved: its line,
// and every line after it, waits for the walk's end, when the missing names are known.
#include "app/audit.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/filelist.h"
#include "app/printer.h"
#include "app/progress.h"
#include "app/sums.h"
#include "engine/parallel.h"
#include "engine/streamhash.h"
#include "engine/walker.h"
#include "platform/file.h"
#include "platform/instream.h"
#include "platform/scope.h"
#include "platform/text.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {

namespace {

enum class Status : uint8_t { Matched, Changed, New, Missing, Moved, Failed };
constexpr int kStatuses = 6;
constexpr const char* kStatusWord[kStatuses] = {"matched", "changed", "new",
                                                "missing", "moved",   "failed"};

// How many of a manifest's 32-digit entries are tried, one after another, to learn whether MD5
// or XXH3-128 wrote them (the first file there and unchanged tells).
constexpr int kAlgoProbes = 16;

constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

// One manifest entry. With its name's key in the name table and its digest's first bytes in the
// digest table, about 200 bytes and its name twice (bench/RESULTS.md has the measured figure).
struct Entry {
  std::string shown;  // the name as the manifest writes it, for its lines
  std::optional<uint64_t> size;
  uint8_t digest[kMaxDigestBytes];
  HashAlgo algo = HashAlgo::None;
  bool either = false;     // a 32-digit line of MD5 or XXH3-128, not yet told which
  bool found = false;      // the walk met its name
  bool movedAway = false;  // a new name took it as its old one
};

uint64_t DigestKey(const uint8_t* digest) {
  uint64_t key = 0;
  std::memcpy(&key, digest, sizeof key);
  return key;
}

// The name that a walk's path or a manifest's name is compared by: its full path, folded as the
// system folds it (a leading "./", repeated separators, "." and ".."), as UTF-8 bytes. Standard
// input is "-". Where '/' separates folders, a name that needs no folding is joined with the
// working folder here (asking the system for it once, not for each of a manifest's lines).
class NameKeys {
 public:
  NameKeys() : buf_(kPathUnits) {
    if (platform::kPathSep == L'/') {
      const std::string here = Full(L"x");
      if (here.size() > 1 && here.back() == 'x') cwd_ = here.substr(0, here.size() - 1);
    }
  }
  std::string Key(const wchar_t* name) {
    if (wcscmp(name, kStdInName) == 0) return "-";
    return Bytes(WtoU8String(name), name);
  }
  // A name's full path as the system gives it.
  std::wstring Wide(const wchar_t* name) {
    int filePart = -1;
    int err = 0;
    if (platform::FullPath(name, buf_.data(), kPathUnits - 1, &filePart, &err) == 0) return name;
    return buf_.data();
  }
  // A name given as its bytes, and as its wide text for the system.
  std::string Bytes(std::string bytes, const wchar_t* name) {
    if (bytes == "-") return bytes;
    if (!cwd_.empty() && Folded(bytes)) {
      if (bytes[0] == '/') return bytes;
      size_t at = 0;
      while (bytes.compare(at, 2, "./") == 0) at += 2;
      return cwd_ + bytes.substr(at);
    }
    return Full(name);
  }

 private:
  std::string Full(const wchar_t* name) {
    int filePart = -1;
    int err = 0;
    if (platform::FullPath(name, buf_.data(), kPathUnits - 1, &filePart, &err) == 0) {
      return WtoU8String(name);
    }
    return WtoU8String(buf_.data());
  }
  // True when a '/'-separated name has nothing to fold but leading "./": no empty, "." or ".."
  // folder, and no '/' at its end.
  static bool Folded(const std::string& name) {
    size_t at = 0;
    if (name.empty()) return false;
    if (name[0] == '/') {
      at = 1;
    } else {
      while (name.compare(at, 2, "./") == 0) at += 2;
    }
    while (true) {
      const size_t end = std::min(name.find('/', at), name.size());
      const size_t len = end - at;
      if (len == 0 || (len == 1 && name[at] == '.') ||
          (len == 2 && name[at] == '.' && name[at + 1] == '.')) {
        return false;
      }
      if (end == name.size()) return true;
      at = end + 1;
    }
  }

  std::vector<wchar_t> buf_;
  std::string cwd_;  // the working folder's full path with its '/' at the end; empty: none
};

// Takes the two digests of a file hashed with both of the digests a line may be of.
class BothDigests final : public WalkSink {
 public:
  BothDigests(HashAlgo first, HashAlgo second) : algos{first, second} {}
  void Folder(const wchar_t*, int) override {}
  void Digest(const WalkFile&, HashAlgo algo, const uint8_t* digest, uint64_t) override {
    (algo == algos[0] ? digests[0] : digests[1]).assign(digest, digest + AlgoSize(algo));
  }
  void FileFailed(const WalkFile&, const wchar_t*, int) override { failed = true; }
  void Note(const wchar_t*, bool) override {}
  // The one of the two whose digest is `digest`, the first where both are; None for neither.
  HashAlgo Matching(const uint8_t* digest) const {
    for (int i = 0; i < 2; ++i) {
      const size_t n = AlgoSize(algos[i]);
      if (digests[i].size() == n && std::memcmp(digests[i].data(), digest, n) == 0) {
        return algos[i];
      }
    }
    return HashAlgo::None;
  }
  HashAlgo algos[2];
  std::vector<uint8_t> digests[2];
  bool failed = false;
};

// Takes one file's digest, or its failure.
class OneDigest final : public WalkSink {
 public:
  void Folder(const wchar_t*, int) override {}
  void Digest(const WalkFile&, HashAlgo algo, const uint8_t* d, uint64_t bytes) override {
    std::memcpy(digest, d, AlgoSize(algo));
    size = bytes;
  }
  void FileFailed(const WalkFile&, const wchar_t* line, int err) override {
    failed = true;
    std::wstring why = err > 0 ? platform::ErrorText(err) : std::wstring(line ? line : L"");
    while (!why.empty() && why.back() == L'\n') why.pop_back();
    error = WtoU8String(why.c_str());
  }
  void Note(const wchar_t*, bool) override {}
  uint8_t digest[kMaxDigestBytes] = {};
  uint64_t size = 0;
  bool failed = false;
  std::string error;
};

// Every manifest's entries, by name and by digest. They are read on a thread of their own
// while the walk goes on (LoadAll); the walk's thread reads the tables once `loaded` is set.
class Manifests {
 public:
  std::vector<Entry> entries;
  std::unordered_map<std::string, uint32_t> byName;
  std::unordered_multimap<uint64_t, uint32_t> byDigest;
  std::unordered_set<std::string> selves;  // the manifests themselves: no part of the tree
  std::vector<std::wstring> selvesWide;    // the same, as the walk's paths give them
  bool mixed = false;                      // the entries are not all of one digest
  HashAlgo newAlgo = HashAlgo::None;       // the digest of a name no manifest lists
  NameKeys keys;                           // the walk's thread's
  std::vector<std::wstring> messages;      // for standard error, once the manifests are read
  std::atomic<bool> loaded{false};         // every manifest is read (or one failed)
  bool ok = false;                         // and every one could be read
  bool outOfMemory = false;                // the tables could not grow

  // Reads every manifest, then sets `loaded`. The digest of new names is known (Algo) as soon
  // as the first entry's is sure: at once where a line names its digest, else once the first
  // manifest is read and its files told which of two digests wrote it.
  void LoadAll(const CmdOptions& options) {
    ok = true;
    if (options.algoGiven) Publish(options.algo);
    try {
      NameKeys keys;
      for (const wchar_t* sums : options.audits) {
        if (!Load(sums, options, keys)) {
          ok = false;
          break;
        }
      }
    } catch (const std::bad_alloc&) {
      // Said by the walk's thread, as every run's lack of memory is.
      ok = false;
      outOfMemory = true;
    }
    if (options.algoGiven || newAlgo == HashAlgo::None) newAlgo = options.algo;
    for (const Entry& e : entries) mixed |= e.algo != newAlgo;
    Publish(ok ? newAlgo : HashAlgo::None);
    loaded.store(true, std::memory_order_release);
  }
  // Waits for the digest of new names; None when the manifests could not be read.
  HashAlgo Algo() {
    std::unique_lock<std::mutex> hold(mutex_);
    known_.wait(hold, [this] { return firstKnown_; });
    return first_;
  }

  // Reads one manifest (a name of "-": standard input); false, said once, when it cannot be
  // read or holds no entry.
  bool Load(const wchar_t* sumsName, const CmdOptions& options, NameKeys& keys) {
    const bool fromStdIn = wcscmp(sumsName, L"-") == 0;
    const ShownText shownSums(sumsName);
    int err = 0;
    const platform::FileHandle in = platform::OpenInStream(fromStdIn ? nullptr : sumsName, &err);
    if (in == platform::kInvalidFile) {
      Say(FmtWStr(L"zyvrel: %ls: %ls\n", shownSums.get(), platform::ErrorText(err).c_str()));
      return false;
    }
    ScopeExit close([&] { platform::CloseInStream(in); });
    NameListReader lines(in, options.zero, kMaxSumsLine);
    SumsReader reader(options.algoGiven ? options.algo : HashAlgo::None,
                      fromStdIn ? nullptr : sumsName, /*nulLines=*/true);
    const size_t first = entries.size();
    uint64_t listed = 0, malformed = 0;
    Either either;  // this manifest's lines of two possible digests
    std::string line;
    int readErr = 0;
    NameListReader::Got got;
    while ((got = lines.Next(&line, &readErr)) != NameListReader::Got::End &&
           got != NameListReader::Got::Failed) {
      SumsEntry entry;
      const SumsLine kind =
          got == NameListReader::Got::Name ? reader.Read(line, &entry) : SumsLine::Malformed;
      if (kind == SumsLine::Malformed) ++malformed;
      if (kind != SumsLine::Entry) continue;
      ++listed;
      std::string key =
          entry.native ? keys.Key(entry.name.c_str()) : keys.Bytes(entry.bytes, entry.name.c_str());
      // A manifest that lists itself (made by a run that wrote into the tree) or a name listed
      // before: the first entry of a name is the one it is compared with.
      const auto index = static_cast<uint32_t>(entries.size());
      if (selves.count(key) || !byName.try_emplace(std::move(key), index).second) continue;
      Entry& e = entries.emplace_back();
      e.shown = entry.native ? WtoU8String(entry.name.c_str()) : entry.bytes;
      e.size = entry.size;
      e.algo = entry.algo;
      e.either = entry.orAlgo != HashAlgo::None;
      std::memset(e.digest, 0, sizeof e.digest);
      std::memcpy(e.digest, entry.digest.data(), std::min(entry.digest.size(), sizeof e.digest));
      if (e.either) Tell(either, first, index, entry, options);
      if (!entries[0].either) Publish(options.algoGiven ? options.algo : entries[0].algo);
    }
    if (got == NameListReader::Got::Failed) {
      Say(FmtWStr(L"zyvrel: %ls: %ls\n", shownSums.get(), platform::ErrorText(readErr).c_str()));
      return false;
    }
    if (listed == 0) {
      Say(FmtWStr(L"zyvrel: %ls: no properly formatted checksum lines found\n", shownSums.get()));
      return false;
    }
    if (!options.status && malformed) {
      Say(FmtWStr(L"zyvrel: %ls: WARNING: %llu %ls improperly formatted\n", shownSums.get(),
                  static_cast<unsigned long long>(malformed),
                  malformed == 1 ? L"line is" : L"lines are"));
    }
    if (either.seen) Told(either, first, options, shownSums.get());
    for (size_t i = first; i < entries.size(); ++i) {
      byDigest.emplace(DigestKey(entries[i].digest), static_cast<uint32_t>(i));
    }
    if (newAlgo == HashAlgo::None && entries.size() > first) newAlgo = entries[first].algo;
    if (newAlgo != HashAlgo::None) Publish(options.algoGiven ? options.algo : newAlgo);
    return true;
  }

  // A file of the walk: the entry of its name, or kNoEntry.
  uint32_t Find(const std::string& key) const {
    const auto it = byName.find(key);
    return it == byName.end() ? kNoEntry : it->second;
  }

  // True when an entry not yet found by its name has this digest (and size, where it has one).
  bool MayBeMoved(HashAlgo algo, const uint8_t* digest, uint64_t size) const {
    return Candidate(algo, digest, size) != kNoEntry;
  }

  // The entry, not found by its name and not yet taken by another new name, that a new name
  // of this digest and size was moved from: the first in manifest order; kNoEntry when none.
  uint32_t Candidate(HashAlgo algo, const uint8_t* digest, uint64_t size) const {
    uint32_t best = kNoEntry;
    const auto range = byDigest.equal_range(DigestKey(digest));
    for (auto it = range.first; it != range.second; ++it) {
      const Entry& e = entries[it->second];
      if (e.found || e.movedAway || e.algo != algo) continue;
      if (e.size && *e.size != size) continue;
      if (std::memcmp(e.digest, digest, AlgoSize(algo)) != 0) continue;
      if (it->second < best) best = it->second;
    }
    return best;
  }

 private:
  // The lines of a manifest whose digits two digests write and that nothing names the digest
  // of (32 digits: MD5's or XXH3-128's) are either's: the first of their files that is there
  // with one of the two digests says which, for all of them. Their files are tried as their
  // lines come (at most kAlgoProbes of them), so that the walk need not wait for the whole
  // manifest.
  struct Either {
    bool seen = false;
    HashAlgo pair[2] = {HashAlgo::None, HashAlgo::None};
    HashAlgo decided = HashAlgo::None;
    int tried = 0;
    std::unique_ptr<HashJob> job;
  };

  // An either line, just added as entries[index].
  void Tell(Either& either, size_t first, uint32_t index, const SumsEntry& line,
            const CmdOptions& options) {
    Entry& e = entries[index];
    if (!either.seen) {
      either.seen = true;
      either.pair[0] = e.algo;
      either.pair[1] = line.orAlgo;
    }
    if (either.decided != HashAlgo::None) {
      e.algo = either.decided;
      e.either = false;
      return;
    }
    if (either.tried >= kAlgoProbes) return;
    ++either.tried;
    if (!either.job) {
      either.job = std::make_unique<HashJob>();
      SetUpJob(*either.job, either.pair, options.flags, options.unit, options.count,
               platform::ReaderKindFromEnv());
    }
    if (!JobCanRead(*either.job)) {
      either.tried = kAlgoProbes;
      return;
    }
    BothDigests sink(either.pair[0], either.pair[1]);
    HashFile(*either.job, WalkFile{line.name.c_str(), 0, 0}, sink);
    if (sink.failed) return;
    either.decided = sink.Matching(e.digest);
    if (either.decided == HashAlgo::None) return;
    for (size_t i = first; i < entries.size(); ++i) {
      if (!entries[i].either) continue;
      entries[i].algo = either.decided;
      entries[i].either = false;
    }
  }

  // The manifest is read: its either lines that no file told take the first of the two, and
  // a note says which they were taken as.
  void Told(Either& either, size_t first, const CmdOptions& options, const wchar_t* shownSums) {
    const HashAlgo algo = either.decided == HashAlgo::None ? either.pair[0] : either.decided;
    for (size_t i = first; i < entries.size(); ++i) {
      if (!entries[i].either) continue;
      entries[i].algo = algo;
      entries[i].either = false;
    }
    if (options.status || options.quiet) return;
    const unsigned digits = 2 * AlgoSize(algo);
    const HashAlgo other = algo == either.pair[0] ? either.pair[1] : either.pair[0];
    if (either.decided == HashAlgo::None) {
      Say(FmtWStr(L"zyvrel: %ls: %u-digit digests of no file matched as %ls or %ls; taken as %ls\n",
                  shownSums, digits, Called(either.pair[0]), Called(either.pair[1]), Called(algo)));
    } else {
      Say(FmtWStr(L"zyvrel: %ls: %u-digit digests taken as %ls (--%ls for %ls)\n", shownSums,
                  digits, Called(algo), FindAlgo(other)->option, Called(other)));
    }
  }

  // An algorithm as the notes name it.
  static const wchar_t* Called(HashAlgo algo) {
    if (algo == HashAlgo::Md5) return L"MD5";
    if (algo == HashAlgo::Xxh3) return L"XXH3-128";
    return AlgoLabel(algo);
  }

  void Say(std::wstring line) { messages.push_back(std::move(line)); }
  // The digest of new names is sure (the first time only).
  void Publish(HashAlgo algo) {
    if (published_) return;  // the loader's own flag: no lock for each line
    published_ = true;
    std::lock_guard<std::mutex> hold(mutex_);
    if (firstKnown_) return;
    firstKnown_ = true;
    first_ = algo;
    known_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable known_;
  bool published_ = false;
  bool firstKnown_ = false;
  HashAlgo first_ = HashAlgo::None;
};

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(more) >= s.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
    out += kDigits[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kDigits[v >> 18];
    out += kDigits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// A name in a JSON object: the field itself as UTF-8 (a byte that is not UTF-8 becomes U+FFFD)
// and, only for a name that is not valid UTF-8, its exact bytes in base64 beside it.
void PutName(nlohmann::ordered_json& object, const char* field, const std::string& name) {
  object[field] = name;
  if (!ValidUtf8(name)) object[std::string(field) + "_base64"] = Base64(name);
}

// A name in a text line: as it is, or, when it holds a backslash, line feed or carriage return,
// in the GNU escaping with a backslash before it, as the check's verdicts write such names;
// NUL-ended lines (--zero) take every name as it is.
std::string TextName(const std::string& name) {
  if (ZeroLineEnds) return name;
  bool escaped = false;
  const std::string out = GnuEscapedName(name, &escaped);
  return escaped ? "\\" + out : out;
}

std::string Hex(const uint8_t* digest, HashAlgo algo) {
  char hex[2 * kMaxDigestBytes + 1];
  BinToHexA(digest, static_cast<int>(AlgoSize(algo)), hex);
  return hex;
}

std::string Narrow(const wchar_t* ascii) {
  std::string out;
  for (; *ascii; ++ascii) out += static_cast<char>(*ascii);
  return out;
}

// One file's line, held until it can be written in its place.
struct Record {
  Status status = Status::New;
  bool pending = false;       // a new name that may be a moved one: decided at the walk's end
  bool again = false;         // hashed before its entry was read, with another digest than its
  std::string key;            // the name's full path (NameKeys)
  std::string name;           // the walk's name, as the GNU form prints it before escaping
  uint32_t entry = kNoEntry;  // the entry of its name, or the one it was moved from
  HashAlgo algo = HashAlgo::None;
  uint64_t size = 0;
  uint8_t digest[kMaxDigestBytes] = {};
  std::string error;  // a failed file's reason
};

// Receives the walk's results in its order and writes the audit's lines.
class AuditReport final : public WalkSink {
 public:
  AuditReport(const CmdOptions& options, Manifests& manifests)
      : options_(options),
        m_(manifests),
        say_(!options.status),
        json_(options.format == OutputFormat::Json) {}

  void Argument(const wchar_t* typed, int rootIndex) override {
    typed_ = typed;
    rootIndex_ = rootIndex;
  }
  void Folder(const wchar_t*, int) override {}
  void Digest(const WalkFile& file, HashAlgo algo, const uint8_t* digest, uint64_t size) override {
    Record r = Begin(file);
    r.algo = algo;
    r.size = size;
    std::memcpy(r.digest, digest, AlgoSize(algo));
    Take(std::move(r));
  }
  void FileFailed(const WalkFile& file, const wchar_t* line, int err) override {
    Record r = Begin(file);
    r.status = Status::Failed;
    std::wstring why;
    if (err > 0) {
      why = platform::ErrorText(err);
    } else if (err == platform::kErrNotRegularFile) {
      why = L"not a regular file";
    } else if (line && *line) {
      why = line;
      while (!why.empty() && why.back() == L'\n') why.pop_back();
    }
    if (err > 0 || err == platform::kErrNotRegularFile) {
      ErrMsg(L"zyvrel: %ls: %ls\n", ShownText(U8toWString(r.name).c_str()).get(), why.c_str());
    } else if (line && *line) {
      ErrMsg(L"zyvrel: %ls", line);
    }
    r.error = WtoU8String(why.c_str());
    Take(std::move(r));
  }
  void Note(const wchar_t* line, bool failure) override {
    if (!failure) return;  // the verbose read settings: --verb means the matched lines here
    walkFailed_ = true;
    if (line && *line) ErrMsg(L"%ls", line);
  }
  bool Stopped() const override { return OutputError() != 0 || (ready_ && !m_.ok); }

  // The manifests are read: their messages go out, and the results that came before are
  // compared. False when a manifest could not be read (nothing more is written then).
  bool Ready() {
    if (ready_) return m_.ok;
    ready_ = true;
    for (const std::wstring& line : m_.messages) ErrMsg(L"%ls", line.c_str());
    if (!m_.ok) {
      backlog_.clear();
      return false;
    }
    while (!backlog_.empty()) {
      Compare(std::move(backlog_.front()));
      backlog_.pop_front();
    }
    return true;
  }

  // The walk is over: the files hashed before their entries were read, with another digest
  // than theirs, are hashed again with theirs; the new names that may be moved ones are paired with
  // the missing names (in the walk's order, each with the first free missing name of its digest in
  // manifest order), every line is written, then the missing names in manifest order, then the
  // summary. Returns the exit code.
  int Finish(const CmdOptions& options) {
    if (!Ready()) return 1;
    for (Record& r : held_) {
      if (r.again) HashAgain(r, options);
    }
    for (Record& r : held_) {
      if (!r.pending) continue;
      r.pending = false;
      const uint32_t from = m_.Candidate(r.algo, r.digest, r.size);
      if (from == kNoEntry) continue;
      r.status = Status::Moved;
      r.entry = from;
      m_.entries[from].movedAway = true;
    }
    while (!held_.empty()) {
      Write(held_.front());
      held_.pop_front();
    }
    for (uint32_t i = 0; i < m_.entries.size(); ++i) {
      const Entry& e = m_.entries[i];
      if (e.found || e.movedAway) continue;
      Record r;
      r.status = Status::Missing;
      r.entry = i;
      Write(r);
    }
    if (say_ && !options_.quiet) {
      ErrMsg(
          L"zyvrel: audit: %llu matched, %llu changed, %llu new, %llu missing, %llu moved, "
          L"%llu failed\n",
          Count(Status::Matched), Count(Status::Changed), Count(Status::New),
          Count(Status::Missing), Count(Status::Moved), Count(Status::Failed));
    }
    const bool same = Count(Status::Matched) == Total();
    return same && !walkFailed_ ? 0 : 1;
  }

 private:
  unsigned long long Count(Status s) const { return counts_[static_cast<int>(s)]; }
  unsigned long long Total() const {
    unsigned long long n = 0;
    for (uint64_t c : counts_) n += c;
    return n;
  }

  // A record for a file of the walk, with its name and its key.
  Record Begin(const WalkFile& file) {
    Record r;
    if (wcscmp(file.path, kStdInName) == 0) {
      r.name = "-";
    } else {
      std::wstring name = typed_ + (file.path + rootIndex_);
      if (name == kStdInName) name = std::wstring(L".") + platform::kPathSep + name;
      r.name = WtoU8String(name.c_str());
    }
    r.key = m_.keys.Key(file.path + file.dispIndex);
    return r;
  }

  // A result in the walk's order: compared once the manifests are read, until then kept.
  void Take(Record r) {
    if (!ready_ && m_.loaded.load(std::memory_order_acquire)) Ready();
    if (!ready_) {
      backlog_.push_back(std::move(r));
    } else if (m_.ok) {
      Compare(std::move(r));
    }
  }

  // The entry of the result's name (now found), and its status.
  void Compare(Record r) {
    r.entry = m_.Find(r.key);
    if (r.entry != kNoEntry) m_.entries[r.entry].found = true;
    if (r.status != Status::Failed) {
      if (r.entry != kNoEntry) {
        const Entry& e = m_.entries[r.entry];
        if (e.algo != r.algo) {
          r.again = true;
        } else {
          r.status = std::memcmp(e.digest, r.digest, AlgoSize(r.algo)) == 0 ? Status::Matched
                                                                            : Status::Changed;
        }
      } else {
        r.status = Status::New;
        r.pending = m_.MayBeMoved(r.algo, r.digest, r.size);
      }
    }
    Add(std::move(r));
  }

  // A file hashed with the digest of new names that its entry does not have, hashed again with
  // the entry's on this thread.
  void HashAgain(Record& r, const CmdOptions& options) {
    r.again = false;
    const Entry& e = m_.entries[r.entry];
    // One job serves every digest: a file's own algorithm is set up as it begins.
    if (!again_) {
      again_ = std::make_unique<HashJob>();
      SetUpJob(*again_, e.algo, options.flags, options.unit, options.count,
               platform::ReaderKindFromEnv());
    }
    OneDigest sink;
    const std::wstring path = U8toWString(r.key);
    if (!JobCanRead(*again_)) {
      sink.failed = true;
      sink.error = "can't set up the reads";
    } else {
      HashFile(*again_, WalkFile{path.c_str(), 0, 0, e.algo}, sink);
    }
    if (sink.failed) {
      r.status = Status::Failed;
      r.error = sink.error;
      ErrMsg(L"zyvrel: %ls: %ls\n", ShownText(U8toWString(r.name).c_str()).get(),
             U8toWString(sink.error).c_str());
      return;
    }
    r.algo = e.algo;
    r.size = sink.size;
    std::memcpy(r.digest, sink.digest, AlgoSize(e.algo));
    r.status =
        std::memcmp(e.digest, r.digest, AlgoSize(e.algo)) == 0 ? Status::Matched : Status::Changed;
  }

  // A record in the walk's order: written at once unless a line before it waits.
  void Add(Record r) {
    if (held_.empty() && !r.pending && !r.again) {
      Write(r);
      return;
    }
    held_.push_back(std::move(r));
  }

  void Write(const Record& r) {
    ++counts_[static_cast<int>(r.status)];
    if (!say_) return;
    if (r.status == Status::Matched && (options_.quiet || !options_.verbose)) return;
    const Entry* e = r.entry == kNoEntry ? nullptr : &m_.entries[r.entry];
    const char* word = kStatusWord[static_cast<int>(r.status)];
    std::string line;
    if (json_) {
      nlohmann::ordered_json object;
      object["status"] = word;
      if (r.status == Status::Missing) {
        PutName(object, "name", e->shown);
        object["algo"] = Narrow(AlgoLabel(e->algo));
        object["digest"] = Hex(e->digest, e->algo);
        if (e->size) object["size"] = *e->size;
      } else {
        PutName(object, "name", r.name);
        if (r.status == Status::Moved) PutName(object, "from", e->shown);
        if (r.status == Status::Failed) {
          object["error"] = r.error;
        } else {
          object["algo"] = Narrow(AlgoLabel(r.algo));
          object["digest"] = Hex(r.digest, r.algo);
          object["size"] = r.size;
          if (r.status == Status::Changed) object["was"] = Hex(e->digest, e->algo);
        }
      }
      line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      line += '\n';
    } else {
      line = std::string(word) + ": ";
      if (r.status == Status::Missing) {
        line += TextName(e->shown);
      } else if (r.status == Status::Moved) {
        line += TextName(e->shown) + " -> " + TextName(r.name);
      } else {
        line += TextName(r.name);
      }
      line += ZeroLineEnds ? '\0' : '\n';
    }
    OutBytes(line.data(), line.size());
  }

  const CmdOptions& options_;
  Manifests& m_;
  const bool say_;
  const bool json_;
  std::wstring typed_;
  int rootIndex_ = 0;
  std::deque<Record> held_;     // from the first new name that may be a moved one on
  std::deque<Record> backlog_;  // the results that came before the manifests were read
  bool ready_ = false;          // the manifests are read, and the backlog compared
  std::unique_ptr<HashJob> again_;
  uint64_t counts_[kStatuses] = {};
  bool walkFailed_ = false;
};

// Between the walk and the hashing: each file is hashed with the algorithm of the entry of its
// name (a new name with the manifests' own), and the manifests themselves are passed over.
class AuditFront final : public WalkSink {
 public:
  AuditFront(WalkSink& next, Manifests& manifests, HashAlgo newAlgo)
      : next_(next), m_(manifests), newAlgo_(newAlgo) {}

  bool Hash(HashJob& job, const WalkFile& file) override {
    for (const std::wstring& self : m_.selvesWide) {
      if (self == file.path + file.dispIndex) return true;
    }
    WalkFile own = file;
    own.algo = newAlgo_;
    // Until the manifests are read, every file gets the digest of new names; one whose entry
    // has another is hashed again at the end. Manifests of one digest need no look-up.
    if (m_.loaded.load(std::memory_order_acquire) && m_.ok && m_.mixed) {
      const uint32_t index = m_.Find(m_.keys.Key(file.path + file.dispIndex));
      if (index != kNoEntry) own.algo = m_.entries[index].algo;
    }
    return next_.Hash(job, own);
  }
  uint32_t BeginListing(uint32_t parent, uint32_t indexInParent) override {
    return next_.BeginListing(parent, indexInParent);
  }
  void At(uint32_t listing, uint32_t index) override { next_.At(listing, index); }
  void Argument(const wchar_t* typed, int rootIndex) override { next_.Argument(typed, rootIndex); }
  void Folder(const wchar_t* path, int dispIndex) override { next_.Folder(path, dispIndex); }
  void Digest(const WalkFile& file, HashAlgo algo, const uint8_t* digest, uint64_t size) override {
    next_.Digest(file, algo, digest, size);
  }
  void FileFailed(const WalkFile& file, const wchar_t* line, int err) override {
    next_.FileFailed(file, line, err);
  }
  void Note(const wchar_t* line, bool failure) override { next_.Note(line, failure); }
  bool Stopped() const override { return next_.Stopped(); }
  bool Relieve() override { return next_.Relieve(); }

 private:
  WalkSink& next_;
  Manifests& m_;
  const HashAlgo newAlgo_;
};

}  // namespace

int RunAudit(const CmdOptions& options, unsigned jobs, const AuditWalk& walk) {
  // Every file of the tree is compared: a file that fails does not end its folder's listing
  // (its neighbours would be reported missing), and --verb means the matched lines.
  StopOnError = 0;
  Verbose = 0;
  Manifests manifests;
  for (const wchar_t* sums : options.audits) {
    if (wcscmp(sums, L"-") == 0) continue;
    manifests.selves.insert(manifests.keys.Key(sums));
    manifests.selvesWide.push_back(manifests.keys.Wide(sums));
  }
  // The manifests are read while the walk goes on; the walk starts once the digest of new
  // names is known.
  // Where the system grants no thread, they are read here first.
  std::thread loader;
  try {
    loader = std::thread([&] { manifests.LoadAll(options); });
  } catch (const std::system_error&) {
    manifests.LoadAll(options);
  }
  ScopeExit joinLoader([&] {
    if (loader.joinable()) loader.join();
  });
  const HashAlgo newAlgo = manifests.Algo();
  AuditReport report(options, manifests);
  if (newAlgo == HashAlgo::None) {
    if (loader.joinable()) loader.join();
    if (manifests.outOfMemory) throw std::bad_alloc();
    return report.Finish(options);
  }

  ProgressDisplay progress(jobs, !options.noProgress);
  const JobSettings settings{
      newAlgo, options.flags,   options.unit, options.count, platform::ReaderKindFromEnv(),
      {},      progress.board()};
  auto parallel = std::make_unique<ParallelHasher>(report, jobs, settings);
  if (!parallel->ready()) parallel.reset();
  HashJob job;
  if (!parallel) {
    SetUpJob(job, newAlgo, options.flags, options.unit, options.count,
             platform::ReaderKindFromEnv());
    if (!job.buf.base || job.slots.size() != job.ovl) {
      ErrMsg(L"zyvrel: can't allocate the read buffer: %u reads of %uKB\n", job.ovl,
             job.ioUnit / 1024);
      return 1;
    }
    if (!JobCanRead(job)) {
      ErrMsg(L"zyvrel: can't set up the reads\n");
      return 1;
    }
    if (progress.board()) job.progress = &progress.board()->Slot(0);
  }
  WalkSink& hasher = parallel ? static_cast<WalkSink&>(*parallel) : report;
  AuditFront front(hasher, manifests, newAlgo);
  walk(job, front, report, parallel.get(), newAlgo);
  if (parallel) parallel->Finish();
  progress.Stop();
  parallel.reset();
  if (loader.joinable()) loader.join();
  if (manifests.outOfMemory) throw std::bad_alloc();
  if (OutputError() != 0) return 1;
  return report.Finish(options);
}

}  // namespace zyvrel
