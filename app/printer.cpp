// The printers.
#include "app/printer.h"

#include <cwchar>
#include <memory>

#include "engine/streamhash.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/text.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {

std::string GnuEscapedName(const std::string& name, bool* escaped) {
  std::string out;
  out.reserve(name.size());
  *escaped = false;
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

void ResultPrinter::Argument(const wchar_t* typed, int rootIndex) {
  typed_ = typed;
  rootIndex_ = rootIndex;
}

void ResultPrinter::Note(const wchar_t* line, bool failure) {
  if (failure) failed_ = true;
  if (format_ == OutputFormat::Zyvrel) {
    OutMsg(L"%ls", line);
  } else {
    ErrMsg(L"%ls", line);
  }
}

void ResultPrinter::Folder(const wchar_t* path, int dispIndex) {
  if (format_ != OutputFormat::Zyvrel) return;
  // A folder is announced once for a run of its files, also across arguments.
  if (haveFolder_ && lastFolder_ == path) return;
  OutMsg(L"%ls%lc :\n", ShownText(path + dispIndex).get(), platform::kPathSep);
  lastFolder_ = path;
  haveFolder_ = true;
}

void ResultPrinter::Digest(const WalkFile& file, HashAlgo algo, const uint8_t* digest, uint64_t) {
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
  if (format_ == OutputFormat::Gnu) {
    line += hex;
    line += "  ";
    line += name;
  } else {
    const AlgoRow* row = FindAlgo(algo);
    line += row ? row->tag : "";
    line += " (";
    line += name;
    line += ") = ";
    line += hex;
  }
  line += ZeroLineEnds ? '\0' : '\n';
  OutBytes(line.data(), line.size());
}

void ResultPrinter::FileFailed(const WalkFile& file, const wchar_t* line, int err) {
  if (format_ == OutputFormat::Zyvrel || err == 0) {
    Note(line, true);
    return;
  }
  // As the peers say it: the name as the result lines give it, and the system's reason.
  failed_ = true;
  const std::wstring reason = err == platform::kErrNotRegularFile ? L"not a regular file"
                              : err == platform::kErrChanged      ? L"changed while it was read"
                                                                  : platform::ErrorText(err);
  ErrMsg(L"zyvrel: %ls: %ls\n", ShownText(PrintedName(file).c_str()).get(), reason.c_str());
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
  return OutputError() != 0;
}

}  // namespace zyvrel
