/*
 * Reads and changes the NAME=VALUE settings file of the trace server. Reading goes through
 * openChecked(), which accepts the file only if type, size, owner and mode of it and its directory
 * fit, and then through readAll() and nameOf() into a map. write() carries the old lines over,
 * puts the new value in place and swaps the finished file in by a rename, so a reader finds either
 * the old content or the new.
 */
#include "serverconfig.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace VnSvcConfig {

namespace {

// The file holds a few settings; anything larger is not one of ours.
constexpr size_t kMaxFileBytes = 64 * 1024;
// read() cuts a longer value to this size, while write() refuses it.
constexpr size_t kMaxValueBytes = 1024;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

// More entries than this are not one of ours: the rest is left unread.
constexpr size_t kMaxEntries = 256;

// The carriage return counts as a blank, so files with CRLF line ends give the same names and
// values.
std::string trim(std::string_view text)
{
    const char* blanks = " \t\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// "vntrcsvc.conf" gives ".", "/x" gives "/" and "/a/b" gives "/a".
std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
        : slash == 0                  ? std::string("/")
                                      : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why st breaks the rules for a server of serverUid, or "".
std::string ownerProblem(const struct stat& st, uid_t serverUid, const char* what)
{
    if (st.st_uid != serverUid && st.st_uid != 0)
        return std::string(what) + " belongs to uid " + std::to_string(st.st_uid)
            + ", not to the server's user (uid " + std::to_string(serverUid) + ") or root";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return std::string(what) + " is writable by group or others (mode " + [&] {
            char octal[8];
            // The mask leaves at most four octal digits, which fit the 8 bytes with the closing
            // zero.
            std::snprintf(octal, sizeof octal, "%04o", unsigned(st.st_mode & 07777));
            return std::string(octal);
        }() + "); make it 0644 (chmod go-w)";
    return std::string();
}

// Opens the file without following a symlink at its name or blocking on a FIFO, checks
// it and its directory; fd >= 0 when it may be read, -1 with problem set (empty: the
// file or its directory is missing).
int openChecked(const std::string& path, uid_t serverUid, std::string& problem)
{
    problem.clear();
    const std::string directory = directoryOf(path);
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        // A missing directory leaves problem empty, which callers read as "no settings" and not as
        // a refusal.
        if (errno != ENOENT)
            problem = "cannot open its directory " + directory + ": " + std::strerror(errno)
                + (errno == ENOTDIR || errno == ELOOP ? " (a symlink or no directory)" : "");
        return -1;
    }
    struct stat st { };
    if (::fstat(dirFd, &st) != 0
        || !(problem = ownerProblem(st, serverUid, "its directory")).empty()) {
        ::close(dirFd);
        return -1;
    }
    // Opened relative to dirFd, so the file comes from the very directory that was checked, even
    // if the path is renamed in between.
    const int fd
        = ::openat(dirFd, baseNameOf(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Kept at once, because close() may overwrite errno.
    const int openError = errno;
    ::close(dirFd);
    if (fd < 0) {
        if (openError != ENOENT)
            problem = std::string("cannot open it: ") + std::strerror(openError)
                + (openError == ELOOP ? " (a symlink)" : "");
        return -1;
    }
    // The checks look at the open descriptor and not at the path, so they hold for the file that
    // is read afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem = "it is not a plain file";
    else if (st.st_nlink != 1)
        problem = "it has more than one name (a hard link)";
    else if (st.st_size > off_t(kMaxFileBytes))
        problem = "it is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    else
        problem = ownerProblem(st, serverUid, "it");
    if (!problem.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readAll(int fd, std::string& text)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, size_t(n));
        // The size from fstat() is not enough, as the file can grow while it is being read.
        if (text.size() > kMaxFileBytes)
            return false;
    }
}

// The name of a "NAME=VALUE" line, or "" for a comment, blank or other line.
std::string nameOf(std::string_view line, std::string* value = nullptr)
{
    const std::string trimmed = trim(line);
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';')
        return std::string();
    // The first "=" divides the line, so a value may contain more of them: "a = b=c" gives the
    // name "a" and the value "b=c".
    const size_t equals = trimmed.find('=');
    if (equals == std::string::npos)
        return std::string();
    if (value)
        *value = trim(std::string_view(trimmed).substr(equals + 1));
    return trim(std::string_view(trimmed).substr(0, equals));
}

// A newline at the end adds no empty line: "a\nb" and "a\nb\n" both give two lines. Blank lines in
// between are kept, so write() preserves them.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

std::string filePath(const std::string& hmiDirectory)
{
    return hmiDirectory + "/etc/vntrcsvc.conf";
}

// An entry with an empty value is returned as an empty string; nullopt means that the name is not
// there.
std::optional<std::string> Values::value(const char* name) const
{
    if (auto it = entries.find(name); it != entries.end())
        return it->second;
    return std::nullopt;
}

// The result is empty both for a file that may be read and for one that is missing.
std::string checkFile(const std::string& path, uid_t serverUid)
{
    std::string problem;
    const int fd = openChecked(path, serverUid, problem);
    if (fd >= 0)
        ::close(fd);
    return problem;
}

Values read(const std::string& path, uid_t serverUid)
{
    Values values;
    const int fd = openChecked(path, serverUid, values.refused);
    if (fd < 0)
        return values;
    std::string text;
    const bool complete = readAll(fd, text);
    ::close(fd);
    if (!complete) {
        values.refused = "it cannot be read whole";
        return values;
    }
    // Set only after the whole file was read, so found tells an empty file from a missing or
    // refused one.
    values.found = true;
    for (const std::string& line : splitLines(text)) {
        std::string value;
        const std::string name = nameOf(line, &value);
        // Once the map is full, names already in it are still updated. When a name occurs twice,
        // the last line counts.
        if (!name.empty() && (values.entries.size() < kMaxEntries || values.entries.count(name)))
            values.entries[name] = value.substr(0, kMaxValueBytes);
    }
    return values;
}

bool write(
    const std::string& path, const std::string& name, const std::string& value, std::string& error)
{
    // A newline in the value would start another line, which read() would take for a setting of
    // its own.
    if (value.find('\n') != std::string::npos || value.size() > kMaxValueBytes) {
        error = "a value is one line of at most " + std::to_string(kMaxValueBytes) + " bytes";
        return false;
    }
    const std::string directory = directoryOf(path);
    // mkdir() makes one level only, so the parent must exist. A directory that is already there
    // keeps its mode.
    if (::mkdir(directory.c_str(), kDirectoryMode) == 0)
        ::chmod(directory.c_str(), kDirectoryMode); // whatever the umask
    else if (errno != EEXIST) {
        error = "cannot create " + directory + ": " + std::strerror(errno);
        return false;
    }
    // The rules the server applies: an existing file that breaks them is not rewritten
    // (it would still be refused).
    std::string text;
    struct stat existing { };
    bool exists = false;
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            exists = ::fstat(fd, &existing) == 0 && S_ISREG(existing.st_mode);
            const bool read = exists && readAll(fd, text);
            ::close(fd);
            if (!read) {
                error = path + " is not a plain file of at most " + std::to_string(kMaxFileBytes)
                    + " bytes";
                return false;
            }
        } else if (errno != ENOENT) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    std::string out;
    bool replaced = false;
    for (const std::string& line : splitLines(text)) {
        // The first line with this name takes the new value and later ones are dropped. If one
        // stayed, read() would prefer it as the last and the change would have no effect.
        if (nameOf(line) == name) {
            if (!replaced)
                out += name + "=" + value + "\n";
            replaced = true;
            continue;
        }
        out += line + "\n";
    }
    if (!exists)
        out = "# Settings of the VnTrc trace server (vntrcsvc) that only its own user may write.\n"
              "# NAME=VALUE a line; see docs/trace-server.md, \"The server's own settings\".\n";
    if (!replaced)
        out += name + "=" + value + "\n";

    // The temporary file lies next to the target, as rename() replaces a file in one step only
    // within a file system. A leftover of the same name is removed first, since O_EXCL would fail
    // on it.
    const std::string temp = path + ".new." + std::to_string(::getpid());
    ::unlink(temp.c_str());
    const int fd
        = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        error = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    // The umask may have taken bits from the mode given to open(), so it is set again.
    bool ok = ::fchmod(fd, kFileMode) == 0;
    // Root writing the file of a server that runs as another user keeps it that user's.
    if (ok && exists && existing.st_uid != ::geteuid())
        ok = ::fchown(fd, existing.st_uid, existing.st_gid) == 0;
    size_t done = 0;
    // write() may take only part of the data, so the loop goes on from done; a result of 0 counts
    // as failure and cannot loop for ever.
    while (ok && done < out.size()) {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    // The data must be on disk before the rename, or a crash could leave the settings name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    const int writeError = errno;
    ::close(fd);
    // After a failed step the rename is not tried, and the old file stays as it was. The message
    // uses the errno saved before close(), or that of rename() if the writing went well.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(ok ? errno : writeError);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace VnSvcConfig
