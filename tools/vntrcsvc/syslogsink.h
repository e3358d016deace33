// The syslog sink: every line as an RFC 5424 message to the target that the output
// setting "VN_TRC_SYSLOG_TARGET" names:
//   unix:/dev/log       a local socket (datagram, or stream with octet counting)
//   udp://host:port     one datagram per message
//   tcp://host:port     a stream with octet-counted framing (RFC 6587)
// The message: <facility user, severity of the line>1 time host app-name procid msgid
// [vntrc module level bits tid file line][meta sequenceId] text. App name and procid
// are those of the process that traced the line, msgid is its module.
//
// The target comes from a settings file every user can write, so nothing of a line
// goes out as it stands: control characters are escaped, header fields hold printable
// ASCII only. A TCP connection that breaks loses what the collector had received but not
// yet read; the sink sends the messages of the last moment before the break again, with
// their sequence ids, so a line may arrive twice but is not lost.
//
// Threading: as ForwardSink.
#pragma once

#include "forwardsink.h"
#include "syslogtarget.h"

#include <deque>
#include <string>
#include <sys/socket.h>

namespace VnSvc {

// The RFC 5424 message of one line, without framing, into out.
void formatSyslogMessage(std::string& out, const TraceLineItems& items, int severity,
    const LineOrigin& origin, std::string_view host, uint32_t sequence);
// The sequenceId after sequence: 1 to 2^31 - 1, then 1 again.
uint32_t nextSyslogSequence(uint32_t sequence);
// This station's host name, as the HOSTNAME field shows it.
std::string localHostName();

class SyslogSink : public ForwardSink {
public:
    SyslogSink(const SyslogTarget& target, size_t capacityBytes);
    ~SyslogSink() override;

protected:
    bool open(std::string& error) override;
    void close() override;
    Sent send(const TraceLineItems& items, int severity, const LineOrigin& origin,
        std::string& error) override;
    Sent flush(std::string& error) override;

private:
    bool connectSocket(std::string& error);
    // Waits until the socket takes more; false at stop or on a socket error.
    bool waitWritable();
    bool peerClosed();
    Sent writeStream(std::string& error);
    Sent sendDatagram(std::string& error);
    void keepForResend(std::string frame);

    SyslogTarget m_target;
    bool m_stream = false;
    int m_fd = -1;
    std::string m_host;
    std::string m_message; // the message being built
    std::string m_out; // framed messages not yet written to a stream
    uint32_t m_sequence = 0;
    struct RecentFrame {
        std::string frame;
        long long atMs;
    };
    std::deque<RecentFrame> m_recent; // frames written in the last moment, for a resend
    size_t m_recentBytes = 0;
    std::string m_resend; // frames to write first after a reconnect
};

} // namespace VnSvc
