// VnTrcLock: the exclusive inter-process lock on a file of the trace directory that
// serialises the processes of a machine around the shared trace area.
//
// Threading: an object belongs to one thread at a time; objects on the same file
// exclude each other across processes and within one process.
#pragma once

#include "vntrc/vntrcstd.h"

#include "vntrc/vnlockedfile.h"
#include "vntrc/vntrc_export.h"

class VNTRC_EXPORT VnTrcLock : public VnPlatform::QtLockedFile {
public:
    enum LockModeEnum { NoLocking = 0, BlockingLock = 1, TryLock = 2 };

    // Opens (creating it non-empty, mode 0777) the lock file and locks as the mode says.
    VnTrcLock(const QString& fileName, LockModeEnum mode);
    ~VnTrcLock() override;

    // Takes the exclusive lock, waiting when block is true.
    bool lock(bool block);
    // True only when the constructor asked for a blocking lock and got it.
    bool truelyBlocked() const;
    // Tries the exclusive lock every 10 ms until held or timeoutMs has passed.
    bool wait(unsigned int timeoutMs);

    using VnPlatform::QtLockedFile::isLocked;
    using VnPlatform::QtLockedFile::unlock;

private:
    VnTrcLock(const VnTrcLock&) = delete;
    VnTrcLock& operator=(const VnTrcLock&) = delete;

    bool bTruelyBlocked = false;
};
