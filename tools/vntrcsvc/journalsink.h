// The journal sink: every line as an entry of the systemd journal, sent with
// sd_journal_sendv, with the fields MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, VNTRC_MODULE,
// VNTRC_LEVEL, VNTRC_BITS, TID, CODE_FILE, CODE_LINE and OBJECT_PID (the process that
// traced the line; the journal adds the server's own _PID). It is on while the output
// setting "VN_TRC_JOURNAL" is 1. Built only where libsystemd is found.
//
// Threading: as ForwardSink.
#pragma once

#include "forwardsink.h"

#include <string>

namespace VnSvc {

class JournalSink : public ForwardSink {
public:
    explicit JournalSink(size_t capacityBytes);
    ~JournalSink() override;

    // Whether this build has the journal sink.
    static bool available();

protected:
    bool open(std::string& error) override;
    void close() override { }
    Sent send(const TraceLineItems& items, int severity, const LineOrigin& origin,
        std::string& error) override;
};

} // namespace VnSvc
