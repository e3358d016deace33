// Bounded formatting (first part; the converters follow).
#include "vntrc/vnhub.h"

#include <cstdio>

// Formats into a caller's buffer and cuts what does not fit; sprint only packs its arguments for
// vsprint. A null buffer or a size below 1 is left untouched, and a null format gives empty text.
const char* VnHub::vsprint(char* buffer, int size, const char* format, va_list args)
{
    if (!buffer || size < 1)
        return buffer;
    vsnprintf(buffer, size_t(size), format ? format : "", args);
    // Keeps the buffer terminated even when vsnprintf reports an error.
    buffer[size - 1] = 0;
    return buffer;
}

const char* VnHub::sprint(char* buffer, int size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsprint(buffer, size, format, args);
    va_end(args);
    return buffer;
}
