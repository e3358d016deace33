// Process identity: process id, executable name and the host name texts.
#include "area/vntrcatomic_p.h"
#include "area/vntrcobjects_p.h"
#include "frontend/vntrcidentity_p.h"

#include "platform/vnplatform_p.h"

#include <cstdlib>
#include <cstring>

// Supplies the process and host identity for the trace line prefix and for callers. The process
// name is cut from the executable's path into a heap copy owned by this pointer, while the host
// getters reload the shared objects block on each call and yield an empty text or 0 as long as
// there is none.
char* VnTrcInternal::g_pcProcessName = nullptr;

void VnTrcInternal::computeProcessName()
{
    const QByteArray path = VnPlatform::executablePath();
    if (path.isEmpty())
        return;
    int start = 0;
    for (int i = int(path.size()) - 1; i > 0; --i) {
        // Index 0 is not examined: "/usr/bin/app" gives start 9 and "app", but "/app" keeps its
        // slash.
        if (path[i] == '\\' || path[i] == '/') {
            start = i + 1;
            break;
        }
    }
    const QByteArray name = path.mid(start, 30);
    char* copy = static_cast<char*>(std::malloc(size_t(name.size()) + 1));
    if (!copy)
        return;
    std::memcpy(copy, name.constData(), size_t(name.size()));
    copy[name.size()] = 0;
    char* previous = g_pcProcessName;
    // The new name is published before the old copy is freed; the failure returns above leave the
    // old name in place.
    g_pcProcessName = copy;
    std::free(previous);
}

unsigned VnTrc::pid()
{
    return VnTrc_::g_uPid;
}

const char* VnTrc::hostName()
{
    VnTrcStaticObjects_* o = VnAtomic::loadAcquire(VnTrc_::g_pObjects);
    return o && o->pcHostName ? o->pcHostName : "";
}

const QString& VnTrc::fullHostName()
{
    VnTrcStaticObjects_* o = VnAtomic::loadAcquire(VnTrc_::g_pObjects);
    return o ? o->fullHostName : emptyQString();
}

const QString& VnTrc::shortHostName()
{
    VnTrcStaticObjects_* o = VnAtomic::loadAcquire(VnTrc_::g_pObjects);
    return o ? o->shortHostName : emptyQString();
}

unsigned VnTrc::ipAddr()
{
    VnTrcStaticObjects_* o = VnAtomic::loadAcquire(VnTrc_::g_pObjects);
    return o ? o->uIpAddr : 0;
}

const QString& VnTrc::emptyQString()
{
    // Never destroyed: references to it may be used until the very end of the process.
    static const QString& empty = *new QString(QStringLiteral(""));
    return empty;
}
