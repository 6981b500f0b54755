// Tests of the text helpers and of the POSIX UTF-8 codec beneath them.
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/text.h"

namespace zyvrel {
namespace {

using platform::Utf8ToWide;
using platform::WideToUtf8;

// Wide text from code units, so that no hex escape in a literal swallows the next character.
std::wstring U(std::initializer_list<uint32_t> units) {
  // One unit becomes one wchar_t, with no pairing of surrogates: U({0x1F600}) is a single element.
  // This relies on a wchar_t of 32 bits.
  std::wstring s;
  for (uint32_t u : units) s.push_back(static_cast<wchar_t>(u));
  return s;
}

// Measures first, then converts into exactly the measured capacity. Both results count the
// terminator, so the text is need - 1 units long: "abc" measures 4. The bytes are passed as a C
// string, so they must not contain a NUL.
std::wstring Decode(const std::string& bytes) {
  const int need = Utf8ToWide(bytes.c_str(), nullptr, 0);
  std::vector<wchar_t> out(need + 1, L'?');
  EXPECT_EQ(Utf8ToWide(bytes.c_str(), out.data(), need), need);
  EXPECT_EQ(out[need - 1], L'\0');
  return std::wstring(out.data(), need - 1);
}

// The reverse of Decode, with the same two passes. The spare element past the capacity is never
// offered to the converter.
std::string Encode(const std::wstring& wide) {
  const int need = WideToUtf8(wide.c_str(), nullptr, 0);
  std::vector<char> out(need + 1, '?');
  EXPECT_EQ(WideToUtf8(wide.c_str(), out.data(), need), need);
  EXPECT_EQ(out[need - 1], '\0');
  return std::string(out.data(), need - 1);
}

// Only bytes from 0x80 up are escaped, so escapes lie in 0xDC80..0xDCFF. Valid UTF-8 never decodes
// to a surrogate, so an escape cannot be mistaken for real text.
constexpr uint32_t kEsc = 0xDC00;  // an undecodable byte b comes out as kEsc + b
const std::string kFffd = "\xEF\xBF\xBD";
const std::string kEuro = "\xE2\x82\xAC";      // U+20AC
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600

// ---------------------------------------------------------------------------------------------
// The codec

TEST(Utf8Codec, ValidTextDecodesToCodePointsAndEncodesBack) {
  // The entries sit on the edges where the encoded length changes, such as U+07FF with two bytes
  // and U+0800 with three, and on both sides of the surrogate gap, U+D7FF and U+E000.
  const struct {
    std::string bytes;
    std::wstring wide;
  } cases[] = {
      {"", L""},
      {"abc", L"abc"},
      {"\xC2\x80", U({0x80})},
      {"\xDF\xBF", U({0x7FF})},
      {"\xE0\xA0\x80", U({0x800})},
      {"\xED\x9F\xBF", U({0xD7FF})},
      {"\xEE\x80\x80", U({0xE000})},
      {"\xEF\xBF\xBF", U({0xFFFF})},
      {"\xF0\x90\x80\x80", U({0x10000})},
      {"\xF4\x8F\xBF\xBF", U({0x10FFFF})},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", U({'a', 0xE9, 0x20AC, 0x1F600, 'z'})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.wide) << testing::PrintToString(c.bytes);
    EXPECT_EQ(Encode(c.wide), c.bytes) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Codec, EachByteOfAnInvalidSequenceIsEscapedAndComesBack) {
  // A rejected sequence gives one unit for each byte, not one for the whole sequence, since the
  // encoder could not restore the bytes otherwise. Decoding resumes right after the rejected byte:
  // in C3 C3 A9 the first C3 is escaped alone, and the remaining C3 A9 still forms U+00E9.
  const struct {
    std::string bytes;
    std::wstring wide;
  } cases[] = {
      {"\x80", U({kEsc + 0x80})},
      {"\xFF", U({kEsc + 0xFF})},
      {"\xC0\x80", U({kEsc + 0xC0, kEsc + 0x80})},                   // overlong NUL
      {"\xC1\xBF", U({kEsc + 0xC1, kEsc + 0xBF})},                   // overlong 2-byte
      {"\xE0\x9F\xBF", U({kEsc + 0xE0, kEsc + 0x9F, kEsc + 0xBF})},  // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", U({kEsc + 0xF0, kEsc + 0x8F, kEsc + 0xBF, kEsc + 0xBF})},
      {"\xED\xA0\x80", U({kEsc + 0xED, kEsc + 0xA0, kEsc + 0x80})},  // U+D800
      {"\xED\xBF\xBF", U({kEsc + 0xED, kEsc + 0xBF, kEsc + 0xBF})},  // U+DFFF
      {"\xF4\x90\x80\x80", U({kEsc + 0xF4, kEsc + 0x90, kEsc + 0x80, kEsc + 0x80})},
      {"\xF5\x80\x80\x80", U({kEsc + 0xF5, kEsc + 0x80, kEsc + 0x80, kEsc + 0x80})},
      {"\xE2\x82", U({kEsc + 0xE2, kEsc + 0x82})},  // cut by the end
      {"\xF0\x9F\x98", U({kEsc + 0xF0, kEsc + 0x9F, kEsc + 0x98})},
      {std::string("\xE2\x82") + "A", U({kEsc + 0xE2, kEsc + 0x82, 'A'})},  // cut by ASCII
      {"\xC3\xC3\xA9", U({kEsc + 0xC3, 0xE9})},                             // cut by a lead byte
      {"a\xFF\xC3\xA9", U({'a', kEsc + 0xFF, 0xE9})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.wide) << testing::PrintToString(c.bytes);
    // An escape turns back into its raw byte: 0xDCE2 less 0xDC00 is E2.
    EXPECT_EQ(Encode(c.wide), c.bytes) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Codec, UnencodableWideValuesBecomeReplacementCharacter) {
  // Surrogates outside 0xDC80..0xDCFF and values above 0x10FFFF have no bytes to stand for. The
  // last case shows that 0xD800 followed by 0xDC80 is not joined as a UTF-16 pair: the first is
  // replaced and the second becomes byte 80.
  const struct {
    std::wstring wide;
    std::string bytes;
  } cases[] = {
      {U({0xD800}), kFffd},     {U({0xDBFF}), kFffd},
      {U({0xDC00}), kFffd},  // no byte below 0x80 is ever escaped
      {U({0xDC7F}), kFffd},     {U({0xDD00}), kFffd},
      {U({0xDFFF}), kFffd},     {U({0x110000}), kFffd},
      {U({0xFFFFFFFF}), kFffd}, {U({'a', 0xD800, 0xDC80, 'b'}), "a" + kFffd + "\x80" + "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.wide), c.bytes);
}

TEST(Utf8Codec, ArbitraryBytesSurviveTheRoundTrip) {
  const char* const kValid[] = {"\xC3\xA9",         "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80"};
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    const int pieces = static_cast<int>(rng() % 24);
    for (int i = 0; i < pieces; ++i) {
      // About a third of the pieces are valid characters, so that good and bad sequences meet in
      // all sorts of places. Neighbouring random bytes may also form a valid character by chance,
      // which must survive as well.
      if (rng() % 3 == 0) {
        bytes += kValid[rng() % std::size(kValid)];
      } else {
        // The range is 1 to 255. A zero byte would end the C string early and the round trip would
        // lose the rest.
        bytes.push_back(static_cast<char>(1 + rng() % 255));
      }
    }
    const std::wstring wide = Decode(bytes);
    for (wchar_t c : wide) {
      const auto u = static_cast<uint32_t>(c);
      // Decoding may yield only real code points outside the surrogates, or escapes for bytes 0x80
      // to 0xFF.
      ASSERT_TRUE(u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF || (u >= 0xDC80 && u <= 0xDCFF)))
          << std::hex << u;
    }
    ASSERT_EQ(Encode(wide), bytes) << testing::PrintToString(bytes);
  }
}

TEST(Utf8Codec, TooSmallDestinationFailsAfterWholeCharacters) {
  // "a" "€" "b" is 5 bytes, 6 with the terminator.
  const std::wstring wide = U({'a', 0x20AC, 'b'});
  // The capacity counts bytes, terminator included, and a result of 0 means that not everything
  // fitted. With 3, "a" leaves two bytes, too few for the three of the euro sign, so none of it is
  // written. With 5 the text fits but its terminator does not, which still gives 0.
  const struct {
    int cap;
    int ret;
    std::string written;
  } cases[] = {
      {1, 0, "a"},
      {3, 0, "a"},
      {4, 0, "a" + kEuro},
      {5, 0, "a" + kEuro + "b"},
      {6, 6, "a" + kEuro + "b" + '\0'},
  };
  for (const auto& c : cases) {
    char buf[8];
    // The filler shows where writing stopped: the byte just after the expected output must still
    // be 'U'. Eight bytes leave room for that check even after the six of the last case.
    std::memset(buf, 'U', sizeof buf);
    EXPECT_EQ(WideToUtf8(wide.c_str(), buf, c.cap), c.ret) << c.cap;
    EXPECT_EQ(std::string(buf, c.written.size()), c.written) << c.cap;
    EXPECT_EQ(buf[c.written.size()], 'U') << c.cap;
  }

  wchar_t wbuf[4] = {L'U', L'U', L'U', L'U'};
  // Three units fill the capacity and leave no place for the terminator, so the call reports 0
  // although the text itself is complete. The buffer is then not a terminated string.
  EXPECT_EQ(Utf8ToWide(("a" + kEuro + "b").c_str(), wbuf, 3), 0);
  EXPECT_EQ(std::wstring(wbuf, 3), wide);
  EXPECT_EQ(wbuf[3], L'U');
  EXPECT_EQ(Utf8ToWide(("a" + kEuro + "b").c_str(), wbuf, 4), 4);
  EXPECT_EQ(wbuf[3], L'\0');
}

TEST(Utf8Codec, MeasuresWithNullDestinationOrZeroCap) {
  char buf[4] = "UUU";
  // A null destination measures whatever the capacity says, and so does a capacity of 0 with a
  // real buffer. Here that is 1 + 3 bytes and the terminator, 5.
  EXPECT_EQ(WideToUtf8(U({'a', 0x20AC}).c_str(), nullptr, 2), 5);
  EXPECT_EQ(WideToUtf8(U({'a', 0x20AC}).c_str(), buf, 0), 5);
  EXPECT_STREQ(buf, "UUU");
  wchar_t wbuf[4] = L"UUU";
  // Counts 'a', the euro sign, one escape for FF and the terminator.
  EXPECT_EQ(Utf8ToWide("a\xE2\x82\xAC\xFF", nullptr, 2), 4);
  EXPECT_EQ(Utf8ToWide("a\xE2\x82\xAC\xFF", wbuf, 0), 4);
  EXPECT_STREQ(wbuf, L"UUU");
}

// ---------------------------------------------------------------------------------------------
// Buffer and heap converters

TEST(BufferConverters, SizeOneWritesEmptyText) {
  // Size 1 has room for the terminator alone. The result is 0 because a conversion returns the
  // text length without it.
  wchar_t w[3] = {L'U', L'U', L'U'};
  EXPECT_EQ(U8toWBuf("abc", w, 1), 0);
  EXPECT_EQ(w[0], L'\0');
  EXPECT_EQ(w[1], L'U');
  char a[3] = {'U', 'U', 'U'};
  EXPECT_EQ(WtoU8Buf(L"abc", a, 1), 0);
  EXPECT_EQ(a[0], '\0');
  EXPECT_EQ(a[1], 'U');
}

TEST(BufferConverters, MeasureCountsTerminatorConversionDoesNot) {
  const std::wstring wide = U({'a', 0x20AC});
  const char* const bytes = "a\xE2\x82\xAC";
  // The two kinds of result differ by one: measuring this text gives 3 units or 5 bytes,
  // converting it gives 2 or 4. A measured value can therefore be used directly as the buffer
  // size.
  EXPECT_EQ(U8toWBuf(bytes, nullptr, 0), 3);
  EXPECT_EQ(WtoU8Buf(wide.c_str(), nullptr, 0), 5);

  wchar_t w[8] = L"UUUUUUU";
  EXPECT_EQ(U8toWBuf(bytes, w, 0), 3);  // size 0 measures and leaves the buffer alone
  EXPECT_EQ(w[0], L'U');
  EXPECT_EQ(U8toWBuf(bytes, w, 3), 2);
  EXPECT_EQ(std::wstring(w), wide);
  EXPECT_EQ(U8toWBuf(bytes, w, 8), 2);

  char a[8] = "UUUUUUU";
  EXPECT_EQ(WtoU8Buf(wide.c_str(), a, 0), 5);
  EXPECT_EQ(a[0], 'U');
  EXPECT_EQ(WtoU8Buf(wide.c_str(), a, 5), 4);
  EXPECT_STREQ(a, bytes);
}

TEST(BufferConverters, TextThatDoesNotFitIsCutAndTerminated) {
  // Characters of 1, 3, 1, 4 and 1 bytes: they end at byte 1, 4, 5, 9 and 10.
  const std::wstring wide = U({'a', 0x20AC, 'b', 0x1F600, 'c'});
  const std::string bytes = "a" + kEuro + "b" + kGrin + "c";
  // A cut may fall only at the end of a whole character. For size 8 there are 7 bytes for text;
  // the four-byte character would end at byte 9, so the text stops at 5.
  const std::vector<int> boundaries = {0, 1, 4, 5, 9, 10};
  for (int size = 2; size <= 12; ++size) {
    std::vector<char> a(size, 'U');
    const int r = WtoU8Buf(wide.c_str(), a.data(), size);
    ASSERT_LE(r, size - 1) << size;
    EXPECT_EQ(a[r], '\0') << size;
    EXPECT_EQ(std::strlen(a.data()), static_cast<size_t>(r)) << size;
    EXPECT_EQ(bytes.compare(0, r, a.data()), 0) << size;
    EXPECT_NE(std::find(boundaries.begin(), boundaries.end(), r), boundaries.end()) << size;
    // From size 11 the ten bytes and the terminator fit. Without this check a needless cut at an
    // earlier boundary would pass.
    if (size > 10) {
      EXPECT_EQ(r, 10);
    }

    std::vector<wchar_t> w(size, L'U');
    const int rw = U8toWBuf(bytes.c_str(), w.data(), size);
    // Each of the five characters is one wchar_t, so the wide cut is simply size - 1, up to 5.
    const int expect = std::min(size - 1, 5);
    EXPECT_EQ(rw, expect) << size;
    EXPECT_EQ(std::wstring(w.data()), wide.substr(0, expect)) << size;
  }
}

TEST(HeapConverters, EmptyOrRejectedSourceGivesNewEmptyString) {
  // The cast gives the null pointer the same type as the literal, which the braced list needs to
  // deduce its element type. The caller owns each result and frees it with delete[].
  for (const char* src : {"", static_cast<const char*>(nullptr)}) {
    std::unique_ptr<wchar_t[]> w(U8toW(src));
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w.get(), L"");
  }
  std::unique_ptr<char[]> a(WtoU8(L""));
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a.get(), "");
}

TEST(HeapConverters, NonUtf8BytesComeBackUnchanged) {
  // FF and FE can never occur in UTF-8, and the final E2 82 is a character cut short, while C3 A9
  // in between is valid. The text thus passes through both escaped and ordinary decoding.
  const char* const bytes = "dir/\xFF\xFEname\xC3\xA9\xE2\x82";
  std::unique_ptr<wchar_t[]> w(U8toW(bytes));
  EXPECT_EQ(std::wstring(w.get()), Decode(bytes));
  std::unique_ptr<char[]> a(WtoU8(w.get()));
  EXPECT_STREQ(a.get(), bytes);
}

// ---------------------------------------------------------------------------------------------
// Rings

TEST(Rings, ConverterResultsLastThroughSevenFurtherCalls) {
  // The first of each eight outlives seven more calls on its own ring, whatever the other ring
  // does meanwhile.
  std::vector<const wchar_t*> wide;
  // All eight pointers are collected before any is read, so a ring with fewer slots would show a
  // later letter in an early entry. The source string dies at the end of each statement, so the
  // result must not point into it.
  for (char c = 'a'; c < 'a' + 8; ++c) {
    wide.push_back(U8toWTmp(std::string(1, c).c_str()));
    WtoU8Tmp(L"noise");
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(std::wstring(wide[i]), std::wstring(1, L'a' + i));

  std::vector<const char*> narrow;
  for (wchar_t c = L'a'; c < L'a' + 8; ++c) {
    narrow.push_back(WtoU8Tmp(std::wstring(1, c).c_str()));
    U8toWTmp("noise");
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(std::string(narrow[i]), std::string(1, 'a' + i));
}

TEST(Rings, FormattedResultsLastThroughSixtyThreeFurtherCalls) {
  std::vector<const char*> results;
  // With only 63 slots, item 63 would overwrite item 0 before the comparison below reads it.
  for (int i = 0; i < 64; ++i) results.push_back(FmtTmpA("item %d of %s", i, "64"));
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(std::string(results[i]), "item " + std::to_string(i) + " of 64");
  }
}

TEST(Rings, FormattedTextIsCutTo4095Bytes) {
  const std::string longText(5000, 'x');
  const char* s = FmtTmpA("%s", longText.c_str());
  // The limit leaves one more byte for the terminator, and the start of the text is what is kept.
  EXPECT_EQ(std::string(s), longText.substr(0, 4095));
}

// ---------------------------------------------------------------------------------------------
// Bounded formatting

int FmtAViaList(char* buf, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // FmtAV may use up args, so the list is not read again. The result is held in r because va_end
  // must run before the function returns.
  const int r = FmtAV(buf, size, format, args);
  va_end(args);
  return r;
}

int FmtWViaList(wchar_t* buf, int size, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = FmtWV(buf, size, format, args);
  va_end(args);
  return r;
}

// Shared by the narrow and wide tests. The size includes the terminator, and ret counts what was
// stored, not the full length that snprintf would report: eight letters in size 5 give "abcd" and
// 4.
struct FmtCase {
  int size;
  const char* text;
  const char* expect;
  int ret;
};
const FmtCase kFmtCases[] = {
    {5, "abcdefgh", "abcd", 4},
    {8, "abcdefgh", "abcdefg", 7},
    {9, "abcdefgh", "abcdefgh", 8},
    {1, "abcdefgh", "", 0},
    {5, "", "", 0},
};

TEST(Formatting, NarrowTextIsCutToSizeMinusOne) {
  for (const auto& c : kFmtCases) {
    char buf[16];
    std::memset(buf, 'U', sizeof buf);
    EXPECT_EQ(FmtA(buf, c.size, "%s", c.text), c.ret) << c.size << " " << c.text;
    EXPECT_STREQ(buf, c.expect);
    // Filled again so that the va_list form cannot pass on text left by the first call.
    std::memset(buf, 'U', sizeof buf);
    EXPECT_EQ(FmtAViaList(buf, c.size, "%s", c.text), c.ret) << c.size << " " << c.text;
    EXPECT_STREQ(buf, c.expect);
  }
}

TEST(Formatting, WideTextIsCutToSizeMinusOne) {
  for (const auto& c : kFmtCases) {
    // Widens character by character, which is right only because the table holds plain ASCII.
    const std::wstring text(c.text, c.text + std::strlen(c.text));
    const std::wstring expect(c.expect, c.expect + std::strlen(c.expect));
    wchar_t buf[16];
    std::wmemset(buf, L'U', 16);
    EXPECT_EQ(FmtW(buf, c.size, L"%ls", text.c_str()), c.ret) << c.size << " " << c.text;
    EXPECT_EQ(std::wstring(buf), expect);
    std::wmemset(buf, L'U', 16);
    EXPECT_EQ(FmtWViaList(buf, c.size, L"%ls", text.c_str()), c.ret) << c.size << " " << c.text;
    EXPECT_EQ(std::wstring(buf), expect);
  }
}

TEST(Formatting, SizeBelowOneLeavesBufferAlone) {
  char a[4] = "UUU";
  wchar_t w[4] = L"UUU";
  // With a real buffer, a size below 1 gives 0 and writes not even a terminator. It does not
  // measure, unlike U8toWBuf and WtoU8Buf with size 0.
  for (int size : {0, -1}) {
    EXPECT_EQ(FmtA(a, size, "%s", "abcdefgh"), 0);
    EXPECT_EQ(FmtW(w, size, L"%ls", L"abcdefgh"), 0);
  }
  EXPECT_STREQ(a, "UUU");
  EXPECT_STREQ(w, L"UUU");
}

TEST(Formatting, NullBufferMeasures) {
  // The measured length leaves out the terminator, so a caller must add one when allocating. The
  // measuring calls of the buffer converters include it.
  EXPECT_EQ(FmtA(nullptr, 0, "%d", 12345), 5);
  EXPECT_EQ(FmtW(nullptr, 0, L"%d", 12345), 5);
  EXPECT_EQ(FmtW(nullptr, 0, L"%ls", L""), 0);
  // Longer than any first guess at the size.
  const std::wstring longText(100000, L'y');
  // The count is 100000 letters and the two brackets. The standard vswprintf reports only failure
  // when its buffer is too small, so a wide length cannot be had from one short call as with
  // vsnprintf.
  EXPECT_EQ(FmtW(nullptr, 0, L"<%ls>", longText.c_str()), 100002);
}

TEST(Formatting, LongWideTextIsCutNotLost) {
  std::wstring longText(5000, L'y');
  // A different first letter proves that the beginning of the text is kept, which a run of equal
  // letters could not show.
  longText[0] = L'z';
  wchar_t buf[100];
  EXPECT_EQ(FmtW(buf, 100, L"%ls", longText.c_str()), 99);
  EXPECT_EQ(std::wstring(buf), longText.substr(0, 99));
}

TEST(Formatting, LiteralZeroArgumentIsFormatted) {
  // A literal 0 converts to va_list's pointer type; it must still reach the variadic form.
  char a[8];
  EXPECT_EQ(FmtA(a, 8, "%d", 0), 1);
  EXPECT_STREQ(a, "0");
  wchar_t w[8];
  EXPECT_EQ(FmtW(w, 8, L"%d", 0), 1);
  EXPECT_STREQ(w, L"0");
}

// ---------------------------------------------------------------------------------------------
// Hex

TEST(Hex, LowercaseHighNibbleFirst) {
  const unsigned char two[] = {0x00, 0xAB};
  // Two digits for each byte and the terminator: 2 * 2 + 1. The zero byte must still give both its
  // digits.
  char a[5];
  EXPECT_EQ(BinToHexA(two, 2, a), 4);
  EXPECT_STREQ(a, "00ab");

  const unsigned char all[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  wchar_t w[17];
  EXPECT_EQ(BinToHexW(all, 8, w), 16);
  EXPECT_STREQ(w, L"0123456789abcdef");

  // Clears the old "00ab" start, so that the empty result must come from a terminator written for
  // zero bytes.
  a[0] = 'U';
  EXPECT_EQ(BinToHexA(two, 0, a), 0);
  EXPECT_STREQ(a, "");
}

// ---------------------------------------------------------------------------------------------
// Wide copies

TEST(WideCopies, FinalHighSurrogateIsDropped) {
  // Only a value in 0xD800..0xDBFF at the very end is dropped, so U({0xDBFF}) becomes empty. The
  // same value before other text stays, and so do final low surrogates, among them the escapes for
  // raw bytes.
  const struct {
    std::wstring src;
    std::wstring expect;
  } cases[] = {
      {L"", L""},
      {L"ab", L"ab"},
      {U({'a', 'b', 0xD800}), L"ab"},
      {U({0xDBFF}), L""},
      {U({'a', 0xDC00}), U({'a', 0xDC00})},
      {U({'a', kEsc + 0xFF}), U({'a', kEsc + 0xFF})},
      {U({0xD800, 'a'}), U({0xD800, 'a'})},
  };
  for (const auto& c : cases) {
    std::unique_ptr<wchar_t[]> dup(StrDupW(c.src.c_str()));
    EXPECT_EQ(std::wstring(dup.get()), c.expect);
    wchar_t buf[8];
    std::wmemset(buf, L'U', 8);
    // The count returned is that of the copy, after the drop: 'a', 'b', 0xD800 gives 2.
    EXPECT_EQ(StrCpyW(buf, c.src.c_str()), static_cast<int>(c.expect.size()));
    EXPECT_EQ(std::wstring(buf), c.expect);
  }
}

TEST(WideCopies, BoundedCopyKeepsRoomForTerminator) {
  // n includes the terminator, so 3 copies "ab". The last case differs from StrDupW and StrCpyW:
  // the bounded copy keeps a final high surrogate.
  const struct {
    std::wstring src;
    int n;
    std::wstring expect;
  } cases[] = {
      {L"abcdef", 3, L"ab"},
      {L"abc", 4, L"abc"},
      {L"abc", 100, L"abc"},
      {L"abc", 1, L""},
      {U({'a', 0xD800}), 10, U({'a', 0xD800})},
  };
  for (const auto& c : cases) {
    wchar_t buf[8];
    std::wmemset(buf, L'U', 8);
    EXPECT_EQ(StrCpyNW(buf, c.src.c_str(), c.n), static_cast<int>(c.expect.size()));
    EXPECT_EQ(std::wstring(buf), c.expect);
  }
  wchar_t buf[2] = {L'U', L'U'};
  // With n below 1 there is no room even for a terminator, so the buffer must stay as it was.
  EXPECT_EQ(StrCpyNW(buf, L"abc", 0), 0);
  EXPECT_EQ(StrCpyNW(buf, L"abc", -1), 0);
  EXPECT_EQ(buf[0], L'U');
}

TEST(WideCopies, MakePathJoinsWithOneSlash) {
  // kGiven passes a separate directory. kNull passes null, and the text already in the buffer
  // serves as the directory. kSelf passes the buffer itself, so source and destination are the
  // same memory.
  enum DirFrom { kGiven, kNull, kSelf };
  // A slash is added only when the directory is not empty and does not end in one; a slash that
  // starts the name is kept, hence "/dir//a". A final high surrogate goes before the slash is
  // added: '/', 'd', 0xD800 with "a" gives "/d/a".
  const struct {
    std::wstring initial;
    DirFrom from;
    std::wstring dir;
    std::wstring name;
    std::wstring expect;
  } cases[] = {
      {L"", kGiven, L"/dir", L"a", L"/dir/a"},
      {L"", kGiven, L"/dir/", L"a", L"/dir/a"},
      {L"old text", kGiven, L"/dir", L"a", L"/dir/a"},
      {L"", kGiven, L"", L"a", L"a"},
      {L"", kGiven, L"/", L"a", L"/a"},
      {L"", kGiven, L"/dir", L"/a", L"/dir//a"},
      {L"", kGiven, L"c:\\dir", L"a", L"c:\\dir/a"},  // a backslash is not a separator here
      {L"", kGiven, U({'/', 'd', 0xD800}), L"a", L"/d/a"},
      {L"/dir", kNull, L"", L"*", L"/dir/*"},
      {L"", kNull, L"", L"a", L"a"},
      {L"/dir/", kSelf, L"", L"x", L"/dir/x"},
  };
  for (const auto& c : cases) {
    wchar_t buf[32];
    std::wmemset(buf, L'U', 32);
    // The initial text must be in place before the call, since kNull and kSelf read it as the
    // directory. For kGiven it is old content that must be replaced.
    std::wcscpy(buf, c.initial.c_str());
    const wchar_t* dir = c.from == kGiven ? c.dir.c_str() : c.from == kSelf ? buf : nullptr;
    EXPECT_EQ(MakePath(buf, dir, c.name.c_str()), static_cast<int>(c.expect.size()))
        << testing::PrintToString(c.expect);
    EXPECT_EQ(std::wstring(buf), c.expect);
  }
}

// Names in output lines: ordinary text as it is, anything that could pass for another line or
// for a quoted text as one $'...' word.
TEST(NameQuoting, OnlyTextThatNeedsItIsQuoted) {
  const struct {
    std::wstring text;
    std::wstring shown;
  } cases[] = {
      {L"plain.txt", L"plain.txt"},
      {L"sp ace, -dash, *star?, %s%n, 'quote', \\back\\slash, \"dq\"",
       L"sp ace, -dash, *star?, %s%n, 'quote', \\back\\slash, \"dq\""},
      {L"caf\u00e9 \u65e5\U0001F600", L"caf\u00e9 \u65e5\U0001F600"},
      {U({'r', 'a', 'w', 0xDCFF}), U({'r', 'a', 'w', 0xDCFF})},  // a byte that is not UTF-8
      {L"a$'b", L"a$'b"},
      {L"new\nline", L"$'new\\nline'"},
      {L"\r\t\n", L"$'\\r\\t\\n'"},
      {L"it's\n\\", L"$'it\\'s\\n\\\\'"},
      {L"esc\x1b[1m\x7f\x01", L"$'esc\\x1b[1m\\x7f\\x01'"},
      {L"nel\u0085 ls\u2028 ps\u2029", L"$'nel\\u0085 ls\\u2028 ps\\u2029'"},
      {U({'c', 0x9B, 0xDCFF, '\n'}),
       U({'$', '\'', 'c', '\\', 'u', '0', '0', '9', 'b', 0xDCFF, '\\', 'n', '\''})},
      {L"$'looks quoted'", L"$'$\\'looks quoted\\''"},
      {L"$", L"$"},
  };
  for (const auto& c : cases) {
    const ShownText shown(c.text.c_str());
    EXPECT_EQ(std::wstring(shown.get()), c.shown) << testing::PrintToString(c.text);
    // The predicate must agree with the conversion: it is true exactly when the shown text differs
    // from the source.
    EXPECT_EQ(NeedsQuoting(c.text.c_str()), c.shown != c.text);
    if (c.shown == c.text) {
      // The same pointer comes back when nothing needs quoting, so the source text must outlive
      // the ShownText object.
      EXPECT_EQ(shown.get(), c.text.c_str());  // no copy made
    }
  }
}

}  // namespace
}  // namespace zyvrel
