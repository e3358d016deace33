/*
 * Carries a byte stream over TLS on a connected, non-blocking socket and turns GnuTLS results into
 * the return values and errno codes of plain socket calls. A successful handshake must come first:
 * send, receive and readPeer use its session without checking that there is one, until end frees
 * it. Each handshake makes a new session, while the credentials are loaded once and kept until the
 * destructor. Built without GnuTLS, the same methods are stubs that report failure.
 */
#include "tlsstream.h"

#include "platform/vnplatform_p.h"

#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>

#if VNTRC_HAVE_GNUTLS
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#endif

namespace VnSvc {

namespace {

// Longest single wait in the handshake loop, so a stop or the timeout is noticed about 100 ms late
// at worst.
constexpr int kPollMs = 100;

// Tells a literal IPv4 or IPv6 address from a DNS name; the handshake announces only names to the
// server.
bool isAddress(const std::string& host)
{
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1
        || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace

TlsStream::TlsStream(const TlsSettings& settings, std::string peerName)
    : m_settings(settings)
    , m_peerName(std::move(peerName))
{
}

bool TlsStream::available()
{
    return VNTRC_HAVE_GNUTLS != 0;
}

#if VNTRC_HAVE_GNUTLS

namespace {

gnutls_session_t sessionOf(void* p)
{
    return static_cast<gnutls_session_t>(p);
}

std::string tlsText(int rc)
{
    return gnutls_strerror(rc);
}

} // namespace

TlsStream::~TlsStream()
{
    // The session refers to the credentials, so it has to go before they are freed.
    end();
    if (m_credentials)
        gnutls_certificate_free_credentials(
            static_cast<gnutls_certificate_credentials_t>(m_credentials));
}

// Works on a local handle and stores it in m_credentials only when everything has loaded. A failed
// attempt therefore leaves the member null and the next handshake reads the files again; after a
// success, changed files are not noticed by this object.
bool TlsStream::loadCredentials(std::string& error)
{
    if (m_credentials)
        return true;
    gnutls_certificate_credentials_t credentials = nullptr;
    if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS) {
        error = "cannot set up TLS";
        return false;
    }
    // Returns the number of certificates read, or a negative error code. Zero is refused as well,
    // since no collector could be verified without a CA.
    const int cas = gnutls_certificate_set_x509_trust_file(
        credentials, m_settings.caFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (cas <= 0) {
        error = "VN_TRC_SYSLOG_TLS_CA " + m_settings.caFile + ": "
            + (cas < 0 ? tlsText(cas) : std::string("no certificate in the file"))
            + "; give the PEM file of the CA that signed the collector's certificate";
        gnutls_certificate_free_credentials(credentials);
        return false;
    }
    if (!m_settings.certFile.empty()) {
        const int rc = gnutls_certificate_set_x509_key_file(credentials,
            m_settings.certFile.c_str(), m_settings.keyFile.c_str(), GNUTLS_X509_FMT_PEM);
        if (rc < 0) {
            error = "VN_TRC_SYSLOG_TLS_CERT " + m_settings.certFile + " / VN_TRC_SYSLOG_TLS_KEY "
                + m_settings.keyFile + ": " + tlsText(rc)
                + "; give this station's certificate and its private key (PEM)";
            gnutls_certificate_free_credentials(credentials);
            return false;
        }
    }
    m_credentials = credentials;
    return true;
}

bool TlsStream::handshake(
    int fd, long long timeoutMs, const std::function<bool()>& stopping, std::string& error)
{
    end();
    if (!loadCredentials(error))
        return false;
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) != GNUTLS_E_SUCCESS) {
        error = "cannot set up a TLS session";
        return false;
    }
    // Stored before the handshake starts, so that every failure below can release the session
    // through end().
    m_session = session;
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, m_credentials);
    // The server name extension carries DNS names only, so an address is left out; the certificate
    // check below still uses it.
    if (!isAddress(m_peerName))
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, m_peerName.data(), m_peerName.size());
    // The handshake fails unless the chain leads to the CA and the certificate names the
    // peer (DNS or IP subject alternative name, else the common name).
    gnutls_session_set_verify_cert(session, m_peerName.c_str(), 0);
    gnutls_transport_set_int(session, fd);
    // The timeout covers the whole handshake, not one wait: a collector that sends a little now
    // and then does not extend it.
    const long long start = VnPlatform::monotonicMs();
    for (;;) {
        const int rc = gnutls_handshake(session);
        if (rc == GNUTLS_E_SUCCESS)
            return true;
        // Tested before the general fatal case, to report why the certificate was refused. GnuTLS
        // allocates the text, so it is copied and then freed.
        if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            const unsigned status = gnutls_session_get_verify_cert_status(session);
            gnutls_datum_t text = {};
            std::string why = "not valid";
            if (gnutls_certificate_verification_status_print(
                    status, gnutls_certificate_type_get(session), &text, 0)
                == GNUTLS_E_SUCCESS) {
                why = reinterpret_cast<const char*>(text.data);
                gnutls_free(text.data);
            }
            error = "the collector's certificate is not accepted for \"" + m_peerName + "\": " + why
                + " (VN_TRC_SYSLOG_TLS_CA, VN_TRC_SYSLOG_TLS_PEER)";
            end();
            return false;
        }
        // Non-fatal results, such as a warning alert, fall through to the stop and time checks and
        // the handshake goes on.
        if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(rc)) {
            error = "the TLS handshake failed: " + tlsText(rc);
            end();
            return false;
        }
        if (stopping()) {
            error = "the TLS handshake was given up: the sink ends";
            end();
            return false;
        }
        if (VnPlatform::monotonicMs() - start > timeoutMs) {
            error = "the collector did not complete the TLS handshake within "
                + std::to_string(timeoutMs / 1000) + " s";
            end();
            return false;
        }
        // GnuTLS reports 1 when it was interrupted while writing, 0 while reading. Polling for
        // writability when it wants to read would return at once and make the loop spin. The
        // result of poll is not needed: the next gnutls_handshake call finds out what happened.
        pollfd p = { fd, short(gnutls_record_get_direction(session) ? POLLOUT : POLLIN), 0 };
        ::poll(&p, 1, kPollMs);
    }
}

ssize_t TlsStream::send(const char* data, size_t size)
{
    // May take less than size, as one call fills at most one TLS record. After EAGAIN GnuTLS still
    // holds the encrypted record, which is why the caller must repeat the same bytes.
    const ssize_t n = gnutls_record_send(sessionOf(m_session), data, size);
    if (n >= 0)
        return n;
    // Every error but the two that allow a retry becomes EPIPE, so the caller sees a broken
    // connection.
    errno = n == GNUTLS_E_AGAIN ? EAGAIN : n == GNUTLS_E_INTERRUPTED ? EINTR : EPIPE;
    return -1;
}

ssize_t TlsStream::receive(char* buffer, size_t size)
{
    // A peer that sends nothing but records of the TLS layer's own gets a bounded loop.
    for (int round = 0; round < 64; ++round) {
        const ssize_t n = gnutls_record_recv(sessionOf(m_session), buffer, size);
        if (n >= 0)
            return n;
        // The TCP stream ended without close_notify; reported as an end of data, not as an error.
        if (n == GNUTLS_E_PREMATURE_TERMINATION)
            return 0;
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
            errno = n == GNUTLS_E_AGAIN ? EAGAIN : EINTR;
            return -1;
        }
        // A record of the TLS layer's own (a session ticket, a warning alert): read on.
        if (!gnutls_error_is_fatal(int(n)))
            continue;
        errno = ECONNRESET;
        return -1;
    }
    // After 64 rounds without data the caller gets control back, as if nothing were there to read.
    errno = EAGAIN;
    return -1;
}

// Reads until GnuTLS has nothing left, because data it has already taken from the socket would not
// make poll report the socket readable again. Application data is thrown away.
TlsStream::Peer TlsStream::readPeer()
{
    // A collector sends no data on a syslog stream, only TLS records of its own (session
    // tickets, alerts, close_notify): take them until none is left.
    char buffer[4096];
    for (;;) {
        const ssize_t n = gnutls_record_recv(sessionOf(m_session), buffer, sizeof buffer);
        if (n > 0)
            continue;
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
            return Peer::Open;
        // close_notify, or the TCP stream ended in order without one.
        if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION)
            return Peer::Finished;
        if (!gnutls_error_is_fatal(int(n)))
            continue;
        return Peer::Failed;
    }
}

// May be called repeatedly: without a session it does nothing. The credentials stay for the next
// handshake, and the socket stays open.
void TlsStream::end()
{
    if (!m_session)
        return;
    // close_notify without waiting for the collector's answer.
    gnutls_bye(sessionOf(m_session), GNUTLS_SHUT_WR);
    gnutls_deinit(sessionOf(m_session));
    m_session = nullptr;
}

#else // without GnuTLS

TlsStream::~TlsStream() = default;
bool TlsStream::loadCredentials(std::string& error)
{
    // Every handshake ends here in such a build, so no session or credentials ever exist and the
    // destructor has nothing to free.
    error = "this trace server was built without GnuTLS";
    return false;
}
bool TlsStream::handshake(int, long long, const std::function<bool()>&, std::string& error)
{
    return loadCredentials(error);
}
ssize_t TlsStream::send(const char*, size_t)
{
    // The same errno as for a broken connection, so callers need no case of their own for this
    // build.
    errno = EPIPE;
    return -1;
}
ssize_t TlsStream::receive(char*, size_t)
{
    errno = ECONNRESET;
    return -1;
}
TlsStream::Peer TlsStream::readPeer()
{
    return Peer::Failed;
}
void TlsStream::end() { }

#endif

} // namespace VnSvc
