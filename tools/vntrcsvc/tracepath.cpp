#include "tracepath.h"

#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vntrcconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace VnSvc {

namespace {

std::string canonical(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool inside(const std::string& dir, const std::string& root)
{
    if (root.empty())
        return false;
    if (dir == root)
        return true;
    const std::string prefix = root == "/" ? root : root + "/";
    return dir.compare(0, prefix.size(), prefix) == 0;
}

// The canonical roots a trace file may lie under: the HMI directories and the
// directory of the default trace file.
std::vector<std::string> allowedRoots()
{
    std::vector<std::string> roots;
    const VnHmiFileAccessQt access;
    for (const QString& dir : access.hmiDirectories()) {
        const std::string c = canonical(QFile::encodeName(dir).toStdString());
        if (!c.empty())
            roots.push_back(c);
    }
    const QString def = VnTrcConfig::defaultTraceFilePath();
    if (!def.isEmpty()) {
        const std::string c =
            canonical(QFile::encodeName(QFileInfo(def).absolutePath()).toStdString());
        if (!c.empty())
            roots.push_back(c);
    }
    return roots;
}

bool ownedByUs(const struct stat& st) { return ::geteuid() != 0 && st.st_uid == ::geteuid(); }

bool allowedDirectory(const std::string& dir, const struct stat& st)
{
    for (const std::string& root : allowedRoots()) {
        if (inside(dir, root))
            return true;
    }
    return ownedByUs(st);
}

// The nearest existing ancestor of a directory path.
std::string existingAncestor(std::string dir)
{
    struct stat st {};
    while (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
        const size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            return "/";
        dir.erase(slash);
    }
    return dir;
}

} // namespace

bool openTraceDirectory(const std::string& path, TraceFileLocation& location, std::string& error)
{
    location = TraceFileLocation();
    const QFileInfo info(QFile::decodeName(path.c_str()));
    const std::string name = QFile::encodeName(info.fileName()).toStdString();
    if (path.empty() || name.empty() || name == "." || name == "..") {
        error = "not a file name";
        return false;
    }
    const std::string dir = QFile::encodeName(QDir::cleanPath(info.absolutePath())).toStdString();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        // Create the missing directories only below a directory we may write in.
        const std::string ancestor = canonical(existingAncestor(dir));
        struct stat ast {};
        if (ancestor.empty() || ::stat(ancestor.c_str(), &ast) != 0
            || !allowedDirectory(ancestor, ast)) {
            error = "directory outside the HMI directories and not owned by this user";
            return false;
        }
        if (!QDir().mkpath(QFile::decodeName(dir.c_str()))) {
            error = "cannot create the directory";
            return false;
        }
    }
    const std::string canon = canonical(dir);
    if (canon.empty()) {
        error = std::string("cannot resolve the directory: ") + std::strerror(errno);
        return false;
    }
    const int fd = ::open(canon.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = std::string("cannot open the directory: ") + std::strerror(errno);
        return false;
    }
    // Tested on the opened directory, so that a renamed or replaced path cannot slip in.
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    const std::string opened = canonical(procPath);
    if (::fstat(fd, &st) != 0 || opened != canon || !allowedDirectory(canon, st)) {
        ::close(fd);
        error = "directory outside the HMI directories and not owned by this user";
        return false;
    }
    location.dirFd = fd;
    location.directory = canon;
    location.name = name;
    return true;
}

int openTraceFile(const TraceFileLocation& location, const std::string& name, bool truncate,
                  std::string& error)
{
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    const int fd = ::openat(location.dirFd, name.c_str(), flags, 0666);
    if (fd < 0) {
        error = errno == ELOOP ? std::string("the file is a symbolic link")
                               : std::string("cannot open the file: ") + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        error = "not a plain file with a single name";
        return -1;
    }
    // O_NONBLOCK kept a FIFO from blocking the open; plain files need no such flag.
    ::fcntl(fd, F_SETFL, O_APPEND);
    if (truncate && ::ftruncate(fd, 0) != 0) {
        error = std::string("cannot empty the file: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace VnSvc
