// The bounded formatter of the crash log. Signal context: plain memory and the caller's stack.
#include "crash/sigfmt.h"

#include <cstddef>
#include <cstdint>

namespace zyvrel {

namespace {

// Appends to a buffer that always keeps room for the terminator.
struct Sink {
  char* buf;
  // SigFmtV sets this to size - 1, so its closing write of the terminator at buf[len] stays inside
  // the buffer even when the text fills it.
  int cap;  // bytes available for text (size - 1)
  int len;

  void Put(char c) {
    // Text past cap is dropped without a sign and len stops at cap, so SigFmtV returns the length
    // stored, not the length wanted as snprintf does. Callers can therefore add the result to a
    // running offset.
    if (len < cap) buf[len++] = c;
  }
  void Repeat(char c, int n) {
    for (int i = 0; i < n; ++i) Put(c);
  }
};

struct Conversion {
  bool leftAlign = false;
  bool zeroPad = false;
  int width = 0;
  // -1 means no limit. Only %s reads the precision; numbers ignore it.
  int precision = -1;
};

// Digits of v in the given base, most significant first, into out (no terminator); the count.
int Digits(uint64_t v, unsigned base, bool upper, char* out) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Enough for any 64-bit value: 20 digits in base 10, 16 in base 16.
  char rev[24];
  int n = 0;
  // The body runs before the test so that 0 still gives one digit.
  do {
    rev[n++] = set[v % base];
    v /= base;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  return n;
}

// A field: the sign (or 0), the body, padded to the width.
void Field(Sink& s, const Conversion& conv, char sign, const char* body, int n) {
  // Zeros go between sign and digits, spaces before the sign: -42 under %05d has used = 3 and pad
  // = 2, giving "-0042", and under %5d "  -42". Left alignment overrides zero padding.
  const int used = n + (sign ? 1 : 0);
  const int pad = conv.width > used ? conv.width - used : 0;
  if (!conv.leftAlign && !conv.zeroPad) s.Repeat(' ', pad);
  if (sign) s.Put(sign);
  if (!conv.leftAlign && conv.zeroPad) s.Repeat('0', pad);
  for (int i = 0; i < n; ++i) s.Put(body[i]);
  if (conv.leftAlign) s.Repeat(' ', pad);
}

enum class Length { Int, Char, Short, Long, LongLong, Size };

// The list is taken by reference so that each read moves the caller's position on. Variadic calls
// promote char and short to int, so those are read as int and then narrowed.
int64_t SignedArg(va_list& args, Length length) {
  switch (length) {
    case Length::Long:
      return va_arg(args, long);
    case Length::LongLong:
      return va_arg(args, long long);
    case Length::Size:
      return static_cast<int64_t>(va_arg(args, ptrdiff_t));
    case Length::Char:
      return static_cast<signed char>(va_arg(args, int));
    case Length::Short:
      return static_cast<short>(va_arg(args, int));
    case Length::Int:
      break;
  }
  return va_arg(args, int);
}

// The narrowing also cuts high bits: 0x1ff under %hhx prints "ff".
uint64_t UnsignedArg(va_list& args, Length length) {
  switch (length) {
    case Length::Long:
      return va_arg(args, unsigned long);
    case Length::LongLong:
      return va_arg(args, unsigned long long);
    case Length::Size:
      return va_arg(args, size_t);
    case Length::Char:
      return static_cast<unsigned char>(va_arg(args, unsigned));
    case Length::Short:
      return static_cast<unsigned short>(va_arg(args, unsigned));
    case Length::Int:
      break;
  }
  return va_arg(args, unsigned);
}

}  // namespace

int SigFmtV(char* buf, int size, const char* format, va_list args) {
  if (!buf || size < 1) return 0;
  Sink s{buf, size - 1, 0};
  // Where va_list is an array type, the parameter is really a pointer and could not bind to the
  // va_list& of the argument readers; the local copy can.
  va_list ap;
  va_copy(ap, args);
  for (const char* f = format; *f;) {
    if (*f != '%') {
      s.Put(*f++);
      continue;
    }
    const char* start = f++;
    Conversion conv;
    // Leading zeros are taken here as flags, so %08x gives zeroPad and width 8.
    for (;; ++f) {
      if (*f == '-') {
        conv.leftAlign = true;
      } else if (*f == '0') {
        conv.zeroPad = true;
      } else {
        break;
      }
    }
    while (*f >= '0' && *f <= '9') conv.width = conv.width * 10 + (*f++ - '0');
    if (*f == '.') {
      ++f;
      conv.precision = 0;
      while (*f >= '0' && *f <= '9') conv.precision = conv.precision * 10 + (*f++ - '0');
    }
    Length length = Length::Int;
    if (*f == 'h') {
      ++f;
      length = Length::Short;
      if (*f == 'h') {
        ++f;
        length = Length::Char;
      }
    } else if (*f == 'l') {
      ++f;
      length = Length::Long;
      if (*f == 'l') {
        ++f;
        length = Length::LongLong;
      }
    } else if (*f == 'z') {
      ++f;
      length = Length::Size;
    }
    char body[24];
    switch (*f) {
      case 'd':
      case 'i': {
        const int64_t v = SignedArg(ap, length);
        // Negating in unsigned arithmetic also handles the lowest int64_t, whose magnitude has no
        // signed counterpart.
        const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        Field(s, conv, v < 0 ? '-' : 0, body, Digits(mag, 10, false, body));
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const uint64_t v = UnsignedArg(ap, length);
        const unsigned base = *f == 'u' ? 10 : 16;
        Field(s, conv, 0, body, Digits(v, base, *f == 'X', body));
        break;
      }
      // Fixed width, upper case and no 0x: 0x1a2b prints as 0000000000001A2B with 8-byte pointers.
      // Addresses thus line up in columns.
      case 'p': {
        const auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
        constexpr int kPointerDigits = 2 * static_cast<int>(sizeof(void*));
        char digits[24];
        const int n = Digits(v, 16, true, digits);
        int at = 0;
        for (int i = n; i < kPointerDigits; ++i) body[at++] = '0';
        for (int i = 0; i < n; ++i) body[at++] = digits[i];
        // Any width beyond the pointer digits is filled with spaces.
        conv.zeroPad = false;
        Field(s, conv, 0, body, at);
        break;
      }
      case 'c':
        body[0] = static_cast<char>(va_arg(ap, int));
        conv.zeroPad = false;
        Field(s, conv, 0, body, 1);
        break;
      case 's': {
        const char* str = va_arg(ap, const char*);
        if (!str) str = "(null)";
        int n = 0;
        while (str[n] && (conv.precision < 0 || n < conv.precision)) ++n;
        conv.zeroPad = false;
        Field(s, conv, 0, str, n);
        break;
      }
      case '%':
        s.Put('%');
        break;
      // No argument is consumed here.
      default:  // unknown: copied as it stands
        for (const char* c = start; c < f; ++c) s.Put(*c);
        if (*f) s.Put(*f);
        break;
    }
    // A format that ends inside a conversion leaves f on the terminator; stepping on would carry
    // the loop past the string.
    if (*f) ++f;
  }
  va_end(ap);
  buf[s.len] = 0;
  return s.len;
}

int SigFmt(char* buf, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = SigFmtV(buf, size, format, args);
  va_end(args);
  return n;
}

}  // namespace zyvrel
