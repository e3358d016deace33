// The syslog sink over RELP with TLS (relp+tls://host:port): the RELP client is the
// sink's own, on the TLS stream of tls:// targets (tlsstream.h: the receiver's
// certificate must be signed by the CA of the settings and name the expected peer; the
// station shows its own certificate).
//
// Why not librelp, as for relp://: over TLS librelp takes one TLS record, so one
// acknowledgement, per message it sends. While lines stream, most of its window is then
// acknowledged by the receiver but not yet read, and when the receiver closes cleanly
// those frames go out again on the next session and arrive twice. This client reads
// every answer that has come before it writes, and reads the stream to its end before a
// closed session counts as broken: a receiver restarted cleanly gets each line once.
//
// RELP frames are "TXNR SP COMMAND SP DATALEN [SP DATA] LF". The client opens a session
// ("open" with its offers), sends each message as "syslog", and the receiver answers
// every frame with "rsp" ("200 OK"), and says "serverclose" when it ends. Up to kWindow
// frames wait for their answer; after a break they go again, in order, in the next
// session. Only at the sink's end can unanswered frames be lost, and those are counted
// as dropped.
//
// Threading: as ForwardSink.
#pragma once

#include "forwardsink.h"
#include "syslogtarget.h"
#include "tlsstream.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace VnSvc {

class RelpTlsSink : public ForwardSink {
public:
    // timeoutSeconds: how long a frame may wait for its answer (and a connect or a
    // handshake may take) before the session counts as broken.
    RelpTlsSink(const SyslogTarget& target, const TlsSettings& tls, int timeoutSeconds,
        size_t capacityBytes);
    ~RelpTlsSink() override;

    // Frames that may wait for their answer at one time.
    static constexpr size_t kWindow = 128;

    // One frame from the receiver, as parseFrame reads it from the start of a buffer.
    struct Answer {
        size_t txnr = 0;
        std::string_view command, data;
    };
    enum class Parse { Complete, Partial, Invalid };
    // used: the bytes of the frame with its end, when Complete.
    static Parse parseFrame(std::string_view in, Answer& frame, size_t& used);

protected:
    bool open(std::string& error) override;
    void close() override;
    Sent send(const TraceLineItems& items, int severity, const LineOrigin& origin,
        std::string& error) override;
    Sent flush(std::string& error) override;
    void interrupt() override;
    uint64_t unconfirmedAtEnd() override;
    bool holdsMessages() override;
    Held heldAtEnd() override;
    uint64_t unconfirmedNow() override;

private:
    struct Frame {
        uint32_t txnr = 0;
        std::string message;
        uint64_t dropped = 0; // the count of a drop marker; 0 for a trace line
    };

    bool connectTcp(std::string& error);
    // Queues a frame for writing under the next transaction number.
    uint32_t queueFrame(std::string_view command, std::string_view data);
    // Writes what is queued; reads the answers that came first and while the socket is
    // full. False when the session ended or broke.
    bool writeOut(std::string& error);
    // Reads every answer there is now. False when the session ended or broke (after the
    // answers before the end were taken).
    bool readAnswers(std::string& error);
    // Waits until an answer comes (or the socket takes more, when wantWrite) for what is
    // left of the timeout since sinceMs. False when it ran out or the sink must end.
    bool waitSocket(bool wantWrite, long long sinceMs, std::string& error);
    // Takes the complete frames of m_in. False on an answer that ends the session.
    bool takeFrames(std::string& error);
    bool takeAnswer(uint32_t txnr, std::string_view data, std::string& error);
    // Until there is room in the window.
    bool makeRoom(std::string& error);
    // Until every frame is answered, or the timeout.
    bool awaitAnswers(std::string& error);
    void dropConnection();
    bool giveUp() const;

    SyslogTarget m_target;
    TlsStream m_tls;
    long long m_timeoutMs;
    int m_fd = -1;
    bool m_broken = false; // the session failed: close() drops it without a goodbye
    bool m_closing = false; // close() waits for the last answers
    std::atomic<bool> m_interrupted { false };
    uint32_t m_txnr = 0; // the last transaction number used in this session
    uint32_t m_controlTxnr = 0; // of the "open" or "close" frame awaiting its answer
    bool m_controlIsOpen = false;
    bool m_answered = false; // that frame was answered
    std::deque<Frame> m_unanswered; // syslog frames sent or queued, oldest first
    std::string m_out; // frames not yet written
    size_t m_outOffset = 0;
    std::string m_in; // bytes read that make no complete frame yet
    std::string m_host;
    std::string m_message;
    uint32_t m_sequence = 0;
};

} // namespace VnSvc
