// The syslog sink: every line as an RFC 5424 message to the target that the output
// setting "VN_TRC_SYSLOG_TARGET" names:
//   unix:/dev/log       a local socket (datagram, or stream with octet counting)
//   udp://host:port     one datagram per message
//   tcp://host:port     a stream with octet-counted framing (RFC 6587)
//   tls://host:port     the same stream over TLS (RFC 5425), see tlsstream.h
// The message: <facility user, severity of the line>1 time host app-name procid msgid
// [vntrc module level bits tid file line][meta sequenceId] text. App name and procid
// are those of the process that traced the line, msgid is its module.
//
// The target comes from a settings file every user can write, so nothing of a line
// goes out as it stands: control characters are escaped, header fields hold printable
// ASCII only. A TCP connection that breaks loses what the collector had received but not
// yet read; the sink sends again, with their sequence ids, the frames that may sit unread:
// what its socket had not had acknowledged, plus the collector's receive buffer unless
// the collector closed in order. So a line may arrive twice but is not lost; this is best
// effort (RELP is exact). A collector that takes nothing for the send timeout counts as
// broken.
//
// Threading: as ForwardSink.
#pragma once

#include "forwardsink.h"
#include "syslogmessage.h"
#include "syslogtarget.h"
#include "tlsstream.h"

#include <deque>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace VnSvc {

class SyslogSink : public ForwardSink {
public:
    // timeoutSeconds: how long a stream collector may take nothing (or a TLS handshake
    // may take) before the sink counts the connection as broken. tls: for a tls:// target.
    SyslogSink(const SyslogTarget& target, size_t capacityBytes, int timeoutSeconds,
        const TlsSettings& tls = TlsSettings());
    ~SyslogSink() override;

protected:
    bool open(std::string& error) override;
    void close() override;
    Sent send(const TraceLineItems& items, int severity, const LineOrigin& origin,
        std::string& error) override;
    Sent flush(std::string& error) override;

private:
    bool connectSocket(std::string& error);
    bool connectTcp(std::string& error);
    // send(2) on the stream, through TLS for a tls:// target.
    ssize_t sendSome(const char* data, size_t size);
    // Waits until the socket takes more; false at stop, on a socket error, or (ETIMEDOUT)
    // when nothing went out since sinceMs for the timeout.
    bool waitWritable(long long sinceMs);
    // Bytes of written frames the collector may not have read, were the stream to break
    // now.
    size_t mayBeUnread() const;
    bool peerClosed();
    Sent writeStream(std::string& error);
    Sent sendDatagrams(std::string& error);
    // Removes the first count gathered datagrams (they went out).
    void forgetDatagrams(size_t count);
    Held heldAtEnd() override;
    bool holdsMessages() override;
    Sent finish(std::string& error) override;
    // What a piece of framed messages holds, for the count of what a break leaves.
    struct Counts {
        uint64_t lines = 0; // trace lines
        uint64_t marked = 0; // the counts of drop markers among the messages
        uint64_t sentBefore = 0; // lines written on an earlier connection
        Counts& operator+=(const Counts& o)
        {
            lines += o.lines;
            marked += o.marked;
            sentBefore += o.sentBefore;
            return *this;
        }
    };
    void keepForResend(std::string frame, const Counts& counts);

    SyslogTarget m_target;
    long long m_timeoutMs;
    size_t m_receiveAllowance = 0;
    size_t m_kernelQueued = 0; // unacknowledged bytes in the socket when last looked
    size_t m_writtenSinceLook = 0; // bytes written after that look
    bool m_peerFinished = false; // the collector closed the stream in order
    bool m_stream = false;
    int m_fd = -1;
    std::unique_ptr<TlsStream> m_tls; // tls:// only
    std::string m_host;
    std::string m_message; // the message being built
    std::string m_out; // framed messages not yet written to a stream, or datagrams
    Counts m_outCounts; // of the framed messages in m_out
    std::vector<size_t> m_datagramEnds; // where each datagram gathered in m_out ends
    std::vector<uint64_t> m_datagramMarked; // each gathered datagram's drop count (0: a line)
    std::string m_spare; // storage of a frame no longer kept, for the next m_out
    uint32_t m_sequence = 0;
    struct RecentFrame {
        std::string frame; // whole frames, as one write
        Counts counts;
    };
    std::deque<RecentFrame> m_recent; // frames the collector may not have read, for a resend
    size_t m_recentBytes = 0;
    std::string m_resend; // frames to write first after a reconnect
    Counts m_resendCounts;
};

} // namespace VnSvc
