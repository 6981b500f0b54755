// Win32 back end of the text conversions: UTF-8 <-> UTF-16 through the system's converters. Wide
// text the system gave us (file names) can hold unpaired surrogates; they encode as U+FFFD, as
// WideCharToMultiByte does without WC_ERR_INVALID_CHARS.
#include "platform/text.h"

#include <windows.h>

namespace zyvrel::platform {

static_assert(sizeof(wchar_t) == 2, "the Win32 codec expects UTF-16 wchar_t");

const wchar_t kPathSep = L'\\';

int Utf8ToWide(const char* src, wchar_t* dst, int cap) {
  if (!src) return 0;
  if (!dst || cap <= 0) return MultiByteToWideChar(CP_UTF8, 0, src, -1, nullptr, 0);
  int n = MultiByteToWideChar(CP_UTF8, 0, src, -1, dst, cap);
  if (n > 0) return n;
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
  // Too long: as many whole characters as fit, unterminated, like the POSIX codec.
  const int need = MultiByteToWideChar(CP_UTF8, 0, src, -1, nullptr, 0);
  if (need <= 0) return 0;
  wchar_t* whole = new wchar_t[static_cast<size_t>(need)];
  MultiByteToWideChar(CP_UTF8, 0, src, -1, whole, need);
  int keep = cap;
  if (keep > 0 && whole[keep - 1] >= 0xD800 && whole[keep - 1] <= 0xDBFF) --keep;
  for (int i = 0; i < keep; ++i) dst[i] = whole[i];
  delete[] whole;
  return 0;
}

int WideToUtf8(const wchar_t* src, char* dst, int cap) {
  if (!src) return 0;
  if (!dst || cap <= 0)
    return WideCharToMultiByte(CP_UTF8, 0, src, -1, nullptr, 0, nullptr, nullptr);
  int n = WideCharToMultiByte(CP_UTF8, 0, src, -1, dst, cap, nullptr, nullptr);
  if (n > 0) return n;
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
  const int need = WideCharToMultiByte(CP_UTF8, 0, src, -1, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return 0;
  char* whole = new char[static_cast<size_t>(need)];
  WideCharToMultiByte(CP_UTF8, 0, src, -1, whole, need, nullptr, nullptr);
  // Whole characters only: step back over continuation bytes to a lead byte.
  int keep = cap;
  if (keep < need) {
    while (keep > 0 && (static_cast<unsigned char>(whole[keep]) & 0xC0) == 0x80) --keep;
  }
  for (int i = 0; i < keep; ++i) dst[i] = whole[i];
  delete[] whole;
  return 0;
}

}  // namespace zyvrel::platform
