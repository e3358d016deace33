/*
 * Hands trace lines to viewers over a Unix stream socket. The sink's thread puts each batch into a
 * backlog and into a pending buffer per viewer, then wakes the socket thread, which accepts
 * viewers, gives them the backlog and sends. m_mutex guards what both threads touch: the viewer
 * list, pending text, backlog, m_keeping and the line limit. The listening socket and the text in
 * flight belong to the socket thread and need no lock. Lines that do not fit a slow viewer's
 * buffer are counted and later announced to it by a marker, so it holds up nobody else.
 */
#include "viewsink.h"
#include "area/vntrcmarkers_p.h"
#include "area/vntrcstate_p.h"

#include "memorybudget.h"
#include "platform/vnplatform_p.h"
#include "report.h"
#include "sharedwords.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace VnSvc {

namespace {

constexpr int kPollMs = 100;
constexpr int kListenBacklog = 16;
constexpr mode_t kSocketMode = 0660;
// A viewer's queue is taken over for sending at most this much at a time, so that one
// fast viewer does not keep the socket thread from the others.
constexpr size_t kSendRound = 4 * 1024 * 1024;
constexpr size_t kChunkBytes = 64 * 1024;
// Bytes that must be free before an owed marker is built; the room is asked for before the
// marker's text exists.
constexpr int kMarkerRoom = 96;

bool hasDisplay()
{
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY" }) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as no display.
        if (value && *value)
            return true;
    }
    return false;
}

std::string dropMarker(uint64_t count)
{
    return VnTrcMarkers::droppedMarker(count, "view") + '\n';
}

bool fillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes Linux has here, a path of 107
    // characters passes and one of 108 is refused. Cutting it short would name another file.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether somebody listens on the socket at path.
bool someoneListens(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // In doubt the answer is yes, because a no lets openSocket remove the name.
    if (fd < 0)
        return true;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved before close, which may change errno. Only ECONNREFUSED shows that nobody listens; a
    // full backlog, for one, gives EAGAIN and counts as a listener.
    const int error = errno;
    ::close(fd);
    return rc == 0 || error != ECONNREFUSED;
}

} // namespace

// The setting limits the viewers' queues exactly, but the sink's own queue is never made smaller
// than kHandOverLines, so a tiny setting does not choke the hand-over from the reader.
ViewSink::ViewSink(const std::string& socketPath, size_t viewerQueueLines)
    : Sink("view", std::max(viewerQueueLines, kHandOverLines))
    , m_path(socketPath)
    , m_viewerQueueLines(viewerQueueLines)
{
    // Should this fail, the descriptor stays negative: wake does nothing, poll passes over the
    // entry, and the socket thread still comes round every kPollMs.
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ViewSink::~ViewSink()
{
    stop(); // the sink's thread writes into what follows
    m_stop.store(true);
    wake();
    if (m_thread.joinable())
        m_thread.join();
    // Only after the join, since this changes the socket thread's own state without a lock.
    followBit(false);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void ViewSink::startServing()
{
    // To be called once: assigning to a std::thread that still runs ends the process.
    m_thread = std::thread([this] { run(); });
}

// Lowering the limit discards nothing already pending; a viewer over the new limit just gets no
// further lines until its buffer is taken for sending.
void ViewSink::setViewerQueue(size_t lines)
{
    setCapacity(std::max(lines, kHandOverLines));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_viewerQueueLines = lines;
}

void ViewSink::wake()
{
    const uint64_t one = 1;
    if (m_wakeFd >= 0 && ::write(m_wakeFd, &one, sizeof one) < 0) {
        // Already signalled (the counter is full): the thread wakes anyway.
    }
}

void ViewSink::keep(const char* text, size_t size, size_t lines)
{
    // The size is looked at before appending, so a chunk may exceed kChunkBytes by its last batch,
    // and a batch is never split between chunks.
    if (m_backlog.empty() || m_backlog.back().text.size() >= kChunkBytes)
        m_backlog.emplace_back();
    m_backlog.back().text.append(text, size);
    m_backlog.back().lines += lines;
    m_backlogLines += lines;
    m_backlogBytes += size;
    trimBacklog();
}

// Needs m_mutex. It only ever switches keeping on; followBit switches it off together with
// clearing the backlog.
bool ViewSink::startKeeping()
{
    // Lines come here only while the bit is on. The socket thread looks at the bit only
    // now and then (and a new server reads the lines waiting in the ring before it
    // looked at all): the lines read meanwhile are kept for the viewers to come.
    if (!m_keeping && (commonFlags() & VnTrcFlag::SinkTraceView))
        m_keeping = true;
    return m_keeping;
}

bool ViewSink::writeText(const char* text, size_t size, size_t lines)
{
    {
        // Backlog and viewers get the batch under one lock, so a viewer accepted meanwhile finds
        // it either in the backlog or in its own queue, never in both or neither.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!startKeeping())
            return true;
        keep(text, size, lines);
        for (Viewer& v : m_viewers)
            queueFor(v, text, size, lines);
    }
    wake();
    return true;
}

// The smaller of the viewer's own limit and what all viewers may still take: with 3 MiB free of
// its own but 1 MiB left in the budget, the room is 1 MiB. Text in flight does not count against
// the viewer's own limit, yet stays charged to the budget until it is sent.
size_t ViewSink::roomOf(const Viewer& v) const
{
    const size_t own
        = kViewerQueueBytes > v.pending.size() ? kViewerQueueBytes - v.pending.size() : 0;
    return std::min(own, MemoryBudget::available(MemoryBudget::Part::Viewers));
}

// Does not check for room; callers compare with roomOf first, under the same lock.
void ViewSink::append(Viewer& v, const char* text, size_t size, size_t lines)
{
    if (size == 0)
        return;
    v.pending.append(text, size);
    v.pendingLines += lines;
    v.charged += size;
    MemoryBudget::force(MemoryBudget::Part::Viewers, size);
}

void ViewSink::release(Viewer& v, size_t bytes)
{
    // A viewer never gives back more than it was charged, or the shared budget would grow beyond
    // its limit.
    const size_t given = std::min(bytes, v.charged);
    v.charged -= given;
    MemoryBudget::give(MemoryBudget::Part::Viewers, given);
}

bool ViewSink::writeDropped(uint64_t count)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!startKeeping())
            return true;
        const std::string marker = dropMarker(count);
        keep(marker.data(), marker.size(), 1);
        for (Viewer& v : m_viewers) {
            // Behind a marker the viewer still owes, or where it does not fit, the lines
            // add to the viewer's own count.
            queueOwedMarker(v);
            if (!v.dropped && v.pendingLines + 1 <= m_viewerQueueLines
                && roomOf(v) >= marker.size()) {
                append(v, marker.data(), marker.size(), 1);
            } else {
                // A viewer that owes 40 lines and has no room when 7 more are reported lost owes
                // 47, announced later by one marker.
                v.dropped += count;
            }
        }
    }
    wake();
    return true;
}

// Needs m_mutex. The count is cleared only once the marker is queued, so a gap stays owed however
// often this finds no room.
void ViewSink::queueOwedMarker(Viewer& v)
{
    if (v.dropped && v.pendingLines + 1 <= m_viewerQueueLines && roomOf(v) >= size_t(kMarkerRoom)) {
        const std::string marker = dropMarker(v.dropped);
        append(v, marker.data(), marker.size(), 1);
        v.dropped = 0;
    }
}

void ViewSink::queueFor(Viewer& v, const char* text, size_t size, size_t lines)
{
    // The marker first, when there is room for it.
    queueOwedMarker(v);
    // Example: with a limit of 1000 lines and 998 pending, a batch of 5 gives its first 2 lines
    // and adds 3 to dropped. Later batches are then refused whole until the marker fits, which
    // keeps the marker at the place of the gap.
    size_t take = size, taken = lines;
    const size_t room = roomOf(v);
    if (v.dropped || v.pendingLines + lines > m_viewerQueueLines || size > room) {
        // As many whole lines as fit; a marker still owed means none (the marker
        // would come after lines that followed the gap).
        take = 0;
        taken = 0;
        while (!v.dropped && take < size && v.pendingLines + taken < m_viewerQueueLines) {
            const void* nl = std::memchr(text + take, '\n', size - take);
            // Text without a final line end counts as a last line up to size. The end is measured
            // from the start of the batch, so it compares directly with room, which was taken once
            // before anything was added.
            const size_t end = nl ? size_t(static_cast<const char*>(nl) - text) + 1 : size;
            if (end > room)
                break;
            take = end;
            ++taken;
        }
        // A message with line ends of its own counts as one line of the batch.
        v.dropped += lines > taken ? lines - taken : 0;
        taken = std::min(taken, lines);
    }
    append(v, text, take, taken);
}

void ViewSink::trimBacklog()
{
    while (
        !m_backlog.empty() && (m_backlogLines > kBacklogLines || m_backlogBytes > kBacklogBytes)) {
        Chunk& front = m_backlog.front();
        const size_t excessLines
            = m_backlogLines > kBacklogLines ? m_backlogLines - kBacklogLines : 0;
        const size_t excessBytes
            = m_backlogBytes > kBacklogBytes ? m_backlogBytes - kBacklogBytes : 0;
        // Whole chunks go first, which needs no search and moves no text. With 12 lines too many
        // and chunks of 8 and 9 lines, the first chunk goes whole and 4 lines are cut from the
        // second.
        if (front.lines <= excessLines || front.text.size() <= excessBytes) {
            m_backlogLines -= front.lines;
            m_backlogBytes -= front.text.size();
            m_backlog.pop_front();
            continue;
        }
        // Cut whole lines off the front of the oldest chunk.
        size_t cut = 0, cutLines = 0;
        while (cutLines < excessLines || cut < excessBytes) {
            const size_t nl = front.text.find('\n', cut);
            if (nl == std::string::npos) {
                cut = front.text.size();
                break;
            }
            cut = nl + 1;
            ++cutLines;
        }
        front.text.erase(0, cut);
        // A message with line ends of its own can yield more cuts than the chunk has lines; the
        // minimum keeps the unsigned counts from wrapping.
        front.lines -= std::min(cutLines, front.lines);
        m_backlogLines -= std::min(cutLines, m_backlogLines);
        m_backlogBytes -= cut;
        if (front.text.empty()) {
            // The text can run out before the line count does, as when no line end was found; the
            // rest of the chunk's count must leave the total with it.
            m_backlogLines -= std::min(front.lines, m_backlogLines);
            m_backlog.pop_front();
        }
    }
}

bool ViewSink::openSocket(std::string& error)
{
    sockaddr_un address {};
    if (!fillAddress(m_path, address)) {
        error = "the socket path is too long";
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // bind creates a new name only; it never follows a symlink planted there.
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno == EADDRINUSE) {
        struct stat st { };
        // The name is removed only if it is a socket of this user on which nobody listens.
        // Anything else is left alone and reported as taken.
        if (::lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()
            && !someoneListens(address)) {
            ::unlink(m_path.c_str()); // left by a server of ours that was killed
            rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } else {
            // The checks above may have changed errno, and the message below is chosen by it.
            errno = EADDRINUSE;
        }
    }
    if (rc != 0) {
        error = errno == EADDRINUSE ? std::string("the name is taken (by a file of another user, "
                                                  "or another server listens)")
                                    : std::string("bind: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Owner and group; not through a symlink should the name have been swapped.
    if (::fchmodat(AT_FDCWD, m_path.c_str(), kSocketMode, AT_SYMLINK_NOFOLLOW) != 0)
        report("cannot set the mode of %s: %s", m_path.c_str(), std::strerror(errno));
    // Nobody can connect before this call, so the mode is set by the time the first viewer gets
    // in.
    if (::listen(fd, kListenBacklog) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        ::close(fd);
        ::unlink(m_path.c_str());
        return false;
    }
    m_listenFd = fd;
    return true;
}

void ViewSink::closeSocket()
{
    if (m_listenFd < 0)
        return;
    ::close(m_listenFd);
    m_listenFd = -1;
    struct stat st { };
    // Looked at afresh, because the name may have been replaced while the server ran; a file that
    // is no socket or has another owner stays.
    if (::lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
        ::unlink(m_path.c_str());
}

bool ViewSink::peerAllowed(int fd) const
{
    // The kernel records these ids when the peer connects. Only its effective group is compared;
    // supplementary groups do not count.
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    // The window the server started for the display's owner is theirs.
    return peer.uid == ::geteuid() || peer.uid == 0 || peer.gid == ::getegid()
        || long(peer.uid) == m_launcher.windowUid();
}

void ViewSink::acceptViewers()
{
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (!peerAllowed(fd)) {
            report("trace view: refused a viewer of another user");
            ::close(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_viewers.size() >= kMaxViewers) {
            report("trace view: refused a viewer, %zu are connected", m_viewers.size());
            ::close(fd);
            continue;
        }
        Viewer& v = m_viewers.emplace_back();
        v.fd = fd;
        // All of the backlog or nothing: if 500 kept lines do not fit, the viewer starts with a
        // marker for 500. The line limit is not applied here, so a long backlog may fill the queue
        // beyond it until the text is taken for sending.
        if (roomOf(v) >= m_backlogBytes) {
            v.pending.reserve(m_backlogBytes);
            for (const Chunk& c : m_backlog)
                append(v, c.text.data(), c.text.size(), c.lines);
        } else {
            v.dropped = m_backlogLines; // the viewers' share is used up: a marker instead
        }
        report("trace view: a viewer connected (%zu now), %zu lines kept", m_viewers.size(),
            m_backlogLines);
    }
}

// Input is read only to be thrown away; left unread, it would make every poll return at once.
// False means the viewer is gone, and one that merely shuts down its sending side counts as gone
// too.
bool ViewSink::discardInput(int fd) const
{
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Sends without holding m_mutex, so a slow socket never blocks the sink's thread. If the kernel
// takes 200 KB of a 300 KB buffer, sent stays at 200 KB and the next round goes on from there.
// False means the connection failed.
bool ViewSink::sendTo(Viewer& v)
{
    size_t round = 0;
    for (;;) {
        if (v.sent == v.inflight.size()) {
            const size_t done = v.inflight.size();
            v.inflight.clear();
            v.sent = 0;
            std::lock_guard<std::mutex> lock(m_mutex);
            // The budget gets the bytes back only when the whole buffer is out, as its memory is
            // held until then.
            release(v, done);
            // Checked only between buffers; what is still pending makes the next poll ask for
            // POLLOUT.
            if (round >= kSendRound)
                return true;
            if (v.pending.empty())
                return true;
            // The swap keeps the lock short and leaves the emptied buffer's memory for the lines
            // to come.
            v.inflight.swap(v.pending);
            v.inflightLines = v.pendingLines;
            v.pendingLines = 0;
        }
        const ssize_t n = ::send(v.fd, v.inflight.data() + v.sent, v.inflight.size() - v.sent,
            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            v.sent += size_t(n);
            round += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void ViewSink::launchWindow()
{
    // Every user may switch bit 19: a window at most every kLaunchIntervalMs, so that
    // switching it to and fro cannot fill the server user's display with windows.
    const long now = VnPlatform::monotonicMs();
    if (m_lastLaunch != 0 && now - m_lastLaunch < kLaunchIntervalMs) {
        report("trace view: the window was started %ld ms ago; not again yet", now - m_lastLaunch);
        return;
    }
    // Only a successful launch starts the interval, so a failed one does not delay the next
    // attempt.
    if (m_launcher.launch() > 0)
        m_lastLaunch = now;
}

// Acts only on a change, so it can be called every round. It runs on the socket thread, or in the
// destructor once that thread has ended.
void ViewSink::followBit(bool on)
{
    if (on && !m_serving) {
        std::string error;
        if (m_socketFailed && (commonFlags() & VnTrcFlag::ServerError))
            return; // wait until somebody clears bit 27
        if (!openSocket(error)) {
            // Reported once for a row of failures; a socket that opens resets this.
            if (!m_socketFailed)
                reportError("trace view: cannot serve on %s: %s", m_path.c_str(), error.c_str());
            m_socketFailed = true;
            setCommonFlags(VnTrcFlag::ServerError);
            return;
        }
        m_socketFailed = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_keeping = true;
        }
        m_serving = true;
        m_onSince = VnPlatform::monotonicMs();
        const bool display = hasDisplay();
        // Decided when serving begins; run starts the window later, if no viewer has connected by
        // then.
        m_launchPending = display && m_windowStart.load();
        if (!display)
            m_launcher.note("no window: the server has no display (DISPLAY and WAYLAND_DISPLAY are "
                            "not set); run vntrcview where you want one");
        else if (!m_windowStart.load())
            m_launcher.note(
                "no window: VN_TRC_TRACE_VIEW_WINDOW is 0 in the server's own settings");
        report("trace view: serving on %s%s", m_path.c_str(),
            display ? (m_launchPending ? "" : " (no window: VN_TRC_TRACE_VIEW_WINDOW is 0)")
                    : " (no display: no window is started)");
    } else if (!on && m_serving) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_keeping = false;
            m_backlog.clear();
            m_backlogLines = m_backlogBytes = 0;
            for (Viewer& v : m_viewers) {
                ::close(v.fd);
                // Covers pending text and text in flight alike; without it the budget would stay
                // reduced for good.
                release(v, v.charged);
            }
            m_viewers.clear();
        }
        closeSocket();
        m_serving = false;
        m_launchPending = false;
        report("trace view: stopped serving");
    }
}

void ViewSink::run()
{
    std::vector<pollfd> fds;
    // Filled anew each round after followBit, which may remove viewers. Accepting adds viewers and
    // removing one leaves the others in place, so the pointers hold for the round.
    std::vector<Viewer*> polled;
    while (!m_stop.load()) {
        followBit(commonFlags() & VnTrcFlag::SinkTraceView);
        fds.clear();
        polled.clear();
        fds.push_back(pollfd { m_wakeFd, POLLIN, 0 });
        if (m_listenFd >= 0)
            fds.push_back(pollfd { m_listenFd, POLLIN, 0 });
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Viewer& v : m_viewers) {
                // A marker owed goes out as soon as the viewer has room for it, not
                // only with the next line.
                queueOwedMarker(v);
                // POLLOUT only with something to send: an idle socket is nearly always writable,
                // and poll would never wait.
                const bool data = !v.pending.empty() || v.sent < v.inflight.size();
                fds.push_back(pollfd { v.fd, short(POLLIN | (data ? POLLOUT : 0)), 0 });
                polled.push_back(&v);
            }
        }
        if (::poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR)
            break;
        // One read takes all wake-ups so far. It comes before the queues are looked at, so text
        // queued later signals again and the next poll returns at once.
        uint64_t count = 0;
        if (::read(m_wakeFd, &count, sizeof count) < 0) {
            // Nothing signalled.
        }
        // Viewers follow the wake-up descriptor and, if it is open, the listening socket. Those
        // accepted just below are not in polled and get their backlog in the next round.
        const size_t first = m_listenFd >= 0 ? 2 : 1;
        if (m_listenFd >= 0 && (fds[1].revents & POLLIN))
            acceptViewers();
        for (size_t i = 0; i < polled.size(); ++i) {
            Viewer& v = *polled[i];
            const short ev = fds[first + i].revents;
            bool alive = !(ev & (POLLERR | POLLNVAL));
            if (alive && (ev & (POLLIN | POLLHUP)))
                alive = discardInput(v.fd);
            // Tried without asking for POLLOUT, since text may have been queued during the poll; a
            // full socket just answers EAGAIN.
            if (alive)
                alive = sendTo(v);
            if (!alive) {
                // Taken only now, because sendTo locks the same mutex itself. After the removal v
                // refers to nothing and must not be used.
                std::lock_guard<std::mutex> lock(m_mutex);
                ::close(v.fd);
                release(v, v.charged);
                m_viewers.remove_if([&v](const Viewer& x) { return &x == &v; });
                report("trace view: a viewer went away (%zu left)", m_viewers.size());
            }
        }
        m_launcher.reap();
        if (m_launchPending && VnPlatform::monotonicMs() - m_onSince >= kLaunchGraceMs) {
            m_launchPending = false;
            // Copied out under the lock so that the launch itself runs without it and the sink's
            // thread can go on queueing.
            bool connected;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                connected = !m_viewers.empty();
            }
            if (!connected)
                launchWindow();
            else
                report("trace view: a viewer is connected, no window started");
        }
    }
}

} // namespace VnSvc
