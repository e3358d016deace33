// The forwarding sinks of the trace server, as its own settings file asks for them
// (never the shared settings, which every user may write: see serverconfig.h): the
// syslog sink while "VN_TRC_SYSLOG_TARGET" is not empty, the journal sink while
// "VN_TRC_JOURNAL" is 1, each with a queue of "VN_TRC_FORWARD_QUEUE_SIZE" KiB (default
// 16 MiB). They take every line the server reads, whatever the sink bits
// of the common flags say.
//
// Threading: the server's reader thread.
#pragma once

#include "journalsink.h"
#include "ownsettings.h"
#include "syslogsink.h"

#include <memory>
#include <string>
#include <vector>

namespace VnSvc {

class Forwarding {
public:
    Forwarding();
    ~Forwarding();

    // Starts, changes or stops the sinks as the server's own settings say. Never
    // blocks: a sink that is replaced ends in its own time.
    void reload(const OwnSettings& own);
    void post(const BatchPtr& batch);
    // Forwards what is queued (a few seconds at most) and ends the sinks.
    void stop();

private:
    void retire(std::unique_ptr<ForwardSink> sink);

    size_t m_queueBytes = 0;
    std::string m_syslogTarget;
    bool m_journalOn = false;
    std::unique_ptr<SyslogSink> m_syslog;
    std::unique_ptr<JournalSink> m_journal;
    std::vector<std::unique_ptr<ForwardSink>> m_retired;
};

} // namespace VnSvc
