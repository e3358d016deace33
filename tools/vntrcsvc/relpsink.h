// The syslog sink over RELP (the Reliable Event Logging Protocol) through librelp: each
// line as one RFC 5424 message in a RELP frame that the receiver acknowledges.
//   relp://host:port        plain
//   relp+tls://host:port    TLS: the receiver's certificate must be signed by the CA of
//                           the settings and name the expected peer (the target's host
//                           unless a peer name is set); own certificate and key optional
// librelp keeps the frames the receiver has not acknowledged (its window) and sends
// them again when the session is re-established, so a line survives restarts, stops
// and kills of the receiver. The session object is kept across breaks for that
// reason; only at the sink's end can unacknowledged frames be lost, and those are
// counted as dropped.
//
// Threading: as ForwardSink.
#pragma once

#include "syslogsink.h"
#include "tlsstream.h"

#include <atomic>
#include <string>

struct relpEngine_s;
struct relpClt_s;

namespace VnSvc {

class RelpSink : public ForwardSink {
public:
    // timeoutSeconds: how long a frame may wait for its acknowledgement (and a connect
    // for its answer) before the session counts as broken.
    RelpSink(const SyslogTarget& target, const TlsSettings& tls, int timeoutSeconds,
        size_t capacityBytes);
    ~RelpSink() override;

    // Whether this build has the RELP transport.
    static bool available();

protected:
    bool open(std::string& error) override;
    void close() override;
    Sent send(const TraceLineItems& items, int severity, const LineOrigin& origin,
        std::string& error) override;
    void interrupt() override;
    uint64_t unconfirmedAtEnd() override;
    bool holdsMessages() override;
    uint64_t unconfirmedNow() override;

private:
    bool createClient(std::string& error);
    void destroyClient();
    std::string describe(int rc) const;
    static void onError(void* user, char* object, char* message, int code);

    SyslogTarget m_target;
    TlsSettings m_tls;
    int m_timeoutSeconds;
    relpEngine_s* m_engine = nullptr;
    relpClt_s* m_client = nullptr;
    bool m_broken = false; // the session broke; the next open re-establishes it
    int m_shutdownNow = 0; // librelp gives up its waits while this is 1
    std::string m_host;
    std::string m_message;
    std::string m_lastError; // the last error librelp reported
    uint32_t m_sequence = 0;
    uint64_t m_sentSinceConnect = 0;
};

} // namespace VnSvc
