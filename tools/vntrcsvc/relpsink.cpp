/*
 * Drives one librelp client through the ForwardSink hooks: open connects or re-establishes, send
 * hands over one formatted message, and close only marks the session broken. The engine is built
 * on the first open and lives until the destructor, while a client is replaced only after its TLS
 * setup or first connect fails. m_client and m_broken together choose the path in open: no client
 * means build one, a broken one means reconnect. Error text from librelp arrives through onError
 * in m_lastError, and describe appends it to its own wording. Without librelp, stubs take the
 * place of these methods, and open and send fail with a fixed message.
 */
#include "relpsink.h"

#include <algorithm>
#include <cstdio>
#include <sys/socket.h>

#if VNTRC_HAVE_RELP
extern "C" {
#include <librelp.h>
}
#endif

namespace VnSvc {

namespace {

// Frames that may wait for their acknowledgement at one time (librelp's window).
constexpr int kWindowSize = 128;

#if VNTRC_HAVE_RELP
void ignoreDebugText(char*, ...) { }
#endif

} // namespace

RelpSink::RelpSink(
    const SyslogTarget& target, const TlsSettings& tls, int timeoutSeconds, size_t capacityBytes)
    : ForwardSink("syslog", capacityBytes)
    , m_target(target)
    , m_tls(tls)
    , m_timeoutSeconds(std::max(1, timeoutSeconds))
{
}

RelpSink::~RelpSink()
{
    // The order matters: the sink stops before the client it sends on is destroyed, and the client
    // goes before the engine, which relpEngineCltDestruct still needs.
    stop();
    destroyClient();
#if VNTRC_HAVE_RELP
    if (m_engine)
        relpEngineDestruct(&m_engine);
#endif
}

bool RelpSink::available()
{
    return VNTRC_HAVE_RELP != 0;
}

#if VNTRC_HAVE_RELP

// Called by librelp, so it only stores the text for a later describe. A message "x" with object
// "y" becomes "x (y)"; a null or empty object leaves out the brackets.
void RelpSink::onError(void* user, char* object, char* message, int code)
{
    auto* self = static_cast<RelpSink*>(user);
    if (!self)
        return;
    self->m_lastError = std::string(message ? message : "") + (object && *object ? " (" : "")
        + (object && *object ? std::string(object) + ")" : std::string());
    (void)code;
}

// Turns a librelp code into text for the log and adds the last reported detail after a colon.
// Callers clear m_lastError before the librelp call, or an older detail would be attached to a new
// failure. Codes without a case keep the numeric text.
std::string RelpSink::describe(int rc) const
{
    std::string text = "RELP error " + std::to_string(rc);
    switch (rc) {
    case RELP_RET_SESSION_BROKEN:
    case RELP_RET_IO_ERR:
        text = "the RELP session broke";
        break;
    case RELP_RET_SESSION_CLOSED:
        text = "the receiver closed the RELP session";
        break;
    case RELP_RET_TIMED_OUT:
        text = "the receiver did not answer within " + std::to_string(m_timeoutSeconds) + " s";
        break;
    case RELP_RET_AUTH_ERR_NAME:
    case RELP_RET_AUTH_ERR_FP:
        text = "the receiver's certificate does not name the expected peer";
        break;
    case RELP_RET_AUTH_NO_CERT:
        text = "the receiver presented no certificate";
        break;
    case RELP_RET_AUTH_CERT_INVL:
        text = "the receiver's certificate is not valid for the CA";
        break;
    case RELP_RET_ERR_TLS_SETUP:
    case RELP_RET_ERR_TLS_HANDS:
    case RELP_RET_ERR_TLS:
        text = "TLS failed";
        break;
    case RELP_RET_ERR_NO_TLS:
        text = "librelp was built without TLS";
        break;
    default:
        break;
    }
    if (!m_lastError.empty())
        text += ": " + m_lastError;
    return text;
}

// Leaves m_client ready to connect, or returns false with error set and m_client null. The engine
// survives a failed client setup and is used again by the next attempt.
bool RelpSink::createClient(std::string& error)
{
    if (!m_engine) {
        if (relpEngineConstruct(&m_engine) != RELP_RET_OK) {
            error = "cannot set up librelp";
            return false;
        }
        // The engine keeps this address and reads the flag during its waits, so m_shutdownNow must
        // outlive the engine; the destructor sees to that by destroying the engine first.
        relpEngineSetShutdownImmdtPtr(m_engine, &m_shutdownNow);
        // librelp calls its debug printer without looking whether one is set.
        relpEngineSetDbgprint(m_engine, &ignoreDebugText);
        relpEngineSetOnErr(m_engine, &RelpSink::onError);
        relpEngineSetOnAuthErr(m_engine, &RelpSink::onError);
        relpEngineSetEnableCmd(m_engine,
            reinterpret_cast<unsigned char*>(const_cast<char*>("syslog")), eRelpCmdState_Required);
    }
    if (relpEngineCltConstruct(m_engine, &m_client) != RELP_RET_OK) {
        error = "cannot set up a RELP client";
        return false;
    }
    // Gives onError the way back to this sink; it ignores reports that come without a user
    // pointer.
    relpCltSetUsrPtr(m_client, this);
    relpCltSetTimeout(m_client, unsigned(m_timeoutSeconds));
    relpCltSetConnTimeout(m_client, m_timeoutSeconds);
    relpCltSetWindowSize(m_client, kWindowSize);
    if (!m_target.tls)
        return true;
    const std::string peer = m_tls.peerName.empty() ? m_target.host : m_tls.peerName;
    const auto text = [](const std::string& s) { return const_cast<char*>(s.c_str()); };
    // Each step runs only while rc is still OK, so the first failure skips the rest and its code
    // reaches describe. Own certificate and key are optional and skipped when their file names are
    // empty.
    int rc = relpCltEnableTLS(m_client);
    if (rc == RELP_RET_OK)
        rc = relpCltSetCACert(m_client, text(m_tls.caFile));
    if (rc == RELP_RET_OK && !m_tls.certFile.empty())
        rc = relpCltSetOwnCert(m_client, text(m_tls.certFile));
    if (rc == RELP_RET_OK && !m_tls.keyFile.empty())
        rc = relpCltSetPrivKey(m_client, text(m_tls.keyFile));
    // The receiver's certificate is checked against the CA and the expected name.
    if (rc == RELP_RET_OK)
        rc = relpCltSetAuthMode(m_client, const_cast<char*>("name"));
    if (rc == RELP_RET_OK)
        rc = relpCltAddPermittedPeer(m_client, text(peer));
    if (rc != RELP_RET_OK) {
        error
            = "cannot set up TLS for " + m_target.host + ":" + m_target.port + ": " + describe(rc);
        destroyClient();
        return false;
    }
    return true;
}

// Frees the client together with any frames it still holds, so it is used only where nothing was
// sent on it or the sink ends. Clearing m_broken makes the next open build a new client instead of
// reconnecting.
void RelpSink::destroyClient()
{
    if (m_client)
        relpEngineCltDestruct(m_engine, &m_client);
    m_client = nullptr;
    m_broken = false;
}

bool RelpSink::open(std::string& error)
{
    m_host = localHostName();
    m_lastError.clear();
    // When reconnecting fails, both the client and m_broken stay as they are, so the held frames
    // are kept and the next open tries again. m_sentSinceConnect is not reset on this path,
    // because frames sent before the break may still be unacknowledged.
    if (m_client && m_broken) {
        // Re-establishing the session sends the frames still unacknowledged again.
        const int rc = relpCltReconnect(m_client);
        if (rc == RELP_RET_OK) {
            m_broken = false;
            return true;
        }
        error = "cannot reach " + m_target.host + ":" + m_target.port + " again: " + describe(rc);
        return false;
    }
    if (!m_client && !createClient(error))
        return false;
    auto* port = reinterpret_cast<unsigned char*>(const_cast<char*>(m_target.port.c_str()));
    auto* host = reinterpret_cast<unsigned char*>(const_cast<char*>(m_target.host.c_str()));
    const int rc = relpCltConnect(m_client, AF_UNSPEC, port, host);
    if (rc == RELP_RET_OK) {
        m_sentSinceConnect = 0;
        return true;
    }
    error = "cannot connect to " + m_target.host + ":" + m_target.port + ": " + describe(rc);
    // Nothing was sent on this client: a new one is set up for the next attempt.
    destroyClient();
    return false;
}

void RelpSink::close()
{
    // The session object stays: its unacknowledged frames go out again after the next
    // open. At the end of the sink it is closed cleanly in the destructor.
    if (m_client)
        m_broken = true;
}

ForwardSink::Sent RelpSink::send(
    const TraceLineItems& items, int severity, const LineOrigin& origin, std::string& error)
{
    // The number is taken before the send and put back on failure: if it was 7, the message
    // carries 8, and a failed send returns to 7 so that the retry carries 8 again.
    m_sequence = nextSyslogSequence(m_sequence);
    formatSyslogMessage(m_message, items, severity, origin, m_host, m_sequence);
    m_lastError.clear();
    const int rc = relpCltSendSyslog(
        m_client, reinterpret_cast<unsigned char*>(m_message.data()), m_message.size());
    // OK means librelp has accepted the frame, not that the receiver has acknowledged it; that gap
    // is what the unconfirmed counts cover.
    if (rc == RELP_RET_OK) {
        ++m_sentSinceConnect;
        return Sent::Ok;
    }
    // The line goes again after the session is re-established, under its number.
    m_sequence = m_sequence == 1 ? 0 : m_sequence - 1;
    error = "forwarding to " + m_target.host + ":" + m_target.port + " failed: " + describe(rc);
    return Sent::Broken;
}

void RelpSink::interrupt()
{
    // Atomic because another thread may be inside librelp at this moment. Nothing sets the flag
    // back to 0, so an interrupt is final for this sink.
    __atomic_store_n(&m_shutdownNow, 1, __ATOMIC_RELAXED);
}

uint64_t RelpSink::unconfirmedNow()
{
    // An upper bound, not an exact count: after 40 sends it is 40, after 500 it is 128, since no
    // more than a window can be waiting.
    return std::min<uint64_t>(kWindowSize, m_sentSinceConnect);
}

bool RelpSink::holdsMessages()
{
    // A broken session holds the frames not yet acknowledged: re-established, it sends them.
    return m_client && m_broken;
}

uint64_t RelpSink::unconfirmedAtEnd()
{
    // A broken session may hold up to a window of frames the receiver never took.
    return m_client && m_broken ? std::min<uint64_t>(kWindowSize, m_sentSinceConnect) : 0;
}

#else // without librelp

void RelpSink::onError(void*, char*, char*, int) { }
std::string RelpSink::describe(int) const
{
    return std::string();
}
bool RelpSink::createClient(std::string& error)
{
    error = "this trace server was built without librelp";
    return false;
}
void RelpSink::destroyClient() { }
bool RelpSink::open(std::string& error)
{
    return createClient(error);
}
void RelpSink::close() { }
ForwardSink::Sent RelpSink::send(const TraceLineItems&, int, const LineOrigin&, std::string& error)
{
    // createClient always fails in this build, so the result is Broken, with its message in error.
    return createClient(error) ? Sent::Ok : Sent::Broken;
}
uint64_t RelpSink::unconfirmedNow()
{
    return 0;
}
void RelpSink::interrupt() { }
bool RelpSink::holdsMessages()
{
    return false;
}
uint64_t RelpSink::unconfirmedAtEnd()
{
    return 0;
}

#endif

} // namespace VnSvc
