// Linux back end of the text conversions: a lossless UTF-8 codec on UTF-32 wchar_t.
// Bytes that do not start a valid UTF-8 sequence decode one by one to U+DC00 + byte (the range
// U+DC80..U+DCFF) and encode back to the same byte; wide values that have no encoding of their own
// (other surrogates, values above U+10FFFF) encode as U+FFFD.
#include "platform/text.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace zyvrel::platform {

static_assert(sizeof(wchar_t) == 4, "the POSIX codec expects UTF-32 wchar_t");

const wchar_t kPathSep = L'/';

namespace {

constexpr uint32_t kEscapeBase = 0xDC00;  // an escaped byte b (0x80..0xFF) is kEscapeBase + b
constexpr uint32_t kReplacement = 0xFFFD;

// Decodes the character at p, which lies at or before the terminator, into *out and returns the
// number of bytes it takes. A byte that does not start a complete, shortest-form sequence of a
// scalar value is escaped on its own; decoding then resumes at the next byte. The terminator
// fails every continuation test, so nothing past it is read.
int DecodeOne(const unsigned char* p, uint32_t* out) {
  const uint32_t lead = p[0];
  int tail;
  uint32_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  uint32_t cp;
  if (lead < 0x80) {
    *out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    tail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    tail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (lead == 0xED) hi = 0x9F;  // U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    tail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong below U+10000
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *out = kEscapeBase + lead;
    return 1;
  }
  for (int i = 1; i <= tail; ++i) {
    const uint32_t b = p[i];
    if (b < lo || b > hi) {
      *out = kEscapeBase + lead;
      return 1;
    }
    cp = cp << 6 | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  *out = cp;
  return tail + 1;
}

// Writes the UTF-8 bytes of c into out (room for 4) and returns their number.
int EncodeOne(wchar_t c, unsigned char* out) {
  uint32_t cp = static_cast<uint32_t>(c);
  if (cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) {
    out[0] = static_cast<unsigned char>(cp - kEscapeBase);
    return 1;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
    out[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
  out[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

int Utf8ToWide(const char* src, wchar_t* dst, int cap) {
  if (src == nullptr || cap < 0) return 0;
  const bool measure = dst == nullptr || cap == 0;
  auto p = reinterpret_cast<const unsigned char*>(src);
  int64_t n = 0;
  for (;;) {
    uint32_t cp;
    p += DecodeOne(p, &cp);
    if (measure) {
      if (n == INT_MAX) return 0;
    } else {
      if (n == cap) return 0;
      dst[n] = static_cast<wchar_t>(cp);
    }
    ++n;
    if (cp == 0) return static_cast<int>(n);
  }
}

int WideToUtf8(const wchar_t* src, char* dst, int cap) {
  if (src == nullptr || cap < 0) return 0;
  const bool measure = dst == nullptr || cap == 0;
  int64_t n = 0;
  for (const wchar_t* p = src;; ++p) {
    unsigned char bytes[4];
    const int len = EncodeOne(*p, bytes);
    if (measure) {
      if (n + len > INT_MAX) return 0;
    } else {
      if (n + len > cap) return 0;
      std::memcpy(dst + n, bytes, len);
    }
    n += len;
    if (*p == 0) return static_cast<int>(n);
  }
}

}  // namespace zyvrel::platform
