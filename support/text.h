// Text helpers: UTF-8 <-> wide conversion (into a buffer, onto the heap, or into a rotating ring),
// bounded formatting, lowercase hex, and wide copies that never end in a lone high surrogate.
// Sizes count destination units and include the terminator; returned lengths exclude it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/format_check.h"

namespace zyvrel {

// Buffer converters. With a null destination or size 0 they measure: the result is the number of
// units needed including the terminator (0 on failure). Otherwise the result is the length
// converted; a text that does not fit is cut and always terminated within size - 1 units.
int U8toWBuf(const char* src, wchar_t* dst, int size);
int WtoU8Buf(const wchar_t* src, char* dst, int size);

// New heap strings (release with delete[]); null only when the length does not fit an int.
wchar_t* U8toW(const char* src);
char* WtoU8(const wchar_t* src);
// The same conversions straight into a string (empty only for empty text, or one whose length
// does not fit an int).
std::string WtoU8String(const wchar_t* src);
std::wstring U8toWString(std::string_view src);

// The length of the UTF-8 character at text[i] (1 to 4), its code point in *code, when a
// shortest-form sequence of a Unicode scalar value starts there; 0 otherwise (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a cut sequence).
size_t Utf8CharAt(std::string_view text, size_t i, uint32_t* code);

// Rotating conversions: the result belongs to a ring of 8 and is valid for 7 further calls.
const wchar_t* U8toWTmp(const char* src);
const char* WtoU8Tmp(const wchar_t* src);

// Bounded formatting. A null buffer measures (units the whole text needs, no terminator);
// size < 1 returns 0; otherwise the text is cut to size - 1 units and always terminated.
// Wide formats take wide strings with %ls.
int FmtA(char* buf, int size, const char* format, ...) __attribute__((format(ZYVREL_PRINTF, 3, 4)));
int FmtW(wchar_t* buf, int size, const wchar_t* format, ...);

// The va_list forms of FmtA and FmtW; the argument forms forward to them.
int FmtAV(char* buf, int size, const char* format, va_list args);
int FmtWV(wchar_t* buf, int size, const wchar_t* format, va_list args);

// The whole formatted text as a string, never cut (empty when the format cannot be measured).
std::wstring FmtWStr(const wchar_t* format, ...);

// Formats into a 4096-byte scratch area and returns a copy held by a ring of 64.
const char* FmtTmpA(const char* format, ...) __attribute__((format(ZYVREL_PRINTF, 1, 2)));

// Lowercase hex, high nibble first; out has room for 2 * count + 1 units. Returns 2 * count.
int BinToHexA(const void* bytes, int count, char* out);
int BinToHexW(const void* bytes, int count, wchar_t* out);

// True for a unit in the high-surrogate range 0xD800..0xDBFF.
constexpr bool IsHighSurrogate(wchar_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

// Copies that drop a final high surrogate.
wchar_t* StrDupW(const wchar_t* src);
int StrCpyW(wchar_t* dst, const wchar_t* src);
// Copies at most n - 1 units and terminates; n <= 0 writes nothing. No surrogate rule.
int StrCpyNW(wchar_t* dst, const wchar_t* src, int n);

// Names and paths in output lines. A text that holds a control character (U+0000..U+001F,
// U+007F..U+009F) or a line or paragraph separator (U+2028, U+2029), or that begins with "$'",
// could pass for another line or for a quoted text, so it is shown quoted the way POSIX shells
// read $'...': inside the quotes a backslash is "\\", a single quote "\'", tab, line feed
// and carriage return are "\t", "\n" and "\r", other control characters below U+0080 are "\xHH"
// and the rest "\uHHHH" (two and four lowercase hex digits). Every other character, bytes that
// are not UTF-8 included, stays as it is. Any other text is shown unchanged.
bool NeedsQuoting(const wchar_t* text);
// The quoted form of text, whether or not it needs it.
std::wstring QuoteText(const wchar_t* text);
// The text behind a quoted form: the whole of `quoted` must be one "$'...'" as QuoteText
// writes it (other escapes are refused). False, with *out unspecified, for anything else.
bool UnquoteText(const std::wstring& quoted, std::wstring* out);

// What output lines show for a name or path: the text itself, or its quoted copy when it needs
// one. Lives as long as the text it was made from.
class ShownText {
 public:
  explicit ShownText(const wchar_t* text)
      : text_(text), quoted_(NeedsQuoting(text) ? QuoteText(text) : std::wstring()) {
    if (!quoted_.empty()) text_ = quoted_.c_str();
  }
  ShownText(const ShownText&) = delete;
  ShownText& operator=(const ShownText&) = delete;
  const wchar_t* get() const { return text_; }

 private:
  const wchar_t* text_;
  std::wstring quoted_;
};

// Joins a directory (null or dst itself: the text already in dst) and a name with one separator
// (platform::kPathSep) unless the directory is empty or already ends in one.
int MakePath(wchar_t* dst, const wchar_t* dir, const wchar_t* name);

}  // namespace zyvrel
