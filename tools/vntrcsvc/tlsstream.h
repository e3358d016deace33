// TLS on the syslog sink's TCP stream (tls://host:port targets, RFC 5425) through GnuTLS,
// the TLS library librelp uses as well. The collector is accepted only with a
// certificate signed by the configured CA that names the expected peer; this station
// shows its own certificate when one is configured.
//
// The socket stays non-blocking: the handshake waits in poll (bounded by a timeout and
// by the sink's stop), and sending behaves as send(2) on a non-blocking socket.
//
// Threading: one sink thread uses an object.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace VnSvc {

struct TlsSettings {
    std::string caFile; // required for TLS
    std::string certFile; // own certificate, when the receiver asks for one
    std::string keyFile;
    std::string peerName; // name the receiver's certificate must show; empty: the host
};

class TlsStream {
public:
    // peerName: the name the collector's certificate must show.
    TlsStream(const TlsSettings& settings, std::string peerName);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Whether this build has TLS for syslog streams.
    static bool available();

    // Runs the handshake on the connected socket fd and checks the collector's
    // certificate. False with the reason when it fails, when timeoutMs pass, or when
    // stopping() says the sink ends.
    bool handshake(
        int fd, long long timeoutMs, const std::function<bool()>& stopping, std::string& error);
    // As send(2) on a non-blocking socket: the bytes taken, or -1 with errno set (EAGAIN:
    // call again with the same bytes once the socket is writable).
    ssize_t send(const char* data, size_t size);
    // As recv(2) on a non-blocking socket: the bytes of application data read, 0 at the
    // end of the session (close_notify, or the stream ended in order without one), or -1
    // with errno set (EAGAIN: nothing to read now).
    ssize_t receive(char* buffer, size_t size);
    // After the socket turned readable: whether the collector still listens, closed the
    // session in order (it read everything before), or the session failed.
    enum class Peer { Open, Finished, Failed };
    Peer readPeer();
    // Ends the session; the caller closes the socket.
    void end();

private:
    bool loadCredentials(std::string& error);

    TlsSettings m_settings;
    std::string m_peerName;
    void* m_credentials = nullptr; // gnutls_certificate_credentials_t
    void* m_session = nullptr; // gnutls_session_t
};

} // namespace VnSvc
