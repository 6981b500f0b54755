// The quoting of names in output lines: a text that needs quoting comes out as one $'...' word
// with no control character, line or paragraph separator in it, and reading it back the way a
// POSIX shell reads $'...' gives the text again, as does the program's own UnquoteText; any other
// text comes out unchanged.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "support/text.h"

using namespace zyvrel;

namespace {

bool Special(wchar_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

// Reads a $'...' word; false when it is not one.
bool Unquote(const std::wstring& q, std::wstring* out) {
  if (q.size() < 3 || q.compare(0, 2, L"$'") != 0 || q.back() != L'\'') return false;
  out->clear();
  for (size_t i = 2; i + 1 < q.size(); ++i) {
    if (q[i] == L'\'') return false;  // an unescaped quote inside
    if (q[i] != L'\\') {
      *out += q[i];
      continue;
    }
    if (i + 2 >= q.size()) return false;  // a backslash right before the closing quote
    const wchar_t e = q[++i];
    int digits = 0;
    switch (e) {
      case L'\\':
        *out += L'\\';
        break;
      case L'\'':
        *out += L'\'';
        break;
      case L't':
        *out += L'\t';
        break;
      case L'n':
        *out += L'\n';
        break;
      case L'r':
        *out += L'\r';
        break;
      case L'x':
        digits = 2;
        break;
      case L'u':
        digits = 4;
        break;
      default:
        return false;
    }
    if (digits) {
      uint32_t v = 0;
      for (int d = 0; d < digits; ++d) {
        if (i + 2 >= q.size()) return false;
        const int h = HexValue(q[++i]);
        if (h < 0) return false;
        v = v << 4 | static_cast<uint32_t>(h);
      }
      *out += static_cast<wchar_t>(v);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text = fuzz::Wide(fuzz::Bytes(data, size));
  // Also as raw wide units, which reach every character the codec can give.
  for (size_t i = 0; i + 4 <= size && text.size() < 4096; i += 4) {
    const uint32_t v =
        static_cast<uint32_t>(data[i] | data[i + 1] << 8 | data[i + 2] << 16) & 0x1FFFFF;
    if (v != 0 && v <= 0x10FFFF) text += static_cast<wchar_t>(v);
  }

  // Any text at all goes through the reader of the form without reading past it.
  std::wstring any;
  if (UnquoteText(text, &any)) FUZZ_REQUIRE(any.size() < text.size());

  const ShownText shown(text.c_str());
  const std::wstring out = shown.get();
  bool special = text.compare(0, 2, L"$'") == 0;
  for (wchar_t c : text) special = special || Special(c);
  FUZZ_REQUIRE(NeedsQuoting(text.c_str()) == special);
  if (!special) {
    FUZZ_REQUIRE(out == text);
    FUZZ_REQUIRE(shown.get() == text.c_str());
    return 0;
  }
  for (wchar_t c : out) FUZZ_REQUIRE(!Special(c));
  std::wstring back;
  FUZZ_REQUIRE(Unquote(out, &back));
  FUZZ_REQUIRE(back == text);
  // The program's own reader of the form (the check mode's) agrees with the shell's reading.
  std::wstring read;
  FUZZ_REQUIRE(UnquoteText(out, &read));
  FUZZ_REQUIRE(read == text);
  FUZZ_REQUIRE(QuoteText(text.c_str()) == out);
  return 0;
}
