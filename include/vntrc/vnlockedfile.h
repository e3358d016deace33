// A file with an inter-process lock: the interface of the classic locked-file class
// of Qt Solutions, built on open-file-description locks. Two objects on one file
// exclude each other even within one process, closing one never releases another's
// lock, and a lock dies with its process.
//
// Threading: one object is used by one thread at a time, or under the caller's lock.
#pragma once

#include "vntrc/vntrcstd.h"

#include <QFile>

#include "vntrc/vntrc_export.h"

namespace VnPlatform {

class VNTRC_EXPORT QtLockedFile : public QFile {
public:
    enum LockMode { NoLock = 0, ReadLock, WriteLock };

    QtLockedFile();
    explicit QtLockedFile(const QString& name);
    ~QtLockedFile() override;

    // Opens like QFile::open; the descriptor is close-on-exec.
    bool open(OpenMode mode) override;
    // Closes the file, which releases a lock it holds.
    void close() override;

    // Takes a shared (ReadLock) or exclusive (WriteLock) lock. With block false one
    // attempt is made. A held lock of the same mode reports true at once; a held lock
    // of the other mode is changed (which may fail without blocking).
    bool lock(LockMode mode, bool block = true);
    bool unlock();
    bool isLocked() const;
    LockMode lockMode() const;

private:
    LockMode m_lockMode = NoLock;
};

} // namespace VnPlatform
