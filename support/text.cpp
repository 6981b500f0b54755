// Text helpers: conversions on top of the platform codec, bounded formatting, the three result
// rings, hex rendering and the wide copies.
#include "support/text.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

#include "platform/text.h"

namespace zyvrel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The rings. Each starts with null slots and a zero counter; a call takes the counter's old value
// modulo the ring size as its slot. Their strings are never freed at exit.
constexpr uint32_t kConvRingSize = 8;
constexpr uint32_t kFmtRingSize = 64;

std::atomic<uint32_t> WideRingNext{0};
wchar_t* WideRing[kConvRingSize] = {};
std::atomic<uint32_t> Utf8RingNext{0};
char* Utf8Ring[kConvRingSize] = {};
std::atomic<uint32_t> FmtRingNext{0};
std::atomic<char*> FmtRing[kFmtRingSize] = {};

// Wide formatting has no measuring mode (vswprintf fails when the text does not fit), so the
// whole text is formatted into growing buffers up to this many units.
constexpr size_t kWideFmtStart = 1024;
constexpr size_t kWideFmtCap = size_t{1} << 22;

// Formats the whole text of format/args. Returns its length with the text in *text (which points
// into stackBuf or into *heap), or -1 when formatting fails at every size up to the cap.
int FormatWholeWide(const wchar_t* format, va_list args, wchar_t (&stackBuf)[kWideFmtStart],
                    std::unique_ptr<wchar_t[]>* heap, const wchar_t** text) {
  wchar_t* buf = stackBuf;
  for (size_t cap = kWideFmtStart; cap <= kWideFmtCap; cap *= 2) {
    if (cap > kWideFmtStart) {
      heap->reset(new wchar_t[cap]);
      buf = heap->get();
    }
    va_list copy;
    va_copy(copy, args);
    const int r = std::vswprintf(buf, cap, format, copy);
    va_end(copy);
    if (r >= 0) {
      *text = buf;
      return r;
    }
  }
  return -1;
}

// Length of text in buf, looked for within its first size units, and the terminator at size - 1
// when the text fills them. Shared cut rule of the buffer converters.
template <class Char>
int CountAndTerminate(Char* buf, int size) {
  int count = 0;
  while (count < size - 1 && buf[count] != 0) ++count;
  if (count == size - 1) buf[size - 1] = 0;
  return count;
}

}  // namespace

int U8toWBuf(const char* src, wchar_t* dst, int size) {
  if (size < 0) return 0;
  if (size >= 1 && dst != nullptr) {
    dst[0] = 0;
    if (size == 1) return 0;
  }
  const int n = platform::Utf8ToWide(src, dst, size > 0 ? size - 1 : 0);
  if (dst == nullptr || size == 0) return n;
  if (n > 0) {
    if (dst[n - 1] == 0) return n - 1;
    dst[n] = 0;
    return n;
  }
  return CountAndTerminate(dst, size);
}

int WtoU8Buf(const wchar_t* src, char* dst, int size) {
  if (size < 0) return 0;
  if (size >= 1 && dst != nullptr) {
    dst[0] = 0;
    if (size == 1) return 0;
  }
  const int room = size > 0 ? size - 1 : 0;
  int n = platform::WideToUtf8(src, dst, room);
  if (dst == nullptr || size == 0) return n;
  if (n > 0) {
    if (dst[n - 1] == 0) return n - 1;
    dst[n] = 0;
    return n;
  }
  // The converter may have left the tail of the buffer unwritten: clear it and convert again, so
  // the count below stops where the whole characters end.
  const int tail = size < 4 ? size : 4;
  std::memset(dst + size - tail, 0, tail);
  platform::WideToUtf8(src, dst, room);
  return CountAndTerminate(dst, size);
}

// new[] throws std::bad_array_new_length (a std::bad_alloc) when the byte count overflows, so an
// oversized request fails as an allocation failure rather than wrapping.
wchar_t* U8toW(const char* src) {
  const int n = U8toWBuf(src, nullptr, 0);
  if (n < 0 || n == INT_MAX) return nullptr;
  wchar_t* out = new wchar_t[static_cast<size_t>(n) + 1];
  U8toWBuf(src, out, n + 1);
  return out;
}

char* WtoU8(const wchar_t* src) {
  const int n = WtoU8Buf(src, nullptr, 0);
  if (n < 0 || n == INT_MAX) return nullptr;
  char* out = new char[static_cast<size_t>(n) + 1];
  WtoU8Buf(src, out, n + 1);
  return out;
}

std::string WtoU8String(const wchar_t* src) {
  const int n = WtoU8Buf(src, nullptr, 0);
  if (n <= 0 || n == INT_MAX) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  out.resize(static_cast<size_t>(WtoU8Buf(src, out.data(), n + 1)));
  return out;
}

std::wstring U8toWString(std::string_view src) {
  // A text never takes more wide units than it has bytes.
  const std::string terminated(src);
  std::wstring out(terminated.size() + 1, L'\0');
  const int n = U8toWBuf(terminated.c_str(), out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

size_t Utf8CharAt(std::string_view text, size_t i, uint32_t* code) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t c = at(i);
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (at(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  *code = cp;
  return n;
}

const wchar_t* U8toWTmp(const char* src) {
  const uint32_t slot = WideRingNext.fetch_add(1) % kConvRingSize;
  delete[] WideRing[slot];
  WideRing[slot] = nullptr;
  WideRing[slot] = U8toW(src);
  return WideRing[slot];
}

const char* WtoU8Tmp(const wchar_t* src) {
  const uint32_t slot = Utf8RingNext.fetch_add(1) % kConvRingSize;
  delete[] Utf8Ring[slot];
  Utf8Ring[slot] = nullptr;
  Utf8Ring[slot] = WtoU8(src);
  return Utf8Ring[slot];
}

int FmtAV(char* buf, int size, const char* format, va_list args) {
  if (buf == nullptr) {
    const int need = std::vsnprintf(nullptr, 0, format, args);
    return need > 0 ? need : 0;
  }
  if (size < 1) return 0;
  const int r = std::vsnprintf(buf, static_cast<size_t>(size), format, args);
  if (r > 0 && r < size) return r;
  buf[size - 1] = 0;
  return static_cast<int>(std::strlen(buf));
}

int FmtA(char* buf, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = FmtAV(buf, size, format, args);
  va_end(args);
  return r;
}

int FmtWV(wchar_t* buf, int size, const wchar_t* format, va_list args) {
  wchar_t stackBuf[kWideFmtStart];
  std::unique_ptr<wchar_t[]> heap;
  const wchar_t* whole = nullptr;
  if (buf == nullptr) {
    const int need = FormatWholeWide(format, args, stackBuf, &heap, &whole);
    return need > 0 ? need : 0;
  }
  if (size < 1) return 0;
  va_list again;
  va_copy(again, args);
  const int r = std::vswprintf(buf, static_cast<size_t>(size), format, args);
  if (r > 0 && r < size) {
    va_end(again);
    return r;
  }
  // What vswprintf leaves in a buffer that is too small is not dependable: format the whole text
  // elsewhere and copy the part that fits. A real formatting error keeps what was written.
  if (r < 0) {
    const int len = FormatWholeWide(format, again, stackBuf, &heap, &whole);
    if (len >= 0) {
      const size_t keep = static_cast<size_t>(len < size - 1 ? len : size - 1);
      std::wmemcpy(buf, whole, keep);
      buf[keep] = 0;
    }
  }
  va_end(again);
  buf[size - 1] = 0;
  return static_cast<int>(std::wcslen(buf));
}

int FmtW(wchar_t* buf, int size, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = FmtWV(buf, size, format, args);
  va_end(args);
  return r;
}

std::wstring FmtWStr(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int n = FmtWV(nullptr, 0, format, measure);
  va_end(measure);
  std::wstring text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    text.resize(static_cast<size_t>(FmtWV(text.data(), n + 1, format, args)));
  }
  va_end(args);
  return text;
}

const char* FmtTmpA(const char* format, ...) {
  char scratch[4096];
  scratch[0] = 0;
  va_list args;
  va_start(args, format);
  const int n = FmtAV(scratch, sizeof scratch, format, args);
  va_end(args);

  const uint32_t slot = FmtRingNext.fetch_add(1) % kFmtRingSize;
  const size_t len = strnlen(scratch, n > 0 ? static_cast<size_t>(n) : 0);
  char* copy = new char[len + 1];
  std::memcpy(copy, scratch, len);
  copy[len] = 0;
  delete[] FmtRing[slot].exchange(copy);
  return copy;
}

int BinToHexA(const void* bytes, int count, char* out) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  int i = 0;
  for (; i < count; ++i) {
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 0xF];
  }
  out[2 * i] = 0;
  return 2 * i;
}

int BinToHexW(const void* bytes, int count, wchar_t* out) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  int i = 0;
  for (; i < count; ++i) {
    out[2 * i] = static_cast<wchar_t>(kHexDigits[p[i] >> 4]);
    out[2 * i + 1] = static_cast<wchar_t>(kHexDigits[p[i] & 0xF]);
  }
  out[2 * i] = 0;
  return 2 * i;
}

wchar_t* StrDupW(const wchar_t* src) {
  const size_t len = std::wcslen(src);
  wchar_t* out = new wchar_t[len + 1];
  std::wmemcpy(out, src, len);
  out[len] = 0;
  if (len > 0 && IsHighSurrogate(out[len - 1])) out[len - 1] = 0;
  return out;
}

int StrCpyW(wchar_t* dst, const wchar_t* src) {
  int len = 0;
  while (src[len] != 0) {
    dst[len] = src[len];
    ++len;
  }
  if (len > 0 && IsHighSurrogate(dst[len - 1])) --len;
  dst[len] = 0;
  return len;
}

int StrCpyNW(wchar_t* dst, const wchar_t* src, int n) {
  if (n <= 0) return 0;
  int i = 0;
  for (; i < n - 1 && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
  return i;
}

namespace {

bool IsQuotedChar(wchar_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

bool NeedsQuoting(const wchar_t* text) {
  if (text[0] == L'$' && text[1] == L'\'') return true;
  for (const wchar_t* p = text; *p; ++p) {
    if (IsQuotedChar(*p)) return true;
  }
  return false;
}

std::wstring QuoteText(const wchar_t* text) {
  std::wstring out = L"$'";
  for (const wchar_t* p = text; *p; ++p) {
    const wchar_t c = *p;
    switch (c) {
      case L'\\':
        out += L"\\\\";
        break;
      case L'\'':
        out += L"\\'";
        break;
      case L'\t':
        out += L"\\t";
        break;
      case L'\n':
        out += L"\\n";
        break;
      case L'\r':
        out += L"\\r";
        break;
      default:
        if (!IsQuotedChar(c)) {
          out += c;
        } else if (c < 0x80) {
          out += L"\\x";
          out += static_cast<wchar_t>(kHexDigits[c >> 4]);
          out += static_cast<wchar_t>(kHexDigits[c & 0xF]);
        } else {
          out += L"\\u";
          for (int shift = 12; shift >= 0; shift -= 4) {
            out += static_cast<wchar_t>(kHexDigits[(c >> shift) & 0xF]);
          }
        }
    }
  }
  out += L'\'';
  return out;
}

namespace {

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

bool UnquoteText(const std::wstring& quoted, std::wstring* out) {
  const size_t n = quoted.size();
  if (n < 3 || quoted.compare(0, 2, L"$'") != 0 || quoted[n - 1] != L'\'') return false;
  out->clear();
  for (size_t i = 2; i < n - 1; ++i) {
    const wchar_t c = quoted[i];
    if (c == L'\'') return false;  // an unescaped quote ends the form before its end
    if (c != L'\\') {
      *out += c;
      continue;
    }
    if (++i >= n - 1) return false;
    int digits = 0;
    switch (quoted[i]) {
      case L'\\':
        *out += L'\\';
        continue;
      case L'\'':
        *out += L'\'';
        continue;
      case L't':
        *out += L'\t';
        continue;
      case L'n':
        *out += L'\n';
        continue;
      case L'r':
        *out += L'\r';
        continue;
      case L'x':
        digits = 2;
        break;
      case L'u':
        digits = 4;
        break;
      default:
        return false;
    }
    if (i + digits >= n - 1) return false;
    uint32_t value = 0;
    for (int d = 0; d < digits; ++d) {
      const int v = HexValue(quoted[++i]);
      if (v < 0) return false;
      value = value << 4 | static_cast<uint32_t>(v);
    }
    *out += static_cast<wchar_t>(value);
  }
  return true;
}

int MakePath(wchar_t* dst, const wchar_t* dir, const wchar_t* name) {
  int len = (dir == nullptr || dir == dst) ? static_cast<int>(std::wcslen(dst)) : StrCpyW(dst, dir);
  if (len > 0 && dst[len - 1] != platform::kPathSep) dst[len++] = platform::kPathSep;
  return len + StrCpyNW(dst + len, name, INT_MAX - len);
}

}  // namespace zyvrel
