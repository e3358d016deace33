#include "filesink.h"
#include "area/vntrcmarkers_p.h"
#include "area/vntrcstate_p.h"

#include "platform/vnplatform_p.h"
#include "report.h"
#include "sharedwords.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace VnSvc {

namespace {

// writev until every byte of the pieces is written (the pieces are changed).
bool writeAllPieces(int fd, iovec* pieces, int count)
{
    while (count > 0) {
        const ssize_t n = ::writev(fd, pieces, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        size_t left = size_t(n);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

} // namespace

namespace {

uint64_t sizeLimit()
{
    return uint64_t(VnTrc::fileSize()) * 1024u; // 0: no limit
}

// While lines stream the sink is woken once this much text is queued: the page cache
// takes larger writes for much less of the kernel's time per byte (larger folios, fewer
// calls), and the reader makes a system call per megabyte instead of per batch.
constexpr size_t kWakeBytes = size_t(1) << 20;

// Blocks are reserved this far ahead of the writes.
constexpr uint64_t kReserveAhead = uint64_t(8) << 20;

// Longest path text in a message, and the wait before a failed rotation is tried again.
constexpr size_t kPathShown = 400;
constexpr long kRotationRetryMs = 1000;

unsigned fileCount()
{
    const unsigned n = VnTrc::numTraceFiles();
    return n == 0 ? 1 : (n > 1000 ? 1000 : n);
}

// Text from the settings file or made from it, cut for a line of its own: no byte of it
// ends the line or reads as something else.
std::string oneLine(const std::string& text)
{
    std::string out = text.substr(0, kPathShown);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

} // namespace

FileSink::FileSink(const std::string& path, const std::string& defaultPath, size_t capacityLines)
    : Sink("file", capacityLines)
    , m_path(path)
    , m_defaultPath(defaultPath)
{
    setWakeBytes(kWakeBytes);
    setTarget(m_path, std::string(), std::string());
}

FileSink::Target FileSink::target() const
{
    std::lock_guard<std::mutex> lock(m_targetMutex);
    return m_target;
}

void FileSink::setTarget(
    const std::string& file, const std::string& refused, const std::string& why)
{
    std::lock_guard<std::mutex> lock(m_targetMutex);
    m_target = Target { file, refused, why };
}

FileSink::~FileSink()
{
    stop();
    close();
}

void FileSink::close()
{
    if (m_fd >= 0) {
        releaseReserve();
        ::close(m_fd);
    }
    m_fd = -1;
    if (m_location.dirFd >= 0)
        ::close(m_location.dirFd);
    m_location = TraceFileLocation();
}

bool FileSink::endsWithLineEnd() const
{
    char last = '\n';
    if (::pread(m_fd, &last, 1, off_t(m_size - 1)) != 1)
        return true; // cannot tell: leave the file as it is
    return last == '\n';
}

bool FileSink::openPath(const std::string& path, std::string& refusal)
{
    std::string error;
    if (!openTraceDirectory(path, m_location, error)) {
        refusal = "refusing trace file path \"" + oneLine(path) + "\": " + error;
        return false;
    }
    m_fd = openTraceFile(m_location, m_location.name, error);
    if (m_fd < 0) {
        refusal = "refusing trace file \"" + oneLine(m_location.directory + "/" + m_location.name)
            + "\": " + error;
        close();
        return false;
    }
    struct stat st { };
    m_size = ::fstat(m_fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    m_reservedTo = 0;
    m_reserving = true;
    // A server killed in the middle of a write leaves a line without its end: end it,
    // so that what follows (a marker first) starts a line of its own.
    if (m_size > 0 && !endsWithLineEnd() && VnPlatform::writeAll(m_fd, "\n", 1))
        ++m_size;
    report("file sink writes %s/%s (limit %u KiB, %u files)", m_location.directory.c_str(),
        m_location.name.c_str(), VnTrc::fileSize(), fileCount());
    return true;
}

bool FileSink::open()
{
    if (m_fd >= 0)
        return true;
    std::string refusal;
    if (openPath(m_path, refusal)) {
        if (m_onDefault)
            report("trace file %s accepted: the default trace file is no longer written",
                m_path.c_str());
        m_onDefault = false;
        m_refusal.clear();
        setTarget(m_path, std::string(), std::string());
        return true;
    }
    if (m_path == m_defaultPath) {
        fail(refusal);
        return false;
    }
    // The trace goes on in the default file; bit 27 and the message say why.
    if (refusal != m_refusal)
        reportError("%s; writing to the default trace file %s instead", refusal.c_str(),
            m_defaultPath.c_str());
    m_refusal = refusal;
    setCommonFlags(VnTrcFlag::ServerError);
    std::string defaultRefusal;
    if (!openPath(m_defaultPath, defaultRefusal)) {
        m_onDefault = false;
        fail(refusal + "; the default trace file is refused too: " + defaultRefusal);
        return false;
    }
    m_onDefault = true;
    setTarget(m_defaultPath, m_path, refusal);
    noteRefusal();
    return true;
}

bool FileSink::retryConfigured() const
{
    return m_onDefault && !(commonFlags() & VnTrcFlag::ServerError);
}

void FileSink::noteRefusal()
{
    if (!m_onDefault)
        return;
    const std::string note
        = ">>>> THE CONFIGURED TRACE FILE IS REFUSED, THIS DEFAULT ONE IS WRITTEN INSTEAD ("
        + oneLine(m_refusal) + ") <<<<\n";
    appendLines(note.data(), note.size());
}

bool FileSink::followPath()
{
    if (retryConfigured()) {
        report("bit 27 was cleared: trying the trace file %s again", m_path.c_str());
        close();
        return open();
    }
    if (m_fd < 0 || stillAtPath(m_location, m_location.name, m_fd))
        return true;
    report("trace file %s/%s was removed or replaced: opening it again",
        m_location.directory.c_str(), m_location.name.c_str());
    close(); // the directory too: it may have gone with the file
    return open();
}

std::string FileSink::rotatedName(unsigned index) const
{
    return index == 0 ? m_location.name : m_location.name + "." + std::to_string(index);
}

bool FileSink::shiftFiles(unsigned count, std::string& error)
{
    // Only up to the first free name: a rotation retried after a failed rename must not
    // push the older files on again (and drop one each time).
    unsigned top = 1;
    struct stat st { };
    while (top < count - 1
        && ::fstatat(m_location.dirFd, rotatedName(top).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        ++top;
    // renameat never follows a symlink: a planted link is moved, not its target.
    for (unsigned i = top; i >= 1; --i) {
        const std::string from = rotatedName(i - 1);
        const std::string to = rotatedName(i);
        if (::renameat(m_location.dirFd, from.c_str(), m_location.dirFd, to.c_str()) != 0
            && errno != ENOENT) {
            error = "renaming " + from + " to " + to + " failed: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

void FileSink::rotationFailed(const std::string& error)
{
    m_nextRotationMs = VnPlatform::monotonicMs() + kRotationRetryMs;
    if (m_rotationFailing)
        return;
    m_rotationFailing = true;
    reportError("cannot rotate the trace file %s/%s (%s): appending to it past its size limit "
                "until a rotation works",
        m_location.directory.c_str(), m_location.name.c_str(), error.c_str());
    const std::string marker = std::string(VnTrcMarkers::kNotRotatedHead)
        + error.substr(0, kPathShown) + std::string(VnTrcMarkers::kNotRotatedTail) + '\n';
    appendLines(marker.data(), marker.size());
}

FileSink::Rotation FileSink::rotate()
{
    const unsigned count = fileCount();
    if (count <= 1) {
        // A single file starts over.
        if (::ftruncate(m_fd, 0) != 0) {
            fail(std::string("cannot empty the trace file to start it over: ")
                + std::strerror(errno));
            return Rotation::Failed;
        }
        m_size = 0;
        m_reservedTo = 0; // the blocks went with the text
        noteRefusal();
        return Rotation::Done;
    }
    if (VnPlatform::monotonicMs() < m_nextRotationMs)
        return Rotation::Skipped;
    std::string error;
    if (!shiftFiles(count, error)) {
        rotationFailed(error); // the current file stays open and in its place
        return Rotation::Skipped;
    }
    const int fd = openTraceFile(m_location, m_location.name, error);
    if (fd < 0) {
        // Everything written so far is safe in name.1.
        fail("cannot start a new trace file after the rotation: " + error);
        return Rotation::Failed;
    }
    releaseReserve(); // of name.1, which holds every line it will
    ::close(m_fd);
    m_fd = fd;
    m_size = 0;
    m_reservedTo = 0;
    m_reserving = true;
    noteRefusal();
    if (m_rotationFailing) {
        m_rotationFailing = false;
        report("trace file rotation works again");
    }
    return Rotation::Done;
}

void FileSink::reserveAhead(size_t size)
{
    if (!m_reserving || m_size + size <= m_reservedTo)
        return;
    const uint64_t from = std::max(m_reservedTo, m_size);
    uint64_t to = m_size + size + kReserveAhead;
    // A file with a size limit rotates there: nothing is reserved beyond it.
    const uint64_t limit = sizeLimit();
    if (limit != 0)
        to = std::min(to, std::max(limit, m_size + size));
    if (to <= from)
        return;
    if (::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(to - from)) != 0) {
        m_reserving = false; // not here (or no room: the write says so)
        return;
    }
    m_reservedTo = to;
}

void FileSink::releaseReserve()
{
    if (m_reservedTo <= m_size)
        return;
    m_reservedTo = 0;
    // Only a file whose size is what this sink wrote: the truncation to that size then
    // changes no byte and only frees the blocks past the end. It stamps the file with
    // the time of now; the time of its last write goes back (readers of the trace date
    // lines by it).
    struct stat st { };
    if (::fstat(m_fd, &st) != 0 || uint64_t(st.st_size) != m_size
        || ::ftruncate(m_fd, off_t(m_size)) != 0)
        return;
    const timespec times[2] = { { 0, UTIME_OMIT }, st.st_mtim };
    ::futimens(m_fd, times);
}

bool FileSink::appendLines(const char* text, size_t size)
{
    reserveAhead(size);
    if (!VnPlatform::writeAll(m_fd, text, size)) {
        cutBackAfterFailedWrite(); // every line of the failed write is counted as dropped
        return false;
    }
    m_size += size;
    return true;
}

void FileSink::cutBackAfterFailedWrite()
{
    // A full disk may take part of the text: cut the file back to its last whole line,
    // so that the next text (the drop count first) starts a line of its own.
    const int error = errno;
    m_reservedTo = 0; // the truncation frees the blocks past the end too
    if (::ftruncate(m_fd, off_t(m_size)) != 0)
        reportError(
            "cannot cut the trace file back after a failed write: %s", std::strerror(errno));
    errno = error;
}

size_t FileSink::writeBatches(const LineBatch* const* batches, size_t count)
{
    constexpr size_t kMaxPieces = 64;
    if (count > kMaxPieces || !followPath() || !open())
        return Sink::writeBatches(batches, count);
    iovec pieces[kMaxPieces];
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        pieces[i].iov_base = const_cast<char*>(batches[i]->text.data());
        pieces[i].iov_len = batches[i]->text.size();
        total += batches[i]->text.size();
    }
    const uint64_t limit = sizeLimit();
    if (limit != 0 && m_size + total > limit) // a rotation among them: batch by batch
        return Sink::writeBatches(batches, count);
    reserveAhead(total);
    if (!writeAllPieces(m_fd, pieces, int(count))) {
        cutBackAfterFailedWrite();
        return 0; // every line of the failed write is counted as dropped
    }
    m_size += total;
    return count;
}

bool FileSink::writeText(const char* text, size_t size, size_t)
{
    if (!followPath() || !open()) {
        errno = EACCES;
        return false;
    }
    const uint64_t limit = sizeLimit();
    if (limit == 0 || m_size + size <= limit)
        return appendLines(text, size);
    // Split at line ends so that every file stays within the limit (a single line
    // longer than the limit gets a file of its own).
    // A file just started takes its first line whatever its size: it may already hold
    // the line that names a refused path.
    const char* end = text + size;
    bool started = false;
    while (text < end) {
        const char* cut = text;
        while (cut < end) {
            const char* nl = static_cast<const char*>(std::memchr(cut, '\n', size_t(end - cut)));
            const char* next = nl ? nl + 1 : end;
            if (m_size + uint64_t(next - text) > limit && (cut > text || (m_size > 0 && !started)))
                break;
            cut = next;
        }
        if (cut == text) {
            const Rotation rotation = rotate();
            if (rotation == Rotation::Failed)
                return false;
            if (rotation == Rotation::Skipped)
                return appendLines(text, size_t(end - text));
            started = true;
            continue;
        }
        if (!appendLines(text, size_t(cut - text)))
            return false;
        started = false;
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
    // Only a file the sink may write is emptied; a refused path fails the sink instead.
    if (!followPath() || !open())
        return;
    for (unsigned i = 1; i < fileCount(); ++i)
        ::unlinkat(m_location.dirFd, rotatedName(i).c_str(), 0);
    if (::ftruncate(m_fd, 0) != 0)
        reportError("cannot empty the trace file: %s", std::strerror(errno));
    m_size = 0;
    m_reservedTo = 0;
    noteRefusal();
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
        m_onDefault = false;
        m_refusal.clear();
        setTarget(m_path, std::string(), std::string());
        report("trace file path now %s", m_path.c_str());
    } else if (request == Reopen) {
        close(); // the next lines open it again, under its name as it is now
        report("trace file closed on request, opened again by the next lines");
    }
}

} // namespace VnSvc
