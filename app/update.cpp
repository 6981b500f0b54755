// The manifest update: the old manifest read into a table by path, the new one written as the
// run's results come, and the replacement.
#include "app/update.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/filelist.h"
#include "app/jsonlines.h"
#include "app/sums.h"
#include "engine/walker.h"
#include "platform/console.h"
#include "platform/instream.h"
#include "platform/process.h"
#include "platform/replace.h"
#include "platform/scope.h"
#include "platform/text.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {

namespace {

// The new version is written in blocks of this size.
constexpr size_t kWriteBlock = size_t{1} << 20;
// A JSON manifest's lines are read on up to this many threads, each with this many lines at
// least.
constexpr size_t kMostParseThreads = 8;
constexpr size_t kLinesPerThreadAtLeast = 4096;
// Lines read before they are parsed: what a block holds beside the entries is bounded.
constexpr size_t kParseBlock = 65536;

// True for a tag line ("SHA256 (name) = hex", a backslash before it for an escaped name).
bool IsTagLine(std::string_view line) {
  if (!line.empty() && line[0] == '\\') line.remove_prefix(1);
  for (const AlgoRow& row : AlgoRows()) {
    const size_t n = strlen(row.tag);
    if (line.size() > n + 1 && line.compare(0, n, row.tag) == 0 &&
        (line[n] == ' ' || line[n] == '(')) {
      return true;
    }
  }
  return line.rfind("XXH3_128 (", 0) == 0 || line.rfind("SHA2-", 0) == 0;
}

const wchar_t* FormatName(OutputFormat f) {
  switch (f) {
    case OutputFormat::Gnu:
      return L"GNU";
    case OutputFormat::Bsd:
      return L"BSD";
    case OutputFormat::Json:
      return L"JSON";
    default:
      return L"this program's own";
  }
}

}  // namespace

std::string PathKey(const wchar_t* name) {
  // Two path buffers for every key of a manifest: made once per thread.
  thread_local std::unique_ptr<wchar_t[]> a(new wchar_t[kPathUnits]);
  thread_local std::unique_ptr<wchar_t[]> b(new wchar_t[kPathUnits]);
  int filePart = -1;
  int err = 0;
  if (platform::FullPath(name, a.get(), kPathUnits - 8, &filePart, &err) == 0) {
    return WtoU8String(name);
  }
  if (platform::kLongPathPrefix) AddLongPathPrefix(a.get(), a.get());
  if (platform::FullPath(a.get(), b.get(), kPathUnits - 1, &filePart, &err) == 0) {
    return WtoU8String(a.get());
  }
  return WtoU8String(b.get());
}

ManifestUpdate::ManifestUpdate(const wchar_t* manifest) : manifest_(manifest) {}

ManifestUpdate::~ManifestUpdate() {
  Abandon();
}

void ManifestUpdate::Abandon() {
  if (out_ == platform::kInvalidFile) return;
  int err = 0;
  platform::CloseWritten(out_, &err);
  out_ = platform::kInvalidFile;
  platform::RemoveFile(temp_.c_str());
}

void ManifestUpdate::ParseLine(SumsReader& reader, Parsed* p) {
  SumsEntry entry;
  p->kind = reader.Read(p->entry.line, &entry);
  if (p->kind != SumsLine::Entry) return;
  p->native = entry.native;
  p->json = entry.json;
  if (entry.json) {
    for (const SumsDigest& d : entry.digests) p->algos.push_back(d.algo);
  } else {
    p->algos.push_back(entry.algo);
    p->ambiguous = entry.orAlgo != HashAlgo::None;
  }
  Entry& e = p->entry;
  for (const SumsDigest& d : entry.digests) {
    e.packed += static_cast<char>(d.algo);
    e.packed.append(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
  }
  if (entry.size && entry.ino && entry.mtime && entry.ctime) {
    e.stamped = true;
    e.size = *entry.size;
    e.ino = *entry.ino;
    e.mtime = *entry.mtime;
    e.ctime = *entry.ctime;
  }
  p->key = PathKey(entry.name.c_str());
}

void ManifestUpdate::ParseLines(std::vector<Parsed>& parsed, SumsReader& serial) const {
  size_t at = 0;
  while (at < parsed.size() && (parsed[at].entry.line.empty() || parsed[at].entry.line[0] == '#')) {
    ++at;
  }
  const bool json = at < parsed.size() && parsed[at].entry.line[0] == '{';
  const size_t threads = json ? std::min<size_t>(platform::UsableCores(), kMostParseThreads) : 1;
  if (threads <= 1 || parsed.size() < 4 * kLinesPerThreadAtLeast) {
    for (Parsed& p : parsed) ParseLine(serial, &p);
    return;
  }
  const size_t share = (parsed.size() + threads - 1) / threads;
  auto part = [&](size_t from) {
    SumsReader reader(HashAlgo::None, manifest_.c_str(), /*nulLines=*/true);
    const size_t to = std::min(parsed.size(), from + share);
    for (size_t k = from; k < to; ++k) ParseLine(reader, &parsed[k]);
  };
  std::vector<std::thread> started;
  size_t from = share;
  try {
    for (; from < parsed.size(); from += share) started.emplace_back(part, from);
  } catch (const std::system_error&) {
    // No further thread: this one reads the rest.
  }
  part(0);
  for (size_t k = from; k < parsed.size(); k += share) part(k);
  for (std::thread& t : started) t.join();
}

bool ManifestUpdate::Load(const CmdOptions& options) {
  const ShownText shown(manifest_.c_str());
  int err = 0;
  if (platform::IsDirectory(manifest_.c_str())) {
    ErrMsg(L"zyvrel: %ls: a folder, no manifest\n", shown.get());
    return false;
  }
  const platform::FileHandle in = platform::OpenInStream(manifest_.c_str(), &err);
  const bool asked = options.format != OutputFormat::Zyvrel;
  if (in == platform::kInvalidFile) {
    if (!platform::IsMissing(err)) {
      ErrMsg(L"zyvrel: %ls: %ls\n", shown.get(), platform::ErrorText(err).c_str());
      return false;
    }
    // A new manifest, in the form asked for: JSON unless GNU or BSD lines are.
    format_ = asked ? options.format : OutputFormat::Json;
    algos_ = options.algos.empty() ? std::vector<HashAlgo>{options.algo} : options.algos;
    return true;
  }
  ScopeExit close([&] { platform::CloseInStream(in); });
  NameListReader lines(in, false, kMaxSumsLine);
  // The lines a block at a time, then what each says: a JSON manifest's lines are read on
  // several threads (each stands alone), GNU and BSD lines in order by one reader (the first
  // line's separator rules the others).
  SumsReader serial(HashAlgo::None, manifest_.c_str(), /*nulLines=*/true);
  uint64_t bytes = 0;
  if (platform::FileSize(in, &bytes, &err)) byPath_.reserve(static_cast<size_t>(bytes / 160));
  std::vector<Parsed> parsed;
  bool first = true;
  bool ambiguous = false;
  std::string line;
  NameListReader::Got got = NameListReader::Got::Name;
  while (got == NameListReader::Got::Name) {
    parsed.clear();
    while (parsed.size() < kParseBlock &&
           (got = lines.Next(&line, &err)) == NameListReader::Got::Name) {
      Parsed p;
      p.number = lines.entry();
      p.entry.line = std::move(line);
      parsed.push_back(std::move(p));
    }
    ParseLines(parsed, serial);
    for (Parsed& p : parsed) {
      if (p.kind == SumsLine::Ignored) continue;
      if (p.kind == SumsLine::Malformed || p.native) {
        // What the new version could not carry over is never dropped: nothing changes.
        ErrMsg(L"zyvrel: %ls: %llu: %ls; the manifest is left as it is\n", shown.get(),
               static_cast<unsigned long long>(p.number),
               p.native ? L"this program's own lines: --update writes JSON, GNU or BSD lines"
                        : L"not a JSON, GNU or BSD manifest line");
        return false;
      }
      if (first) {
        format_ = p.json                    ? OutputFormat::Json
                  : IsTagLine(p.entry.line) ? OutputFormat::Bsd
                                            : OutputFormat::Gnu;
        algos_ = p.algos;
        ambiguous = p.ambiguous;
        first = false;
      }
      byPath_.emplace(std::move(p.key), entries_.size());
      entries_.push_back(std::move(p.entry));
    }
  }
  if (got != NameListReader::Got::End) {
    if (got == NameListReader::Got::Failed) {
      ErrMsg(L"zyvrel: %ls: %ls\n", shown.get(), platform::ErrorText(err).c_str());
    } else {
      ErrMsg(L"zyvrel: %ls: %llu: not a manifest line; the manifest is left as it is\n",
             shown.get(), static_cast<unsigned long long>(lines.entry()));
    }
    return false;
  }
  if (first) {
    // A manifest without entries is written in the form asked for.
    format_ = asked ? options.format : OutputFormat::Json;
    algos_ = options.algos.empty() ? std::vector<HashAlgo>{options.algo} : options.algos;
    return true;
  }
  if (asked && options.format != format_) {
    ErrMsg(
        L"zyvrel: %ls: a manifest of %ls lines, which --update keeps; the manifest is left as "
        L"it is\n",
        shown.get(), FormatName(format_));
    return false;
  }
  // An algorithm named on the command line replaces the manifest's: every file is hashed anew.
  if (options.algoGiven) {
    algos_ = options.algos.empty() ? std::vector<HashAlgo>{options.algo} : options.algos;
  } else if (ambiguous && AlgoNamedBy(manifest_.c_str()) == HashAlgo::None) {
    ErrMsg(
        L"zyvrel: %ls: 32-digit lines are MD5's or XXH3-128's: name the algorithm (--md5 or "
        L"--xxh3); the manifest is left as it is\n",
        shown.get());
    return false;
  }
  return true;
}

bool ManifestUpdate::Begin(const CmdOptions& options) {
  if (!Load(options)) return false;
  // The temporary files that updates killed before their end left behind are theirs no more.
  platform::RemoveStaleTemps(manifest_.c_str());
  int err = 0;
  out_ = platform::CreateTempBeside(manifest_.c_str(), &temp_, &err);
  if (out_ == platform::kInvalidFile) {
    ErrMsg(
        L"zyvrel: %ls: can't write the new version beside it: %ls; the manifest is left as it "
        L"is\n",
        ShownText(manifest_.c_str()).get(), platform::ErrorText(err).c_str());
    return false;
  }
  manifestKey_ = PathKey(manifest_.c_str());
  tempKey_ = PathKey(temp_.c_str());
  if (format_ != OutputFormat::Json) {
    ErrMsg(L"zyvrel: %ls: %ls lines hold no sizes or times: every file is hashed\n",
           ShownText(manifest_.c_str()).get(), FormatName(format_));
  }
  return true;
}

void ManifestUpdate::Write(const std::string& text) {
  if (writeErr_ != 0) return;
  pending_ += text;
  if (pending_.size() >= kWriteBlock) Flush();
}

bool ManifestUpdate::Flush() {
  if (writeErr_ == 0 && !pending_.empty() &&
      !platform::WriteFully(out_, pending_.data(), pending_.size(), &writeErr_)) {
    if (writeErr_ == 0) writeErr_ = -1;
  }
  pending_.clear();
  return writeErr_ == 0;
}

void ManifestUpdate::Line(const WalkFile& file, const std::string* line) {
  const std::string key = WtoU8String(file.path);
  if (key == manifestKey_ || key == tempKey_) return;
  const auto it = byPath_.find(key);
  Entry* old = it == byPath_.end() ? nullptr : &entries_[it->second];
  if (line) {
    Write(*line);
    ++written_;
  } else if (old && !old->reached) {
    // A file that failed keeps what the manifest said of it.
    Write(old->line + "\n");
  }
  if (old) old->reached = true;
}

int ManifestUpdate::Finish(bool interrupted, bool filesFailed) {
  const ShownText shown(manifest_.c_str());
  // A listed file the walk did not reach is gone only when the walk went everywhere: after an
  // interrupt, or a failure that ended the walk or left a folder unread, it is kept as it was.
  const bool keep = interrupted || filesFailed;
  uint64_t notReached = 0;
  for (const Entry& e : entries_) {
    if (e.reached) continue;
    ++notReached;
    if (keep) Write(e.line + "\n");
  }
  int err = 0;
  const char* step = "writing";
  bool ok = Flush();
  err = writeErr_;
  if (ok) {
    step = "syncing";
    ok = platform::SyncFile(out_, &err);
  }
  if (ok) {
    step = "closing";
    ok = platform::CloseWritten(out_, &err);
    out_ = platform::kInvalidFile;
  }
  if (ok) {
    step = "renaming";
    ok = platform::ReplaceWith(temp_.c_str(), manifest_.c_str(), &err);
  }
  if (!ok) {
    const std::wstring why = err == -1 ? L"short write" : platform::ErrorText(err);
    // The temporary file goes, open or closed already; the manifest was never touched.
    Abandon();
    platform::RemoveFile(temp_.c_str());
    ErrMsg(
        L"zyvrel: %ls: can't save the new version (%hs it: %ls); the manifest is left as it "
        L"was\n",
        shown.get(), step, why.c_str());
    return 1;
  }
  const uint64_t same = same_.load();
  ErrMsg(L"zyvrel: %ls: %llu files listed, %llu unchanged (not read), %llu hashed, %llu %ls%ls\n",
         shown.get(), static_cast<unsigned long long>(written_),
         static_cast<unsigned long long>(same),
         static_cast<unsigned long long>(written_ > same ? written_ - same : 0),
         static_cast<unsigned long long>(notReached),
         interrupted ? L"not reached, kept" : L"dropped", interrupted ? L" (interrupted)" : L"");
  return filesFailed ? 1 : 0;
}

bool ManifestUpdate::Skipped(const wchar_t* path) const {
  const std::string key = WtoU8String(path);
  return key == manifestKey_ || key == tempKey_;
}

KnownFile ManifestUpdate::Find(const wchar_t* path, const platform::FileStamp& now,
                               std::span<const HashAlgo> algos, uint8_t* out) const {
  if (!trustsStamps()) return KnownFile::Unknown;
  const auto it = byPath_.find(WtoU8String(path));
  if (it == byPath_.end()) return KnownFile::Unknown;
  const Entry& e = entries_[it->second];
  if (!e.stamped || e.size != now.size || e.ino != now.ino ||
      e.mtime != platform::StampTimeNanos(now.written) ||
      e.ctime != platform::StampTimeNanos(now.changed)) {
    return KnownFile::Unknown;
  }
  // Every digest of the run must be there.
  size_t at = 0;
  for (HashAlgo algo : algos) {
    bool found = false;
    for (size_t i = 0; i < e.packed.size();) {
      const HashAlgo a = static_cast<HashAlgo>(static_cast<uint8_t>(e.packed[i]));
      const size_t n = AlgoSize(a);
      if (a == algo) {
        std::memcpy(out + at, e.packed.data() + i + 1, n);
        found = true;
        break;
      }
      i += 1 + n;
    }
    if (!found) return KnownFile::Unknown;
    at += AlgoSize(algo);
  }
  same_.fetch_add(1, std::memory_order_relaxed);
  return KnownFile::Same;
}

}  // namespace zyvrel
