// One time order for the records of several files (the trace files or syslog stores of
// several stations): each record gets a key, and records sorted by key stand in the
// order of their times, stations in different time zones included.
//
//   VnTrcLines::TimeOrder order(files.size());
//   keyed.push_back({ order.key(fileIndex, record), record });   // in each file's order
//   std::sort(keyed.begin(), keyed.end());                          // by key
//
// Equal times keep the order of the files as given, then of their lines. A time of day
// without a date counts on the day the file reader placed the line (its day); a record
// without a time (or without a day) stands right after the timed record before it in
// its file; records before the first timed one of their file come first.
//
// Threading: plain values; a TimeOrder belongs to one thread.
#pragma once

#include "vntrctracelines.h"

#include <compare>
#include <cstdint>
#include <vector>

namespace VnTrcLines {

// The time of a record in milliseconds since 1970 UTC: a syslog record's time stamp
// with its UTC offset, a trace line's date (else its placed day) and time as local time
// of this machine. False without a time and a day.
bool recordEpochMs(const TraceRecord& r, int64_t* ms);
// A record's date (YYYYMMDD, 0 without) and time of day (ms, -1 without) in this
// machine's local time: a syslog record's time stamp carries the offset of its
// station, which may be another zone; a trace line's time is taken as it stands.
void localDateTime(const TraceRecord& r, int32_t* date, int32_t* ms);

class TimeOrder {
public:
    struct Key {
        int64_t ms = INT64_MIN;
        uint32_t file = 0;
        uint64_t position = 0;
        auto operator<=>(const Key&) const = default;
    };

    explicit TimeOrder(size_t files)
        : m_last(files, INT64_MIN)
        , m_positions(files, 0)
    {
    }
    // The key of the next record of file (its records given in file order).
    Key key(size_t file, const TraceRecord& r);

private:
    std::vector<int64_t> m_last; // per file: the time of its last timed record
    std::vector<uint64_t> m_positions;
};

} // namespace VnTrcLines
