// The printers.
#include "app/printer.h"

#include <memory>

#include "platform/text.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {

namespace {

// The buffer that WtoU8 returns belongs to the unique_ptr, and a null result becomes an empty
// string, so callers can join the pieces without a check.
std::string Utf8(const wchar_t* text) {
  std::unique_ptr<char[]> bytes(WtoU8(text));
  return bytes ? std::string(bytes.get()) : std::string();
}

}  // namespace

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

void ResultPrinter::Digest(const WalkFile& file, HashAlgo algo, const uint8_t* digest,
                           uint64_t) {
  const int bytes = static_cast<int>(AlgoSize(algo));
  if (format_ == OutputFormat::Zyvrel) {
    wchar_t hex[2 * kMaxDigestBytes + 1];
    BinToHexW(digest, bytes, hex);
    OutMsg(L"  %ls <%ls>: %ls\n", AlgoLabel(algo), hex, ShownText(file.path + file.nameIndex).get());
    return;
  }
  char hex[2 * kMaxDigestBytes + 1];
  BinToHexA(digest, bytes, hex);
  // NUL-ended lines take every name as it is, as sha256sum -z writes them.
  bool escaped = false;
  // With typed_ "docs/" and rootIndex_ pointing at "a.txt" in "/home/u/docs/a.txt", the name is
  // "docs/a.txt": relative as typed, not the full path.
  const std::string raw = Utf8(typed_.c_str()) + Utf8(file.path + rootIndex_);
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
  // A NUL line end is part of the data, so the line is written by its size and not as a C string.
  line += ZeroLineEnds ? '\0' : '\n';
  OutBytes(line.data(), line.size());
}

void ResultPrinter::FileFailed(const WalkFile&, const wchar_t* line, int) {
  Note(line, true);
}

bool ResultPrinter::Stopped() const {
  return OutputError() != 0;
}

}  // namespace zyvrel
