// The items of one trace line that the forwarding sinks pass on as fields, taken from
// a record of the shared trace-line parser, and the syslog severity of a line.
//
// Threading: pure functions.
#pragma once

#include "vntrctracelines.h"

#include <string_view>

namespace VnSvc {

struct TraceLineItems {
    std::string_view message;     // the text between prefix and suffix, no line end
    std::string_view module;      // empty when the line does not show it
    std::string_view processName; // when the line shows the name instead of the pid
    std::string_view file;        // source file as the statement gave it
    long pid = -1;
    long tid = -1;
    int line = -1;
    int level = 0;     // 1..8, 0 when the line does not show bit and level
    unsigned bitMask = 0; // the statement's bits (with level)
    bool anyBit = false;  // an any-of-the-bits statement (with level)
    bool markD = false;
    bool marker = false; // a marker of the reader or the server (lost data, restart, ...)
};

// The items of a parsed line; the views point into the record.
TraceLineItems itemsOf(const VnTrcLines::TraceRecord& record);

// Syslog severity (0 emergency .. 7 debug) of a line; see docs/forwarding.md.
int severityOf(const TraceLineItems& items);

} // namespace VnSvc
