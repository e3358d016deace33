// QtLockedFile on Linux open-file-description locks.
//
// Classic fcntl locks belong to the process (a second descriptor in the same process is
// granted the lock, and closing any descriptor of the file drops it); flock drops a
// shared lock on a failed upgrade. OFD locks belong to the open file description, so two
// objects exclude each other even in one process, each close releases only its own lock,
// and the kernel drops the lock when the holder dies. Descriptors are close-on-exec so
// that a spawned program never inherits a lock.
#include "vntrc/vnlockedfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VnPlatform {

namespace {

// One F_OFD_SETLK(W) over the whole file; retries a blocking request cut by a signal.
bool setOfdLock(int fd, short type, bool block)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0; // to the end of the file, however it grows
    fl.l_pid = 0; // required for OFD locks
    for (;;) {
        if (::fcntl(fd, block ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0)
            return true;
        if (errno != EINTR || !block)
            return false;
    }
}

} // namespace

QtLockedFile::QtLockedFile() = default;

QtLockedFile::QtLockedFile(const QString& name)
    : QFile(name)
{
}

QtLockedFile::~QtLockedFile()
{
    if (isLocked())
        unlock();
}

bool QtLockedFile::open(OpenMode mode)
{
    // Lock files lie in directories that every user may write, where a planted symlink
    // must not make us create or open a file elsewhere. A missing file is created
    // without following links (O_EXCL), the open itself never creates, and the opened
    // file must be the regular file that the name holds.
    const QByteArray path = QFile::encodeName(fileName());
    if ((mode & QIODevice::WriteOnly) && !(mode & QIODevice::ExistingOnly)) {
        const int fd
            = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::close(fd);
        else if (errno != EEXIST || (mode & QIODevice::NewOnly))
            return false;
        mode = (mode & ~QIODevice::NewOnly) | QIODevice::ExistingOnly;
    }
    if (!QFile::open(mode))
        return false;
    // Qt opens with O_CLOEXEC already; setting it again keeps that true whatever the
    // Qt version does.
    const int fd = handle();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    struct stat opened = {}, named = {};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.constData(), &named) != 0
        || !S_ISREG(named.st_mode) || opened.st_dev != named.st_dev
        || opened.st_ino != named.st_ino) {
        QFile::close();
        return false;
    }
    return true;
}

void QtLockedFile::close()
{
    // Closing the descriptor drops its OFD lock; keep the recorded mode in step.
    m_lockMode = NoLock;
    QFile::close();
}

bool QtLockedFile::lock(LockMode mode, bool block)
{
    if (!isOpen())
        return false;
    if (mode == NoLock)
        return unlock();
    if (mode == m_lockMode)
        return true;
    if (!setOfdLock(handle(), mode == ReadLock ? F_RDLCK : F_WRLCK, block))
        return false; // a failed conversion leaves the held lock as it was
    m_lockMode = mode;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen())
        return false;
    if (!isLocked())
        return true;
    if (!setOfdLock(handle(), F_UNLCK, false))
        return false;
    m_lockMode = NoLock;
    return true;
}

bool QtLockedFile::isLocked() const
{
    return m_lockMode != NoLock;
}

QtLockedFile::LockMode QtLockedFile::lockMode() const
{
    return m_lockMode;
}

} // namespace VnPlatform
