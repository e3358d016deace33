/*
 * Works out the trace directory from the HMI directories and checks or creates it before a command
 * attaches the shared area. prepareTraceDirectory drives the rest: a reading command needs an area
 * file that is already there, while other uses of the area may create the directory. The helpers
 * hand their cause back as text, and prepareTraceDirectory adds the command's name, escapes it and
 * fails. The library load is completed only after the checks have passed, so that step must stay
 * last.
 */
#include "ctltracedir.h"

#include "ctlsupport.h"

#include "load/vntrcload_p.h"
#include "vntrc/vnhmifileaccessqt.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace VnTrcCtl {
namespace {

constexpr const char* kAreaFile = "/.vntrc.shared";

QByteArray withCause(const QByteArray& path, int error)
{
    return path + ": " + QByteArray(std::strerror(error));
}

// Creates path and its missing parents; on failure names the part that failed.
bool makeDirectories(const QByteArray& path, QByteArray& error)
{
    struct stat st { };
    if (::stat(path.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        error = withCause(path, ENOTDIR);
        return false;
    }
    // Creating parents helps only when something is missing; any other error, such as a denied
    // search, is reported as it is.
    if (errno != ENOENT) {
        error = withCause(path, errno);
        return false;
    }
    const int slash = path.lastIndexOf('/');
    // The recursion ends at the first part that exists. For /a/b/trace with only /a present, it
    // makes /a/b on the way back and then trace. A slash at position 0 means the parent is the
    // root, which needs no making.
    if (slash > 0 && !makeDirectories(path.left(slash), error))
        return false;
    // EEXIST counts as success because another process may have made the directory since the stat.
    // What exists might not be a directory, so the caller runs usableDirectory afterwards.
    if (::mkdir(path.constData(), 0777) != 0 && errno != EEXIST) {
        error = withCause(path, errno);
        return false;
    }
    return true;
}

// The directory's own state: exists as a directory this user may work in.
bool usableDirectory(const QByteArray& dir, QByteArray& error)
{
    struct stat st { };
    if (::stat(dir.constData(), &st) != 0) {
        error = withCause(dir, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = withCause(dir, ENOTDIR);
        return false;
    }
    // The attach creates lock files beside the area, also for a command that only reads.
    if (::access(dir.constData(), R_OK | W_OK | X_OK) != 0) {
        error = withCause(dir, errno);
        return false;
    }
    return true;
}

// A trace directory whose parent (the HMI directory) is missing is most likely a typo
// in VN_HMI_DIRS: it is made, with its missing parents, only when the user asks.
bool parentMissing(const QByteArray& dir)
{
    const int slash = dir.lastIndexOf('/');
    struct stat st { };
    // Only ENOENT counts as missing; other errors are left for makeDirectories to report.
    return slash > 0 && ::stat(dir.left(slash).constData(), &st) != 0 && errno == ENOENT;
}

bool makingParentsAllowed()
{
    const char* allow = std::getenv(kCreateDirsVariable);
    return allow && !std::strcmp(allow, "1");
}

QByteArray refuseMissingParent(const QByteArray& dir)
{
    const QByteArray parent = escapeControls(dir.left(dir.lastIndexOf('/')));
    return "the directory " + parent + (hmiDirsSet() ? " (the last of VN_HMI_DIRS)" : QByteArray())
        + " does not exist, " + "so the trace directory " + escapeControls(dir)
        + " is not made: check VN_HMI_DIRS for a typo, or create " + parent + " (or run with "
        + kCreateDirsVariable + "=1 to make it with its missing parents)";
}

} // namespace

bool hmiDirsSet()
{
    return !VnHmiFileAccessQt().hmiDirectories().isEmpty();
}

QByteArray traceDirectory()
{
    const VnHmiFileAccessQt access;
    const QStringList& dirs = access.hmiDirectories();
    // The last entry wins: /a and /b give /b/trace. Without entries it is trace below the current
    // directory.
    const QString dir
        = dirs.isEmpty() ? QStringLiteral("trace") : dirs.last() + QStringLiteral("/trace");
    return QFile::encodeName(QDir::cleanPath(QDir::current().absoluteFilePath(dir)));
}

int prepareTraceDirectory(const char* command, AreaUse use)
{
    if (use == AreaUse::None)
        return Success;
    const QByteArray dir = traceDirectory();
    const QByteArray prefix = QByteArray(command) + ": ";
    if (!hmiDirsSet())
        std::fprintf(stderr, "vntrcctl: VN_HMI_DIRS is not set: using the trace directory %s\n",
            escapeControls(dir).constData());
    QByteArray error;
    struct stat st { };
    // An error other than ENOENT counts as existing, so that usableDirectory reports the real
    // cause instead of the message that nothing has traced yet.
    const bool exists = ::stat(dir.constData(), &st) == 0 || errno != ENOENT;
    if (use == AreaUse::Read) {
        const QByteArray area = dir + kAreaFile;
        const QByteArray nothingYet = prefix + "nothing has traced in " + escapeControls(dir)
            + " yet (there is no trace area; it appears when a process traces)";
        if (!exists)
            return fail(nothingYet);
        if (!usableDirectory(dir, error))
            return fail(prefix + escapeControls(error));
        // lstat does not follow links, so a symbolic link under the area's name is refused as not
        // a regular file.
        if (::lstat(area.constData(), &st) != 0)
            return fail(
                errno == ENOENT ? nothingYet : prefix + escapeControls(withCause(area, errno)));
        if (!S_ISREG(st.st_mode))
            return fail(prefix + escapeControls(area) + ": not a regular file");
        if (::access(area.constData(), R_OK | W_OK) != 0)
            return fail(prefix + escapeControls(withCause(area, errno)));
    } else {
        // Consent is needed only when the parent is missing; a missing trace directory in an
        // existing parent is made without asking.
        if (!exists && parentMissing(dir) && !makingParentsAllowed())
            return fail(prefix + refuseMissingParent(dir));
        if (!makeDirectories(dir, error) || !usableDirectory(dir, error))
            return fail(prefix + escapeControls(error));
    }
    VnTrcInternal::completeLoad();
    return Success;
}

} // namespace VnTrcCtl
