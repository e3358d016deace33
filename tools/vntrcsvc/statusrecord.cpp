#include "statusrecord.h"

#include "platform/vnplatform_p.h"
#include "serverlink/vntrcservicelink_p.h"
#include "vntrc/vntrc.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace VnSvc {

namespace {

constexpr long kPublishIntervalMs = 500;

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

void StatusRecord::noteDrain() { m_lastDrainWallMs = wallClockMs(); }

void StatusRecord::publish(const std::string& traceFile, uint64_t linesRead, uint64_t lostMarks)
{
    const long now = VnPlatform::monotonicMs();
    if (m_published && now - m_lastPublishMs < kPublishIntervalMs)
        return;
    m_lastPublishMs = now;
    m_published = true;
    write(traceFile, linesRead, lostMarks);
}

void StatusRecord::write(const std::string& traceFile, uint64_t linesRead, uint64_t lostMarks)
{
    char text[4096];
    const int n = std::snprintf(text, sizeof text,
        "pid %d\nlinesRead %llu\nlostMarks %llu\nlastDrainMs %lld\nupdatedMs %lld\ntraceFile %.3000s\n",
        int(::getpid()), static_cast<unsigned long long>(linesRead),
        static_cast<unsigned long long>(lostMarks), m_lastDrainWallMs, wallClockMs(),
        traceFile.c_str());
    if (n <= 0 || n >= int(sizeof text))
        return;
    // A file planted under the temporary name is removed, not written through.
    ::unlink(m_tempPath.c_str());
    const int fd = ::open(m_tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool written = ::write(fd, text, size_t(n)) == n;
    ::close(fd);
    if (!written || ::rename(m_tempPath.c_str(), m_path.c_str()) != 0)
        ::unlink(m_tempPath.c_str());
}

void StatusRecord::remove()
{
    if (m_published)
        ::unlink(m_path.c_str());
    m_published = false;
}

} // namespace VnSvc
