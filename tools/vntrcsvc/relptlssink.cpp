#include "relptlssink.h"

#include "netconnect.h"
#include "syslogmessage.h"

#include "platform/vnplatform_p.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VnSvc {

namespace {

// Frames are written when this much is gathered, when the window is full, or at the end
// of a batch.
constexpr size_t kWriteChunk = 64 * 1024;
constexpr int kPollSliceMs = 100;
// Transaction numbers run from 1 to this, then 1 again.
constexpr uint32_t kMaxTxnr = 999999999;
// The receiver is outside input: the most data an answer may carry.
constexpr size_t kMaxAnswerData = 64 * 1024;
constexpr std::string_view kOffers = "relp_version=0\nrelp_software=vntrcsvc\ncommands=syslog";

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Reads the digits at text[pos...]: Invalid past maxDigits, Partial at the end of text.
RelpTlsSink::Parse readNumber(std::string_view text, size_t& pos, size_t maxDigits, size_t& value)
{
    const size_t start = pos;
    value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        if (pos - start == maxDigits)
            return RelpTlsSink::Parse::Invalid;
        value = value * 10 + size_t(text[pos] - '0');
    }
    if (pos == text.size())
        return RelpTlsSink::Parse::Partial;
    return pos > start ? RelpTlsSink::Parse::Complete : RelpTlsSink::Parse::Invalid;
}

} // namespace

RelpTlsSink::Parse RelpTlsSink::parseFrame(std::string_view in, Answer& frame, size_t& used)
{
    // TXNR SP COMMAND SP DATALEN [SP DATA] LF
    size_t pos = 0, length = 0;
    if (Parse p = readNumber(in, pos, 9, frame.txnr); p != Parse::Complete)
        return p;
    if (in[pos++] != ' ')
        return Parse::Invalid;
    const size_t commandStart = pos;
    for (; pos < in.size() && in[pos] >= 'a' && in[pos] <= 'z'; ++pos)
        if (pos - commandStart == 32)
            return Parse::Invalid;
    if (pos == in.size())
        return Parse::Partial;
    if (pos == commandStart || in[pos] != ' ')
        return Parse::Invalid;
    frame.command = in.substr(commandStart, pos - commandStart);
    ++pos;
    if (Parse p = readNumber(in, pos, 9, length); p != Parse::Complete)
        return p;
    if (length > kMaxAnswerData)
        return Parse::Invalid;
    if (length > 0 && in[pos++] != ' ')
        return Parse::Invalid;
    if (in.size() - pos < length + 1)
        return Parse::Partial;
    if (in[pos + length] != '\n')
        return Parse::Invalid;
    frame.data = in.substr(pos, length);
    used = pos + length + 1;
    return Parse::Complete;
}

namespace {

} // namespace

RelpTlsSink::RelpTlsSink(
    const SyslogTarget& target, const TlsSettings& tls, int timeoutSeconds, size_t capacityBytes)
    : ForwardSink("syslog", capacityBytes)
    , m_target(target)
    , m_tls(tls, tls.peerName.empty() ? target.host : tls.peerName)
    , m_timeoutMs(std::max(1, timeoutSeconds) * 1000LL)
{
}

RelpTlsSink::~RelpTlsSink()
{
    stop();
    dropConnection();
}

bool RelpTlsSink::giveUp() const
{
    // A clean close waits for the receiver's answers even though the end is due: only an
    // interrupt or the timeout cut it short.
    return m_interrupted.load(std::memory_order_relaxed) || (!m_closing && stopping());
}

void RelpTlsSink::interrupt()
{
    m_interrupted.store(true, std::memory_order_relaxed);
}

bool RelpTlsSink::connectTcp(std::string& error)
{
    m_fd = connectToHost(
        m_target.host, m_target.port, SOCK_STREAM, m_timeoutMs, [this] { return giveUp(); }, error);
    return m_fd >= 0;
}

bool RelpTlsSink::open(std::string& error)
{
    m_host = localHostName();
    m_broken = false;
    if (!connectTcp(error))
        return false;
    const std::string where = m_target.host + ":" + m_target.port;
    if (!m_tls.handshake(
            m_fd, m_timeoutMs, [this] { return giveUp(); }, error)) {
        error = where + ": " + error;
        dropConnection();
        return false;
    }
    // The frames the last session left unanswered go first, in their order, once the
    // new session (numbering its frames from 1) is open.
    std::deque<Frame> again;
    again.swap(m_unanswered);
    m_txnr = 0;
    m_controlTxnr = queueFrame("open", kOffers);
    m_controlIsOpen = true;
    m_answered = false;
    if (!awaitAnswers(error)) {
        error = "cannot open a RELP session with " + where + ": " + error;
        m_unanswered.swap(again);
        dropConnection();
        return false;
    }
    for (Frame& f : again) {
        f.txnr = queueFrame("syslog", f.message);
        m_unanswered.push_back(std::move(f));
    }
    if (!writeOut(error)) {
        error = "forwarding to " + where + " failed: " + error;
        dropConnection();
        return false;
    }
    return true;
}

void RelpTlsSink::close()
{
    if (m_fd < 0)
        return;
    if (!m_broken) {
        // The end of the sink: the receiver answers what it got, then the session closes.
        std::string error;
        m_closing = true;
        if (awaitAnswers(error)) {
            m_controlTxnr = queueFrame("close", std::string_view());
            m_controlIsOpen = false;
            m_answered = false;
            awaitAnswers(error);
        }
        m_closing = false;
    }
    dropConnection();
}

void RelpTlsSink::dropConnection()
{
    if (m_fd < 0)
        return;
    m_tls.end();
    ::close(m_fd);
    m_fd = -1;
    m_out.clear();
    m_outOffset = 0;
    m_in.clear();
    m_controlTxnr = 0;
}

ForwardSink::Sent RelpTlsSink::send(
    const TraceLineItems& items, int severity, const LineOrigin& origin, std::string& error)
{
    if (!makeRoom(error)) {
        m_broken = true;
        error = "forwarding to " + m_target.host + ":" + m_target.port + " failed: " + error;
        return Sent::Broken;
    }
    m_sequence = nextSyslogSequence(m_sequence);
    formatSyslogMessage(m_message, items, severity, origin, m_host, m_sequence);
    // From here the line belongs to the session: it goes again after a break until the
    // receiver answers it.
    Frame f;
    f.message = m_message;
    f.dropped = items.dropped;
    f.txnr = queueFrame("syslog", f.message);
    m_unanswered.push_back(std::move(f));
    return Sent::Ok;
}

ForwardSink::Sent RelpTlsSink::flush(std::string& error)
{
    if (m_fd < 0 || writeOut(error))
        return Sent::Ok;
    m_broken = true;
    error = "forwarding to " + m_target.host + ":" + m_target.port + " failed: " + error;
    return Sent::Broken;
}

uint32_t RelpTlsSink::queueFrame(std::string_view command, std::string_view data)
{
    m_txnr = m_txnr >= kMaxTxnr ? 1 : m_txnr + 1;
    appendDecimal(m_out, m_txnr);
    m_out += ' ';
    m_out += command;
    m_out += ' ';
    appendDecimal(m_out, data.size());
    if (!data.empty()) {
        m_out += ' ';
        m_out += data;
    }
    m_out += '\n';
    return m_txnr;
}

bool RelpTlsSink::makeRoom(std::string& error)
{
    if (m_out.size() - m_outOffset >= kWriteChunk && !writeOut(error))
        return false;
    const long long since = VnPlatform::monotonicMs();
    while (m_unanswered.size() >= kWindow) {
        if (!writeOut(error))
            return false;
        if (m_unanswered.size() < kWindow)
            break;
        if (!waitSocket(false, since, error) || !readAnswers(error))
            return false;
    }
    return true;
}

bool RelpTlsSink::awaitAnswers(std::string& error)
{
    const long long since = VnPlatform::monotonicMs();
    for (;;) {
        if (!writeOut(error))
            return false;
        if (m_unanswered.empty() && (m_controlTxnr == 0 || m_answered))
            return true;
        if (!waitSocket(false, since, error) || !readAnswers(error))
            return false;
    }
}

bool RelpTlsSink::writeOut(std::string& error)
{
    // What the receiver said first: its answers, or that it ends the session.
    if (!readAnswers(error))
        return false;
    long long since = VnPlatform::monotonicMs();
    while (m_outOffset < m_out.size()) {
        const ssize_t n = m_tls.send(m_out.data() + m_outOffset, m_out.size() - m_outOffset);
        if (n > 0) {
            m_outOffset += size_t(n);
            since = VnPlatform::monotonicMs();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            // The receiver's last answers may still wait in the socket: they count.
            error = errnoText("the RELP session broke");
            std::string ended;
            readAnswers(ended);
            return false;
        }
        // The socket is full. The receiver may wait for its answers to be read before it
        // reads on: they are read meanwhile.
        if (!waitSocket(true, since, error) || !readAnswers(error))
            return false;
    }
    m_out.clear();
    m_outOffset = 0;
    return true;
}

bool RelpTlsSink::waitSocket(bool wantWrite, long long sinceMs, std::string& error)
{
    for (;;) {
        if (giveUp()) {
            error = "the sink ends";
            return false;
        }
        const long long left = sinceMs + m_timeoutMs - VnPlatform::monotonicMs();
        if (left <= 0) {
            error
                = "the receiver did not answer within " + std::to_string(m_timeoutMs / 1000) + " s";
            return false;
        }
        pollfd p = { m_fd, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0 };
        const int n = ::poll(&p, 1, int(std::min<long long>(left, kPollSliceMs)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR) {
            error = errnoText("poll");
            return false;
        }
    }
}

bool RelpTlsSink::readAnswers(std::string& error)
{
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = m_tls.receive(buffer, sizeof buffer);
        if (n > 0) {
            m_in.append(buffer, size_t(n));
            if (!takeFrames(error))
                return false;
            continue;
        }
        if (n < 0 && errno == EAGAIN)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        error = n == 0 ? std::string("the receiver closed the RELP session")
                       : errnoText("the RELP session broke");
        return false;
    }
}

bool RelpTlsSink::takeFrames(std::string& error)
{
    size_t at = 0;
    bool more = true;
    while (more) {
        Answer answer;
        size_t used = 0;
        switch (parseFrame(std::string_view(m_in).substr(at), answer, used)) {
        case Parse::Partial:
            more = false;
            break;
        case Parse::Invalid:
            error = "the receiver sent something that is no RELP frame";
            return false;
        case Parse::Complete:
            at += used;
            if (answer.command == "rsp" && !takeAnswer(uint32_t(answer.txnr), answer.data, error))
                return false;
            if (answer.command == "serverclose") {
                error = "the receiver closed the RELP session";
                return false;
            }
            // Other commands are hints a client may pass over.
            break;
        }
    }
    m_in.erase(0, at);
    return true;
}

bool RelpTlsSink::takeAnswer(uint32_t txnr, std::string_view data, std::string& error)
{
    const bool ok
        = data.substr(0, 3) == "200" && (data.size() == 3 || data[3] == ' ' || data[3] == '\n');
    const std::string_view text = data.substr(0, std::min<size_t>(data.find('\n'), 200));
    if (m_controlTxnr != 0 && txnr == m_controlTxnr) {
        m_answered = true;
        if (!m_controlIsOpen)
            return true; // the answer to "close"
        if (!ok) {
            error = "the receiver refused the session (" + std::string(text) + ")";
            return false;
        }
        // The receiver's offers follow the first line; it must take "syslog".
        const size_t at = data.find("\ncommands=");
        const std::string_view commands = at == std::string_view::npos
            ? std::string_view()
            : data.substr(at + 10, data.find('\n', at + 1) - (at + 10));
        if (("," + std::string(commands) + ",").find(",syslog,") == std::string::npos) {
            error = "the receiver does not take syslog messages over RELP";
            return false;
        }
        return true;
    }
    for (auto it = m_unanswered.begin(); it != m_unanswered.end(); ++it) {
        if (it->txnr != txnr)
            continue;
        if (!ok) {
            error = "the receiver refused a message (" + std::string(text) + ")";
            return false;
        }
        m_unanswered.erase(it);
        return true;
    }
    return true; // an answer to nothing sent in this session: passed over
}

uint64_t RelpTlsSink::unconfirmedNow()
{
    return m_unanswered.size();
}

bool RelpTlsSink::holdsMessages()
{
    // Frames the last session left unanswered go again in the next one.
    return m_fd < 0 && !m_unanswered.empty();
}

ForwardSink::Held RelpTlsSink::heldAtEnd()
{
    // A broken session may leave frames the receiver never took; a drop marker among
    // them stands for its lines.
    Held held;
    if (m_fd >= 0)
        return held;
    for (const Frame& f : m_unanswered) {
        if (f.dropped > 0)
            held.marked += f.dropped;
        else
            ++held.lines;
    }
    held.sentBefore = held.lines;
    return held;
}

uint64_t RelpTlsSink::unconfirmedAtEnd()
{
    // A broken session may leave frames the receiver never took.
    return m_fd < 0 ? m_unanswered.size() : 0;
}

} // namespace VnSvc
