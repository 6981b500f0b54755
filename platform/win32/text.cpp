// Win32 back end of the text conversions: the system's own UTF-8 <-> UTF-16 converters, called
// as the text helpers expect them (source length -1, so the terminator is converted too). Wide
// text from the system (file names) can hold unpaired surrogates; they encode as U+FFFD.
#include "platform/text.h"

#include <windows.h>

namespace zyvrel::platform {

static_assert(sizeof(wchar_t) == 2, "the Win32 codec expects UTF-16 wchar_t");

const wchar_t kPathSep = L'\\';

int Utf8ToWide(const char* src, wchar_t* dst, int cap) {
  if (!src) return 0;
  if (!dst) cap = 0;
  return MultiByteToWideChar(CP_UTF8, 0, src, -1, dst, cap);
}

int WideToUtf8(const wchar_t* src, char* dst, int cap) {
  if (!src) return 0;
  if (!dst) cap = 0;
  return WideCharToMultiByte(CP_UTF8, 0, src, -1, dst, cap, nullptr, nullptr);
}

}  // namespace zyvrel::platform
