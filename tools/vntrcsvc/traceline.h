// The items of one trace line that the forwarding sinks pass on as fields, taken from
// a record of the shared trace-line parser, and the syslog severity of a line.
//
// Threading: pure functions.
#pragma once

#include "vntrctracelines.h"

#include <cstdint>
#include <string_view>

namespace VnSvc {

struct TraceLineItems {
    std::string_view message; // the text between prefix and suffix, no line end
    std::string_view module; // empty when the line does not show it
    std::string_view processName; // when the line shows the name instead of the pid
    std::string_view file; // source file as the statement gave it
    long pid = -1;
    long tid = -1;
    int line = -1;
    int level = 0; // 1..8, 0 when the line does not show bit and level
    unsigned bitMask = 0; // the statement's bits (with level)
    bool anyBit = false; // an any-of-the-bits statement (with level)
    bool markD = false;
    bool marker = false; // a marker of the reader or the server (lost data, restart, ...)
    int timeMs = -1; // local time of day of the line's time stamp, -1 without one
    int date = 0; // its date as year*10000 + month*100 + day, 0 without one
    long long takenMs = 0; // when the server took the line from the ring (epoch ms)
    uint64_t dropped = 0; // a drop marker of a sink: the lines it stands for
};

// When the line was traced, in milliseconds since the epoch, and the local UTC offset
// of that moment in minutes: the line's time stamp (with its date, or the date of the
// day it was taken on; a time of day later than the taking means the day before), else
// the time the server took the line.
struct LineTime {
    long long epochMs = 0;
    int offsetMinutes = 0;
};
LineTime lineTime(const TraceLineItems& items);

// The items of a parsed line; the views point into the record.
TraceLineItems itemsOf(const VnTrcLines::TraceRecord& record);

// Syslog severity (0 emergency .. 7 debug) of a line; see docs/forwarding.md.
int severityOf(const TraceLineItems& items);

} // namespace VnSvc
