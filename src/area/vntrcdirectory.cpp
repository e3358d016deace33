// The trace directory, its init lock and the machine-wide names of the area's objects.
#include "area/vntrcdirectory_p.h"

#include "platform/vnplatform_p.h"
#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrclock.h"

#include <QDir>

#include <cstdlib>

// Works out the trace directory once per process and builds the file paths on it: tracePath
// appends a name to getDirectory's result, and viewSocketPath goes through tracePath. takeInitLock
// turns a bounded wait into true or false, and wakeupSemaphoreName derives its name from the
// environment instead of the directory.
QString VnTrc::getDirectory()
{
    static const QString directory = [] {
        VnHmiFileAccessQt access;
        const QStringList& dirs = access.hmiDirectories();
        QString base = dirs.isEmpty() ? QStringLiteral(".") : dirs.last();
        QDir(base).mkpath(QStringLiteral("trace"));
        // With no directories listed the result is the relative path "trace", so what it refers to
        // follows the process's current directory.
        QString dir = dirs.isEmpty() ? QStringLiteral("trace")
                                     : QDir::toNativeSeparators(base) + QStringLiteral("/trace");
        VnPlatform::setOpenPermissions(dir);
        return dir;
    }();
    return directory;
}

bool VnTrcInternal::takeInitLock(VnTrcLock& lock, const char* who)
{
    if (!lock.isOpen())
        return false; // no lock file (a read-only trace directory): nothing to wait for
    if (lock.wait(kInitLockWaitMs))
        return true;
    VnTrc::ods("%s: the init lock .vntrc.initMtx was not free within %u ms; another process "
               "holds it (see the lock holders with lslocks)\n",
        who, kInitLockWaitMs);
    return false;
}

QString VnTrcInternal::tracePath(const char* name)
{
    return VnTrc::getDirectory() + QLatin1Char('/') + QLatin1String(name);
}

QString VnTrcInternal::viewSocketPath()
{
    return tracePath(".vntrc.view");
}

std::string VnTrcInternal::wakeupSemaphoreName()
{
    std::string name = "/vntrc_serverShmBlk";
    // Without USERNAME, ipcName gets the bare prefix.
    if (const char* user = getenv("USERNAME"))
        name += VnPlatform::sanitizeName(user);
    return VnPlatform::ipcName(name.c_str());
}
