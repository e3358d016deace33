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
// Slot counts an area may have: the sizing rule's minimum, and the largest count whose
// ring keeps both 16-bit counters in range (the reader keeps R <= 4N + 1, W - R < N).
constexpr int kMinLineCount = 15;
constexpr int kMaxLineCount = 6544;
// The common flags word: the bits word of the first module record ("VNTrc" and two
// bytes of padding at the start of the module table).
constexpr int kCommonFlagsOffset = 0x50;
// The header a new area file starts with: the fixed fields and the first module record
// (name, bits word, key hash, defined-bits mask).
constexpr int kInitialHeaderSize = kCommonFlagsOffset + 3 * 4;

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

// The wake-up semaphore name ("vntrc_serverShmBlk" + USERNAME + namespace).
VNTRC_EXPORT std::string wakeupSemaphoreName();

} // namespace VnTrcInternal
