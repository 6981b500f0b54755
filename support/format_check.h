// The archetype of the compiler's format checks for printf-like functions: the C99 formats the
// program's formatters take on every system (mingw's own "printf" check means the old Microsoft
// runtime's, without %zu or %lld).
#pragma once

#if defined(__MINGW32__)
#define ZYVREL_PRINTF gnu_printf
#else
#define ZYVREL_PRINTF printf
#endif
