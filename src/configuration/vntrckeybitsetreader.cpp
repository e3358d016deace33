// The key-bit-set reader: loads a key-bit-set file into the module words of the shared
// area and the output settings into the settings store.
//
// The file is an ini file read through the settings store, one lookup per key. The
// reader switches every module off first, reads all sections into a pending list and
// stores the new words in one pass at the end: once the last section is read, every
// new word appears at once, however slow the store was.
#include "frontend/vntrcprivate_p.h"
#include "configuration/vntrcswitch_p.h"

#include "vntrc/vnhmisettingsqt.h"
#include "frontend/vntrcown_p.h"

#include <QByteArray>
#include <QStringList>
#include <QVariant>

#include <cstdint>

using namespace VnTrcInternal;

namespace {

constexpr int kMaxPendingChanges = 400;
constexpr int kBitCount = 28;
const char* const kDefaultFileName = "vntrc_keybitset.ini";
const char* const kConfigKey = "vntrccfg/config";
const char* const kModulePrefix = "Modul_";
constexpr int kModulePrefixLength = 6;
constexpr uint32_t kMissing = 0xFFFFFFFFu;

// The key names of a module section, built once per process: "Bit00" ... "Bit27".
const QString& bitKey(int bit)
{
    static const QStringList keys = [] {
        QStringList list;
        for (int i = 0; i < kBitCount; ++i)
            list << QStringLiteral("Bit%1").arg(i, 2, 10, QLatin1Char('0'));
        return list;
    }();
    return keys[bit];
}

const QString& levelKey()
{
    static const QString key = QStringLiteral("Level");
    return key;
}

// The values of section "KeyBitSetCommon"; integers keep their low 32 bits and
// kMissing stands for a missing key (so a stored -1 counts as missing too).
struct CommonKeys {
    QString fileSinkPath;
    uint32_t fileSize = kMissing;
    uint32_t numTraceFiles = kMissing;
    uint32_t extendedBits = kMissing;
    uint32_t fileQueueSize = kMissing;
    uint32_t shmBufferSize = kMissing;
    uint32_t stdoutQueueSize = kMissing;
    uint32_t viewHistorySize = kMissing;
    uint32_t viewQueueSize = kMissing;
};

struct PendingChange {
    unsigned* puBits;
    unsigned uWord;
};

// Where the file is: its name and, when the path names one, the one configuration
// directory. The path splits at its last "\" or "/"; a path without either is a file
// name looked up in the store's default places.
struct FileLocation {
    QString fileName;
    QString directory;
    bool hasDirectory = false;
};

FileLocation locate(const QString& path)
{
    FileLocation location;
    if (path.isEmpty()) {
        location.fileName = QLatin1String(kDefaultFileName);
        return location;
    }
    const int split = qMax(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    if (split < 0) {
        location.fileName = path;
        return location;
    }
    location.fileName = path.mid(split + 1);
    location.directory = path.left(split);
    // "/name.ini" names the root directory, not an empty (current) one.
    if (location.directory.isEmpty())
        location.directory = QStringLiteral("/");
    location.hasDirectory = true;
    return location;
}

uint32_t readCommonInt(VnHmiSettingsQt& store, const QString& section, const char* key)
{
    return uint32_t(VnTrc::getSettingsInt(store, section, QLatin1String(key), -1));
}

CommonKeys readCommonKeys(VnHmiSettingsQt& store, const QString& fileName)
{
    const QString section = fileName + QStringLiteral("/KeyBitSetCommon");
    CommonKeys keys;
    keys.fileSinkPath =
        VnTrc::getSettingsString(store, section, QStringLiteral("FileSinkPath"), VnTrc::emptyQString());
    keys.fileSize = readCommonInt(store, section, "FileSize");
    keys.numTraceFiles = readCommonInt(store, section, "NumTraceFiles");
    keys.extendedBits = readCommonInt(store, section, "ExtendedBits");
    keys.fileQueueSize = readCommonInt(store, section, "FileQueueSize");
    keys.shmBufferSize = readCommonInt(store, section, "ShmBufferSize");
    keys.stdoutQueueSize = readCommonInt(store, section, "StdoutQueueSize");
    keys.viewHistorySize = readCommonInt(store, section, "ViewHistorySize");
    keys.viewQueueSize = readCommonInt(store, section, "ViewQueueSize");
    return keys;
}

// The bits word a module section stands for. A bit key counts as on for any value
// other than 0: the format defines only 0 and 1, and "2" or "-1" reads as a user's
// "on" more plausibly than as "off". A value that is not a number reads as 0 (off).
// Each key affects only its own bit; bit 31 of the result is always 0.
unsigned readModuleWord(VnHmiSettingsQt& store, const QString& section)
{
    unsigned bits = 0;
    for (int bit = kBitCount - 1; bit >= 0; --bit) {
        if (VnTrc::getSettingsInt(store, section, bitKey(bit), 0) != 0)
            bits |= 1u << bit;
    }
    // Levels 1..8 give the fields 0..7; any other level wraps (0 behaves as 8).
    const uint64_t level = uint64_t(VnTrc::getSettingsInt(store, section, levelKey(), 1));
    return unsigned(((level - 1) & 7u) << 28) | bits;
}

// The bits word of module `name`, registering the module when it is new; null when
// the table has no room (reported).
unsigned* moduleBitsWord(const QByteArray& name)
{
    unsigned* puBits = nullptr;
    char* pcEnd = VnTrc::findModule(name.constData(), &puBits);
    if (puBits != nullptr)
        return puBits;
    puBits = VnTrcPrivate::allocateModule(pcEnd, name.constData());
    if (puBits == nullptr)
        VnTrc::ods("VnTrc::evaluateKeyBitSet out of modules (increase VN_TRC_SHM_ADMIN_PAGECOUNT)\n");
    return puBits;
}

// Reads every "Modul_" section into the pending list, in the store's order. Sections
// with another name, and the section named exactly "Modul_", are skipped; so is a
// name with a zero byte, which no registered module can carry.
int readModuleSections(VnHmiSettingsQt& store, const QString& fileName,
                       PendingChange (&pending)[kMaxPendingChanges])
{
    int count = 0;
    const QStringList sections = VnTrc::getSettingsEntries(store, fileName);
    for (const QString& section : sections) {
        const QByteArray utf8 = section.toUtf8();
        if (!utf8.startsWith(kModulePrefix))
            continue;
        const QByteArray moduleName = utf8.mid(kModulePrefixLength);
        if (moduleName.isEmpty() || moduleName.contains('\0'))
            continue;
        const unsigned word = readModuleWord(store, fileName + QLatin1Char('/') + section);
        unsigned* puBits = moduleBitsWord(moduleName);
        if (puBits == nullptr)
            continue;
        if (word != VnAtomic::load(*puBits) && count < kMaxPendingChanges)
            pending[count++] = PendingChange{puBits, word};
    }
    return count;
}

// Copies the common keys that are present into "vntrccfg/config"; true when any was.
bool applyCommonKeys(const CommonKeys& keys)
{
    VnHmiSettingsQt store(VnTrc::getDirectory());
    const QString configKey = QLatin1String(kConfigKey);
    bool applied = false;
    if (!keys.fileSinkPath.isEmpty()) {
        store.writeEntry(configKey, QStringLiteral("VN_TRC_TRACE_FILE"), QVariant(keys.fileSinkPath));
        applied = true;
    }
    if (keys.fileSize != kMissing) {
        VnTrc::setFileSize(keys.fileSize);
        applied = true;
    }
    if (keys.numTraceFiles != kMissing) {
        VnTrc::setNumTraceFiles(keys.numTraceFiles);
        applied = true;
    }
    if (keys.extendedBits != kMissing) {
        store.writeEntry(configKey, QStringLiteral("VN_TRC_EXTENDED_BITS"),
                         QVariant(static_cast<unsigned>(keys.extendedBits)));
        applied = true;
    }
    const struct {
        uint32_t value;
        const char* entry;
    } intSettings[] = {
        {keys.fileQueueSize, "VN_TRC_FILE_QUEUE_SIZE"},
        {keys.shmBufferSize, "VN_TRC_SHM_BUFFER_SIZE"},
        {keys.stdoutQueueSize, "VN_TRC_STDOUT_QUEUE_SIZE"},
        {keys.viewHistorySize, "VN_TRC_TRACE_VIEW_HISTORY_SIZE"},
        {keys.viewQueueSize, "VN_TRC_TRACE_VIEW_QUEUE_SIZE"},
    };
    for (const auto& setting : intSettings) {
        if (setting.value == kMissing)
            continue;
        store.writeEntry(configKey, QLatin1String(setting.entry),
                         QVariant(static_cast<int>(setting.value)));
        applied = true;
    }
    return applied;
}

} // namespace

// Loads a key bit set: 0 when no shared area is attached (nothing read or changed),
// else 1, also for a file that is missing or unreadable (every module then ends off).
// Takes no lock of its own; any thread.
int VnTrc::readTraceConfigFromFile(const QString& path)
{
    if (!attached())
        return 0;

    VnHmiSettingsQt fileStore;
    const FileLocation location = locate(path);
    if (location.hasDirectory)
        fileStore.defineConfigDirectories(QStringList{location.directory});
    // A path that ends in a separator names no file: it reads as a missing one.
    const bool haveFile = !location.fileName.isEmpty();

    const CommonKeys common = haveFile ? readCommonKeys(fileStore, location.fileName) : CommonKeys();

    const SwitchOffResult switchedOff = switchAllModulesOff();

    PendingChange pending[kMaxPendingChanges];
    const int pendingCount = haveFile ? readModuleSections(fileStore, location.fileName, pending) : 0;

    if (applyCommonKeys(common)) {
        ownModuleObj();
        // Tells the trace server that its output settings changed.
        VnAtomic::orBits(VnTrc_::g_pTrace->uServerBits, 0x100u);
    }

    for (int i = 0; i < pendingCount; ++i)
        VnAtomic::store(*pending[i].puBits, pending[i].uWord);

    if (pendingCount > 0 || switchedOff.anyOtherOn)
        flushShm();
    return 1;
}
