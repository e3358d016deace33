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
// Following: looks at the names within one read; then the next read looks again.
constexpr int kLooksPerRead = 20;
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
        m_placer.fileStarted(st.st_mtim);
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
    std::vector<File> files;
    Plan plan;
    const Settled settled = openAfter(Last(), kOpenAttempts, false, files, plan);
    if (settled == Settled::Moving)
        m_error = "the files kept being rotated while they were opened";
    if (settled != Settled::Done)
        return false;
    if (files.size() == 1 && files.back().fd < 0 && !m_options.follow) {
        m_error = describe(m_path, ENOENT);
        return false;
    }
    queue(std::move(files), plan, Sink());
    return true;
}

bool TraceFileReader::open()
{
    closeAll();
    m_atEnd = false;
    m_error.clear();
    m_last = Last();
    m_movingLooks = 0;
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
        m_placer.fileEnded(ended.st_mtim);
    if (f.fd >= 0)
        ::close(f.fd);
    f.fd = -1;
    ++m_index;
    m_offset = 0;
    m_tail.clear();
    startPlacing(false);
}

std::string TraceFileReader::rotationName(size_t index) const
{
    return m_path + "." + std::to_string(index);
}

TraceFileReader::Look TraceFileReader::lookAtNames() const
{
    Look look;
    struct stat st { };
    if ((m_options.allowSymlink ? ::stat(m_path.c_str(), &st) : ::lstat(m_path.c_str(), &st)) == 0)
        look.current = Identity { st.st_dev, st.st_ino };
    if (!m_options.rotations)
        return look;
    // The file sink renames name.(n-1) to name.n first and name to name.1 last, so a
    // rotation in progress leaves one missing name; two in a row end the list.
    unsigned missing = 0;
    for (size_t i = 1; i <= kMaxRotations && missing < 2; ++i) {
        if (::lstat(rotationName(i).c_str(), &st) != 0) {
            ++missing;
            look.rotations.push_back(Identity {});
            look.written.push_back(timespec {});
            continue;
        }
        missing = 0;
        look.rotations.push_back(Identity { st.st_dev, st.st_ino });
        look.written.push_back(st.st_mtim);
    }
    while (!look.rotations.empty() && look.rotations.back().ino == 0) {
        look.rotations.pop_back();
        look.written.pop_back();
    }
    return look;
}

TraceFileReader::Plan TraceFileReader::planAfter(
    const Look& look, const Last& last, std::optional<int64_t> created) const
{
    // A rotation moves every file one name up, the oldest over the last name: by their
    // names the files are in order, name.1 the newest. What came after the file read
    // last is below it; when it has no name any more, the renames counted tell how
    // many files came after it.
    Plan plan;
    const size_t n = look.rotations.size();
    if (last.id.ino != 0) {
        for (size_t i = 0; i < n; ++i) {
            if (look.rotations[i] == last.id) {
                plan.rotations = i;
                return plan;
            }
        }
    }
    if (!m_options.rotations)
        return plan;
    if (created && last.generation) {
        // Files renamed away after the last one was created; none: it was replaced
        // under its name.
        const int64_t after = *created - *last.generation - 1;
        if (after <= 0)
            return plan;
        plan.rotations = size_t(std::min<int64_t>(after, int64_t(n)));
        plan.lost = uint64_t(after) - plan.rotations;
        plan.gap = plan.lost > 0;
        return plan;
    }
    if (last.id.ino == 0) {
        plan.rotations = n; // nothing read before: every file
        return plan;
    }
    // Without the counts: a file last written before the last one was is older than
    // it; when not even the oldest is, files in between may be gone.
    const auto before = [](const timespec& a, const timespec& b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    };
    while (plan.rotations < n && !before(look.written[plan.rotations], last.written))
        ++plan.rotations;
    plan.gap = plan.rotations == n;
    return plan;
}

TraceFileReader::Settled TraceFileReader::openAfter(
    const Last& last, int attempts, bool requireCurrent, std::vector<File>& out, Plan& plan)
{
    // The names are looked at twice, with the renames counted before and after: when
    // nothing moved in between, the files opened are the ones the names showed, in the
    // order the names give, and the counts tell how many renames each file is old.
    const auto opened
        = [this](const std::string& name, bool followLink, const Identity& id, bool& same) {
              File f { name, openPlain(name, followLink), id, {} };
              struct stat st { };
              if (f.fd < 0) {
                  same = same && errno == ENOENT;
                  return f;
              }
              if (::fstat(f.fd, &st) != 0 || Identity { st.st_dev, st.st_ino } != id)
                  same = false;
              return f;
          };
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            ::usleep(kRetryMicroseconds); // a rotation renames every file: let it finish
        closeFiles(out);
        drainChanges();
        const bool counted = m_notifyFd >= 0 && m_createdKnown;
        const int64_t created = int64_t(m_created);
        const Look look = lookAtNames();
        const bool gapInNames = std::any_of(look.rotations.begin(), look.rotations.end(),
            [](const Identity& id) { return id.ino == 0; });
        // A gap that lasts many looks is no rotation in progress: it is taken as it is.
        if ((gapInNames && m_movingLooks < kOpenAttempts)
            || (requireCurrent && look.current.ino == 0)) {
            ++m_movingLooks;
            continue;
        }
        plan = planAfter(look, last, counted ? std::optional<int64_t>(created) : std::nullopt);
        bool same = true;
        for (size_t i = plan.rotations; i-- > 0;) {
            if (look.rotations[i].ino == 0)
                continue;
            out.push_back(opened(rotationName(i + 1), false, look.rotations[i], same));
            if (out.back().fd < 0 && errno != ENOENT) {
                if (errno != EINVAL)
                    m_error = describe(out.back().name, errno);
                closeFiles(out);
                return Settled::Failed;
            }
            if (counted)
                out.back().generation = created - int64_t(i + 1);
        }
        if (look.current.ino != 0) {
            out.push_back(opened(m_path, m_options.allowSymlink, look.current, same));
            if (out.back().fd < 0 && errno != ENOENT) {
                if (errno != EINVAL)
                    m_error = describe(m_path, errno);
                closeFiles(out);
                return Settled::Failed;
            }
        } else {
            out.push_back(File { m_path, -1, {}, {} });
        }
        if (counted)
            out.back().generation = created;
        drainChanges();
        if (same && lookAtNames() == look
            && (!counted || (m_createdKnown && int64_t(m_created) == created))) {
            m_movingLooks = 0;
            return Settled::Done;
        }
        ++m_movingLooks;
    }
    closeFiles(out);
    return Settled::Moving;
}

void TraceFileReader::closeFiles(std::vector<File>& files)
{
    for (File& f : files)
        if (f.fd >= 0)
            ::close(f.fd);
    files.clear();
}

void TraceFileReader::queue(std::vector<File> files, const Plan& plan, const Sink& sink)
{
    if (plan.gap && sink)
        tellSkipped(plan.lost, sink);
    // What comes next is looked for after the newest file opened; when there is none,
    // after every file renamed away so far.
    const File* newest = nullptr;
    for (const File& f : files) {
        if (f.fd < 0)
            continue;
        m_names.push_back(f.name);
        newest = &f;
    }
    if (newest) {
        struct stat st { };
        m_last = Last { newest->id, newest->generation,
            ::fstat(newest->fd, &st) == 0 ? st.st_mtim : timespec {} };
    } else if (m_last.id.ino == 0) {
        m_last.generation = files.back().generation
            ? std::optional<int64_t>(*files.back().generation - 1)
            : std::nullopt;
    }
    m_files = std::move(files);
    m_index = 0;
    m_offset = 0;
    m_tail.clear();
    startPlacing(false);
}

bool TraceFileReader::checkCurrent(const Sink& sink, size_t* count)
{
    File& cur = m_files.back();
    struct stat byName { };
    const int rc = m_options.allowSymlink ? ::stat(m_path.c_str(), &byName)
                                          : ::lstat(m_path.c_str(), &byName);
    if (rc != 0)
        return false; // between the rename and the new file: wait for it
    if (cur.fd >= 0) {
        struct stat opened { };
        if (::fstat(cur.fd, &opened) != 0)
            return false;
        if (sameFile(byName, opened))
            return checkTruncated(sink, count);
        // Rotated or replaced: what was written to the old file before comes first.
        while (fill())
            deliverLines(sink, 0, count);
        if (::fstat(cur.fd, &opened) == 0)
            m_last.written = opened.st_mtim;
    }
    // The files after it: those rotated meanwhile, then the one under the name now.
    // While they are still being renamed, the next read looks again.
    std::vector<File> files;
    Plan plan;
    if (openAfter(m_last, kLooksPerRead, true, files, plan) != Settled::Done)
        return false;
    if (cur.fd >= 0) {
        endPiece(sink, count);
        m_placer.fileEnded(m_last.written);
        ::close(cur.fd);
        cur.fd = -1;
        ++m_rotationsSeen;
    }
    queue(std::move(files), plan, sink);
    return true;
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
