// The forwarding sinks of the trace server, as its own settings file asks for them
// (never the shared settings, which every user may write: see serverconfig.h): the
// syslog sink while "VN_TRC_SYSLOG_TARGET" is not empty (over RELP for relp:// and
// relp+tls:// targets), the journal sink while "VN_TRC_JOURNAL" is 1, each with a queue
// of "VN_TRC_FORWARD_QUEUE_SIZE" KiB (default 16 MiB). They take every line the server
// reads, whatever the sink bits of the common flags say.
//
// A change of the settings keeps what the sinks hold: a new queue size applies to the
// queue as it is, and a sink replaced for a new target or new transport settings hands
// its queued lines and its drop count to its successor.
//
// Threading: the server's reader thread.
#pragma once

#include "journalsink.h"
#include "ownsettings.h"
#include "relpsink.h"
#include "relptlssink.h"
#include "syslogsink.h"

#include <memory>
#include <string>
#include <vector>

namespace VnSvc {

// Everything that decides how the syslog sink reaches its collector; a change of any of
// it replaces the sink.
struct SyslogSettings {
    std::string target;
    TlsSettings tls;
    int timeoutSeconds = 0;
    std::string select;
    bool operator==(const SyslogSettings& o) const
    {
        return target == o.target && select == o.select && tls.caFile == o.tls.caFile
            && tls.certFile == o.tls.certFile && tls.keyFile == o.tls.keyFile
            && tls.peerName == o.tls.peerName && timeoutSeconds == o.timeoutSeconds;
    }
    bool operator!=(const SyslogSettings& o) const { return !(*this == o); }
};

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
    // One line per forwarding target for the status record:
    //   NAME TARGET state=connected|retrying|refused since=MS queued=BYTES/BYTES
    //   sent=N acknowledged=N dropped=N[ reason=TEXT]
    std::vector<std::string> statusLines();

private:
    void retire(std::unique_ptr<ForwardSink> sink);
    // A sink for the settings, or none (reported) when they are not usable.
    std::unique_ptr<ForwardSink> makeSyslogSink(const SyslogSettings& s);
    std::unique_ptr<ForwardSink> makeSyslogSinkOrSayWhy(const SyslogSettings& s, std::string& why);
    std::unique_ptr<ForwardSink> makeTransport(
        const SyslogTarget& parsed, const SyslogSettings& s, std::string& why);

    size_t m_queueBytes = 0;
    SyslogSettings m_syslogSettings;
    std::string m_syslogRefused; // why the target was refused; empty when it was taken
    long long m_syslogRefusedSinceMs = 0;
    bool m_journalOn = false;
    std::string m_journalSelect;
    std::unique_ptr<ForwardSink> m_syslog;
    std::unique_ptr<JournalSink> m_journal;
    std::vector<std::unique_ptr<ForwardSink>> m_retired;
};

} // namespace VnSvc
