// Internal view of the rotating trace buffer pool and of the hub's formatting, for the
// library and its tests. Private; not part of the API.
#pragma once

#include <cstdarg>

#include "platform/vnhottls_p.h"

class VnTrc;

namespace VnTrcInternal {

// The accessor of the built-in module "VNHub" that carries the rotating buffers' lines.
VnTrc* hubModuleObj();

} // namespace VnTrcInternal

namespace VnHubInternal {

// Thresholds of the pool: a thread holding this many entries and asking for one more
// gets the warning line; a pool of this many entries gets the error line; releases
// destroy the caller's entries while the pool is larger than the shrink size.
constexpr int kWarningHeld = 25;
constexpr int kErrorPoolSize = 100;
constexpr int kShrinkPoolSize = 20;

// The two lines written when the pool is misused.
constexpr const char* kErrorLine = "VnHub::strWBufs ERROR (buffers used for none trace purpose!)";
constexpr const char* kWarningLine
    = "VnHub::strWBufs WARNING (buffers used for none trace purpose!)";

// Entries the calling thread took since its last release: a thread that holds none (the
// usual trace line) has nothing to release, and the line path does not even call
// VnHub::strWBufRelease for it.
extern constinit VNTRC_HOT_TLS thread_local int t_heldBuffers;
inline bool callerHoldsBuffers()
{
    return t_heldBuffers != 0;
}

// Number of entries in the pool (0 before the first strWBufs). Any thread.
int poolSize();
// Number of entries held by the calling thread. Any thread.
int heldByCaller();

// Writer of the pool's WARNING and ERROR lines. The default (null) writes them with
// `trace` on the hub module's object; tests install their own to see the lines without
// a ring. The writer runs without the pool mutex and with releases of the calling
// thread suspended.
using LineWriter = void (*)(const char* line);
void setLineWriter(LineWriter writer);

// Formats like vsnprintf(buffer, size, format, args), byte for byte, when every
// conversion of the format is a common one (%d %i %u %x %X %c %s %p %% with their usual
// flags, widths, precisions and length modifiers), and returns the length written (cut
// to size - 1, terminated); -1 otherwise, and the caller formats with vsnprintf (the
// buffer then holds nothing of use). Reentrant.
int formatCommon(char* buffer, int size, const char* format, va_list args);
// What VnHub::vsprint writes (formatCommon, else vsnprintf), returning its length.
int formatText(char* buffer, int size, const char* format, va_list args);
// The same two for a buffer that the caller owns whole, such as a trace line's: the
// text comes out the same, but the copies go in 16-byte blocks and may leave up to 15
// bytes of no meaning after the terminating zero, within the buffer's size.
int formatCommonInBlocks(char* buffer, int size, const char* format, va_list args);
int formatLineText(char* buffer, int size, const char* format, va_list args);

} // namespace VnHubInternal
