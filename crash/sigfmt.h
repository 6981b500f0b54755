// A bounded printf for signal context: no allocation, no locale, no locks, only the stack it is
// called on. It covers the conversions the crash log uses.
#pragma once

#include <cstdarg>

#include "support/format_check.h"

namespace zyvrel {

// Formats into buf, cut to size - 1 bytes and always terminated; size < 1 writes nothing.
// Returns the length written (the cut length when the text did not fit).
//
// Conversions: %d %i %u %x %X %c %s %p %%, with the flags '0' and '-', a field width, a
// precision for %s (at most that many bytes) and the length modifiers h, hh, l, ll and z.
// %p is the address as uppercase hex digits with leading zeros, two per byte of a pointer
// (16 on 64-bit systems). A null %s reads "(null)". A conversion it does not know is copied as
// it stands and takes no argument. Async-signal-safe.
int SigFmt(char* buf, int size, const char* format, ...)
    __attribute__((format(ZYVREL_PRINTF, 3, 4)));
int SigFmtV(char* buf, int size, const char* format, va_list args);

}  // namespace zyvrel
