// The RFC 5424 message of one trace line, as every syslog transport sends it:
//   <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID [vntrc@32473 ...][meta sequenceId="N"] MSG
// PRI is facility user with the line's severity, TIMESTAMP the line's own time with its
// UTC offset, APP-NAME and PROCID those of the tracing process, MSGID its module.
//
// Lines come at hundreds of thousands a second, so the parts that repeat are kept:
// the time stamp's text up to its milliseconds for its second, the header fields of
// the host and of the last process. Nothing goes through printf.
//
// Threading: the kept parts are per thread (each forwarding sink formats on its own).
#pragma once

#include "forwardsink.h"
#include "traceline.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace VnSvc {

// The RFC 5424 message of one line, without framing, into out.
void formatSyslogMessage(std::string& out, const TraceLineItems& items, int severity,
    const LineOrigin& origin, std::string_view host, uint32_t sequence);
// The sequenceId after sequence: 1 to 2^31 - 1, then 1 again.
uint32_t nextSyslogSequence(uint32_t sequence);
// This station's host name, as the HOSTNAME field shows it.
std::string localHostName();
// Appends the decimal digits of value.
void appendDecimal(std::string& out, unsigned long long value);

} // namespace VnSvc
