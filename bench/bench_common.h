// Shared by the benchmark programs: the text every peer formats (an 80-byte line), the
// module that the statements trace under, a reader thread that drains the ring, and a
// count of heap allocations made by the calling thread.
#pragma once

#include "area/vntrcprivate_p.h"
#include "ring/vntrcring_p.h"
#include "serverlink/vntrcservicelink_p.h"
#include "vntrc/vntrc.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include "vntrc/vntrcpoint.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace Bench {

// "value 12345 text " + 62 characters + "\n" = 80 bytes.
inline const char* const kFormat = "value %d text %s";
inline const char* const kText = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kValue = 12345;

inline VnTrc* own()
{
    return VnTrc::vnTrcObj()();
}

// Removes the built trace server from PATH: the benchmark's own reader is the one reader.
inline void dropServerFromPath()
{
    const char* path = getenv("PATH");
    std::string in(path ? path : ""), out;
    size_t start = 0;
    while (start <= in.size()) {
        size_t end = in.find(':', start);
        if (end == std::string::npos)
            end = in.size();
        const std::string dir = in.substr(start, end - start);
        if (dir.find("vntrcsvc") == std::string::npos)
            out += (out.empty() ? "" : ":") + dir;
        start = end + 1;
    }
    setenv("PATH", out.c_str(), 1);
}

// Drains the ring while it lives, like the trace server: batches of slots with one
// consume each while there are lines, and a look again 100 us after it found the ring
// empty. It takes the
// trace server's part: holds the server lock and sets the running flag, so that the
// writers' server test is the one load of a present server.
class Reader {
public:
    Reader()
        : m_lockFd(takeServerLock())
        , m_thread([this] {
            while (!m_stop.load(std::memory_order_relaxed)) {
                const int n = VnTrcInternal::readPieces(
                    4096, [](void*, const char*, int) {}, nullptr);
                if (n > 0) {
                    m_pieces.fetch_add(n, std::memory_order_relaxed);
                    VnTrcPrivate::releaseClient();
                } else {
                    VnTrcPrivate::releaseClient();
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
        })
    {
    }
    ~Reader()
    {
        m_stop = true;
        m_thread.join();
        VnTrcInternal::changeServiceFlags(0, VnTrcInternal::kServerPresent);
        if (m_lockFd >= 0)
            close(m_lockFd);
    }
    long pieces() const { return m_pieces.load(); }

private:
    static int takeServerLock()
    {
        const QByteArray path = QFile::encodeName(VnTrcInternal::serverLockPath());
        const int fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            fprintf(stderr, "bench: cannot take the server lock\n");
            return fd;
        }
        VnTrcInternal::changeServiceFlags(VnTrcInternal::kServerRunning, 0);
        return fd;
    }

    int m_lockFd = -1;
    std::atomic<bool> m_stop { false };
    std::atomic<long> m_pieces { 0 };
    std::thread m_thread;
};

} // namespace Bench
