#include "vntrctracefilereader.h"

#include "vntrcsyslogline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VnTrcLines {

namespace {

constexpr size_t kChunkBytes = 1024 * 1024;
// A rotation while the files are opened shifts their names; open them again.
constexpr int kOpenAttempts = 500; // at most half a second
constexpr unsigned kRetryMicroseconds = 1000;
// The last bytes read from the current file, compared to tell an emptied and rewritten
// file from one that grew.
constexpr size_t kTailBytes = 64;

std::string describe(const std::string& name, int error)
{
    if (error == ELOOP)
        return name + ": is a symbolic link (not followed)";
    return name + ": " + std::strerror(error);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

TraceFileReader::TraceFileReader(std::string path, Options options)
    : m_path(std::move(path))
    , m_options(options)
    , m_buffer(kChunkBytes + kMaxLineBytes)
{
    m_joiner.setPlacer(&m_placer);
}

void TraceFileReader::startPlacing(bool afterGap)
{
    if (afterGap)
        m_placer.lose();
    struct stat st { };
    if (m_index < m_files.size() && m_files[m_index].fd >= 0
        && ::fstat(m_files[m_index].fd, &st) == 0)
        m_placer.fileStarted(st);
}

TraceFileReader::~TraceFileReader()
{
    closeAll();
    if (m_notifyFd >= 0)
        ::close(m_notifyFd);
}

void TraceFileReader::watchDirectory()
{
    if (m_notifyFd >= 0 || !m_options.follow)
        return;
    m_notifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_notifyFd < 0)
        return; // no notifications: following polls by time and cannot count skipped files
    const size_t slash = m_path.rfind('/');
    const std::string directory = slash == std::string::npos
        ? std::string(".")
        : m_path.substr(0, std::max<size_t>(slash, 1));
    if (::inotify_add_watch(m_notifyFd, directory.c_str(),
            IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE)
        < 0) {
        ::close(m_notifyFd);
        m_notifyFd = -1;
    }
}

void TraceFileReader::drainChanges()
{
    if (m_notifyFd < 0)
        return;
    const size_t slash = m_path.rfind('/');
    const std::string_view base
        = std::string_view(m_path).substr(slash == std::string::npos ? 0 : slash + 1);
    alignas(struct inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(m_notifyFd, buffer, sizeof buffer);
        if (n <= 0)
            return; // EAGAIN: drained
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW)
                m_createdKnown = false;
            // A rotation renames the current file away: count those.
            if ((e->mask & IN_MOVED_FROM) && e->len > 0
                && std::string_view(e->name, ::strnlen(e->name, e->len)) == base)
                ++m_created;
        }
    }
}

void TraceFileReader::waitForChange(int timeoutMs) const
{
    if (m_notifyFd < 0) {
        ::usleep(useconds_t(timeoutMs) * 1000);
        return;
    }
    pollfd p { m_notifyFd, POLLIN, 0 };
    ::poll(&p, 1, timeoutMs);
}

TraceFileReader::File TraceFileReader::openCurrent()
{
    // The file sink renames the current file away before it creates the next one, so
    // when the file opened is still under the name after the notifications are read,
    // every rename away counted so far was of a file before it: their number tells
    // which file this is. Opened while a rotation went on: open again (a file skipped
    // so is then among the rotations).
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        drainChanges();
        File f { m_path, openPlain(m_path, m_options.allowSymlink) };
        const int openError = errno;
        drainChanges();
        struct stat opened {
        }, byName {};
        const bool stable = f.fd >= 0 && ::fstat(f.fd, &opened) == 0
            && (m_options.allowSymlink ? ::stat(m_path.c_str(), &byName)
                                       : ::lstat(m_path.c_str(), &byName))
                == 0
            && sameFile(opened, byName);
        const bool known = m_notifyFd >= 0 && m_createdKnown && (stable || f.fd < 0);
        if (known || attempt == kAttempts || m_notifyFd < 0 || !m_createdKnown) {
            if (known)
                m_currentGeneration = m_created;
            else
                m_currentGeneration.reset();
            errno = openError;
            return f;
        }
        if (f.fd >= 0)
            ::close(f.fd);
    }
}

void TraceFileReader::keepRotatedSince(std::optional<uint64_t> lastGeneration,
    const struct stat& last, std::vector<File>& rotated, const Sink& sink)
{
    // The file read last is not among the rotations: it was rotated away (after the
    // ones rotated later than it had been) or replaced. Of the rotations, keep those
    // made since, newest last; count the ones that are gone.
    size_t since = 0;
    uint64_t skipped = 0; // 0 with a gap: not known how many
    bool gap = false;
    if (lastGeneration && m_currentGeneration && *m_currentGeneration <= *lastGeneration) {
        // Not renamed away: replaced (or removed) under its name, nothing in between.
        since = 0;
        gap = false;
    } else if (lastGeneration && m_currentGeneration) {
        const uint64_t between = *m_currentGeneration - *lastGeneration - 1;
        since = size_t(std::min<uint64_t>(between, rotated.size()));
        skipped = between - since;
        gap = skipped > 0;
    } else {
        // Without the counts: the ones written to after it; when even the oldest one
        // is, older ones may be gone.
        for (const File& f : rotated) {
            struct stat st { };
            if (::fstat(f.fd, &st) == 0
                && (st.st_mtim.tv_sec > last.st_mtim.tv_sec
                    || (st.st_mtim.tv_sec == last.st_mtim.tv_sec
                        && st.st_mtim.tv_nsec >= last.st_mtim.tv_nsec)))
                ++since;
        }
        // The file read last is gone: unless one written before it is still here, files
        // between may be gone too.
        gap = since == rotated.size();
    }
    for (size_t i = 0; i + since < rotated.size(); ++i)
        ::close(rotated[i].fd);
    rotated.erase(rotated.begin(), rotated.end() - std::ptrdiff_t(since));
    if (gap)
        tellSkipped(skipped, sink);
}

void TraceFileReader::tellSkipped(uint64_t files, const Sink& sink)
{
    m_filesSkipped += files ? files : 1;
    m_placer.lose();
    if (m_options.splitItems)
        m_joiner.flush(sink); // no record is continued across the gap
    deliver(skippedMarkerText(files), sink);
}

void TraceFileReader::closeAll()
{
    for (File& f : m_files)
        if (f.fd >= 0)
            ::close(f.fd);
    m_files.clear();
    m_names.clear();
    m_index = 0;
    m_offset = 0;
    m_tail.clear();
    m_begin = m_end = 0;
}

int TraceFileReader::openPlain(const std::string& name, bool followLink)
{
    // O_NONBLOCK: a FIFO planted under the name must not block the open.
    const int fd
        = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return -1;
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        m_error = name + ": not a plain file";
        return -1;
    }
    return fd;
}

bool TraceFileReader::openAll()
{
    // The current file first: when it is rotated before the others are found, it is
    // among them and only the ones before it are taken.
    File current = openCurrent();
    const int openError = errno;
    struct stat currentId { };
    const bool haveCurrent = current.fd >= 0 && ::fstat(current.fd, &currentId) == 0;
    std::vector<File> rotations;
    if (m_options.rotations
        && !openRotations(nullptr, haveCurrent ? &currentId : nullptr, rotations)) {
        if (current.fd >= 0)
            ::close(current.fd);
        return false;
    }
    if (current.fd < 0 && (openError != ENOENT || (!m_options.follow && rotations.empty()))) {
        if (openError != EINVAL)
            m_error = describe(m_path, openError);
        for (File& f : rotations)
            ::close(f.fd);
        return false;
    }
    m_files = std::move(rotations);
    m_files.push_back(current);
    for (const File& f : m_files)
        m_names.push_back(f.name);
    if (current.fd < 0)
        m_names.pop_back();
    return true;
}

bool TraceFileReader::open()
{
    closeAll();
    m_atEnd = false;
    m_error.clear();
    watchDirectory();
    if (!openAll())
        return false;
    startPlacing(true);
    return true;
}

bool TraceFileReader::fill()
{
    File& f = m_files[m_index];
    if (f.fd < 0)
        return false;
    if (m_begin > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    for (;;) {
        const ssize_t n = ::read(f.fd, m_buffer.data() + m_end, m_buffer.size() - m_end);
        if (n > 0) {
            m_end += size_t(n);
            m_offset += uint64_t(n);
            m_bytesRead += uint64_t(n);
            rememberTail();
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            m_error = describe(f.name, errno);
        return false;
    }
}

void TraceFileReader::rememberTail()
{
    const size_t n = std::min(m_end, kTailBytes);
    m_tail.assign(m_buffer.data() + m_end - n, n);
}

bool TraceFileReader::tailUnchanged(int fd) const
{
    // Emptied and written past the old length between two looks: the bytes before
    // the read position are not the ones read.
    if (m_tail.empty() || m_offset < m_tail.size())
        return true;
    char now[kTailBytes];
    const ssize_t n = ::pread(fd, now, m_tail.size(), off_t(m_offset - m_tail.size()));
    return n == ssize_t(m_tail.size()) && std::memcmp(now, m_tail.data(), m_tail.size()) == 0;
}

void TraceFileReader::deliver(std::string_view line, const Sink& sink)
{
    // The first line tells what the file is: trace lines, or a syslog store.
    if (m_format == Format::Unknown && !line.empty())
        m_format = looksLikeSyslog(line) ? Format::Syslog : Format::Trace;
    if (m_format == Format::Syslog && m_options.splitItems) {
        parseSyslogLine(line, m_plain);
        sink(m_plain);
        return;
    }
    if (m_options.splitItems) {
        m_joiner.push(line, sink);
        return;
    }
    m_plain.raw.assign(line.data(), line.size());
    m_plain.messageSpan = Span { 0, uint32_t(line.size()) };
    sink(m_plain);
}

bool TraceFileReader::deliverLines(const Sink& sink, size_t maxRecords, size_t* count)
{
    if (m_dropPartial && m_begin < m_end) {
        // Reading starts inside a line (seekToLastBytes): its rest is no record.
        const size_t available = m_end - m_begin;
        const void* nl = std::memchr(m_buffer.data() + m_begin, '\n', available);
        if (nl) {
            m_begin = size_t(static_cast<const char*>(nl) - m_buffer.data()) + 1;
            m_dropPartial = false;
        } else {
            m_begin = m_end;
        }
    }
    while (m_begin < m_end) {
        if (maxRecords && *count >= maxRecords)
            return true;
        const char* start = m_buffer.data() + m_begin;
        const size_t available = m_end - m_begin;
        const void* nl = std::memchr(start, '\n', std::min(available, kMaxLineBytes + 1));
        if (nl) {
            const size_t length = size_t(static_cast<const char*>(nl) - start);
            m_begin += length + 1;
            deliver(std::string_view(start, length), sink);
        } else if (available > kMaxLineBytes) {
            m_begin += kMaxLineBytes;
            deliver(std::string_view(start, kMaxLineBytes), sink);
        } else {
            break;
        }
    }
    return maxRecords && *count >= maxRecords;
}

void TraceFileReader::endPiece(const Sink& sink, size_t*)
{
    // A last line without its "\n": the writer stopped in the middle of it.
    if (m_end > m_begin)
        deliver(std::string_view(m_buffer.data() + m_begin, m_end - m_begin), sink);
    m_begin = m_end = 0;
}

void TraceFileReader::nextFile(const Sink& sink, size_t* count)
{
    endPiece(sink, count);
    File& f = m_files[m_index];
    struct stat ended { };
    if (f.fd >= 0 && ::fstat(f.fd, &ended) == 0)
        m_placer.fileEnded(ended);
    if (f.fd >= 0)
        ::close(f.fd);
    f.fd = -1;
    ++m_index;
    m_offset = 0;
    m_tail.clear();
    startPlacing(false);
}

std::vector<TraceFileReader::Identity> TraceFileReader::scanRotations() const
{
    // The file sink renames name.(n-1) to name.n first and name to name.1 last, so a
    // rotation in progress leaves one missing name; two in a row end the list.
    std::vector<Identity> ids;
    unsigned missing = 0;
    for (unsigned i = 1; i <= kMaxRotations && missing < 2; ++i) {
        struct stat st { };
        if (::lstat((m_path + "." + std::to_string(i)).c_str(), &st) != 0) {
            ++missing;
            ids.push_back(Identity {});
            continue;
        }
        missing = 0;
        ids.push_back(Identity { st.st_dev, st.st_ino });
    }
    while (!ids.empty() && ids.back().ino == 0)
        ids.pop_back();
    return ids;
}

bool TraceFileReader::openRotations(
    const struct stat* older, const struct stat* newest, std::vector<File>& out, bool* olderFound)
{
    out.clear();
    if (olderFound)
        *olderFound = true;
    const auto indexOf = [](const std::vector<Identity>& ids, const struct stat* st) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i].dev == st->st_dev && ids[i].ino == st->st_ino)
                return i;
        return ids.size();
    };
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const std::vector<Identity> ids = scanRotations();
        // name.(first+1) ... name.count, between newest and older (both excluded); all
        // of them when older was rotated away.
        const size_t count = older ? indexOf(ids, older) : ids.size();
        if (olderFound)
            *olderFound = !older || count < ids.size();
        const size_t first
            = newest && indexOf(ids, newest) < ids.size() ? indexOf(ids, newest) + 1 : 0;
        bool consistent = true;
        for (size_t i = count; i-- > first && consistent;) {
            if (ids[i].ino == 0) {
                consistent = false;
                break;
            }
            const std::string name = m_path + "." + std::to_string(i + 1);
            const int fd = openPlain(name, false);
            struct stat st { };
            if (fd < 0 && errno != ENOENT) {
                if (errno != EINVAL)
                    m_error = describe(name, errno);
                for (File& f : out)
                    ::close(f.fd);
                out.clear();
                return false;
            }
            if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != ids[i].dev
                || st.st_ino != ids[i].ino)
                consistent = false;
            if (fd >= 0)
                out.push_back(File { name, fd });
        }
        // The names must not have moved while the files were opened.
        if (consistent) {
            const std::vector<Identity> again = scanRotations();
            consistent = again.size() >= count;
            for (size_t i = 0; i < count && consistent; ++i)
                consistent = again[i].dev == ids[i].dev && again[i].ino == ids[i].ino;
        }
        if (consistent)
            return true;
        for (File& f : out)
            ::close(f.fd);
        out.clear();
        ::usleep(kRetryMicroseconds); // a rotation renames every file: let it finish
    }
    m_error = "the files kept being rotated while they were opened";
    return false;
}

bool TraceFileReader::checkCurrent(const Sink& sink, size_t* count)
{
    File& cur = m_files.back();
    struct stat byName { };
    const int rc = m_options.allowSymlink ? ::stat(m_path.c_str(), &byName)
                                          : ::lstat(m_path.c_str(), &byName);
    if (rc != 0)
        return false; // between the rename and the new file: wait for it
    if (cur.fd < 0 && m_names.empty()) {
        // The file appears for the first time: rotations it went through meanwhile
        // were written after open() and come first; the ones already gone are told.
        const std::optional<uint64_t> atOpen = m_currentGeneration;
        m_files.clear();
        if (!openAll())
            m_files.assign(1, File { m_path, -1 });
        if (atOpen && m_currentGeneration && *m_currentGeneration > *atOpen
            && m_files.back().fd >= 0) {
            const uint64_t before = *m_currentGeneration - *atOpen - 1;
            if (before > m_files.size() - 1)
                tellSkipped(before - (m_files.size() - 1), sink);
        }
        m_index = 0;
        m_offset = 0;
        m_tail.clear();
        startPlacing(false);
        return m_files.back().fd >= 0;
    }
    if (cur.fd < 0) {
        cur.fd = openCurrent().fd;
        if (cur.fd < 0) {
            if (errno != EINVAL && errno != ENOENT)
                m_error = describe(m_path, errno);
            return false;
        }
        m_offset = 0;
        m_tail.clear();
        startPlacing(false);
        return true;
    }
    struct stat opened { };
    if (::fstat(cur.fd, &opened) != 0)
        return false;
    if (!sameFile(byName, opened)) {
        // Rotated or replaced: what was written to the old file before comes first.
        while (fill())
            deliverLines(sink, 0, count);
        endPiece(sink, count);
        m_placer.fileEnded(opened);
        ::close(cur.fd);
        const std::optional<uint64_t> lastGeneration = m_currentGeneration;
        File next = openCurrent();
        struct stat nextId { };
        const bool haveNext = next.fd >= 0 && ::fstat(next.fd, &nextId) == 0;
        std::vector<File> files;
        bool olderFound = true;
        if (m_options.rotations)
            openRotations(&opened, haveNext ? &nextId : nullptr, files, &olderFound);
        if (!olderFound)
            keepRotatedSince(lastGeneration, opened, files, sink);
        files.push_back(next);
        for (const File& f : files)
            if (f.fd >= 0)
                m_names.push_back(f.name);
        m_files = std::move(files);
        m_index = 0;
        m_offset = 0;
        m_tail.clear();
        startPlacing(false);
        ++m_rotationsSeen;
        return true;
    }
    return checkTruncated(sink, count);
}

bool TraceFileReader::checkTruncated(const Sink& sink, size_t* count)
{
    File& cur = m_files.back();
    struct stat opened { };
    if (cur.fd < 0 || ::fstat(cur.fd, &opened) != 0)
        return false;
    if (uint64_t(opened.st_size) >= m_offset && tailUnchanged(cur.fd))
        return false;
    endPiece(sink, count);
    ::lseek(cur.fd, 0, SEEK_SET);
    m_offset = 0;
    m_tail.clear();
    startPlacing(true);
    ++m_truncationsSeen;
    return true;
}

size_t TraceFileReader::read(const Sink& sink, size_t maxRecords)
{
    size_t count = 0;
    const Sink counting = [&count, &sink](const TraceRecord& r) {
        ++count;
        sink(r);
    };
    m_atEnd = false;
    if (m_files.empty()) {
        m_atEnd = true;
        return 0;
    }
    drainChanges();
    // Before new bytes are read: the file may have been emptied and written again.
    if (m_options.follow && m_index + 1 == m_files.size())
        checkTruncated(counting, &count);
    for (;;) {
        if (deliverLines(counting, maxRecords, &count))
            return count;
        if (fill())
            continue;
        if (m_index + 1 < m_files.size()) {
            nextFile(counting, &count);
            continue;
        }
        if (!m_options.follow) {
            endPiece(counting, &count);
            m_joiner.flush(counting);
            m_atEnd = true;
            return count;
        }
        if (checkCurrent(counting, &count))
            continue;
        // Caught up. A held record gets no continuation any more once its write is in.
        if (m_begin == m_end)
            m_joiner.flush(counting);
        m_atEnd = true;
        return count;
    }
}

void TraceFileReader::skipToEnd()
{
    if (m_files.empty())
        return;
    for (size_t i = 0; i + 1 < m_files.size(); ++i)
        if (m_files[i].fd >= 0)
            ::close(m_files[i].fd);
    File current = m_files.back();
    m_files.assign(1, current);
    m_index = 0;
    m_begin = m_end = 0;
    m_joiner = LineJoiner();
    m_joiner.setPlacer(&m_placer);
    m_offset = 0;
    m_tail.clear();
    startPlacing(true);
    if (current.fd >= 0) {
        const off_t end = ::lseek(current.fd, 0, SEEK_END);
        m_offset = end > 0 ? uint64_t(end) : 0;
    }
}

} // namespace VnTrcLines

namespace VnTrcLines {

bool TraceFileReader::seekToLastBytes(uint64_t bytes)
{
    uint64_t total = 0;
    std::vector<uint64_t> sizes;
    for (const File& f : m_files) {
        struct stat st { };
        sizes.push_back(f.fd >= 0 && ::fstat(f.fd, &st) == 0 ? uint64_t(st.st_size) : 0);
        total += sizes.back();
    }
    if (m_files.empty() || bytes >= total)
        return true; // everything is within reach: read from the start
    uint64_t skip = total - bytes;
    size_t index = 0;
    while (index + 1 < m_files.size() && skip >= sizes[index]) {
        skip -= sizes[index];
        if (m_files[index].fd >= 0)
            ::close(m_files[index].fd);
        m_files[index].fd = -1;
        ++index;
    }
    File& f = m_files[index];
    m_index = index;
    startPlacing(true);
    m_begin = m_end = 0;
    m_tail.clear();
    m_offset = skip;
    m_dropPartial = false;
    if (f.fd >= 0 && skip > 0) {
        char before = '\n';
        m_dropPartial = ::pread(f.fd, &before, 1, off_t(skip - 1)) == 1 && before != '\n';
        ::lseek(f.fd, off_t(skip), SEEK_SET);
    }
    return false;
}

} // namespace VnTrcLines
