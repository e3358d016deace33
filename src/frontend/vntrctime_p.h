// The time texts' parts for the line prefix, which keeps the text of the current second
// per thread and rewrites only its millisecond digits.
// Private to the library and its tests; not part of the API.
//
// Threading: every function may run in any thread at once.
#pragma once

#include "platform/vnhottls_p.h"

#include <climits>
#include <cstdint>

namespace VnTrcInternal {

// One reading of the local clock: seconds since the epoch in local time, and the
// milliseconds of that second.
struct LocalTime {
    int64_t seconds = 0;
    unsigned millis = 0;
};

constexpr int kTimeTextSize = 30;
// Offset of the millisecond digits in a time text, and their number.
constexpr int kTimeMillisOffset = 9;
constexpr int kDateTimeMillisOffset = 20;
constexpr int kMillisDigits = 3;

LocalTime localTimeNow();

// Milliseconds since local midnight of a reading.
unsigned msOfDay(LocalTime t);

// "HH:MM:SS.mmm", or "YYYY/MM/DD-HH:MM:SS.mmm" with the date; out has kTimeTextSize
// bytes. Returns the length of the text (12 or 23), which ends in the millisecond digits.
int formatLocalTime(char* out, LocalTime t, bool withDate);

// Three digits of a millisecond value (0..999) at out.
inline void putMillis(char* out, unsigned millis)
{
    out[0] = char('0' + millis / 100);
    out[1] = char('0' + millis / 10 % 10);
    out[2] = char('0' + millis % 10);
}

// Names the text of a reading, so that a text already in g_pcTimeBuffer need not be
// compared again; kNoTimeKey names none (a text with more than the time).
inline int64_t timeKey(LocalTime t, bool withDate)
{
    return (t.seconds * 1000 + int64_t(t.millis)) * 2 + (withDate ? 1 : 0);
}
constexpr int64_t kNoTimeKey = INT64_MIN;

// Makes VnTrc_::g_pcTimeBuffer hold the zero-terminated text named by key. Only the
// bytes that differ are stored, and none when the buffer's last text had the same key:
// threads that trace in the same millisecond read the buffer's cache line but do not
// take it from each other. (Two threads that publish different texts at the same
// moment may leave a mix of both, as byte-wise stores always could, until the next
// millisecond's text.)
void publishTimeText(const char* text, int64_t key);

} // namespace VnTrcInternal
