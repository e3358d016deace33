// The process-local objects record that the attach creates and never frees: the locks,
// the wake-up semaphore and the host names. Private to the library and its tests; not
// part of the API.
#pragma once

#include <QMutex>
#include <QString>

#include <semaphore.h>

#include "vntrc/vnlockedfile.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrclock.h"

struct VnTrcStaticObjects_ {
    VnTrcStaticObjects_();

    VnTrcLock clientWaitLock; // ".vntrc.clientShmMtx": writers waiting for room
    char* pcHostName = nullptr; // "localhost"
    QString fullHostName;
    QString shortHostName;
    bool bAddressDetermined = true;
    unsigned uIpAddr = 0;
    sem_t* pWakeup = nullptr; // wake-up semaphore of the trace server
    QMutex registrationMutex; // serialises registrations of this process
    VnPlatform::QtLockedFile referenceLock; // ".vntrc.sharedRef", held shared
    int areaFile = -1; // the open ".vntrc.shared"
};
