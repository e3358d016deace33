// The process-local objects record.
#include "area/vntrcobjects_p.h"

#include "area/vntrcdirectory_p.h"
#include "platform/vnplatform_p.h"

#include <ace/OS_NS_sys_socket.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

VnTrcStaticObjects_::VnTrcStaticObjects_()
    : clientWaitLock(VnTrcInternal::tracePath(".vntrc.clientShmMtx"), VnTrcLock::NoLocking)
    , referenceLock(VnTrcInternal::tracePath(".vntrc.sharedRef"))
{
    if (referenceLock.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        VnPlatform::setOpenPermissions(referenceLock.fileName());
        if (referenceLock.size() == 0)
            referenceLock.write("", 1); // lock files are never left empty
    }

    // Every user of the trace area must be able to release the semaphore: open it with
    // mode 0666 and widen what the umask took away.
    const std::string name = VnTrcInternal::wakeupSemaphoreName();
    sem_t* sem = sem_open(name.c_str(), O_CREAT, 0666, 0);
    if (sem != SEM_FAILED) {
        ::chmod(("/dev/shm/sem." + name.substr(1)).c_str(), 0666);
        for (int i = 0; i < 3; ++i)
            sem_post(sem);
        pWakeup = sem;
    }
    ACE_OS::socket_init(1, 1);
    pcHostName = ::strdup("localhost");
    fullHostName = QStringLiteral("localhost");
    shortHostName = fullHostName;
}
