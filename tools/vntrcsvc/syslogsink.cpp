#include "syslogsink.h"

#include "netconnect.h"
#include "statusrecord.h"

#include "platform/vnplatform_p.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace VnSvc {

namespace {

// A stream write goes out when this much is gathered, or at the end of a batch.
constexpr size_t kStreamChunk = 64 * 1024;
// Datagrams handed to the system in one call, or at the end of a batch.
constexpr size_t kDatagramBatch = 64;
// Most bytes of written frames kept for a resend after a break.
constexpr size_t kResendMaxBytes = 16 * 1024 * 1024;
// A TCP collector may hold up to its receive buffer unread when it goes away; without a
// figure from the system, this much.
constexpr size_t kDefaultReceiveAllowance = 6 * 1024 * 1024;
constexpr int kWritablePollMs = 100;
constexpr int kConnectTimeoutMs = 2000;

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// The most a TCP receive buffer grows to here (the third figure of tcp_rmem).
size_t receiveAllowance()
{
    const int fd = ::open("/proc/sys/net/ipv4/tcp_rmem", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kDefaultReceiveAllowance;
    char text[96] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    unsigned long low = 0, initial = 0, most = 0;
    if (n <= 0 || std::sscanf(text, "%lu %lu %lu", &low, &initial, &most) != 3)
        return kDefaultReceiveAllowance;
    return std::clamp<size_t>(most, 64 * 1024, kResendMaxBytes / 2);
}

} // namespace

SyslogSink::SyslogSink(
    const SyslogTarget& target, size_t capacityBytes, int timeoutSeconds, const TlsSettings& tls)
    : ForwardSink("syslog", capacityBytes)
    , m_target(target)
    , m_timeoutMs(std::max(1, timeoutSeconds) * 1000LL)
    , m_receiveAllowance(receiveAllowance())
{
    if (target.tls)
        m_tls = std::make_unique<TlsStream>(tls, tls.peerName.empty() ? target.host : tls.peerName);
}

SyslogSink::~SyslogSink()
{
    stop();
}

bool SyslogSink::connectSocket(std::string& error)
{
    if (m_target.kind == SyslogTarget::Unix) {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, m_target.path.data(), m_target.path.size());
        for (const int type : { SOCK_DGRAM, SOCK_STREAM }) {
            m_fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (m_fd < 0) {
                error = errnoText("socket");
                return false;
            }
            if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                m_stream = type == SOCK_STREAM;
                return true;
            }
            const int why = errno;
            ::close(m_fd);
            m_fd = -1;
            errno = why;
            if (why != EPROTOTYPE)
                break;
        }
        error = errnoText(("cannot connect to " + m_target.path).c_str());
        return false;
    }
    if (!connectTcp(error))
        return false;
    if (!m_tls)
        return true;
    if (m_tls->handshake(
            m_fd, m_timeoutMs, [this] { return stopping(); }, error))
        return true;
    error = m_target.host + ":" + m_target.port + ": " + error;
    ::close(m_fd);
    m_fd = -1;
    return false;
}

bool SyslogSink::connectTcp(std::string& error)
{
    // The sink's end waits for a collector that comes back within its grace, so a connect
    // is never cut short by the stop.
    m_fd = connectToHost(
        m_target.host, m_target.port, m_target.kind == SyslogTarget::Tcp ? SOCK_STREAM : SOCK_DGRAM,
        kConnectTimeoutMs, [] { return false; }, error);
    m_stream = m_fd >= 0 && m_target.kind == SyslogTarget::Tcp;
    return m_fd >= 0;
}

bool SyslogSink::open(std::string& error)
{
    m_host = localHostName();
    if (!connectSocket(error))
        return false;
    if (!m_stream) {
        // Frames of a unix stream socket that became a datagram socket: counted as
        // dropped, their count goes out in the next marker.
        countDropped(m_resendCounts.lines, m_resendCounts.marked);
        m_resend.clear();
        m_resendCounts = Counts();
        return true;
    }
    // What the last connection may have lost goes first; datagrams that had not gone
    // out (a unix socket that became a stream) are framed.
    std::string pending;
    Counts pendingCounts;
    for (size_t i = 0, from = 0; i < m_datagramEnds.size(); from = m_datagramEnds[i++]) {
        appendDecimal(pending, m_datagramEnds[i] - from);
        pending += ' ';
        pending.append(m_out, from, m_datagramEnds[i] - from);
        if (m_datagramMarked[i] > 0)
            pendingCounts.marked += m_datagramMarked[i];
        else
            ++pendingCounts.lines;
    }
    m_datagramEnds.clear();
    m_datagramMarked.clear();
    m_out = m_resend + pending;
    m_outCounts = m_resendCounts;
    m_outCounts += pendingCounts;
    m_resend.clear();
    m_resendCounts = Counts();
    return true;
}

size_t SyslogSink::mayBeUnread() const
{
    // Not yet acknowledged by the collector's system when last looked (a unix socket:
    // not yet read), plus what was written since; a TCP collector that did not close in
    // order may also have left its receive buffer unread.
    size_t bytes = m_kernelQueued + m_writtenSinceLook;
    if (m_target.kind == SyslogTarget::Tcp && !m_peerFinished)
        bytes += m_receiveAllowance;
    return bytes;
}

void SyslogSink::close()
{
    if (m_fd < 0)
        return;
    if (m_stream) {
        // The frames the collector may not have read go out again after the next open,
        // and what was not written. The bound is in bytes: what the sockets can hold.
        // Whole chunks of frames only: a frame cut in two would break the framing of the
        // next connection.
        const size_t wanted = mayBeUnread();
        size_t taken = 0;
        auto from = m_recent.end();
        while (from != m_recent.begin() && taken < wanted) {
            --from;
            taken += from->frame.size();
        }
        for (auto it = from; it != m_recent.end(); ++it) {
            m_resend += it->frame;
            Counts written = it->counts;
            written.sentBefore = written.lines;
            m_resendCounts += written;
        }
        m_resend += m_out;
        m_resendCounts += m_outCounts;
        m_out.clear();
        m_outCounts = Counts();
    }
    // Datagrams gathered but not sent stay in m_out for the next connection.
    m_kernelQueued = 0;
    m_writtenSinceLook = 0;
    m_peerFinished = false;
    m_recent.clear();
    m_recentBytes = 0;
    if (m_tls)
        m_tls->end();
    ::close(m_fd);
    m_fd = -1;
}

bool SyslogSink::waitWritable(long long sinceMs)
{
    while (!stopping()) {
        if (VnPlatform::monotonicMs() - sinceMs > m_timeoutMs) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p = { m_fd, POLLOUT, 0 };
        const int n = ::poll(&p, 1, kWritablePollMs);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            return !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
    }
    errno = ECANCELED;
    return false;
}

bool SyslogSink::peerClosed()
{
    // A collector sends nothing on a syslog stream: readable means closed or failed.
    pollfd p = { m_fd, POLLIN | POLLRDHUP, 0 };
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (m_tls) {
        // Readable may also be a TLS record of the collector's own (a session ticket).
        switch (m_tls->readPeer()) {
        case TlsStream::Peer::Open:
            return false;
        case TlsStream::Peer::Finished:
            m_peerFinished = true;
            errno = ECONNRESET;
            return true;
        case TlsStream::Peer::Failed:
            errno = EPROTO;
            return true;
        }
    }
    char byte;
    const ssize_t n = ::recv(m_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 0) {
        // Closed in order: the collector read what reached it before.
        m_peerFinished = true;
        errno = ECONNRESET;
    }
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

void SyslogSink::keepForResend(std::string frame, const Counts& counts)
{
    const size_t size = frame.size();
    m_writtenSinceLook += size;
    int queued = 0;
    if (::ioctl(m_fd, SIOCOUTQ, &queued) == 0) {
        m_kernelQueued = size_t(std::max(queued, 0));
        m_writtenSinceLook = 0;
    }
    m_recentBytes += size;
    m_recent.push_back(RecentFrame { std::move(frame), counts });
    const size_t keep = std::min(kResendMaxBytes, mayBeUnread() + size);
    while (!m_recent.empty() && m_recentBytes - m_recent.front().frame.size() >= keep) {
        m_recentBytes -= m_recent.front().frame.size();
        // Its storage gathers the next frames: no allocation per write.
        m_spare = std::move(m_recent.front().frame);
        m_recent.pop_front();
    }
}

ssize_t SyslogSink::sendSome(const char* data, size_t size)
{
    return m_tls ? m_tls->send(data, size) : ::send(m_fd, data, size, MSG_NOSIGNAL);
}

SyslogSink::Sent SyslogSink::writeStream(std::string& error)
{
    size_t done = 0;
    long long progressAt = VnPlatform::monotonicMs();
    while (done < m_out.size()) {
        // On failure m_out stays whole, written part included: it is sent again after
        // the next open, so a frame is never cut.
        if (peerClosed()) {
            error = errnoText("the collector closed the connection");
            return Sent::Broken;
        }
        const ssize_t n = sendSome(m_out.data() + done, m_out.size() - done);
        if (n > 0) {
            done += size_t(n);
            progressAt = VnPlatform::monotonicMs();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && waitWritable(progressAt))
            continue;
        error = errno == ETIMEDOUT
            ? "the collector has taken nothing for " + std::to_string(m_timeoutMs / 1000) + " s"
            : errnoText("sending failed");
        return Sent::Broken;
    }
    // Written frames are kept a moment for a resend; m_out holds whole frames.
    keepForResend(std::move(m_out), m_outCounts);
    m_outCounts = Counts();
    m_out = std::move(m_spare);
    m_out.clear();
    m_out.reserve(kStreamChunk + kStreamChunk / 4);
    m_spare = std::string();
    return Sent::Ok;
}

SyslogSink::Sent SyslogSink::sendDatagrams(std::string& error)
{
    // One system call for many datagrams; what did not go out stays gathered, in order.
    size_t sent = 0;
    long long progressAt = VnPlatform::monotonicMs();
    while (sent < m_datagramEnds.size()) {
        mmsghdr messages[kDatagramBatch] = {};
        iovec pieces[kDatagramBatch];
        const size_t count = std::min(kDatagramBatch, m_datagramEnds.size() - sent);
        size_t from = sent == 0 ? 0 : m_datagramEnds[sent - 1];
        for (size_t i = 0; i < count; ++i) {
            const size_t end = m_datagramEnds[sent + i];
            pieces[i] = iovec { m_out.data() + from, end - from };
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            from = end;
        }
        const int n = ::sendmmsg(m_fd, messages, unsigned(count), MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            progressAt = VnPlatform::monotonicMs();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && waitWritable(progressAt))
            continue;
        error = errnoText("sending failed");
        forgetDatagrams(sent);
        return Sent::Broken;
    }
    m_out.clear();
    m_datagramEnds.clear();
    m_datagramMarked.clear();
    return Sent::Ok;
}

void SyslogSink::forgetDatagrams(size_t count)
{
    if (count == 0)
        return;
    const size_t bytes = m_datagramEnds[count - 1];
    m_out.erase(0, bytes);
    m_datagramEnds.erase(m_datagramEnds.begin(), m_datagramEnds.begin() + ptrdiff_t(count));
    m_datagramMarked.erase(m_datagramMarked.begin(), m_datagramMarked.begin() + ptrdiff_t(count));
    for (size_t& end : m_datagramEnds)
        end -= bytes;
}

ForwardSink::Held SyslogSink::heldAtEnd()
{
    // Frames left for a resend after a break (what the collector may not have read, and
    // what was never written), framed messages not written, datagrams no connection took.
    Counts held = m_resendCounts;
    held += m_outCounts;
    for (const uint64_t marked : m_datagramMarked) {
        if (marked > 0)
            held.marked += marked;
        else
            ++held.lines;
    }
    return { held.lines, held.marked, held.sentBefore };
}

bool SyslogSink::holdsMessages()
{
    return !m_resend.empty() || !m_datagramEnds.empty() || (m_stream && !m_out.empty());
}

SyslogSink::Sent SyslogSink::finish(std::string& error)
{
    if (flush(error) != Sent::Ok)
        return Sent::Broken;
    // A collector that went away while the sink had nothing to write: what it had not
    // read is sent again, or counted.
    if (m_stream && m_fd >= 0 && peerClosed()) {
        error = errnoText("the collector closed the connection");
        return Sent::Broken;
    }
    return Sent::Ok;
}

SyslogSink::Sent SyslogSink::send(
    const TraceLineItems& items, int severity, const LineOrigin& origin, std::string& error)
{
    // The number is taken only with the message: one the caller sends again after a
    // break keeps the number it would have had, so the collector sees no gap.
    const uint32_t number = nextSyslogSequence(m_sequence);
    formatSyslogMessage(m_message, items, severity, origin, m_host, number);
    if (!m_stream) {
        // A full batch goes out before this message joins it (see below).
        if (m_datagramEnds.size() >= kDatagramBatch && sendDatagrams(error) != Sent::Ok)
            return Sent::Broken;
        m_out += m_message;
        m_datagramEnds.push_back(m_out.size());
        m_datagramMarked.push_back(items.dropped);
        m_sequence = number;
        return Sent::Ok;
    }
    // A full chunk goes out before this message joins it, so that a failure leaves this
    // message to the caller, who sends it again.
    if (m_out.size() + m_message.size() > kStreamChunk && writeStream(error) != Sent::Ok)
        return Sent::Broken;
    appendDecimal(m_out, m_message.size());
    m_out += ' ';
    m_out += m_message;
    if (items.dropped > 0)
        m_outCounts.marked += items.dropped;
    else
        ++m_outCounts.lines;
    m_sequence = number;
    return Sent::Ok;
}

SyslogSink::Sent SyslogSink::flush(std::string& error)
{
    if (!m_stream)
        return sendDatagrams(error);
    if (m_out.empty())
        return Sent::Ok;
    return writeStream(error);
}

} // namespace VnSvc
