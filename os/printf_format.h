// The compiler's check of printf-style formats for functions that format with the C library. On
// mingw the C++ library formats with mingw's own printf, which takes the standard conversions
// (%zu, %lld); the compiler's default check there would assume Microsoft's.
#pragma once

#ifdef __MINGW32__
#define VOSSA_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#else
#define VOSSA_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#endif
