// Linux stand-ins for the Windows services the library uses (see vnplatform_p.h).
// debuggerOutput and debuggerAttached use only system calls on stack buffers, so that
// they are safe wherever a trace line may be written from.
#include "platform/vnhottls_p.h"
#include "platform/vnplatform_p.h"

#include <QFile>
#include <atomic>
#include <pthread.h>

#include <ace/OS_NS_Thread.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VnPlatform {

namespace {

// Reads at most size - 1 bytes of a small file into buf, terminated; -1 on failure.
ssize_t readSmallFile(const char* path, char* buf, size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t used = 0;
    while (used + 1 < size) {
        const ssize_t n = ::read(fd, buf + used, size - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += size_t(n);
    }
    ::close(fd);
    buf[used] = '\0';
    return ssize_t(used);
}

// The pid after "TracerPid:" in /proc/self/status; 0 when not traced.
long tracerPid()
{
    char status[4096];
    if (readSmallFile("/proc/self/status", status, sizeof status) <= 0)
        return 0;
    const char* field = std::strstr(status, "TracerPid:");
    return field ? std::strtol(field + 10, nullptr, 10) : 0;
}

} // namespace

void debuggerOutput(const char* text)
{
    if (!text)
        return;
    const size_t length = std::strlen(text);
    while (::write(STDERR_FILENO, text, length) < 0 && errno == EINTR) { }
}

bool debuggerAttached()
{
    const long pid = tracerPid();
    if (pid <= 0)
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    char comm[64];
    if (readSmallFile(path, comm, sizeof comm) <= 0)
        return false;
    // strace and other tracers are no debuggers: SIGTRAP would kill the process.
    // gdb, gdbserver, lldb and lldb-server are.
    return std::strncmp(comm, "gdb", 3) == 0 || std::strncmp(comm, "lldb", 4) == 0;
}

void debugBreak()
{
    if (debuggerAttached())
        std::raise(SIGTRAP);
}

QByteArray executablePath()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf)
        return QByteArray();
    return QByteArray(buf, int(n));
}

// The kernel thread id costs a system call; each thread keeps its own. A fork gives the
// child's one thread a new id, so a fork makes every cached id stale.
namespace {
std::atomic<unsigned> g_forkGeneration { 0 };
VNTRC_HOT_TLS thread_local unsigned t_threadId = 0;
VNTRC_HOT_TLS thread_local unsigned t_threadIdGeneration = ~0u;

void noteFork()
{
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

unsigned threadId()
{
    static const int registered = pthread_atfork(nullptr, nullptr, &noteFork);
    (void)registered;
    const unsigned generation = g_forkGeneration.load(std::memory_order_relaxed);
    if (t_threadIdGeneration != generation) {
        t_threadId = unsigned(ACE_OS::thr_gettid());
        t_threadIdGeneration = generation;
    }
    return t_threadId;
}

std::string sanitizeName(const char* text)
{
    std::string out;
    if (!text)
        return out;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '-' || c == '.')
            out += c;
    }
    return out;
}

std::string ipcName(const char* base)
{
    std::string name = base ? base : "";
    name += sanitizeName(std::getenv("VN_TRC_IPC_NAMESPACE"));
    return name;
}

QString tempDirectory()
{
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? QFile::decodeName(dir) : QStringLiteral("/tmp");
}

void setOpenPermissions(const QString& path)
{
    ::chmod(QFile::encodeName(path).constData(), 0777);
}

bool fileLockedByAnyone(const QString& path)
{
    // O_NONBLOCK: the lock files lie in a directory every user may write, where a FIFO
    // under the name would otherwise hang the open.
    const int fd = ::open(
        QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

long monotonicMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool writeAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

size_t readAll(int fd, void* data, size_t size)
{
    char* p = static_cast<char*>(data);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    return got;
}

} // namespace VnPlatform
