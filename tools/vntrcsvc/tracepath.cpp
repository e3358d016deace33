/*
 * Opens output files by path, but only in or below the "log" directory of an HMI directory.
 * openTraceDirectory matches the path against those directories, walks down to the target one
 * component at a time and hands out an open directory descriptor with the file name. openTraceFile
 * and stillAtPath then work relative to that descriptor, so a later change to the directories
 * above it does not lead them elsewhere. Existing files are checked by what they are, not just by
 * name.
 */
#include "tracepath.h"

#include "platform/vnplatform_p.h"

#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vntrc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace VnSvc {

namespace {

// The umask still applies to both modes: with 0027 a new directory gets 0750 and a new file 0640.
constexpr mode_t kNewDirectoryMode = 0755;
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kExecOrSetId = S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID;
const char kLogDirectory[] = "log";

// Empty when the path does not exist or cannot be resolved.
std::string canonical(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string encoded(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// The part of dir below root ("" for root itself), or false when dir is not inside it.
bool below(const std::string& dir, const std::string& root, std::string& rest)
{
    // An empty root would turn the prefix below into "/" and match every absolute path.
    if (root.empty())
        return false;
    if (dir == root) {
        rest.clear();
        return true;
    }
    // The slash belongs to the comparison: for the root "/hmi/log", "/hmi/log/a/b" leaves "a/b",
    // while "/hmi/log2" is refused.
    if (dir.compare(0, root.size() + 1, root + "/") != 0)
        return false;
    rest = dir.substr(root.size() + 1);
    return true;
}

// Opens the directory called component in parent, creating it when missing, without
// following a symlink. -1 and error on refusal.
int openComponent(int parent, const std::string& component, std::string& error)
{
    // O_NOFOLLOW guards only the last component of a path, which is why the caller passes one
    // component at a time.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, component.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        // EEXIST is no failure: someone else made the entry in between, and the second open, with
        // the same flags, decides whether it is acceptable.
        if (::mkdirat(parent, component.c_str(), kNewDirectoryMode) != 0 && errno != EEXIST) {
            error = "cannot create the directory \"" + component + "\": " + std::strerror(errno);
            return -1;
        }
        fd = ::openat(parent, component.c_str(), flags);
    }
    if (fd < 0) {
        error = errno == ELOOP || errno == ENOTDIR
            ? "\"" + component + "\" is a symbolic link or not a directory"
            : "cannot open the directory \"" + component + "\": " + std::strerror(errno);
        return -1;
    }
    return fd;
}

// Inode numbers are unique only within one file system, so the device has to match too.
bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Compares the directories themselves, not their paths, so the trace directory is recognised
// through a symlink or another spelling as well.
bool isTraceDirectory(int dirFd)
{
    struct stat ours {
    }, trace {};
    return ::fstat(dirFd, &ours) == 0 && ::stat(encoded(VnTrc::getDirectory()).c_str(), &trace) == 0
        && sameFile(ours, trace);
}

// The library's own files that may lie outside the trace directory.
bool isLibraryFile(const struct stat& st)
{
    const VnHmiFileAccessQt access;
    const QString paths[] = {
        access.hmiSaveFileName(QStringLiteral("vntrc_keybitset.ini"), QStringLiteral("cfg")),
        access.hmiSaveFileName(QStringLiteral("vntrc_keybitset.bak"), QStringLiteral("cfg")),
        VnPlatform::tempDirectory() + QStringLiteral("/VnTrcDebug.txt"),
    };
    for (const QString& path : paths) {
        // A file that does not exist is skipped; there is nothing st could be the same as.
        struct stat own { };
        if (::stat(encoded(path).c_str(), &own) == 0 && sameFile(st, own))
            return true;
    }
    return false;
}

// Why an existing file must not be written, or "" when it may.
std::string refusal(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "the file is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "not a plain file";
    // A second hard link could belong to a file outside the log directory. A count of 0, a file
    // deleted while open, is refused too.
    if (st.st_nlink != 1)
        return "the file has more than one name";
    if (st.st_mode & kExecOrSetId)
        return "the file is executable or set-id";
    if (isLibraryFile(st))
        return "the file is one of the trace library's own files";
    return std::string();
}

} // namespace

bool openTraceDirectory(const std::string& path, TraceFileLocation& location, std::string& error)
{
    location = TraceFileLocation();
    const QFileInfo info(QFile::decodeName(path.c_str()));
    const std::string name = encoded(info.fileName());
    // A path that ends in a slash has an empty file name and stops here.
    if (path.empty() || name.empty() || name == "." || name == "..") {
        error = "not a file name";
        return false;
    }
    // Resolves "." and ".." in the text alone: "/hmi/log/a/../b/x.txt" gives "/hmi/log/b". A path
    // that climbs out of the log directory thus fails the match below.
    const std::string dir = encoded(QDir::cleanPath(info.absolutePath()));
    // The HMI directories come from the server's own environment, not from the shared
    // settings: they may be reached through symlinks, what lies below them may not.
    std::string rest;
    std::string hmi;
    QStringList allowed;
    const VnHmiFileAccessQt access;
    for (const QString& entry : access.hmiDirectories()) {
        // The path may use the directory as configured or with its symlinks resolved. The walk
        // starts from the resolved form in both cases.
        const std::string lexical = encoded(QDir::cleanPath(entry));
        const std::string real = canonical(lexical);
        allowed << entry + QLatin1Char('/') + QLatin1String(kLogDirectory);
        if (real.empty())
            continue;
        if (below(dir, lexical + "/" + kLogDirectory, rest)
            || below(dir, real + "/" + kLogDirectory, rest)) {
            hmi = real;
            break;
        }
    }
    if (hmi.empty()) {
        error = "the directory lies outside " + encoded(allowed.join(QStringLiteral(", ")));
        return false;
    }
    int fd = ::open(hmi.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the HMI directory " + hmi + ": " + std::strerror(errno);
        return false;
    }
    // "log" itself goes through the same walk, so it is created when missing and must not be a
    // symlink. A rest of "a/b" gives "log", "a", "b"; an empty rest gives "log" alone.
    std::vector<std::string> components { kLogDirectory };
    for (const QString& part :
        QString::fromStdString(rest).split(QLatin1Char('/'), Qt::SkipEmptyParts))
        components.push_back(encoded(part));
    for (const std::string& component : components) {
        // The parent is closed right after the child is opened, whatever the result, so a failure
        // leaves no descriptor behind.
        const int next = openComponent(fd, component, error);
        ::close(fd);
        if (next < 0)
            return false;
        fd = next;
    }
    // Tested on the opened descriptor, so the answer concerns the very directory that is handed
    // out.
    if (isTraceDirectory(fd)) {
        ::close(fd);
        error = "the directory is the trace directory";
        return false;
    }
    location.dirFd = fd;
    location.directory = hmi + "/" + kLogDirectory + (rest.empty() ? "" : "/" + rest);
    location.name = name;
    return true;
}

// Tries to create the file first and examines an existing one only when the name is taken. Returns
// a descriptor open for reading and appending, or -1 with the reason in error.
int openTraceFile(const TraceFileLocation& location, const std::string& name, std::string& error)
{
    const int appendFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    // O_EXCL fails on any existing name, even a dangling symlink, so a descriptor obtained here is
    // a new file and needs no checks.
    int fd = ::openat(location.dirFd, name.c_str(), appendFlags | O_CREAT | O_EXCL, kNewFileMode);
    if (fd >= 0)
        return fd; // ours: made just now
    if (errno != EEXIST) {
        error = "cannot create the file: " + std::string(std::strerror(errno));
        return -1;
    }
    struct stat named { };
    // Looked at before opening, since opening a device or a FIFO can already have effects.
    if (::fstatat(location.dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        error = "cannot examine the file: " + std::string(std::strerror(errno));
        return -1;
    }
    error = refusal(named);
    if (!error.empty())
        return -1;
    // O_NONBLOCK: should a FIFO take the name meanwhile, the open must not hang.
    fd = ::openat(location.dirFd, name.c_str(), appendFlags | O_NONBLOCK);
    if (fd < 0) {
        error = errno == ELOOP ? std::string("the file is a symbolic link")
                               : "cannot open the file: " + std::string(std::strerror(errno));
        return -1;
    }
    struct stat opened { };
    // The name may have changed hands between the look and the open, so the opened file must be
    // the one examined. Its mode and link count are checked again because they can change as well.
    // error is still empty when the first two tests fail, hence the text set below.
    if (::fstat(fd, &opened) != 0 || !sameFile(opened, named)
        || !(error = refusal(opened)).empty()) {
        if (error.empty())
            error = "the file was replaced while it was opened";
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    // The F_SETFL above left O_APPEND set and dropped O_NONBLOCK, which was wanted for the open
    // only.
    return fd;
}

// False once the file was deleted or renamed, or when another file or a symlink has taken its
// name; a writer would otherwise go on filling a file that can no longer be found there.
bool stillAtPath(const TraceFileLocation& location, const std::string& name, int fd)
{
    struct stat opened {
    }, named {};
    return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0
        && ::fstatat(location.dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && sameFile(opened, named);
}

} // namespace VnSvc
