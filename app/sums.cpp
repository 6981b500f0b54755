// Reading sums files: one line at a time into an entry (algorithm, digest, name).
#include "app/sums.h"

#include <cwctype>
#include <memory>
#include <string_view>

#include "platform/text.h"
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
    entry->native = true;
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

}  // namespace zyvrel
