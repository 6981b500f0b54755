// The formatting helpers with any arguments and sizes (the formats are the program's own, never
// taken from the input): bounded formatting measures, cuts and terminates as it says, lowercase
// hex, the wide copies with their surrogate rule, path joining and the rotating rings.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/text.h"
#include "support/text.h"

using namespace zyvrel;

namespace {

// Takes the length from a measuring call with no buffer, then holds it and the bounded output
// against snprintf's text. The caller cuts text to 4000 bytes, so whole always has room.
void CheckNarrow(const std::string& text, int number, int size) {
  const char* format = "%s|%d|%5.2f|%%";
  const int need = FmtA(nullptr, 0, format, text.c_str(), number, number / 7.0);
  char whole[8192];
  std::snprintf(whole, sizeof whole, format, text.c_str(), number, number / 7.0);
  FUZZ_REQUIRE(need == static_cast<int>(std::strlen(whole)));
  // One element more than FmtA is told of; its '#' must survive, which shows that nothing is
  // written past size.
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 0) + 1, '#');
  const int got =
      FmtA(size > 0 ? buf.data() : buf.data(), size, format, text.c_str(), number, number / 7.0);
  if (size < 1) {
    FUZZ_REQUIRE(got == 0 && buf[0] == '#');
    return;
  }
  // With need 20 and size 8, got is 7, the terminator is at index 7 and the '#' at index 8 is
  // untouched.
  FUZZ_REQUIRE(got == std::min(need, size - 1) && buf[static_cast<size_t>(got)] == 0);
  FUZZ_REQUIRE(std::memcmp(buf.data(), whole, static_cast<size_t>(got)) == 0);
  FUZZ_REQUIRE(buf[static_cast<size_t>(size)] == '#');
  const char* ring = FmtTmpA(format, text.c_str(), number, number / 7.0);
  // At most 4000 bytes of text and 23 of the rest stay below 4095, so this compares the strings to
  // their ends.
  FUZZ_REQUIRE(std::strncmp(ring, whole, 4095) == 0);
}

void CheckWide(const std::wstring& text, int number, int size) {
  const wchar_t* format = L"%ls<%d>";
  const int need = FmtW(nullptr, 0, format, text.c_str(), number);
  // The expected text is joined by hand instead of formatted. A lone high surrogate at the end of
  // text must come through, since FmtW, unlike StrCpyW, does not drop it.
  const std::wstring whole = text + L"<" + std::to_wstring(number) + L">";
  FUZZ_REQUIRE(need == static_cast<int>(whole.size()));
  std::vector<wchar_t> buf(static_cast<size_t>(size > 0 ? size : 0) + 1, L'#');
  const int got = FmtW(buf.data(), size, format, text.c_str(), number);
  if (size < 1) {
    FUZZ_REQUIRE(got == 0 && buf[0] == L'#');
    return;
  }
  FUZZ_REQUIRE(got == std::min(need, size - 1) && buf[static_cast<size_t>(got)] == 0);
  FUZZ_REQUIRE(whole.compare(0, static_cast<size_t>(got), buf.data()) == 0);
  FUZZ_REQUIRE(buf[static_cast<size_t>(size)] == L'#');
}

// StrCpyW and StrDupW drop a high surrogate that ends the text, while StrCpyNW counts and keeps it
// like any other unit. For "ab" plus 0xD800, StrCpyW returns 2 and StrCpyNW with n = 4 returns 3.
void CheckCopies(const std::wstring& text, int n) {
  const bool lone = !text.empty() && IsHighSurrogate(text.back());
  const std::wstring kept = lone ? text.substr(0, text.size() - 1) : text;
  std::vector<wchar_t> dst(text.size() + 1, L'#');
  FUZZ_REQUIRE(StrCpyW(dst.data(), text.c_str()) == static_cast<int>(kept.size()));
  FUZZ_REQUIRE(kept == dst.data());
  std::unique_ptr<wchar_t[]> dup(StrDupW(text.c_str()));
  FUZZ_REQUIRE(kept == dup.get());
  std::vector<wchar_t> bounded(static_cast<size_t>(n > 0 ? n : 0) + 1, L'#');
  const int got = StrCpyNW(bounded.data(), text.c_str(), n);
  if (n <= 0) {
    FUZZ_REQUIRE(got == 0 && bounded[0] == L'#');
  } else {
    FUZZ_REQUIRE(got == std::min(static_cast<int>(text.size()), n - 1));
    FUZZ_REQUIRE(text.compare(0, static_cast<size_t>(got), bounded.data()) == 0);
    FUZZ_REQUIRE(bounded[static_cast<size_t>(n)] == L'#');
  }
}

void CheckPath(const std::wstring& dir, const std::wstring& name) {
  std::vector<wchar_t> dst(dir.size() + name.size() + 3, L'#');
  const int len = MakePath(dst.data(), dir.c_str(), name.c_str());
  std::wstring want = dir;
  // The surrogate goes before the separator is looked at, so a directory that ends in a separator
  // and a lone surrogate gets no second separator. An empty directory gets none at all and leaves
  // just the name.
  if (!want.empty() && IsHighSurrogate(want.back())) want.pop_back();
  if (!want.empty() && want.back() != platform::kPathSep) want += platform::kPathSep;
  want += name;
  FUZZ_REQUIRE(len == static_cast<int>(want.size()) && want == dst.data());
}

void CheckHex(const std::string& bytes) {
  std::vector<char> a(2 * bytes.size() + 1);
  std::vector<wchar_t> w(2 * bytes.size() + 1);
  const int n = static_cast<int>(bytes.size());
  FUZZ_REQUIRE(BinToHexA(bytes.data(), n, a.data()) == 2 * n);
  FUZZ_REQUIRE(BinToHexW(bytes.data(), n, w.data()) == 2 * n);
  for (int i = 0; i < n; ++i) {
    char two[3];
    // Without the cast a byte such as 0x80 would be sign-extended where char is signed, print as
    // ffffff80 and be cut to "ff".
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
    FUZZ_REQUIRE(a[2 * i] == two[0] && a[2 * i + 1] == two[1]);
    FUZZ_REQUIRE(w[2 * i] == two[0] && w[2 * i + 1] == two[1]);
  }
  FUZZ_REQUIRE(a[2 * bytes.size()] == 0 && w[2 * bytes.size()] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Three bytes less 2^23 give -8388608 to 8388607, so both signs are formatted.
  const int number = static_cast<int>(data[0] | data[1] << 8 | data[2] << 16) - (1 << 23);
  // From -2 to 61: sizes of 0 and below must write nothing, and small ones cut most texts.
  const int small = data[3] % 64 - 2;
  std::vector<std::string> parts = fuzz::Split(data + 4, size - 4);
  if (parts.size() < 2) parts.emplace_back();
  const std::string& first = parts[0];
  const std::wstring wide = fuzz::Wide(first);
  // A wide text that may end in a lone high surrogate.
  std::wstring withSurrogate = wide;
  // The low bit of number decides whether a surrogate is added and the next ten bits choose it
  // from 0xD800 to 0xDBFF; 5 gives 0xD802.
  if (number & 1) withSurrogate += static_cast<wchar_t>(0xD800 + (number >> 1 & 0x3FF));

  CheckNarrow(first.substr(0, 4000), number, small);
  CheckWide(withSurrogate, number, small);
  CheckCopies(withSurrogate, small);
  CheckPath(withSurrogate, fuzz::Wide(parts[1]));
  // Hex takes the whole input, the four leading bytes and any zero bytes included.
  CheckHex(std::string(reinterpret_cast<const char*>(data), size));

  // The rings: each result is the conversion, valid while later calls use other slots.
  const wchar_t* w = U8toWTmp(first.c_str());
  // Converts wide, not withSurrogate, because the result must equal the original bytes. Both
  // pointers are taken before either is checked, so the first must outlive the second call.
  const char* b = WtoU8Tmp(wide.c_str());
  FUZZ_REQUIRE(w && wide == w);
  FUZZ_REQUIRE(b && first == b);
  return 0;
}
