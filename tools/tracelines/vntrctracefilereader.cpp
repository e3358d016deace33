#include "vntrctracefilereader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VnTrcLines {

namespace {

constexpr size_t kChunkBytes = 1024 * 1024;
// A rotation while the files are opened shifts their names; open them again.
constexpr int kOpenAttempts = 4;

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
    : m_path(std::move(path)), m_options(options), m_buffer(kChunkBytes + kMaxLineBytes)
{
}

TraceFileReader::~TraceFileReader() { closeAll(); }

void TraceFileReader::closeAll()
{
    for (File& f : m_files)
        if (f.fd >= 0)
            ::close(f.fd);
    m_files.clear();
    m_names.clear();
    m_index = 0;
    m_offset = 0;
    m_begin = m_end = 0;
}

int TraceFileReader::openPlain(const std::string& name, bool followLink)
{
    // O_NONBLOCK: a FIFO planted under the name must not block the open.
    const int fd = ::open(name.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return -1;
    struct stat st {};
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
    std::vector<File> rotations;
    auto giveUp = [&rotations] {
        for (File& f : rotations)
            ::close(f.fd);
    };
    if (m_options.rotations) {
        for (unsigned i = 1; i <= kMaxRotations; ++i) {
            const std::string name = m_path + "." + std::to_string(i);
            struct stat st {};
            if (::lstat(name.c_str(), &st) != 0)
                break;
            const int fd = openPlain(name, false);
            if (fd < 0) {
                if (errno == ENOENT)
                    break; // rotated away in between
                if (errno != EINVAL)
                    m_error = describe(name, errno);
                giveUp();
                return false;
            }
            rotations.push_back(File{name, fd});
        }
        std::reverse(rotations.begin(), rotations.end());
    }
    File current{m_path, openPlain(m_path, m_options.allowSymlink)};
    if (current.fd < 0 && (errno != ENOENT || (!m_options.follow && rotations.empty()))) {
        if (errno != EINVAL)
            m_error = describe(m_path, errno);
        giveUp();
        return false;
    }
    // Each rotation must still be the file under its name, or a rotation came between.
    for (const File& f : rotations) {
        struct stat byName {}, opened {};
        if (::lstat(f.name.c_str(), &byName) != 0 || ::fstat(f.fd, &opened) != 0
            || !sameFile(byName, opened)) {
            giveUp();
            if (current.fd >= 0)
                ::close(current.fd);
            m_error = "the files were rotated while they were opened";
            return false;
        }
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
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        m_error.clear();
        if (openAll())
            return true;
        if (m_error != "the files were rotated while they were opened")
            return false;
    }
    return false;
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
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            m_error = describe(f.name, errno);
        return false;
    }
}

bool TraceFileReader::deliverLines(const Sink& sink, size_t maxRecords, size_t* count)
{
    while (m_begin < m_end) {
        if (maxRecords && *count >= maxRecords)
            return true;
        const char* start = m_buffer.data() + m_begin;
        const size_t available = m_end - m_begin;
        const void* nl = std::memchr(start, '\n', available);
        if (nl) {
            const size_t length = size_t(static_cast<const char*>(nl) - start);
            m_begin += length + 1;
            m_joiner.push(std::string_view(start, length), sink);
        } else if (available >= kMaxLineBytes) {
            m_begin += kMaxLineBytes;
            m_joiner.push(std::string_view(start, kMaxLineBytes), sink);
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
        m_joiner.push(std::string_view(m_buffer.data() + m_begin, m_end - m_begin), sink);
    m_begin = m_end = 0;
}

void TraceFileReader::nextFile(const Sink& sink, size_t* count)
{
    endPiece(sink, count);
    File& f = m_files[m_index];
    if (f.fd >= 0)
        ::close(f.fd);
    f.fd = -1;
    ++m_index;
    m_offset = 0;
}

bool TraceFileReader::checkCurrent(const Sink& sink, size_t* count)
{
    File& cur = m_files.back();
    struct stat byName {};
    const int rc = m_options.allowSymlink ? ::stat(m_path.c_str(), &byName)
                                          : ::lstat(m_path.c_str(), &byName);
    if (rc != 0)
        return false; // between the rename and the new file: wait for it
    if (cur.fd < 0) {
        cur.fd = openPlain(m_path, m_options.allowSymlink);
        if (cur.fd < 0) {
            if (errno != EINVAL && errno != ENOENT)
                m_error = describe(m_path, errno);
            return false;
        }
        m_offset = 0;
        return true;
    }
    struct stat opened {};
    if (::fstat(cur.fd, &opened) != 0)
        return false;
    if (!sameFile(byName, opened)) {
        // Rotated or replaced: what was written to the old file before comes first.
        while (fill())
            deliverLines(sink, 0, count);
        endPiece(sink, count);
        ::close(cur.fd);
        cur.fd = openPlain(m_path, m_options.allowSymlink);
        m_offset = 0;
        ++m_rotationsSeen;
        return true;
    }
    if (uint64_t(opened.st_size) < m_offset) {
        endPiece(sink, count);
        ::lseek(cur.fd, 0, SEEK_SET);
        m_offset = 0;
        ++m_truncationsSeen;
        return true;
    }
    return false;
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
    m_offset = 0;
    if (current.fd >= 0) {
        const off_t end = ::lseek(current.fd, 0, SEEK_END);
        m_offset = end > 0 ? uint64_t(end) : 0;
    }
}

} // namespace VnTrcLines
