// Internal state and functions shared by the library's source files.
#pragma once

#include <QMutex>
#include <QString>

#include <cstdint>
#include <semaphore.h>

#include "vntrc/vnlockedfile.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrclock.h"
#include "vntrcatomic.h"

// Process-local objects record, created by the attach and never freed.
struct VNTRC_EXPORT VnTrcStaticObjects_ {
    VnTrcStaticObjects_();

    VnTrcLock clientWaitLock;         // ".vntrc.clientShmMtx": writers waiting for room
    char* pcHostName = nullptr;       // "localhost"
    QString fullHostName;
    QString shortHostName;
    bool bAddressDetermined = true;
    unsigned uIpAddr = 0;
    sem_t* pWakeup = nullptr;         // wake-up semaphore of the trace server
    QMutex registrationMutex;         // serialises registrations of this process
    VnPlatform::QtLockedFile referenceLock; // ".vntrc.sharedRef", held shared
    int iAreaFile = -1;               // the open ".vntrc.shared"
};

namespace VnTrcInternal {

constexpr uint32_t kMagic = 0xBEEFFEED;
constexpr uint32_t kVersion = 4;
constexpr int kAdminSize = 8192;
constexpr int kSlotSize = 256;
constexpr int kPieceMax = 253;
constexpr int kLineMax = 10000;
constexpr unsigned kOwnBitSetWord = 0x31041662;

// True when a shared area is attached.
inline bool attached()
{
    return reinterpret_cast<uintptr_t>(VnAtomic::loadAcquire(VnTrc_::g_pTrace)) > 1;
}
// The common flags word, 0 without an area.
inline unsigned commonFlags()
{
    return VnAtomic::load(*VnAtomic::loadAcquire(VnTrc_::g_puTrcFlags));
}
inline bool validObject(const VnTrc* p) { return reinterpret_cast<uintptr_t>(p) > 1; }

// Sets g_uNull to 0 and returns it.
VNTRC_EXPORT unsigned& nullWord();

// The accessor of the library's own module "VNTrc".
VNTRC_EXPORT VnTrc* ownModuleObj();
// The accessor of the second built-in module that carries the rotating buffers' lines.
VNTRC_EXPORT VnTrc* hubModuleObj();
// The trace point test of the library's own statements (module "VNTrc").
VNTRC_EXPORT bool isTraceOn(unsigned levelWord, unsigned bits);

// The process name shown in the line prefix (null before the attach).
extern VNTRC_EXPORT char* g_pcProcessName;
// Computes the process name from the executable's path (run by the attach).
VNTRC_EXPORT void computeProcessName();

// Full path of a file in the trace directory.
VNTRC_EXPORT QString tracePath(const char* name);

// The wake-up semaphore name ("vntrc_serverShmBlk" + USERNAME + namespace).
VNTRC_EXPORT std::string wakeupSemaphoreName();

// Service link to the trace server.
VNTRC_EXPORT bool isServerStartedOrRunning();
VNTRC_EXPORT void setupServiceLink();
VNTRC_EXPORT void teardownServiceLink();

// TAO level rule.
VNTRC_EXPORT void applyTaoLevel();
// Installs the Qt message handler that captures Qt messages into the trace.
VNTRC_EXPORT void installQtMessageHandler();

// A hint for the line formatter: fetches the ring slot that the next line will most
// likely occupy into the cache for writing, while the line is still being formatted.
void prefetchNextSlot();

// Creates the log trap; the first thing the library does while it loads.
VNTRC_EXPORT void createLogTrap();

// Checks the format of the library's own statements at compile time; never called.
[[gnu::format(printf, 1, 2)]] inline void checkFormat(const char*, ...) {}

// One statement of the library's own module "VNTrc" at a source position. The caller
// has passed isTraceOn and evaluated the arguments, so no slot is held while they are
// converted.
template <class... Args>
inline void ownStatement(int line, const char* file, unsigned condition, const char* format,
                         Args... args)
{
    if (VnTrc* own = ownModuleObj())
        own->setLineFile(line, file, int(condition), false)(format, args...);
}

// The reader takes back ring room announced by writers that died while waiting.
VNTRC_EXPORT void recoverAnnouncedWriters();

// Trace-point slots: taken by setLineFile, released by _trace.
VNTRC_EXPORT VnTrcTracePointEnv_* takeTracePointSlot();

} // namespace VnTrcInternal

// A statement of the library's own module: VNTRC_OWN(condition, format, args...).
#define VNTRC_OWN(condition, ...)                                                        \
    do {                                                                                 \
        if (false)                                                                       \
            VnTrcInternal::checkFormat(__VA_ARGS__);                                     \
        VnTrcInternal::ownStatement(__LINE__, __FILE__, (condition), __VA_ARGS__);       \
    } while (0)
