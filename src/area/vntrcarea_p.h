// The shared area as the library's sources see it: the process-local objects record,
// the format's constants and the tests of whether an area is attached.
#pragma once

#include <QMutex>
#include <QString>

#include <cstdint>
#include <semaphore.h>

#include "vntrc/vnlockedfile.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrclock.h"
#include "area/vntrcatomic_p.h"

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
    int areaFile = -1;               // the open ".vntrc.shared"
};

namespace VnTrcInternal {

constexpr uint32_t kMagic = 0xBEEFFEED;
constexpr uint32_t kVersion = 4;
constexpr int kAdminSize = 8192;
constexpr int kSlotSize = 256;
constexpr int kPieceMax = 253;
constexpr int kLineMax = 10000;
constexpr unsigned kOwnBitSetWord = 0x31041662;
// Slot counts an area may have: the sizing rule's minimum, and the largest count whose
// ring keeps both 16-bit counters in range (the reader keeps R <= 4N + 1, W - R < N).
constexpr int kMinLineCount = 15;
constexpr int kMaxLineCount = 6544;
// Places in the admin block. The first module record is always "VNTrc": its name fills
// 0x4A..0x4F and its bits word, the common flags word, follows at 0x50. A new area's
// header is written up to the end of that record (bits, hash and defined-bits words).
constexpr int kModuleTableOffset = 0x4A;
constexpr int kCommonFlagsOffset = 0x50;
constexpr int kInitialHeaderSize = kCommonFlagsOffset + 3 * 4;
// uServerBits: the output settings changed and are to be read again by the server.
constexpr unsigned kServerBitSettingsChanged = 0x100;
// The level field of a module's bits word.
constexpr unsigned kLevelMask = 0x70000000u;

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

// The process name shown in the line prefix (null before the attach).
extern VNTRC_EXPORT char* g_pcProcessName;
// Computes the process name from the executable's path (run by the attach).
VNTRC_EXPORT void computeProcessName();

// Full path of a file in the trace directory.
VNTRC_EXPORT QString tracePath(const char* name);

// The init lock ".vntrc.initMtx", waited for at most kInitLockWaitMs: a process that
// holds it for ever (stopped, or hung in a planted file) must not hang every other
// process's load. False, with a line in the debug text file naming who, on time-out.
constexpr unsigned kInitLockWaitMs = 10000;
VNTRC_EXPORT bool takeInitLock(VnTrcLock& lock, const char* who);

// The wake-up semaphore name ("vntrc_serverShmBlk" + USERNAME + namespace).
VNTRC_EXPORT std::string wakeupSemaphoreName();

} // namespace VnTrcInternal
