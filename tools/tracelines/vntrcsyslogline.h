// Reading a syslog store: a file that a central collector writes with every message as
// it was received, one a line, in RFC 5424 ("<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID
// MSGID STRUCTURED-DATA MSG"; rsyslog's RSYSLOG_SyslogProtocol23Format). The syslog
// sink of the trace server puts a trace line's items into the header and into the
// structured data element "vntrc@32473"; they come back as the items of a record, so
// that the tools filter and show such a file as they do a trace file:
//
//   TraceRecord r;
//   if (VnTrcLines::looksLikeSyslog(line)) VnTrcLines::parseSyslogLine(line, r);
//
//   HOSTNAME                  -> Host            MSGID, module=   -> Module
//   TIMESTAMP (with offset)   -> Time, date      level=, bits=, d= -> BitLevel
//   PROCID                    -> Process (pid)   APP-NAME         -> app(), Process name
//   tid=                      -> Thread          file=, line=     -> FileLine
//   marker="1" (dropped="N")  -> the marker kinds
//   instance=, meta sequenceId= -> instance(), sequence
//
// raw is the message as it stands in the file; a value that had escapes (\" \\ \])
// is kept unescaped in the record's decoded text. Messages of other programs (no
// vntrc element) keep what their header gives. The file is outside input: every field
// is bounded as RFC 5424 bounds it, and a line that is no valid message is a plain
// record of its text (never an error).
//
// Threading: plain functions.
#pragma once

#include "vntrctracelines.h"

#include <string_view>

namespace VnTrcLines {

// True when text starts like an RFC 5424 message: "<PRI>1 " with PRI 0 to 191.
bool looksLikeSyslog(std::string_view text);

// Splits one message (a trailing "\n" is dropped) into record, reusing its storage.
// False when text is no valid message: record is then the text as a plain line
// (kind Line, the whole text its message, no items).
bool parseSyslogLine(std::string_view text, TraceRecord& record);

} // namespace VnTrcLines
