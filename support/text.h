// Text helpers: UTF-8 <-> wide conversion (into a buffer, onto the heap, or into a rotating ring),
// bounded formatting, lowercase hex, and wide copies that never end in a lone high surrogate.
// Sizes count destination units and include the terminator; returned lengths exclude it.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace zyvrel {

// Buffer converters. With a null destination or size 0 they measure: the result is the number of
// units needed including the terminator (0 on failure). Otherwise the result is the length
// converted; a text that does not fit is cut and always terminated within size - 1 units.
int U8toWBuf(const char* src, wchar_t* dst, int size);
int WtoU8Buf(const wchar_t* src, char* dst, int size);

// New heap strings (release with delete[]); null only when the length does not fit an int.
wchar_t* U8toW(const char* src);
char* WtoU8(const wchar_t* src);

// Rotating conversions: the result belongs to a ring of 8 and is valid for 7 further calls.
const wchar_t* U8toWTmp(const char* src);
const char* WtoU8Tmp(const wchar_t* src);

// Bounded formatting. A null buffer measures (units the whole text needs, no terminator);
// size < 1 returns 0; otherwise the text is cut to size - 1 units and always terminated.
// Wide formats take wide strings with %ls.
int FmtA(char* buf, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int FmtW(wchar_t* buf, int size, const wchar_t* format, ...);

// The va_list forms of FmtA and FmtW; the argument forms forward to them.
int FmtAV(char* buf, int size, const char* format, va_list args);
int FmtWV(wchar_t* buf, int size, const wchar_t* format, va_list args);

// Formats into a 4096-byte scratch area and returns a copy held by a ring of 64.
const char* FmtTmpA(const char* format, ...) __attribute__((format(printf, 1, 2)));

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

// Joins a directory (null or dst itself: the text already in dst) and a name with one separator
// (platform::kPathSep) unless the directory is empty or already ends in one.
int MakePath(wchar_t* dst, const wchar_t* dir, const wchar_t* name);

}  // namespace zyvrel
