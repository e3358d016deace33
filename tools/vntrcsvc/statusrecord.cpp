#include "statusrecord.h"

#include <ctime>
#include <sys/random.h>

#include "platform/vnplatform_p.h"
#include "serverlink/vntrcservicelink_p.h"
#include "vntrc/vntrc.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VnSvc {

namespace {

constexpr long kPublishIntervalMs = 500;

// A value from the settings file (or made from it) on one line of the record: no byte of
// it ends the line, so it cannot add a key of its own.
std::string oneLine(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

long long wallClockMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

StatusRecord::StatusRecord()
    : m_path(QFile::encodeName(VnTrcInternal::serverStatusPath()).toStdString())
    , m_tempPath(m_path + "." + std::to_string(::getpid()))
{
}

StatusRecord::~StatusRecord() = default;

void StatusRecord::noteDrain()
{
    m_lastDrainWallMs = wallClockMs();
}

void StatusRecord::publish(const TraceFile& traceFile, uint64_t linesRead, uint64_t lostMarks)
{
    const long now = VnPlatform::monotonicMs();
    if (m_published && now - m_lastPublishMs < kPublishIntervalMs)
        return;
    m_lastPublishMs = now;
    m_published = true;
    write(traceFile, linesRead, lostMarks);
}

const std::string& serverInstanceId()
{
    static const std::string id = [] {
        uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != ssize_t(sizeof random)) {
            struct timespec now = {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            random = uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20)
                ^ (uint64_t(::getpid()) << 44);
        }
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random));
        return std::string(text);
    }();
    return id;
}

void StatusRecord::write(const TraceFile& traceFile, uint64_t linesRead, uint64_t lostMarks)
{
    char text[4096];
    int n = std::snprintf(text, sizeof text,
        "pid %d\ninstance %s\nlinesRead %llu\nlostMarks %llu\nlastDrainMs %lld\nupdatedMs "
        "%lld\ntraceFile "
        "%.1000s\n%s%.500s%s",
        int(::getpid()), serverInstanceId().c_str(), static_cast<unsigned long long>(linesRead),
        static_cast<unsigned long long>(lostMarks), m_lastDrainWallMs, wallClockMs(),
        oneLine(traceFile.file).c_str(), m_window.empty() ? "" : "window ", m_window.c_str(),
        m_window.empty() ? "" : "\n");
    if (n > 0 && n < int(sizeof text) && !traceFile.refused.empty())
        n += std::snprintf(text + n, sizeof text - size_t(n),
            "refusedTraceFile %.1000s\nrefusedBecause %.600s\n", oneLine(traceFile.refused).c_str(),
            oneLine(traceFile.why).c_str());
    if (n <= 0 || n >= int(sizeof text))
        return;
    // Whether the server can open a window at all: the tool tells a user who switches
    // the trace view on.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        display = std::getenv("WAYLAND_DISPLAY");
    const int more = std::snprintf(text + n, sizeof text - size_t(n), "display %.200s\n",
        display && *display ? display : "none");
    if (more <= 0 || n + more >= int(sizeof text))
        return;
    n += more;
    // The forwarding targets, one line each.
    for (const std::string& line : m_forwarding) {
        const int added = std::snprintf(
            text + n, sizeof text - size_t(n), "forward %.700s\n", oneLine(line).c_str());
        if (added <= 0 || n + added >= int(sizeof text))
            break;
        n += added;
    }
    // A new name each time, made with O_EXCL: nothing another user planted under a name
    // they could foresee (a file, a symlink, a directory) is written through or stops
    // the updates.
    std::string temp = m_tempPath + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return;
    const bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, text, size_t(n)) == n;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), m_path.c_str()) != 0)
        ::unlink(temp.c_str());
}

void StatusRecord::remove()
{
    if (m_published)
        ::unlink(m_path.c_str());
    m_published = false;
}

} // namespace VnSvc
