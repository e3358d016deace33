// VnTrcLock: the exclusive lock on a file of the trace directory (see vntrclock.h).
#include "vntrc/vntrclock.h"

#include "vntrc/vntrc.h"

#include <sys/stat.h>

#include <ace/OS_NS_unistd.h>
#include <ace/Time_Value.h>

VnTrcLock::VnTrcLock(const QString& fileName, LockModeEnum mode)
    : VnPlatform::QtLockedFile(fileName)
{
    // Read/write, unbuffered (0x23); a failed open makes every lock attempt fail.
    // Without an open file there is nothing to prepare, and writing would only raise a
    // Qt warning, which the log capture would turn into a trace line.
    if (open(QIODevice::ReadWrite | QIODevice::Unbuffered) && size() == 0) {
        // A new lock file: open for every user of the trace directory, never empty.
        ::fchmod(handle(), 0777); // on the descriptor: the name may change meanwhile
        write("", 1);
    }
    if (mode == BlockingLock)
        bTruelyBlocked = VnPlatform::QtLockedFile::lock(WriteLock, true);
    else if (mode == TryLock)
        VnPlatform::QtLockedFile::lock(WriteLock, false);
}

VnTrcLock::~VnTrcLock() = default;

bool VnTrcLock::lock(bool block)
{
    return VnPlatform::QtLockedFile::lock(WriteLock, block);
}

bool VnTrcLock::truelyBlocked() const
{
    return bTruelyBlocked;
}

bool VnTrcLock::wait(unsigned int timeoutMs)
{
    // The clock is milliseconds since local midnight: a wait across midnight sees a huge
    // elapsed time and ends as timed out, which is what the line writer expects.
    const unsigned start = VnTrc::ms();
    for (;;) {
        const unsigned elapsed = VnTrc::ms() - start;
        if (elapsed >= timeoutMs)
            return false;
        if (lock(false))
            return true;
        ACE_OS::sleep(ACE_Time_Value(0, 10000)); // 10 ms between attempts
    }
}
