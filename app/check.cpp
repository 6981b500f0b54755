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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a digest written as exactly `digits` hex digits.
bool ParseHex(std::string_view hex, std::vector<uint8_t>* out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::wstring Wide(std::string_view bytes) {
  const std::string copy(bytes);
  std::unique_ptr<wchar_t[]> text(U8toW(copy.c_str()));
  return text ? std::wstring(text.get()) : std::wstring();
}

std::string Narrow(const wchar_t* ascii) {
  std::string out;
  for (; *ascii; ++ascii) out += static_cast<char>(*ascii);
  return out;
}

// A GNU-escaped name back to its bytes: \\, \n and \r; any other escape is refused.
bool GnuUnescape(std::string_view name, std::string* out) {
  out->clear();
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') {
      *out += name[i];
      continue;
    }
    if (++i >= name.size()) return false;
    switch (name[i]) {
      case '\\':
        *out += '\\';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

// A name as the line gives it: GNU-escaped when the line began with a backslash.
bool TakeName(std::string_view name, bool escaped, std::wstring* out) {
  if (name.empty()) return false;
  if (!escaped) {
    *out = Wide(name);
    return true;
  }
  std::string bytes;
  if (!GnuUnescape(name, &bytes)) return false;
  *out = Wide(bytes);
  return true;
}

const AlgoRow* RowForTag(std::string_view tag) {
  // xxhsum writes its 128-bit digest's tag both ways.
  if (tag == "XXH3_128") return FindAlgo(HashAlgo::Xxh3);
  for (const AlgoRow& row : AlgoRows()) {
    if (tag == row.tag) return &row;
  }
  return nullptr;
}

HashAlgo AlgoForDigits(size_t digits) {
  switch (digits) {
    case 16:
      return HashAlgo::Xxh64;
    case 32:
      return HashAlgo::Md5;
    case 40:
      return HashAlgo::Sha1;
    case 64:
      return HashAlgo::Sha256;
    case 128:
      return HashAlgo::Sha512;
    default:
      return HashAlgo::None;
  }
}

bool IsRunLine(const std::string& line) {
  // The total line and the verbose read settings.
  if (line.rfind("Total: ", 0) == 0) {
    return line.find("files, ") != std::string::npos && line.size() >= 5 &&
           line.compare(line.size() - 5, 5, "MiB/s") == 0;
  }
  return line.rfind("  io_unit=", 0) == 0 && line.find("KB ovl=") != std::string::npos;
}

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

// A folder as headers show it: from the root ("/...", "\\\\server\\...") or from a drive
// ("C:\\...").
bool IsFullFolder(const std::wstring& folder) {
  if (!folder.empty() && (folder[0] == L'/' || folder[0] == L'\\')) return true;
  return folder.size() >= 3 && iswalpha(static_cast<wint_t>(folder[0])) && folder[1] == L':' &&
         (folder[2] == L'\\' || folder[2] == L'/');
}

// The folder a header names. A network folder's header shows it from its second backslash
// ("\server\share\ :" for \\server\share), as the walk shows it after its long-path prefix
// "\\?\UNC"; no header shows a folder from the current drive's root, so where the
// backslash is the separator, a header that begins with one backslash alone names a network
// folder.
std::wstring HeaderFolder(std::wstring folder) {
  if (platform::kPathSep == L'\\' && folder.size() > 1 && folder[0] == L'\\' &&
      folder[1] != L'\\') {
    folder.insert(0, 1, L'\\');
  }
  return folder;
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

bool SumsReader::ReadOwnResult(const std::string& line, SumsEntry* entry) const {
  if (line.size() < 4 || line[0] != ' ' || line[1] != ' ') return false;
  for (const AlgoRow& row : AlgoRows()) {
    const std::string head = "  " + Narrow(row.label) + " <";
    if (line.compare(0, head.size(), head) != 0) continue;
    const size_t hexEnd = head.size() + 2 * row.size;
    if (line.size() < hexEnd + 3 || line.compare(hexEnd, 3, ">: ") != 0) return false;
    if (!ParseHex(std::string_view(line).substr(head.size(), 2 * row.size), &entry->digest)) {
      return false;
    }
    const std::wstring shown = Wide(std::string_view(line).substr(hexEnd + 3));
    std::wstring name = shown;
    if (shown.rfind(L"$'", 0) == 0 && !UnquoteText(shown, &name)) return false;
    if (name.empty()) return false;
    entry->algo = row.algo;
    entry->name = folder_ + name;
    return true;
  }
  return false;
}

bool SumsReader::ReadTagLine(const std::string& line, SumsEntry* entry) const {
  const bool escaped = !line.empty() && line[0] == '\\';
  const std::string_view text = std::string_view(line).substr(escaped ? 1 : 0);
  const size_t open = text.find(" (");
  const size_t close = text.rfind(") = ");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return false;
  }
  const AlgoRow* row = RowForTag(text.substr(0, open));
  if (!row) return false;
  const std::string_view hex = text.substr(close + 4);
  if (hex.size() != 2 * row->size || !ParseHex(hex, &entry->digest)) return false;
  if (!TakeName(text.substr(open + 2, close - open - 2), escaped, &entry->name)) return false;
  entry->algo = row->algo;
  return true;
}

bool SumsReader::ReadGnuLine(const std::string& line, SumsEntry* entry) {
  const bool escaped = !line.empty() && line[0] == '\\';
  const std::string_view text = std::string_view(line).substr(escaped ? 1 : 0);
  size_t digits = 0;
  while (digits < text.size() && HexDigit(text[digits]) >= 0) ++digits;
  // The digest, one blank (a space or a tab), then a space or '*' (the mode), then the name.
  if (digits + 2 > text.size() || (text[digits] != ' ' && text[digits] != '\t')) return false;
  // Once the file's lines are one-blank ones, a second blank belongs to the name.
  size_t nameAt = digits + 1;
  GnuSeparator separator = GnuSeparator::Reversed;
  if (separator_ != GnuSeparator::Reversed && nameAt + 1 < text.size() &&
      (text[nameAt] == ' ' || text[nameAt] == '*')) {
    separator = GnuSeparator::Standard;
    ++nameAt;
  }
  if (separator_ == GnuSeparator::Standard && separator != GnuSeparator::Standard) return false;
  HashAlgo algo = algo_;
  if (algo == HashAlgo::None) algo = AlgoForDigits(digits);
  if (algo == HashAlgo::None || digits != 2 * AlgoSize(algo)) return false;
  if (!ParseHex(text.substr(0, digits), &entry->digest)) return false;
  if (!TakeName(text.substr(nameAt), escaped, &entry->name)) return false;
  if (algo_ == HashAlgo::None && algo == HashAlgo::Md5) assumedMd5_ = true;
  separator_ = separator;
  entry->algo = algo;
  return true;
}

bool SumsReader::ReadHeader(const std::string& line) {
  // "<folder><separator> :", the folder quoted when it needs it. Headers hold full paths.
  const std::wstring text = Wide(line);
  const size_t n = text.size();
  if (n < 3 || text.compare(n - 2, 2, L" :") != 0 || text[n - 3] != platform::kPathSep) {
    return false;
  }
  std::wstring folder = text.substr(0, n - 3);
  if (folder.rfind(L"$'", 0) == 0) {
    std::wstring plain;
    if (!UnquoteText(folder, &plain)) return false;
    folder = plain;
  }
  if (!IsFullFolder(folder + platform::kPathSep)) return false;
  folder_ = HeaderFolder(folder) + platform::kPathSep;
  return true;
}

SumsLine SumsReader::Read(std::string line, SumsEntry* entry) {
  if (!nulLines_ && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line[0] == '#') return SumsLine::Ignored;  // blank lines and comments
  // A name cannot hold a NUL; cut there, it would name another file.
  if (line.find('\0') != std::string::npos) return SumsLine::Malformed;
  if (ReadOwnResult(line, entry)) return SumsLine::Entry;
  if (IsRunLine(line)) return SumsLine::Ignored;
  if (ReadTagLine(line, entry)) return SumsLine::Entry;
  if (ReadGnuLine(line, entry)) return SumsLine::Entry;
  if (ReadHeader(line)) return SumsLine::Ignored;
  return SumsLine::Malformed;
}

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
    SumsReader reader(options.algoGiven ? options.algo : HashAlgo::None, options.zero);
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
        sink.failure = stdInSums ? L"-: standard input holds the sums; a \"-\" line cannot read it\n"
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
