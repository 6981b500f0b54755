// JSON Lines: the objects written and read through nlohmann/json; names, times and base64 here.
#include "app/jsonlines.h"

#include <nlohmann/json.hpp>

#include "platform/probe.h"
#include "support/text.h"

namespace zyvrel {

namespace {

using Json = nlohmann::ordered_json;

// The length of the valid UTF-8 character at text[i], 0 when none starts there.
size_t Utf8CharAt(std::string_view text, size_t i) {
  // The code point is dropped; the qualified name calls the three-parameter function, not this
  // one.
  uint32_t code;
  return zyvrel::Utf8CharAt(text, i, &code);
}

// The buffer fits two digits for each byte of the longest digest and the ending NUL, at which the
// returned string stops.
std::string HexOf(HashAlgo algo, const uint8_t* bytes) {
  char hex[2 * kMaxDigestBytes + 1];
  BinToHexA(bytes, static_cast<int>(AlgoSize(algo)), hex);
  return hex;
}

// Narrows character by character, which holds for ASCII labels; a null label gives an empty
// string.
std::string LabelOf(HashAlgo algo) {
  std::string out;
  for (const wchar_t* p = AlgoLabel(algo); p && *p; ++p) out += static_cast<char>(*p);
  return out;
}

// Compares with what LabelOf writes, case included, so reading mirrors writing. An unknown label
// gives None, which ReadJsonLine rejects.
HashAlgo AlgoOfLabel(const std::string& label) {
  for (const AlgoRow& row : AlgoRows()) {
    if (LabelOf(row.algo) == label) return row.algo;
  }
  return HashAlgo::None;
}

// The length must be exactly that of the algorithm's digest. An even position stores the high half
// of a byte and the next one ORs in the low half: "a5" gives 0xA0, then 0xA5. On false, out may be
// partly filled.
bool ReadHex(const std::string& hex, HashAlgo algo, std::vector<uint8_t>* out) {
  if (hex.size() != 2 * AlgoSize(algo)) return false;
  out->resize(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    (*out)[i / 2] = static_cast<uint8_t>(i % 2 ? ((*out)[i / 2] | v) : v << 4);
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 has y = -1, which gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: March 1 gives 0, February 29 gives 337 + 29 - 1 = 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + doe - 719468;
}

// Takes exactly n digits, with no sign or blank, and leaves value alone on failure. The callers
// ask for at most 9, far from overflow.
bool Digits(std::string_view text, size_t at, size_t n, int64_t* value) {
  if (at + n > text.size()) return false;
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

std::string NameBytes(const wchar_t* name) {
  if constexpr (sizeof(wchar_t) != 2) {
    // POSIX: the text decodes back to the name's own bytes (U+DC80 + byte for a byte that was
    // not UTF-8).
    return WtoU8String(name);
  } else {
    // UTF-16, an unpaired surrogate included (WTF-8).
    std::string out;
    for (const wchar_t* p = name; *p; ++p) {
      uint32_t c = static_cast<uint16_t>(*p);
      // At the last character p[1] is the ending zero, which is no low surrogate. D83D DE00 joins
      // as 0x10000 + 0xF400 + 0x200 = 0x1F600.
      if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(p[1]) - 0xDC00);
        ++p;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        // An unpaired surrogate lands here as well: D800 becomes ED A0 80, the form NameFromBytes
        // looks for.
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
}

std::wstring NameFromBytes(std::string_view bytes) {
  if constexpr (sizeof(wchar_t) != 2) {
    return U8toWString(bytes);
  } else {
    // WTF-8 back to UTF-16; a byte that starts no character becomes U+FFFD.
    std::wstring out;
    for (size_t i = 0; i < bytes.size();) {
      const uint8_t c = static_cast<uint8_t>(bytes[i]);
      size_t n = Utf8CharAt(bytes, i);
      uint32_t cp = 0;
      // Without this case ED A0 80 would turn into three U+FFFD instead of going back to D800, and
      // the name would no longer match its file.
      if (n == 0 && c == 0xED && i + 2 < bytes.size() &&
          (static_cast<uint8_t>(bytes[i + 1]) & 0xE0) == 0xA0 &&
          (static_cast<uint8_t>(bytes[i + 2]) & 0xC0) == 0x80) {
        n = 3;  // a surrogate on its own
      }
      if (n == 0) {
        out += static_cast<wchar_t>(0xFFFD);
        ++i;
        continue;
      }
      // Strips the length bits of the first byte: the mask is 0x1F for two bytes, 0x0F for three
      // and 0x07 for four.
      cp = n == 1 ? c : c & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<uint8_t>(bytes[i + k]) & 0x3F);
      if (cp >= 0x10000) {
        // Undoes the joining in NameBytes: 0x1F600 less 0x10000 is 0xF600, which splits into D83D
        // and DE00.
        out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        out += static_cast<wchar_t>(cp);
      }
      i += n;
    }
    return out;
  }
}

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8CharAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8CharAt(text, i);
    if (n == 0) {
      // U+FFFD, once for each byte that starts no character. Moving on by a single byte keeps a
      // valid character right after a bad byte.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact length: each started group of three bytes gives four characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      v = v << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      // n bytes need n + 1 digits, and '=' fills the rest: "M" (0x4D) gives digits 19 and 16, so
      // "TQ==".
      out += k <= n ? kDigits[v >> (18 - 6 * k) & 0x3F] : '=';
    }
  }
  return out;
}

bool FromBase64(std::string_view text, std::string* out) {
  out->clear();
  // Padding is required, so the length is a multiple of four. Empty text passes and gives no
  // bytes.
  if (text.size() % 4 != 0) return false;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    size_t pad = 0;
    // Padding counts only at the end of the last group; a '=' elsewhere reaches value() and fails
    // the text.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = value(text[i + k]);
        if (d < 0) return false;
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    for (size_t k = 0; k < 3 - pad; ++k) *out += static_cast<char>(v >> (16 - 8 * k) & 0xFF);
  }
  return true;
}

std::string UtcNanosText(int64_t nanos) {
  int64_t seconds = nanos / 1000000000;
  int64_t rest = nanos % 1000000000;
  // Division rounds toward zero, so a time before 1970 can leave a negative rest. -1 becomes
  // second -1 with 999999999 nanoseconds, the last instant of 1969.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  const platform::CalendarTime t = platform::CalendarOfSeconds(seconds, static_cast<int32_t>(rest));
  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", digit by digit (one per file and field: no formatter).
  char text[] = "0000-00-00T00:00:00.000000000Z";
  // Fills a field from its last digit backward, with leading zeros; the separators of the template
  // stay in place.
  const auto put = [&](int at, int digits, uint64_t v) {
    for (int k = at + digits - 1; k >= at; --k, v /= 10) text[k] = static_cast<char>('0' + v % 10);
  };
  put(0, 4, t.year);
  put(5, 2, t.month);
  put(8, 2, t.day);
  put(11, 2, t.hour);
  put(14, 2, t.minute);
  put(17, 2, t.second);
  put(20, 9, static_cast<uint64_t>(rest));
  return text;
}

bool ReadUtcNanos(std::string_view text, int64_t* nanos) {
  // YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ
  if (text.size() != 30 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[29] != 'Z') {
    return false;
  }
  int64_t y, mo, d, h, mi, s, ns;
  if (!Digits(text, 0, 4, &y) || !Digits(text, 5, 2, &mo) || !Digits(text, 8, 2, &d) ||
      !Digits(text, 11, 2, &h) || !Digits(text, 14, 2, &mi) || !Digits(text, 17, 2, &s) ||
      !Digits(text, 20, 9, &ns)) {
    return false;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  *nanos = ((DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000000000) + ns;
  return true;
}

// The objects are put together field by field, in their fixed order; each text goes through the
// library's own string writer (quotes and escapes), the rest is digits.
namespace {

// utf8 must already be valid UTF-8, since the plain path copies it unchecked. The key is written
// unescaped, so it must hold no quote, backslash or control character.
void PutText(std::string* out, const char* key, const std::string& utf8) {
  *out += '"';
  *out += key;
  *out += "\":";
  // A text with nothing to escape is written as the library would write it: between quotes.
  bool plain = true;
  for (char c : utf8) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      plain = false;
      break;
    }
  }
  if (plain) {
    *out += '"';
    *out += utf8;
    *out += '"';
    return;
  }
  *out += Json(utf8).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Written as bare digits over the full 64-bit range; LineFields takes it back through
// number_unsigned.
void PutNumber(std::string* out, const char* key, uint64_t value) {
  *out += '"';
  *out += key;
  *out += "\":";
  *out += std::to_string(value);
}

// A name that is not UTF-8 is written twice: "name" is a lossy text to read, "name_b64" holds the
// exact bytes. The bytes 61 FF give "a" with U+FFFD, and "Yf8=".
void PutNameFields(std::string* out, const std::string& nameBytes) {
  if (IsUtf8(nameBytes)) {
    PutText(out, "name", nameBytes);
    return;
  }
  PutText(out, "name", ReplaceInvalidUtf8(nameBytes));
  *out += ',';
  PutText(out, "name_b64", Base64(nameBytes));
}

}  // namespace

// Null facts and an empty digests span leave their fields out.
std::string JsonFileLine(const std::string& nameBytes, const JsonFacts* facts,
                         std::span<const JsonDigestRef> digests) {
  std::string out = "{";
  out.reserve(256);
  PutNameFields(&out, nameBytes);
  if (facts) {
    out += ',';
    PutNumber(&out, "size", facts->size);
    out += ',';
    PutText(&out, "mtime", UtcNanosText(facts->mtime));
    out += ',';
    PutText(&out, "ctime", UtcNanosText(facts->ctime));
    out += ',';
    PutNumber(&out, "ino", facts->ino);
  }
  // The first digest is the one in "algo" and "digest"; ReadJsonLine falls back on that "algo"
  // when no algorithm is asked for.
  if (!digests.empty()) {
    out += ',';
    PutText(&out, "algo", LabelOf(digests[0].algo));
    out += ',';
    PutText(&out, "digest", HexOf(digests[0].algo, digests[0].bytes));
  }
  // With several digests the first is repeated here, so "digests" is complete and a reader needs
  // no other field.
  if (digests.size() > 1) {
    out += ",\"digests\":{";
    for (size_t i = 0; i < digests.size(); ++i) {
      if (i > 0) out += ',';
      PutText(&out, LabelOf(digests[i].algo).c_str(), HexOf(digests[i].algo, digests[i].bytes));
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

// Carries no digest, which is how ReadJsonLine knows to pass over it as Ignored. The error text is
// repaired first, as PutText needs valid UTF-8.
std::string JsonErrorLine(const std::string& nameBytes, const std::string& error) {
  std::string out = "{";
  PutNameFields(&out, nameBytes);
  out += ',';
  PutText(&out, "error", ReplaceInvalidUtf8(error));
  out += "}\n";
  return out;
}

namespace {

// One text field of a line: there or not, a text or another value, and the text.
struct TextField {
  // Kept apart so that ReadJsonLine can tell a missing field from one of the wrong type: "name":5
  // is present but no text.
  bool present = false;
  bool text = false;
  std::string value;
};

// The fields of one line, taken from the library's event parser (no tree of the object is
// built): the top-level members this program knows, and the texts of "digests".
class LineFields final : public nlohmann::json_sax<Json> {
 public:
  TextField name, nameB64, algo, digest, mtime, ctime;
  std::optional<uint64_t> size, ino;
  bool error = false;  // an "error" member
  bool digestsSeen = false;
  bool digestsBad = false;  // "digests" is no object of texts
  std::vector<std::pair<std::string, std::string>> digests;
  bool notObject = false;

  bool null() override { return Other(); }
  bool boolean(bool) override { return Other(); }
  bool number_integer(number_integer_t) override { return Other(); }
  // A negative or fractional number arrives through another callback, so size and ino then stay
  // empty.
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && key_ == "size") size = v;
    if (depth_ == 1 && key_ == "ino") ino = v;
    return Other();
  }
  bool number_float(number_float_t, const string_t&) override { return Other(); }
  bool binary(binary_t&) override { return Other(); }
  // Depth decides what a string is: a digest at 2 inside "digests", a known field at 1. Strings
  // nested elsewhere are dropped.
  bool string(string_t& v) override {
    if (depth_ == 2 && inDigests_) {
      digests.emplace_back(digestKey_, std::move(v));
      return true;
    }
    if (depth_ == 1) {
      if (TextField* f = Field()) {
        f->present = f->text = true;
        f->value = std::move(v);
      }
      if (key_ == "error") error = true;
      return true;
    }
    if (depth_ == 0) notObject = true;
    return true;
  }
  bool start_object(std::size_t) override {
    // depth_ is still that of the parent here, so 1 means that this object is the value of a
    // top-level member. Member() must also run before the increment, as it only acts at depth 1.
    if (depth_ == 1 && key_ == "digests") inDigests_ = digestsSeen = true;
    if (depth_ == 2 && inDigests_) digestsBad = true;
    Member();
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Nested keys leave key_ alone, so it names the current top-level member until the next one
    // starts.
    if (depth_ == 1) key_ = std::move(k);
    if (depth_ == 2 && inDigests_) digestKey_ = std::move(k);
    return true;
  }
  bool end_object() override {
    // Back at depth 1 the value of a top-level member has ended, and with it "digests" if it was
    // open.
    if (--depth_ == 1) inDigests_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && key_ == "digests") digestsSeen = digestsBad = true;
    if (depth_ == 2 && inDigests_) digestsBad = true;
    Member();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // False makes sax_parse fail, which turns a syntax error into Malformed rather than an
  // exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  TextField* Field() {
    if (key_ == "name") return &name;
    if (key_ == "name_b64") return &nameB64;
    if (key_ == "algo") return &algo;
    if (key_ == "digest") return &digest;
    if (key_ == "mtime") return &mtime;
    if (key_ == "ctime") return &ctime;
    return nullptr;
  }
  // A top-level member that is no text (a number, an object, an array, null, a boolean).
  void Member() {
    if (depth_ == 0) return;
    if (depth_ == 1) {
      if (TextField* f = Field()) {
        f->present = true;
        f->text = false;
      }
      if (key_ == "error") error = true;
      if (key_ == "digests" && !inDigests_) digestsSeen = true;
    }
  }
  // Shared by the values that are neither text nor container. It returns true so that parsing goes
  // on, and ReadJsonLine judges the collected flags afterwards.
  bool Other() {
    if (depth_ == 0) notObject = true;
    if (depth_ == 2 && inDigests_) digestsBad = true;
    Member();
    return true;
  }

  // 0 outside the line's object, 1 among its members, 2 and more inside a member's object or
  // array.
  int depth_ = 0;
  std::string key_;
  std::string digestKey_;
  bool inDigests_ = false;
};

}  // namespace

// Parses the line into LineFields, then settles the name, the digests and the one to check. entry
// is written only after the last rejection, so any result but Entry leaves it as it was.
SumsLine ReadJsonLine(std::string_view line, HashAlgo wanted, SumsEntry* entry) {
  LineFields f;
  if (line.empty() || line[0] != '{' || !Json::sax_parse(line, &f) || f.notObject) {
    return SumsLine::Malformed;
  }
  std::string bytes;
  // The exact bytes win over the readable "name". A bad "name_b64" fails the line rather than
  // falling back on a name that may be lossy.
  if (f.nameB64.present) {
    if (!f.nameB64.text || !FromBase64(f.nameB64.value, &bytes)) return SumsLine::Malformed;
  } else if (f.name.present && f.name.text) {
    bytes = std::move(f.name.value);
  } else {
    return SumsLine::Malformed;
  }
  if (bytes.empty() || bytes.find('\0') != std::string::npos) return SumsLine::Malformed;
  // Every digest the line holds: "digests", else "algo" and "digest".
  std::vector<SumsDigest> digests;
  // "digests" takes precedence over the single pair. One unknown label or one hex text of the
  // wrong length fails the whole line, not just that digest.
  if (f.digestsSeen) {
    if (f.digestsBad) return SumsLine::Malformed;
    for (const auto& [label, hex] : f.digests) {
      SumsDigest d{AlgoOfLabel(label), {}};
      if (d.algo == HashAlgo::None || !ReadHex(hex, d.algo, &d.bytes)) return SumsLine::Malformed;
      digests.push_back(std::move(d));
    }
  } else if (f.algo.present || f.digest.present) {
    if (!f.algo.present || !f.digest.present || !f.algo.text || !f.digest.text) {
      return SumsLine::Malformed;
    }
    SumsDigest d{AlgoOfLabel(f.algo.value), {}};
    if (d.algo == HashAlgo::None || !ReadHex(f.digest.value, d.algo, &d.bytes)) {
      return SumsLine::Malformed;
    }
    digests.push_back(std::move(d));
  }
  // Reached also with an empty "digests" object. A line with an "error" member is then a recorded
  // failure, not a formatting error.
  if (digests.empty()) return f.error ? SumsLine::Ignored : SumsLine::Malformed;
  // The digest checked: the option's, else the line's "algo" (the first).
  HashAlgo take = wanted;
  if (take == HashAlgo::None) {
    // An unknown label in "algo" gives None here, matches no digest below, and so ends as
    // Malformed.
    take = f.algo.present && f.algo.text ? AlgoOfLabel(f.algo.value) : digests[0].algo;
  }
  const SumsDigest* chosen = nullptr;
  // No break, so if a label is repeated the last digest counts.
  for (const SumsDigest& d : digests) {
    if (d.algo == take) chosen = &d;
  }
  if (!chosen) return SumsLine::Malformed;
  entry->algo = chosen->algo;
  entry->orAlgo = HashAlgo::None;
  // Copied while digests still owns what chosen points to; the vector is moved into entry further
  // down.
  entry->digest = chosen->bytes;
  entry->native = false;
  entry->json = true;
  entry->bytes = std::move(bytes);
  // Reads entry->bytes because the local bytes has just been moved from.
  entry->name = NameFromBytes(entry->bytes);
  entry->digests = std::move(digests);
  // The facts, each where the line has it in its form.
  entry->size = f.size;
  entry->ino = f.ino;
  int64_t t = 0;
  // A time that is no text or not in the written form is passed over; the line still counts as an
  // entry.
  if (f.mtime.text && ReadUtcNanos(f.mtime.value, &t)) entry->mtime = t;
  if (f.ctime.text && ReadUtcNanos(f.ctime.value, &t)) entry->ctime = t;
  return SumsLine::Entry;
}

}  // namespace zyvrel
