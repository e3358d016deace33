// The items of one trace line that the forwarding sinks pass on as fields: the prefix
// items (host, module, time stamp, stack position, thread, process) and the suffix
// items (source file and line, bit and level) that the common flags put around the
// message. The line does not say which items it carries, so the parse follows the
// flags in force when the sink reads it; a line formatted under other flags is still
// forwarded whole, with the items that could not be recognised left out.
//
// This is a small parser of the sinks' own, kept in this one function so that a shared
// parser of trace lines can take its place.
//
// Threading: pure functions.
#pragma once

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

// Splits a line (with or without its "\n") formatted under the given common flags.
TraceLineItems parseTraceLine(std::string_view line, unsigned commonFlags);

// Syslog severity (0 emergency .. 7 debug) of a line; see docs/forwarding.md.
int severityOf(const TraceLineItems& items);

} // namespace VnSvc
