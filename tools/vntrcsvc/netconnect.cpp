/*
 * Resolves a host name and returns the first socket that connects. Sockets are non-blocking, so a
 * connect still in progress is handed to awaitConnect, which polls in slices to notice giveUp
 * between them. A failed socket is closed before the next address is tried, so at most one is open
 * and the caller owns the one returned.
 */
#include "netconnect.h"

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

// How often a connect in progress looks whether it should give up.
constexpr long long kPollSliceMs = 100;

// Waits for a non-blocking connect to end; its error (0: connected), ETIMEDOUT when
// the time ran out or giveUp() said so first.
int awaitConnect(int fd, long long timeoutMs, const std::function<bool()>& giveUp)
{
    const long long start = VnPlatform::monotonicMs();
    for (;;) {
        // Recomputed each round, so an interrupted poll costs no extra time: a 250 ms timeout
        // gives slices of about 100, 100 and 50 ms.
        const long long left = timeoutMs - (VnPlatform::monotonicMs() - start);
        if (left <= 0 || giveUp())
            return ETIMEDOUT;
        pollfd p = { fd, POLLOUT, 0 };
        if (::poll(&p, 1, int(std::min(left, kPollSliceMs))) == 1) {
            // Stays ETIMEDOUT if getsockopt fails, so that failure is not taken for a connection.
            int soError = ETIMEDOUT;
            socklen_t len = sizeof soError;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            return soError;
        }
    }
}

} // namespace

int connectToHost(const std::string& host, const std::string& port, int socketType,
    long long timeoutMs, const std::function<bool()>& giveUp, std::string& error)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socketType;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return -1;
    }
    const std::string where = "cannot connect to " + host + ":" + port;
    // Set before the loop so that a give-up ahead of the first try still leaves a text. It also
    // remains after success: the descriptor, not error, tells the outcome.
    error = where;
    int fd = -1;
    for (addrinfo* a = found; a && !giveUp(); a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        int why = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (why == EINPROGRESS)
            why = awaitConnect(fd, timeoutMs, giveUp);
        if (why == 0)
            break;
        error = where + ": " + std::strerror(why);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

} // namespace VnSvc
