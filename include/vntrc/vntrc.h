// VnTrc: machine-wide tracing. The trace object class, the process-wide state and
// the records of the shared trace area.
//
// Threading: every operation may be called from any thread at any time unless its
// comment says otherwise. Nothing here throws.
#pragma once

#include "vntrc/vntrcstd.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdarg>
#include <cstdint>

#include "vntrc/vntrc_export.h"
#include "vntrc/vntrccondition.h"

class VnTrc;
class VnTrcLock;
class VnHmiSettingsQt;
class VnHmiFileAccessQt;
struct VnTrcStaticObjects_;
struct VnTrcTracePointEnv_;

// ---------------------------------------------------------------------------
// Records of the shared trace area. The byte layout is a file format: see
// docs/shared-area.md. Offsets are asserted in src/area/vntrclayout.cpp.
// ---------------------------------------------------------------------------

// Admin block at offset 0 of the area (8192 bytes).
struct VnTrcShmAdmin_ {
    int32_t iRingIndices; // 0x00 write counter << 16 | read counter
    int32_t iLineCount; // 0x04 number of line slots N
    uint32_t uFilterId; // 0x08 process or thread id of the filters
    int32_t iShmSize; // 0x0C size of the whole area in bytes
    int32_t iWriters; // 0x10 writers inside the ring writer, all processes
    uint32_t uServerBits; // 0x14 0x100 = output settings changed
    int32_t iRequiredLineCount; // 0x18 slot count for the next creation
    uint32_t uFileSize; // 0x1C live copy of VN_TRC_FILESIZE
    uint32_t uMagic; // 0x20 0xBEEFFEED
    uint32_t uVersion; // 0x24 4
    uint32_t uNumTraceFiles; // 0x28 live copy of VN_TRC_TRACE_NUM_FILES
    uint32_t uExtendedBits; // 0x2C live copy of VN_TRC_EXTENDED_BITS
    uint32_t auReserved[6]; // 0x30 reserved
    uint8_t bClientWaiting; // 0x48 a writer waits for free slots
    uint8_t bServerWaiting; // 0x49 the trace server sleeps on the semaphore
    char acModules[8192 - 0x4A]; // 0x4A module table
};

// One line slot of the ring (256 bytes).
struct VnTrcShmLine_ {
    uint8_t bFilled; // 1 = holds a complete piece
    uint8_t bLost; // 1 = lines were lost before this slot's line
    uint8_t ucLength; // text bytes, 1..253
    char acText[253]; // text, no terminating zero
};

// Service-client block shared by the clients of one machine (12 bytes).
struct VnTrcSvcClientData_ {
    uint32_t uCreated; // 1 once created
    uint32_t uReserved; // 0
    uint32_t uServerFlags; // bit 0: a server was started, bit 1: a server runs
};

// Cached pointers of one trace point. Initial state: puFilterId null, puBits and
// puCommonBits pointing at words that let the fast test pass (VNTRC_CACHED_INFO_INIT).
struct VnTrcCachedInfo_ {
    unsigned* puBits;
    unsigned* puCommonBits;
    unsigned* puFilterId;
};

// Source position and condition of one statement, handed from setLineFile to _trace.
// One cache line each: threads that trace at the same time take different records, and
// would otherwise still fight over the lines the records share (ABI of libvntrc.so.2).
struct alignas(64) VnTrcTracePointEnv_ {
    const char* pcFile;
    int iLine;
    unsigned uCondition;
    void* pvStackMark;
    bool bMarkD;
    int iBusy;
    VnTrc* pTrc;
    const char* pcModule;
};

// Process-wide state of the library.
struct VNTRC_EXPORT VnTrc_ {
    static VnTrcShmAdmin_* g_pTrace; // 0 not attached, 1 attach failed, else admin block
    static VnTrcShmLine_* g_pLines; // line slots
    static VnTrcStaticObjects_* g_pObjects; // process-local objects record
    static unsigned* g_puTrcFlags; // common flags word, or &g_uNull
    static unsigned g_uNull; // substitute word, reads 0
    static unsigned g_uPid; // process id
    static int g_iInitCounter; // init calls in progress
    static char g_pcTimeBuffer[30]; // latest time text
    static VnTrcTracePointEnv_ g_tracePointEnv[4]; // trace-point slots
    static unsigned g_uTaoLastFlags; // common flags when TAO level was last set
    static bool g_bIsServer; // set by setServer
    static bool g_bUnsuccessfullWait; // a writer of this process gave up
    static VnTrcSvcClientData_* g_pSvcClientData; // exported, left null
};

// Common flag bits (the bits word of module "VNTrc").
namespace VnTrcFlag {
constexpr unsigned TracingOff = 0x00000001;
constexpr unsigned ImportantErrors = 0x00000002;
constexpr unsigned FilterThread = 0x00000004;
constexpr unsigned FilterProcess = 0x00000008;
constexpr unsigned TaoLogging = 0x00000010;
constexpr unsigned AceLogging = 0x00000020;
constexpr unsigned QtMessages = 0x00000040;
constexpr unsigned QtBreak = 0x00000080;
constexpr unsigned AddFileLine = 0x00000100;
constexpr unsigned AddTimestamp = 0x00000200;
constexpr unsigned AddThreadId = 0x00000400;
constexpr unsigned AddProcessId = 0x00000800;
constexpr unsigned AddModuleName = 0x00001000;
constexpr unsigned AddBitLevel = 0x00002000;
constexpr unsigned AddHostName = 0x00004000;
constexpr unsigned AddStackPointer = 0x00008000;
constexpr unsigned SinkFile = 0x00040000;
constexpr unsigned SinkTraceView = 0x00080000;
constexpr unsigned SinkIde = 0x00100000;
constexpr unsigned SinkStdout = 0x00200000;
constexpr unsigned SettingsInterface = 0x01000000;
constexpr unsigned RemoveTraceFile = 0x02000000;
constexpr unsigned ServerTerminate = 0x04000000;
constexpr unsigned ServerError = 0x08000000;
} // namespace VnTrcFlag

// The trace object of one module, and the carrier of the library's static
// operations. A VnTrc* of 0 (not yet created) or 1 (creation failed) is the absence
// of an object; member operations called through such a pointer test `this`.
class VNTRC_EXPORT VnTrc {
public:
    using TraceFunction = void (*)(const char* format, ...);
    using Accessor = VnTrc* (*)();

    VnTrc& operator=(const VnTrc& other);

    // --- trace objects and conditions ---------------------------------------
    bool ok() const;
    const char* moduleName();
    unsigned& bits();
    unsigned& commonBits();
    unsigned& serverBits();
    unsigned& filterId();
    int shmSize();
    static bool threadMatch(unsigned threadId);
    static bool active();
    static Accessor vnTrcObj();
    static bool isInitializing();

    // --- shared area and registry -------------------------------------------
    static QString getDirectory();
    static char* findModule(const char* name, unsigned** ppuBits);
    static char* findModule(const QString& name, unsigned** ppuBits);
    static char* getFirstModule(unsigned** ppuBits);
    static char* getNextModule(char* name, unsigned** ppuBits);

    // --- statements ----------------------------------------------------------
    TraceFunction setLineFile(int line, const char* file, int condition, bool markD);
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void traceModule(const char* module, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    void trcHex(const char* module, const char* text, const void* data, int length);

    // --- trace server ----------------------------------------------------------
    static int spawnProcess(const char* commandLine);
    static void setServer();

    // --- output settings ---------------------------------------------------------
    static unsigned fileSize();
    static void setFileSize(unsigned value);
    static unsigned numTraceFiles();
    static void setNumTraceFiles(unsigned value);
    static unsigned extendedBits();
    static void setExtendedBits(unsigned value);
    static void setRequiredLineCount(int value);

    // --- time and utilities -------------------------------------------------------
    static unsigned ms();
    static const char* at(unsigned* puMs = nullptr);
    static const char* atDate(unsigned* puMs = nullptr);
    static const char* ativ(unsigned* puPrevious);
    static const char* ativ(unsigned previous);
    static int atomicAdd(volatile int* target, int addend);
    static void sleep(int milliseconds);
    static void ods(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void nop();
    static bool always();
    static bool never();

    // --- process identity --------------------------------------------------------
    static unsigned pid();
    static const char* hostName();
    static const QString& fullHostName();
    static const QString& shortHostName();
    static unsigned ipAddr();

    // --- trace configuration -------------------------------------------------------
    static int readTraceConfigFromFile(const QString& fileName);
    static void activateKeyBitSet(bool readFile);
    static void deactivateKeyBitSet();

    // --- traced settings and file access ---------------------------------------------
    static QString getSettingsString(VnHmiSettingsQt& settings, const QString& key,
        const QString& entry, const QString& defaultValue);
    static qint64 getSettingsInt(
        VnHmiSettingsQt& settings, const QString& key, const QString& entry, qint64 defaultValue);
    static QStringList getSettingsEntries(VnHmiSettingsQt& settings, const QString& key);
    static bool writeSettingsString(VnHmiSettingsQt& settings, const QString& key,
        const QString& entry, const QString& value, const QString& comment);
    static bool writeSettingsInt(VnHmiSettingsQt& settings, const QString& key,
        const QString& entry, qint64 value, const QString& comment);
    static bool writeSettingsStringForced(VnHmiSettingsQt& settings, const QString& key,
        const QString& entry, const QString& value, const QString& comment, int callerTag);
    static bool deleteSettingsEntry(
        VnHmiSettingsQt& settings, const QString& key, const QString& entry);
    static bool deleteSettingsSection(VnHmiSettingsQt& settings, const QString& key);
    static const QString& emptyQString();
    static const char* QString2cz(const QString& text);
    static void enableQString2cz();
    static QString searchFile(VnHmiFileAccessQt& access, const QString& fileName,
        const QString& subPath, const QString& defaultPath);
    static QString hmiSaveFileName(
        VnHmiFileAccessQt& access, const QString& fileName, const QString& subPath);

protected:
    VnTrc(const char* moduleName, unsigned* puBits);
    ~VnTrc();

    // --- attach and registry ---------------------------------------------------
    static void init(const char* moduleName, const char** bitNames, const char** bitDescriptions,
        VnTrc** ppTrc, unsigned bitSetWord1, unsigned bitSetWord2);
    static int getExistingShmSize(
        int& lineCount, int& requiredSize, int& requiredLineCount, unsigned& fileSize);
    static int getConfigShmSize(int& lineCount, unsigned& fileSize);
    static void shmAdjust(int requested, int& lineCount, int& size);
    static bool assureDir(const char* directory);
    static bool assureCreateFile(const char* path);
    static unsigned* allocateModule(char* endPosition, const char* name);
    static unsigned hashKey(const char* text, unsigned start);
    static unsigned hashKey(unsigned value, unsigned start);
    static unsigned hashKey(const char** bitNames, const char** bitDescriptions,
        unsigned bitSetWord1, unsigned bitSetWord2);

    // --- line ring ---------------------------------------------------------------
    bool append(char* line, int length);
    bool _append(const char* piece, int length);
    bool waitContinue(unsigned timeoutMs);
    static void flushShm();
    static void waitTrace(unsigned timeoutMs);
    static void startTraceServer();

    // --- conditions ---------------------------------------------------------------
    static void initCachedInfo(VnTrcCachedInfo_& info, Accessor accessor);
    static bool accurateIf(
        unsigned levelWord, unsigned bits, VnTrcCachedInfo_& info, Accessor accessor);
    static bool accurateIfAny(
        unsigned levelWord, unsigned bits, VnTrcCachedInfo_& info, Accessor accessor);

    // --- formatting ------------------------------------------------------------------
    static void trace0(const char* format, ...);
    static void trace1(const char* format, ...);
    static void trace2(const char* format, ...);
    static void trace3(const char* format, ...);
    void _trace(VnTrcTracePointEnv_* record, const char* format, va_list args);
    static void trcHexWord(const unsigned char* data, int length, int position,
        unsigned char* hexOut, unsigned char* charOut);

    // --- log capture and switching -------------------------------------------------------
    void eventActivities();
    static void tracingOnOff(bool on);

    // --- settings text helpers -----------------------------------------------------------
    static QString settingsCombine(
        const QString& value, const QString& entry, const QString& comment);
    static QString settingsStringConditioning(const QString& text);

private:
    int get(char* buffer);
    static void releaseClient();

    VnTrc(const VnTrc&) = delete;

    // Library internals, the trace server, the control tool and the tests reach the
    // protected and private operations through this one class (src/frontend/vntrcprivate_p.h).
    friend class VnTrcPrivate;
    // The trace-point macros of vntrcpoint.h.
    friend struct VnTrcPoint_;

    const char* pcModuleName;
    unsigned* puBits;
};
