#include "filesink.h"

#include "platform/vnplatform.h"

#include "report.h"
#include "sharedwords.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VnSvc {

namespace {

uint64_t sizeLimit()
{
    return uint64_t(VnTrc::fileSize()) * 1024u; // 0: no limit
}

unsigned fileCount()
{
    const unsigned n = VnTrc::numTraceFiles();
    return n == 0 ? 1 : (n > 1000 ? 1000 : n);
}

} // namespace

FileSink::FileSink(const std::string& path, size_t capacityLines)
    : Sink("file", capacityLines), m_path(path)
{
}

FileSink::~FileSink()
{
    stop();
    close();
}

void FileSink::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (m_location.dirFd >= 0)
        ::close(m_location.dirFd);
    m_location = TraceFileLocation();
}

bool FileSink::endsWithLineEnd() const
{
    // The file is open for writing only: read its last byte through a second descriptor.
    const int fd = ::openat(m_location.dirFd, m_location.name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return true; // cannot tell: leave the file as it is
    char last = '\n';
    if (::pread(fd, &last, 1, off_t(m_size - 1)) != 1)
        last = '\n';
    ::close(fd);
    return last == '\n';
}

bool FileSink::open()
{
    if (m_fd >= 0)
        return true;
    std::string error;
    if (m_location.dirFd < 0 && !openTraceDirectory(m_path, m_location, error)) {
        reportError("refusing trace file path \"%.400s\": %s", m_path.c_str(), error.c_str());
        return false;
    }
    m_fd = openTraceFile(m_location, m_location.name, false, error);
    if (m_fd < 0) {
        reportError("refusing trace file \"%.400s\": %s", m_path.c_str(), error.c_str());
        close();
        return false;
    }
    struct stat st {};
    m_size = ::fstat(m_fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    // A server killed in the middle of a write leaves a line without its end: end it,
    // so that what follows (a marker first) starts a line of its own.
    if (m_size > 0 && !endsWithLineEnd() && VnPlatform::writeAll(m_fd, "\n", 1))
        ++m_size;
    report("file sink writes %s/%s (limit %u KiB, %u files)", m_location.directory.c_str(),
           m_location.name.c_str(), VnTrc::fileSize(), fileCount());
    return true;
}

std::string FileSink::rotatedName(unsigned index) const
{
    return index == 0 ? m_location.name : m_location.name + "." + std::to_string(index);
}

bool FileSink::rotate()
{
    const unsigned count = fileCount();
    ::close(m_fd);
    m_fd = -1;
    std::string error;
    if (count <= 1) {
        m_fd = openTraceFile(m_location, m_location.name, true, error);
    } else {
        // renameat never follows a symlink: a planted link is moved, not its target.
        for (unsigned i = count - 1; i >= 1; --i)
            ::renameat(m_location.dirFd, rotatedName(i - 1).c_str(), m_location.dirFd,
                       rotatedName(i).c_str());
        m_fd = openTraceFile(m_location, m_location.name, true, error);
    }
    if (m_fd < 0) {
        reportError("cannot start a new trace file: %s", error.c_str());
        return false;
    }
    m_size = 0;
    return true;
}

bool FileSink::appendLines(const char* text, size_t size)
{
    if (!VnPlatform::writeAll(m_fd, text, size)) {
        // A full disk may take part of the text: cut the file back to its last whole
        // line, so that the next text (the drop count first) starts a line of its own.
        // Every line of the failed write is counted as dropped.
        const int error = errno;
        if (::ftruncate(m_fd, off_t(m_size)) != 0)
            reportError("cannot cut the trace file back after a failed write: %s", std::strerror(errno));
        errno = error;
        return false;
    }
    m_size += size;
    return true;
}

bool FileSink::writeText(const char* text, size_t size, size_t)
{
    if (!open()) {
        errno = EACCES;
        return false;
    }
    const uint64_t limit = sizeLimit();
    if (limit == 0 || m_size + size <= limit)
        return appendLines(text, size);
    // Split at line ends so that every file stays within the limit (a single line
    // longer than the limit gets a file of its own).
    const char* end = text + size;
    while (text < end) {
        const char* cut = text;
        while (cut < end) {
            const char* nl = static_cast<const char*>(std::memchr(cut, '\n', size_t(end - cut)));
            const char* next = nl ? nl + 1 : end;
            if (m_size + uint64_t(next - text) > limit && (cut > text || m_size > 0))
                break;
            cut = next;
        }
        if (cut == text) {
            if (!rotate())
                return false;
            continue;
        }
        if (!appendLines(text, size_t(cut - text)))
            return false;
        text = cut;
    }
    return true;
}

bool FileSink::recover()
{
    close();
    return open();
}

void FileSink::empty()
{
    std::string error;
    if (m_location.dirFd < 0 && !openTraceDirectory(m_path, m_location, error)) {
        reportError("cannot empty trace file \"%.400s\": %s", m_path.c_str(), error.c_str());
        return;
    }
    for (unsigned i = 1; i < fileCount(); ++i)
        ::unlinkat(m_location.dirFd, rotatedName(i).c_str(), 0);
    if (m_fd >= 0) {
        if (::ftruncate(m_fd, 0) != 0)
            reportError("cannot empty the trace file: %s", std::strerror(errno));
    } else {
        struct stat st {};
        if (::fstatat(m_location.dirFd, m_location.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            const int fd = openTraceFile(m_location, m_location.name, true, error);
            if (fd >= 0)
                ::close(fd);
        }
    }
    m_size = 0;
    report("trace files emptied");
}

void FileSink::control(int request, const std::string& argument)
{
    if (request == Empty) {
        empty();
        clearCommonFlags(VnTrcFlag::RemoveTraceFile);
    } else if (request == SetPath && argument != m_path) {
        close();
        m_path = argument;
        report("trace file path now %s", m_path.c_str());
    }
}

} // namespace VnSvc
