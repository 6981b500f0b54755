// Reading sums files: one line at a time into an entry (algorithm, digest, name).
#include "app/sums.h"

#include <algorithm>
#include <cctype>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string_view>

#include "app/jsonlines.h"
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
  out->resize(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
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
bool TakeName(std::string_view name, bool escaped, SumsEntry* entry) {
  if (name.empty()) return false;
  if (!escaped) {
    entry->bytes.assign(name);
  } else if (!GnuUnescape(name, &entry->bytes)) {
    return false;
  }
  entry->name = U8toWString(entry->bytes);
  return true;
}

const AlgoRow* RowForTag(std::string_view tag) {
  // Other names of the same digests: xxhsum writes its 128-bit digest's tag both ways; OpenSSL 3
  // names its digests "SHA2-256", "BLAKE2B-512" and so on.
  static constexpr struct {
    const char* tag;
    HashAlgo algo;
  } kAliases[] = {
      {"XXH3_128", HashAlgo::Xxh3},       {"SHA2-256", HashAlgo::Sha256},
      {"SHA2-512", HashAlgo::Sha512},     {"SHA2-224", HashAlgo::Sha224},
      {"SHA2-384", HashAlgo::Sha384},     {"BLAKE2B-512", HashAlgo::Blake2b},
      {"BLAKE2S-256", HashAlgo::Blake2s},
  };
  for (const auto& alias : kAliases) {
    if (tag == alias.tag) return FindAlgo(alias.algo);
  }
  for (const AlgoRow& row : AlgoRows()) {
    if (tag == row.tag) return &row;
  }
  return nullptr;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The algorithm that one word of a sums file's name names ("md5", "md5sums", "SHA256SUMS",
// "xxh128"): its option word or its tag, in any case, with "sum" or "sums" after it; or the name
// its peer gives its sums files. A family's word ("sha3", "b2", "xxh3") names each member: the
// line's number of digits picks one.
HashAlgo AlgoOfWord(std::wstring word) {
  for (wchar_t& c : word) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
  for (const wchar_t* end : {L"sums", L"sum"}) {
    const size_t n = wcslen(end);
    if (word.size() > n && word.compare(word.size() - n, n, end) == 0) {
      word.resize(word.size() - n);
      break;
    }
  }
  static constexpr struct {
    const wchar_t* word;
    HashAlgo algo;
  } kPeerNames[] = {
      {L"b3", HashAlgo::Blake3},      // b3sum's: B3SUMS, *.b3
      {L"b2", HashAlgo::Blake2b},     // b2sum's: B2SUMS, *.b2
      {L"sha3", HashAlgo::Sha3_256},  // SHA3-256SUMS, *.sha3
      {L"sfv", HashAlgo::Crc32},      // rhash --crc32: *.sfv
  };
  for (const auto& peer : kPeerNames) {
    if (word == peer.word) return peer.algo;
  }
  for (const AlgoRow& row : AlgoRows()) {
    std::wstring tag;
    for (const char* t = row.tag; *t; ++t) tag += static_cast<wchar_t>(tolower(*t));
    if (word == row.option || word == tag) return row.algo;
  }
  return HashAlgo::None;
}

// The reading of a GNU line of `digits` hex digits that neither the option nor the sums file's
// name explains: coreutils' digest of that length, or xxhsum's for 8 and 16. 32 digits are MD5's
// or XXH3-128's (the file's first match tells); every other length is refused.
HashAlgo GnuReadingOf(size_t digits) {
  static constexpr struct {
    size_t digits;
    HashAlgo algo;
  } kReadings[] = {
      {8, HashAlgo::Xxh32},   {16, HashAlgo::Xxh64},   {32, HashAlgo::Md5},
      {40, HashAlgo::Sha1},   {56, HashAlgo::Sha224},  {64, HashAlgo::Sha256},
      {96, HashAlgo::Sha384}, {128, HashAlgo::Sha512},
  };
  for (const auto& r : kReadings) {
    if (r.digits == digits) return r.algo;
  }
  return HashAlgo::None;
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

HashAlgo AlgoNamedBy(const wchar_t* sumsName) {
  if (!sumsName) return HashAlgo::None;
  const wchar_t* base = sumsName;
  for (const wchar_t* p = sumsName; *p; ++p) {
    if (*p == L'/' || *p == platform::kPathSep) base = p + 1;
  }
  // Words are runs of letters and digits: "SUMS.md5", "MD5SUMS", "md5sum.txt", "a.xxh128".
  HashAlgo named = HashAlgo::None;
  std::wstring word;
  for (const wchar_t* p = base;; ++p) {
    if (*p && iswalnum(static_cast<wint_t>(*p))) {
      word += *p;
      continue;
    }
    const HashAlgo algo = AlgoOfWord(word);
    word.clear();
    if (algo != HashAlgo::None) {
      if (named != HashAlgo::None && named != algo) return HashAlgo::None;  // two: neither
      named = algo;
    }
    if (!*p) return named;
  }
}

SumsReader::SumsReader(HashAlgo algo, const wchar_t* sumsName, bool nulLines)
    : algo_(algo),
      named_(AlgoNamedBy(sumsName)),
      nulLines_(nulLines),
      sfvFirst_(named_ == HashAlgo::Crc32) {}

bool SumsReader::ReadOwnResult(const std::string& line, SumsEntry* entry) const {
  if (line.size() < 4 || line[0] != ' ' || line[1] != ' ') return false;
  for (const AlgoRow& row : AlgoRows()) {
    const std::string head = "  " + Narrow(row.label) + " <";
    if (line.compare(0, head.size(), head) != 0) continue;
    if (!Takes(row.algo)) return false;
    const size_t hexEnd = head.size() + 2 * row.size;
    if (line.size() < hexEnd + 3 || line.compare(hexEnd, 3, ">: ") != 0) return false;
    if (!ParseHex(std::string_view(line).substr(head.size(), 2 * row.size), &entry->digest)) {
      return false;
    }
    const std::wstring shown = U8toWString(std::string_view(line).substr(hexEnd + 3));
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

bool SumsReader::Takes(HashAlgo algo) const {
  // b2sum -c reads BLAKE2b at every length; so does --blake2b.
  return algo_ == HashAlgo::None || algo == algo_ ||
         (algo_ == HashAlgo::Blake2b && IsBlake2b(algo));
}

bool SumsReader::ReadTagLine(std::string_view text, SumsEntry* entry) const {
  // "TAG (name) = hex" and its looser kin, as coreutils reads them: blanks may pad the tag
  // (rhash's "MD5   (name) = hex") or be left out around the '=' (OpenSSL's "MD5(name)= hex").
  // The name ends at the last ')', so it may hold one itself.
  const bool escaped = !text.empty() && text[0] == '\\';
  if (escaped) text.remove_prefix(1);
  size_t open = text.find_first_of(" (");
  if (open == std::string_view::npos) return false;
  const AlgoRow* row = RowForTag(text.substr(0, open));
  if (!row || !Takes(row->algo)) return false;
  while (open < text.size() && text[open] == ' ') ++open;
  const size_t close = text.rfind(')');
  if (open >= text.size() || text[open] != '(' || close == std::string_view::npos ||
      close < open + 2) {
    return false;
  }
  size_t at = close + 1;
  while (at < text.size() && IsBlank(text[at])) ++at;
  if (at >= text.size() || text[at] != '=') return false;
  ++at;
  while (at < text.size() && IsBlank(text[at])) ++at;
  const std::string_view hex = text.substr(at);
  if (hex.size() != 2 * row->size || !ParseHex(hex, &entry->digest)) return false;
  if (!TakeName(text.substr(open + 1, close - open - 1), escaped, entry)) return false;
  entry->algo = row->algo;
  entry->orAlgo = HashAlgo::None;
  entry->guessed = false;
  return true;
}

bool SumsReader::ReadGnuLine(std::string_view text, SumsEntry* entry) {
  const bool escaped = !text.empty() && text[0] == '\\';
  if (escaped) text.remove_prefix(1);
  // xxhsum writes XXH3's 64 bits with this prefix, which tells them from XXH64's.
  constexpr std::string_view kXxh3Prefix = "XXH3_";
  const bool xxh3Prefix = text.substr(0, kXxh3Prefix.size()) == kXxh3Prefix;
  if (xxh3Prefix) text.remove_prefix(kXxh3Prefix.size());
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
  if (digits % 2 != 0) return false;
  const auto bytes = static_cast<uint32_t>(digits / 2);
  HashAlgo algo = HashAlgo::None;
  HashAlgo orAlgo = HashAlgo::None;
  bool guessed = false;
  if (xxh3Prefix) {
    algo = Takes(HashAlgo::Xxh3_64) ? HashAlgo::Xxh3_64 : HashAlgo::None;
  } else if (algo_ != HashAlgo::None) {
    // The option's digest; --blake2b takes BLAKE2b at the line's length, as b2sum -c does.
    algo = algo_ == HashAlgo::Blake2b ? Blake2bOfBytes(bytes) : algo_;
  } else if (const HashAlgo named = FamilyMemberOfSize(named_, bytes); named != HashAlgo::None) {
    // A length that the file's name's digest (or one of its family) writes is its: B3SUMS is
    // BLAKE3, B2SUMS BLAKE2b at the line's length, SHA3-256SUMS SHA3-256.
    algo = named;
  } else if ((algo = GnuReadingOf(digits)) == HashAlgo::Md5) {
    // 32 digits are else either, the cryptographic one tried first: an md5sum file still
    // checks as MD5, and this program's own XXH3-128 lines check too.
    orAlgo = HashAlgo::Xxh3;
  } else {
    guessed = algo != HashAlgo::None;
  }
  if (algo == HashAlgo::None || digits != 2 * AlgoSize(algo)) return false;
  if (!ParseHex(text.substr(0, digits), &entry->digest)) return false;
  if (!TakeName(text.substr(nameAt), escaped, entry)) return false;
  if (orAlgo != HashAlgo::None) assumedMd5_ = true;
  separator_ = separator;
  entry->algo = algo;
  entry->orAlgo = orAlgo;
  entry->guessed = guessed;
  return true;
}

bool SumsReader::ReadSfvLine(std::string_view text, SumsEntry* entry) const {
  // "name CRC32" as rhash --crc32 and the SFV tools write it: the name, blanks, then eight hex
  // digits (upper case, as they write them, or lower).
  if (!Takes(HashAlgo::Crc32)) return false;
  const size_t blank = text.find_last_of(" \t");
  if (blank == std::string_view::npos || text.size() - blank - 1 != 8) return false;
  if (!ParseHex(text.substr(blank + 1), &entry->digest)) return false;
  std::string_view name = text.substr(0, blank);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  if (!TakeName(name, false, entry)) return false;
  entry->algo = HashAlgo::Crc32;
  entry->orAlgo = HashAlgo::None;
  entry->guessed = false;
  return true;
}

bool SumsReader::ReadHeader(const std::string& line) {
  // "<folder><separator> :", the folder quoted when it needs it. Headers hold full paths.
  const std::wstring text = U8toWString(line);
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
  // Blank lines and comments ('#', and SFV's ';', which no other line begins with).
  if (line.empty() || line[0] == '#' || line[0] == ';') return SumsLine::Ignored;
  // A name cannot hold a NUL; cut there, it would name another file.
  if (line.find('\0') != std::string::npos) return SumsLine::Malformed;
  if (line[0] == '{') return ReadJsonLine(line, algo_, entry);  // a JSON Lines object
  if (ReadOwnResult(line, entry)) return SumsLine::Entry;
  if (IsRunLine(line)) return SumsLine::Ignored;
  // Blanks before a tag or GNU line are passed over, as coreutils passes them.
  std::string_view text(line);
  while (!text.empty() && IsBlank(text[0])) text.remove_prefix(1);
  // An SFV file's lines are read as such first: an SFV name may look like a GNU line's digest.
  if (sfvFirst_ && ReadSfvLine(text, entry)) return SumsLine::Entry;
  if (ReadTagLine(text, entry)) return SumsLine::Entry;
  if (ReadGnuLine(text, entry)) return SumsLine::Entry;
  if (!sfvFirst_ && ReadSfvLine(text, entry)) return SumsLine::Entry;
  if (ReadHeader(line)) return SumsLine::Ignored;
  return SumsLine::Malformed;
}

}  // namespace zyvrel
