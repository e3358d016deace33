// VnTrcLock: the exclusive lock on a file of the trace directory (see vntrclock.h).
#include "vntrc/vntrclock.h"

#include <ctime>

namespace {

// The pause between two attempts of wait().
void sleepTenMilliseconds()
{
    struct timespec pause = {0, 10 * 1000 * 1000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
}

// Milliseconds since local midnight, the clock of VnTrc::ms.
// TODO: use VnTrc::ms itself once it is part of the library.
unsigned msSinceMidnight()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local = {};
    ::localtime_r(&now.tv_sec, &local);
    return unsigned(((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000)
        + unsigned(now.tv_nsec / 1000000);
}

} // namespace

VnTrcLock::VnTrcLock(const QString& fileName, LockModeEnum mode)
    : VnPlatform::QtLockedFile(fileName)
{
    // Read/write, unbuffered (0x23); a failed open leaves every lock attempt failing.
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    if (size() == 0) {
        // A new lock file: open for every user of the trace directory, never empty.
        setPermissions(QFileDevice::Permissions(0x7777));
        write("", 1);
    }
    if (mode == BlockingLock)
        bTruelyBlocked = VnPlatform::QtLockedFile::lock(WriteLock, true);
    else if (mode == TryLock)
        VnPlatform::QtLockedFile::lock(WriteLock, false);
}

VnTrcLock::~VnTrcLock() = default;

bool VnTrcLock::lock(bool block) { return VnPlatform::QtLockedFile::lock(WriteLock, block); }

bool VnTrcLock::truelyBlocked() const { return bTruelyBlocked; }

bool VnTrcLock::wait(unsigned int timeoutMs)
{
    // The clock is milliseconds since local midnight: a wait across midnight sees a huge
    // elapsed time and ends as timed out, which is what the line writer expects.
    const unsigned start = msSinceMidnight();
    for (;;) {
        const unsigned elapsed = msSinceMidnight() - start;
        if (elapsed >= timeoutMs)
            return false;
        if (lock(false))
            return true;
        sleepTenMilliseconds();
    }
}
