// Attaching a process to the shared trace area and registering modules.
//
// The first registration of a process attaches: under the init lock it opens or
// creates ".vntrc.shared" in the trace directory, checks or writes its header and maps
// it. A process that finds itself alone (nobody holds the shared reference lock) may
// delete and re-create a file whose header is bad or whose size no longer matches the
// wanted slot count; a process that is not alone never truncates or unlinks the file,
// since others have it mapped. A failed attach switches tracing off for the process.
#include "area/vntrcareaformat_p.h"
#include "area/vntrcdirectory_p.h"
#include "area/vntrcobjects_p.h"
#include "area/vntrcregistry_p.h"
#include "area/vntrcstate_p.h"
#include "capture/vntrccapture_p.h"
#include "frontend/vntrcidentity_p.h"
#include "ring/vntrcring_p.h"

#include "area/vntrcprivate_p.h"
#include "platform/vnplatform_p.h"
#include "vntrc/vnhmifileaccessqt.h"

#include <QDir>
#include <QFile>

#include <ace/OS_NS_sys_socket.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using VnTrcInternal::kAdminSize;
using VnTrcInternal::kInitialHeaderSize;
using VnTrcInternal::kMaxLineCount;
using VnTrcInternal::kMinLineCount;
using VnTrcInternal::kSlotSize;

namespace {

// Area files are whole pages, written a page of zeros at a time.
constexpr int kPageSize = 4096;

VnTrcShmAdmin_* const kAttachFailed = reinterpret_cast<VnTrcShmAdmin_*>(uintptr_t(1));

void storeHandle(VnTrc** handle, VnTrc* value)
{
    if (handle)
        VnAtomic::storeRelease(*handle, value);
}

// Incremented on entry to init, decremented on every way out.
struct InitCounterScope {
    InitCounterScope() { VnAtomic::add(VnTrc_::g_iInitCounter, 1); }
    ~InitCounterScope() { VnAtomic::add(VnTrc_::g_iInitCounter, -1); }
};

// Only the plain file: a FIFO planted under the name would block the attach (and with
// it, behind the init lock, every process that loads the library) once its buffer is full.
int openArea(const QByteArray& path, int flags)
{
    const int fd
        = ::open(path.constData(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0777);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Writes the initial header (admin words and the "VNTrc" record) at offset 0 of a
// zeroed admin block image.
void fillInitialHeader(VnTrcShmAdmin_& h, int lineCount, int size, unsigned fileSize)
{
    std::memset(&h, 0, size_t(kInitialHeaderSize));
    h.iLineCount = lineCount;
    h.iShmSize = size;
    h.iRequiredLineCount = lineCount;
    h.uFileSize = fileSize;
    h.uMagic = VnTrcInternal::kMagic;
    h.uVersion = VnTrcInternal::kVersion;
    h.uNumTraceFiles = 1;
    std::memcpy(h.acModules, "VNTrc", 6);
}

// Creates the area file with size bytes of zeros and the initial header; returns the
// reopened descriptor or -1 (errno set, message written).
int createAreaFile(const QByteArray& path, int lineCount, int size, unsigned fileSize)
{
    int fd = openArea(path, O_CREAT | O_TRUNC);
    if (fd < 0) {
        VnTrc::ods("VnTrc::init creat failed errno:%d\n", errno);
        return -1;
    }
    ::fchmod(fd, 0777);
    static const char zeros[kPageSize] = {};
    bool ok = true;
    for (int i = 0; ok && i < (size + kPageSize - 1) / kPageSize; ++i)
        ok = VnPlatform::writeAll(fd, zeros, sizeof zeros);
    VnTrcShmAdmin_ header;
    fillInitialHeader(header, lineCount, size, fileSize);
    ok = ok && ::lseek(fd, 0, SEEK_SET) == 0
        && VnPlatform::writeAll(fd, &header, size_t(kInitialHeaderSize));
    const int writeErrno = errno;
    ::close(fd);
    if (!ok) {
        VnTrc::ods("VnTrc::init creat failed errno:%d\n", writeErrno);
        return -1;
    }
    fd = openArea(path, 0);
    if (fd < 0)
        VnTrc::ods("VnTrc::init open failed errno:%d\n", errno);
    return fd;
}

// The slot count of an area of `size` bytes by the sizing rule (whole pages of
// 8192 + N * 256 bytes, N within the slot bounds), or -1 when no area has that size.
int lineCountOfSize(int64_t size)
{
    if (size % kPageSize != 0 || size < kAdminSize + int64_t(kMinLineCount) * kSlotSize)
        return -1;
    const int64_t n = (size - kAdminSize) / kSlotSize;
    return n <= kMaxLineCount ? int(n) : -1;
}

// The area's size: its header's claim when that is a size the sizing rule gives and the
// file holds, else the file's own size when that is one; -1 when neither is.
int64_t soundAreaSize(int32_t claimed, int64_t fileBytes)
{
    if (lineCountOfSize(claimed) > 0 && claimed <= fileBytes)
        return claimed;
    return lineCountOfSize(fileBytes) > 0 ? fileBytes : -1;
}

// The slot count wanted for the next creation; one below the minimum is damage and
// keeps the area's own count (one above the cap is capped by the sizing rule).
int soundRequiredLineCount(int32_t required, int lineCount)
{
    return required < kMinLineCount ? lineCount : required;
}

// Puts back the header words that the size fixes (the slot count and the size) and a
// required count below the minimum, with one line in the debug text file: a damaged
// header must not lock out the processes that attach after it.
void mendHeader(VnTrcShmAdmin_* admin, int lineCount, int size)
{
    const int32_t lines = VnAtomic::load(admin->iLineCount);
    const int32_t bytes = VnAtomic::load(admin->iShmSize);
    const int32_t required = VnAtomic::load(admin->iRequiredLineCount);
    const bool requiredDamaged = required < kMinLineCount;
    if (lines == lineCount && bytes == size && !requiredDamaged)
        return;
    VnAtomic::store(admin->iLineCount, lineCount);
    VnAtomic::store(admin->iShmSize, size);
    if (requiredDamaged)
        VnAtomic::store(admin->iRequiredLineCount, lineCount);
    VnTrc::ods("VnTrc::init: the area's header was damaged (line count %d, size %d, required "
               "line count %d); mended to line count %d and size %d, as the file's size says\n",
        int(lines), int(bytes), int(required), lineCount, size);
}

// The area's own size claims agree with each other and with the file on disk, so
// mapping it and indexing its slots stays inside the file.
bool headerConsistent(int fd, int size, int lineCount)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    return size >= kAdminSize + kMinLineCount * kSlotSize && size % kPageSize == 0
        && lineCount >= kMinLineCount && lineCount <= kMaxLineCount
        && int64_t(lineCount) * kSlotSize + kAdminSize <= size && st.st_size >= size;
}

bool ringWordDamaged(VnTrcShmAdmin_* admin, int lineCount)
{
    return !VnTrcInternal::ringWordSane(VnAtomic::load(admin->iRingIndices), lineCount);
}

void failAttach(VnTrc** handle)
{
    VnAtomic::storeRelease(VnTrc_::g_pTrace, kAttachFailed);
    storeHandle(handle, reinterpret_cast<VnTrc*>(uintptr_t(1)));
}

// Opens or creates the area, checks and maps it, under the init lock. Returns false after a failure
// (message written).
bool attachLocked()
{
    const QByteArray path = QFile::encodeName(VnTrcInternal::tracePath(".vntrc.shared"));

    VnTrcStaticObjects_* objects = new (std::nothrow) VnTrcStaticObjects_;
    if (!objects) {
        VnTrc::ods("VnTrc::init new failed errno:%d\n", errno);
        return false;
    }
    VnAtomic::storeRelease(VnTrc_::g_pObjects, objects);

    // Alone when nobody else holds the shared reference lock.
    const bool alone = objects->referenceLock.lock(VnPlatform::QtLockedFile::WriteLock, false);
    if (alone)
        objects->referenceLock.unlock();
    objects->referenceLock.lock(VnPlatform::QtLockedFile::ReadLock, true);

    int lineCount = -1, size = -1;
    unsigned fileSize = 0;
    int fd = openArea(path, 0);
    if (fd >= 0 && alone) {
        int l = -1, requiredSize = 0, requiredLines = 0;
        unsigned fs = 0;
        objects->areaFile = fd;
        const int existing = VnTrcPrivate::getExistingShmSize(l, requiredSize, requiredLines, fs);
        if (existing < 0 || !headerConsistent(fd, existing, l)) {
            ::close(fd);
            fd = -1;
            ::unlink(path.constData());
        } else if (existing != requiredSize) {
            ::close(fd);
            fd = -1;
            ::unlink(path.constData());
            lineCount = requiredLines;
            size = requiredSize;
            fileSize = fs;
        } else {
            lineCount = l;
            size = existing;
            fileSize = fs;
        }
    }
    if (fd < 0) {
        if (lineCount < 0)
            size = VnTrcPrivate::getConfigShmSize(lineCount, fileSize);
        fd = createAreaFile(path, lineCount, size, fileSize);
        if (fd < 0)
            return false;
    }
    objects->areaFile = fd;
    if (size < 0) {
        int requiredSize = 0, requiredLines = 0;
        size = VnTrcPrivate::getExistingShmSize(lineCount, requiredSize, requiredLines, fileSize);
        if (size < 0 || !headerConsistent(fd, size, lineCount)) {
            VnTrc::ods("VnTrc::init reading shmsize failed errno:%d\n", errno);
            return false;
        }
    }

    void* map = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        VnTrc::ods("ACE_OS::mmap failed errno:%d\n", errno);
        return false;
    }
    auto* admin = static_cast<VnTrcShmAdmin_*>(map);
    mendHeader(admin, lineCount, size);
    if (ringWordDamaged(admin, lineCount)) {
        const unsigned keptFileSize = admin->uFileSize;
        std::memset(map, 0, size_t(size));
        fillInitialHeader(*admin, lineCount, size, keptFileSize);
    }

    // The slot count is fixed for the life of the file: the ring works with the count
    // checked here, never with what the admin block says later.
    VnTrcInternal::setRingGeometry(lineCount);
    VnTrc_::g_pLines = reinterpret_cast<VnTrcShmLine_*>(static_cast<char*>(map) + kAdminSize);
    VnTrc_::g_uPid = unsigned(::getpid());
    VnTrcInternal::computeProcessName();
    VnAtomic::storeRelease(VnTrc_::g_puTrcFlags,
        reinterpret_cast<unsigned*>(static_cast<char*>(map) + VnTrcInternal::kCommonFlagsOffset));
    // [R4] release: the geometry and g_pLines above come first (see the ring's protocol).
    VnAtomic::storeRelease(VnTrc_::g_pTrace, admin);
    return true;
}

// Attaches under the init lock unless an earlier attempt decided. Returns true when the
// area is attached now.
bool attach(VnTrc** handle)
{
    VnTrcLock initLock(VnTrcInternal::tracePath(".vntrc.initMtx"), VnTrcLock::NoLocking);
    if (!VnTrcInternal::takeInitLock(initLock, "VnTrc::init")) {
        failAttach(handle);
        return false;
    }
    if (VnAtomic::loadAcquire(VnTrc_::g_pTrace) != nullptr) {
        if (VnTrcInternal::attached())
            return true;
        storeHandle(handle, reinterpret_cast<VnTrc*>(uintptr_t(1)));
        return false;
    }
    if (!attachLocked()) {
        failAttach(handle);
        return false;
    }
    return true;
}

// Writes the module strings file: 28 x (name "\n" description "\n"), then both words.
bool writeStringsFile(
    const char* module, const char** names, const char** descs, unsigned w1, unsigned w2)
{
    const QByteArray path = QFile::encodeName(VnTrcInternal::tracePath(".vntrc_")) + module;
    // Anybody may plant a FIFO, a symlink or a second name of another file here: open
    // without blocking or following, and empty only the plain file with one name.
    const int fd
        = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0777);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1
        || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    QByteArray content;
    for (int i = 0; i < VnTrcCondition::kBitCount; ++i) {
        content += (names && names[i]) ? names[i] : "";
        content += '\n';
        content += (descs && descs[i]) ? descs[i] : "";
        content += '\n';
    }
    for (unsigned w : { w1, w2 })
        for (int i = 0; i < 4; ++i)
            content += char((w >> (8 * i)) & 0xFF);
    VnPlatform::writeAll(fd, content.constData(), size_t(content.size()));
    ::fchmod(fd, 0777);
    ::close(fd);
    return true;
}

unsigned definedBitsMask(const char** names)
{
    unsigned mask = 0;
    for (int i = 0; i < VnTrcCondition::kBitCount; ++i) {
        const char c = (names && names[i]) ? names[i][0] : 0;
        if (c != '!' && c != '%' && c != '?')
            mask |= 1u << i;
    }
    return mask;
}

void registerModule(const char* module, const char** names, const char** descs, VnTrc** handle,
    unsigned w1, unsigned w2)
{
    QMutexLocker locker(&VnTrc_::g_pObjects->registrationMutex);
    if (VnAtomic::loadAcquire(*handle) != nullptr)
        return;

    unsigned* bits = VnTrcInternal::findOrAddModule(module).bits;
    if (!bits) {
        VnTrc::ods("VnTrc::init out of modules (increase VN_TRC_SHM_ADMIN_PAGECOUNT)\n");
        storeHandle(handle, reinterpret_cast<VnTrc*>(uintptr_t(1)));
        return;
    }
    const unsigned h = VnTrcPrivate::hashKey(names, descs, w1, w2);
    if (VnAtomic::load(bits[1]) != h) {
        VnAtomic::store(bits[1], h);
        VnTrcLock initLock(VnTrcInternal::tracePath(".vntrc.initMtx"), VnTrcLock::NoLocking);
        if (VnTrcInternal::takeInitLock(initLock, "VnTrc::init strings file")
            && writeStringsFile(module, names, descs, w1, w2))
            VnAtomic::store(bits[2], definedBitsMask(names));
        initLock.unlock();
        VnTrcPrivate::flushShm();
    }
    VnTrcInternal::installQtMessageHandler();
    VnTrc* object = VnTrcPrivate::newObject(module, bits);
    storeHandle(handle, object);
}

} // namespace

void VnTrc::init(const char* moduleName, const char** bitNames, const char** bitDescriptions,
    VnTrc** ppTrc, unsigned bitSetWord1, unsigned bitSetWord2)
{
    if (VnAtomic::loadAcquire(VnTrc_::g_pTrace) == kAttachFailed) {
        storeHandle(ppTrc, reinterpret_cast<VnTrc*>(uintptr_t(1)));
        return;
    }
    InitCounterScope counting;
    if (!moduleName || !ppTrc)
        return;
    if (VnAtomic::loadAcquire(VnTrc_::g_pTrace) == nullptr && !attach(ppTrc))
        return;
    if (!VnTrcInternal::attached())
        return;
    registerModule(moduleName, bitNames, bitDescriptions, ppTrc, bitSetWord1, bitSetWord2);
}

bool VnTrc::isInitializing()
{
    return VnAtomic::load(VnTrc_::g_iInitCounter) != 0;
}

int VnTrc::getExistingShmSize(
    int& lineCount, int& requiredSize, int& requiredLineCount, unsigned& fileSize)
{
    VnTrcStaticObjects_* objects = VnTrc_::g_pObjects;
    const int fd = objects ? objects->areaFile : -1;
    VnTrcShmAdmin_ header;
    struct stat st;
    lineCount = -1;
    if (fd < 0 || ::pread(fd, &header, size_t(kInitialHeaderSize), 0) != kInitialHeaderSize
        || header.uMagic != VnTrcInternal::kMagic || header.uVersion != VnTrcInternal::kVersion
        || ::fstat(fd, &st) != 0)
        return -1;
    // The size decides the slot count; the header's copies of either are checked
    // against it and mended after the map (mendHeader), never trusted.
    const int64_t size = soundAreaSize(header.iShmSize, st.st_size);
    if (size < 0)
        return -1;
    lineCount = lineCountOfSize(size);
    shmAdjust(soundRequiredLineCount(header.iRequiredLineCount, lineCount), requiredLineCount,
        requiredSize);
    fileSize = header.uFileSize;
    return int(size);
}

bool VnTrc::assureCreateFile(const char* path)
{
    if (!path)
        return false;
    ::unlink(path);
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(path);
    return true;
}

bool VnTrc::assureDir(const char* directory)
{
    if (!directory)
        return false;
    char probe[4096];
    snprintf(probe, sizeof probe, "%s/vntrc_%d_%d.dirTest", directory, int(::getpid()),
        int(VnPlatform::threadId()));
    if (assureCreateFile(probe))
        return true;
    const QByteArray d(directory);
    if (d.isEmpty() || d == "/" || d == "//" || (d.size() == 2 && d[1] == ':'))
        return false;
    const int slash = d.lastIndexOf('/');
    const QByteArray parent = slash < 0 ? QByteArray() : d.left(slash);
    if (!assureDir(parent.constData()))
        return false;
    if (::mkdir(directory, 0755) != 0 && errno != EEXIST)
        return false;
    return assureCreateFile(probe);
}
