// The system's conversion between native 8-bit text (UTF-8) and wide text.
// POSIX back end: lossless. Valid UTF-8 decodes normally; each byte of an invalid sequence
// becomes U+DC80 + byte and encodes back to that byte, so any file name survives the round trip.
#pragma once

namespace zyvrel::platform {

// The path separator of this build: '/' on POSIX.
extern const wchar_t kPathSep;

// Both behave like the Windows converters with source length -1 (the terminator is converted
// too): with dst null or cap 0 the result is the number of units needed including the
// terminator; otherwise the number of units written including the terminator, or 0 when the
// text does not fit in cap units (then dst holds as many whole characters as fit, unterminated).
int Utf8ToWide(const char* src, wchar_t* dst, int cap);
int WideToUtf8(const wchar_t* src, char* dst, int cap);

}  // namespace zyvrel::platform
