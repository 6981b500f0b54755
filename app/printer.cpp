// The printers.
#include "app/printer.h"

#include <cwchar>
#include <memory>

#include "app/jsonlines.h"
#include "engine/streamhash.h"
#include "platform/console.h"
#include "platform/endsignal.h"
#include "platform/file.h"
#include "platform/text.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {

std::string GnuEscapedName(const std::string& name, bool* escaped) {
  std::string out;
  out.reserve(name.size());
  *escaped = false;
  // Going byte by byte is enough for UTF-8: each byte of a multi-byte character is 0x80 or above,
  // so none can be taken for a backslash, LF or CR.
  for (char c : name) {
    switch (c) {
      case '\\':
        // Where the backslash separates folders no name holds one: it stays as typed.
        if (platform::kPathSep == L'\\') {
          out += c;
        } else {
          out += "\\\\";
          *escaped = true;
        }
        break;
      case '\n':
        out += "\\n";
        *escaped = true;
        break;
      case '\r':
        out += "\\r";
        *escaped = true;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// typed is copied, so the caller may pass a temporary. Both values hold until the next call, and
// Digest builds its names from them.
void ResultPrinter::Argument(const wchar_t* typed, int rootIndex) {
  typed_ = typed;
  rootIndex_ = rootIndex;
}

// failed_ is never cleared again, so one failure marks the whole run. An empty line with failure
// set records the failure and prints nothing.
void ResultPrinter::Note(const wchar_t* line, bool failure) {
  if (failure) failed_ = true;
  if (format_ == OutputFormat::Zyvrel) {
    // The line goes in as an argument, not as the format, because a percent sign in a file name
    // would otherwise be read as a conversion.
    OutMsg(L"%ls", line);
  } else {
    ErrMsg(L"%ls", line);
  }
}

void ResultPrinter::Folder(const wchar_t* path, int dispIndex) {
  if (format_ != OutputFormat::Zyvrel) return;
  // A folder is announced once for a run of its files, also across arguments.
  if (haveFolder_ && lastFolder_ == path) return;
  // Only the shown text drops the first dispIndex characters; the repeat test above compares whole
  // paths. Folders A, B, A give three headers, since just the last one is remembered.
  OutMsg(L"%ls%lc :\n", ShownText(path + dispIndex).get(), platform::kPathSep);
  lastFolder_ = path;
  haveFolder_ = true;
}

void ResultPrinter::Stamp(const WalkFile&, const platform::FileStamp& stamp) {
  stamp_ = stamp;
  stamped_ = true;
}

void ResultPrinter::Put(const WalkFile& file, const std::string& line) {
  if (lineOut_) {
    lineOut_(file, &line);
  } else {
    OutBytes(line.data(), line.size());
  }
}

// A file's object once all its digests are there.
void ResultPrinter::JsonDigest(const WalkFile& file, HashAlgo algo, const uint8_t* digest,
                               uint64_t size) {
  pending_.emplace_back(algo, std::vector<uint8_t>(digest, digest + AlgoSize(algo)));
  if (pending_.size() < digestsPerFile_) return;
  std::vector<JsonDigestRef> refs;
  for (const auto& [a, bytes] : pending_) refs.push_back(JsonDigestRef{a, bytes.data()});
  JsonFacts facts;
  facts.size = size;
  facts.mtime = platform::StampTimeNanos(stamp_.written);
  facts.ctime = platform::StampTimeNanos(stamp_.changed);
  facts.ino = stamp_.ino;
  Put(file, JsonFileLine(NameBytes(PrintedName(file).c_str()), stamped_ ? &facts : nullptr, refs));
  pending_.clear();
  stamped_ = false;
}

void ResultPrinter::Digest(const WalkFile& file, HashAlgo algo, const uint8_t* digest,
                           uint64_t size) {
  if (format_ == OutputFormat::Json) return JsonDigest(file, algo, digest, size);
  const int bytes = static_cast<int>(AlgoSize(algo));
  if (format_ == OutputFormat::Zyvrel) {
    wchar_t hex[2 * kMaxDigestBytes + 1];
    BinToHexW(digest, bytes, hex);
    OutMsg(L"  %ls <%ls>: %ls\n", AlgoLabel(algo), hex,
           ShownText(file.path + file.nameIndex).get());
    return;
  }
  char hex[2 * kMaxDigestBytes + 1];
  BinToHexA(digest, bytes, hex);
  // NUL-ended lines take every name as it is, as sha256sum -z writes them.
  bool escaped = false;
  const std::string raw = WtoU8String(PrintedName(file).c_str());
  const std::string name = ZeroLineEnds ? raw : GnuEscapedName(raw, &escaped);
  std::string line = escaped ? "\\" : "";
  const AlgoRow* row = FindAlgo(algo);
  if (format_ == OutputFormat::Gnu) {
    // XXH3's 64 bits carry xxhsum's prefix, which tells them from XXH64's.
    line += row ? row->gnuPrefix : "";
    line += hex;
    line += "  ";
    line += name;
  } else {
    line += row ? row->tag : "";
    line += " (";
    line += name;
    line += ") = ";
    line += hex;
  }
  line += ZeroLineEnds ? '\0' : '\n';
  Put(file, line);
}

void ResultPrinter::FileFailed(const WalkFile& file, const wchar_t* line, int err) {
  if (format_ == OutputFormat::Zyvrel) {
    Note(line, true);
    return;
  }
  pending_.clear();
  stamped_ = false;
  std::wstring reason;
  if (err == 0) {
    // No system error behind it: its own line says what happened.
    Note(line, true);
    reason = line;
    while (!reason.empty() && reason.back() == L'\n') reason.pop_back();
  } else {
    // As the peers say it: the name as the result lines give it, and the system's reason.
    failed_ = true;
    reason = err == platform::kErrNotRegularFile ? L"not a regular file"
             : err == platform::kErrChanged      ? L"changed while it was read"
                                                 : platform::ErrorText(err);
    ErrMsg(L"zyvrel: %ls: %ls\n", ShownText(PrintedName(file).c_str()).get(), reason.c_str());
  }
  if (lineOut_) {
    lineOut_(file, nullptr);
  } else if (format_ == OutputFormat::Json && !reason.empty()) {
    // The failure's object stands where the file's would.
    const std::string object =
        JsonErrorLine(NameBytes(PrintedName(file).c_str()), WtoU8String(reason.c_str()));
    OutBytes(object.data(), object.size());
  }
}

std::wstring ResultPrinter::PrintedName(const WalkFile& file) const {
  // Standard input is "-"; a file that would print as "-" too is written "./-", else a checker
  // would read standard input for it.
  if (wcscmp(file.path, kStdInName) == 0) return kStdInName;
  std::wstring name = typed_ + (file.path + rootIndex_);
  if (name == kStdInName) name = std::wstring(L".") + platform::kPathSep + name;
  return name;
}

bool ResultPrinter::Stopped() const {
  return OutputError() != 0 || (endOnSignal_ && platform::EndSignalCaught() != 0);
}

}  // namespace zyvrel
