// Test helper: a socket that is not the trace server's. Binds PATH, becomes user and
// group 65534 (nobody) before it listens, so that its peers see that user (started as
// root), sends LINE to the first peer and waits until it goes (at most 10 s).
//
//   view_planter PATH LINE
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::signal(SIGPIPE, SIG_IGN); // the window may close before the line is out
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
    constexpr unsigned kNobody = 65534;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(argv[1], 0777) != 0
        || ::setresgid(kNobody, kNobody, kNobody) != 0
        || ::setresuid(kNobody, kNobody, kNobody) != 0 || ::listen(fd, 1) != 0) {
        std::perror("view_planter");
        return 1;
    }
    const int peer = ::accept(fd, nullptr, nullptr);
    if (peer < 0)
        return 1;
    const size_t length = std::strlen(argv[2]);
    if (::write(peer, argv[2], length) != ssize_t(length) || ::write(peer, "\n", 1) != 1)
        return 1;
    pollfd p { peer, POLLIN, 0 };
    ::poll(&p, 1, 10000);
    return 0;
}
