// The key-bit-set reader: loads a key-bit-set file into the module words of the shared
// area and the output settings into the settings store.
//
// The file is an ini file read through the settings store, one lookup per key. The
// reader switches every module off first, reads all sections into a pending list and
// stores the new words in one pass at the end: once the last section is read, every
// new word appears at once, however slow the store was.
//
// The path names the file exactly, as the writer writes it: the store's rule that adds
// ".ini" to a settings name without an extension does not apply to it.
//
// When asked for a report (vntrcctl), the reader also says what it skipped: lines the
// store could not read, unknown keys and sections, bit values other than 0 and 1, and
// modules that the file creates. These checks cost extra lookups, made only then.
#include "area/vntrcareaformat_p.h"
#include "area/vntrcprivate_p.h"
#include "area/vntrcregistry_p.h"
#include "area/vntrcstate_p.h"
#include "configuration/vntrckeybitset_p.h"
#include "configuration/vntrcswitch_p.h"

#include "frontend/vntrcown_p.h"
#include "frontend/vntrcsettings_p.h"
#include "vntrc/vnhmisettingsqt.h"

#include <QByteArray>
#include <QFileInfo>
#include <QStringList>
#include <QVariant>

#include <cstdint>

using namespace VnTrcInternal;

namespace {

constexpr int kMaxPendingChanges = 400;
constexpr int kBitCount = VnTrcCondition::kBitCount;
const char* const kDefaultFileName = "vntrc_keybitset.ini";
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
    unsigned* bits;
    unsigned word;
};

// One module section as read: the module, its word, and its bits word when the module
// is registered (or was registered by this read).
struct ModuleSection {
    QByteArray name;
    unsigned word = 0;
    unsigned* bitsWord = nullptr;
};

constexpr unsigned kTraceBitsMask = VnTrcCondition::kBitsMask;
constexpr int kLevelCount = 8;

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

// The key of section "KeyBitSetCommon" that sets setting id.
QString commonKey(VnTrcSettings::Id id)
{
    return QLatin1String(VnTrcSettings::setting(id).keyBitSetKey);
}

uint32_t readCommonInt(VnHmiSettingsQt& store, const QString& section, VnTrcSettings::Id id)
{
    return uint32_t(VnTrc::getSettingsInt(store, section, commonKey(id), -1));
}

QString commonSection(const QString& fileName)
{
    return fileName + QStringLiteral("/KeyBitSetCommon");
}

CommonKeys readCommonKeys(VnHmiSettingsQt& store, const QString& fileName)
{
    using VnTrcSettings::Id;
    const QString section = commonSection(fileName);
    CommonKeys keys;
    keys.fileSinkPath
        = VnTrc::getSettingsString(store, section, commonKey(Id::TraceFile), VnTrc::emptyQString());
    keys.fileSize = readCommonInt(store, section, Id::FileSize);
    keys.numTraceFiles = readCommonInt(store, section, Id::NumTraceFiles);
    keys.extendedBits = readCommonInt(store, section, Id::ExtendedBits);
    keys.fileQueueSize = readCommonInt(store, section, Id::FileQueueSize);
    keys.shmBufferSize = readCommonInt(store, section, Id::ShmBufferSize);
    keys.stdoutQueueSize = readCommonInt(store, section, Id::StdoutQueueSize);
    keys.viewHistorySize = readCommonInt(store, section, Id::ViewHistorySize);
    keys.viewQueueSize = readCommonInt(store, section, Id::ViewQueueSize);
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
    return VnTrcCondition::levelWord(unsigned(level)) | bits;
}

// The bits word of module `name`, registering the module when it is new (unless
// register is false); null when it is not registered or the table has no room
// (reported).
unsigned* moduleBitsWord(const QByteArray& name, bool registerNew, bool* created)
{
    if (!registerNew) {
        unsigned* bits = nullptr;
        VnTrc::findModule(name.constData(), &bits);
        *created = bits == nullptr;
        return bits;
    }
    const VnTrcInternal::ModuleRecordResult record
        = VnTrcInternal::findOrAddModule(name.constData());
    *created = record.outcome != VnTrcInternal::ModuleRecord::Found;
    unsigned* bits = record.bits;
    if (bits == nullptr)
        VnTrc::ods(
            "VnTrc::evaluateKeyBitSet out of modules (increase VN_TRC_SHM_ADMIN_PAGECOUNT)\n");
    return bits;
}

QByteArray quoted(const QString& text)
{
    return '"' + text.toUtf8() + '"';
}

// Warns about the keys of section that the reader does not know.
void checkKeys(VnHmiSettingsQt& store, const QString& fileName, const QString& section,
    bool (*known)(const QString&), KeyBitSetReport* report)
{
    QStringList keys;
    store.listEntries(fileName + QLatin1Char('/') + section, keys);
    for (const QString& key : keys)
        if (!known(key))
            report->warnings.append(
                '[' + section.toUtf8() + "] " + quoted(key) + ": unknown key, not read");
}

bool knownCommonKey(const QString& key)
{
    for (const VnTrcSettings::Setting& setting : VnTrcSettings::kSettings)
        if (setting.keyBitSetKey != nullptr && key == QLatin1String(setting.keyBitSetKey))
            return true;
    return false;
}

bool knownModuleKey(const QString& key)
{
    if (key == levelKey())
        return true;
    for (int bit = 0; bit < kBitCount; ++bit)
        if (key == bitKey(bit))
            return true;
    return false;
}

// Warns about bit values other than 0 and 1 and levels outside 1..8 of one section.
void checkModuleValues(VnHmiSettingsQt& store, const QString& fileName, const QString& section,
    KeyBitSetReport* report)
{
    const QString key = fileName + QLatin1Char('/') + section;
    QStringList present;
    store.listEntries(key, present);
    const QByteArray where = '[' + section.toUtf8() + "] ";
    for (int bit = 0; bit < kBitCount; ++bit) {
        if (!present.contains(bitKey(bit)))
            continue;
        const QString value
            = VnTrc::getSettingsString(store, key, bitKey(bit), VnTrc::emptyQString());
        if (value == QLatin1String("0") || value == QLatin1String("1"))
            continue;
        const bool on = VnTrc::getSettingsInt(store, key, bitKey(bit), 0) != 0;
        report->warnings.append(where + bitKey(bit).toUtf8() + " = " + quoted(value)
            + ": bits are 0 or 1; this reads as " + (on ? "1 (on)" : "0 (off)"));
    }
    if (present.contains(levelKey())) {
        const qint64 level = VnTrc::getSettingsInt(store, key, levelKey(), 1);
        if (level < 1 || level > kLevelCount) {
            const QString value
                = VnTrc::getSettingsString(store, key, levelKey(), VnTrc::emptyQString());
            report->warnings.append(where + "Level = " + quoted(value)
                + ": levels are 1 to 8; this reads as level "
                + QByteArray::number(int(((uint64_t(level) - 1) & 7u) + 1)));
        }
    }
}

// Warns about the lines of the file that the store could not read.
void checkLines(VnHmiSettingsQt& store, const QString& fileName, KeyBitSetReport* report)
{
    QList<VnHmiSettingsQt::UnreadableLine> lines;
    store.listUnreadableLines(fileName, lines);
    for (const VnHmiSettingsQt::UnreadableLine& line : lines) {
        QByteArray text = "line " + QByteArray::number(line.number) + ": ";
        if (line.header)
            text += "cannot read the section header \"" + line.text.trimmed()
                + "\" (a header is \"[name]\" alone on its line); its "
                + QByteArray::number(line.skippedEntries)
                + (line.skippedEntries == 1 ? " entry is" : " entries are")
                + " skipped up to the next header";
        else
            text += "cannot read \"" + line.text.trimmed() + "\" (not \"key = value\"); skipped";
        report->warnings.append(text);
    }
}

// At most this many skipped sections are named in the debug text file per read; a file
// every user may write must not fill it.
constexpr int kSkippedSectionsNamed = 16;

// Text of the file for a line of the debug text file: no byte of it ends the line.
QByteArray debugText(const QByteArray& text)
{
    QByteArray out = text.left(200);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

// Names, in the debug text file, each section whose header the store could not read
// ("[Modul_X]   # comment" among them): its entries belong to no section and are
// skipped, and a hand-edited file would otherwise lose their bits without a word.
void reportSkippedSections(VnHmiSettingsQt& store, const QString& fileName)
{
    QList<VnHmiSettingsQt::UnreadableLine> lines;
    if (store.listUnreadableLines(fileName, lines) < 0)
        return;
    const QByteArray path = debugText(store.filePath(fileName).toUtf8());
    int named = 0;
    int skipped = 0;
    for (const VnHmiSettingsQt::UnreadableLine& line : lines) {
        if (!line.header)
            continue;
        if (named++ < kSkippedSectionsNamed)
            VnTrc::ods(
                "VnTrc::evaluateKeyBitSet %s line %d: section header \"%s\" not read (a header is "
                "\"[name]\" alone on its line, without a comment); its %d %s skipped\n",
                path.constData(), line.number, debugText(line.text.trimmed()).constData(),
                line.skippedEntries, line.skippedEntries == 1 ? "entry is" : "entries are");
        else
            ++skipped;
    }
    if (skipped > 0)
        VnTrc::ods("VnTrc::evaluateKeyBitSet %s: %d more section headers not read\n",
            path.constData(), skipped);
}

// Reads every "Modul_" section, in the store's order. Sections with another name, and
// the section named exactly "Modul_", are skipped; so is a name with a zero byte, which
// no registered module can carry, and a name that is not valid UTF-8, which would read
// as another module. New modules are registered when registerNew is true.
QList<ModuleSection> readModuleSections(
    VnHmiSettingsQt& store, const QString& fileName, bool registerNew, KeyBitSetReport* report)
{
    QList<ModuleSection> read;
    const QStringList sections = VnTrc::getSettingsEntries(store, fileName);
    for (const QString& section : sections) {
        const QByteArray utf8 = section.toUtf8();
        if (!utf8.startsWith(kModulePrefix)) {
            if (report != nullptr && section == QLatin1String("KeyBitSetCommon"))
                checkKeys(store, fileName, section, knownCommonKey, report);
            else if (report != nullptr)
                report->warnings.append('[' + utf8
                    + "]: not read (sections are [KeyBitSetCommon] and "
                      "[Modul_<module name>])");
            continue;
        }
        const QByteArray moduleName = utf8.mid(kModulePrefixLength);
        const char* unstorable = section.contains(QChar::ReplacementCharacter)
            ? "the module name is not valid UTF-8"
            : moduleName.isEmpty() || moduleName.contains('\0') ? "no module name"
                                                                : nullptr;
        if (unstorable != nullptr) {
            if (report != nullptr)
                report->warnings.append('[' + utf8 + "]: " + unstorable + "; not read");
            continue;
        }
        if (report != nullptr) {
            checkKeys(store, fileName, section, knownModuleKey, report);
            checkModuleValues(store, fileName, section, report);
        }
        ModuleSection entry;
        entry.name = moduleName;
        entry.word = readModuleWord(store, fileName + QLatin1Char('/') + section);
        bool created = false;
        entry.bitsWord = moduleBitsWord(moduleName, registerNew, &created);
        if (report != nullptr && created)
            report->created.append(moduleName);
        if (entry.bitsWord == nullptr && registerNew)
            continue; // no room in the table (reported)
        read.append(entry);
    }
    return read;
}

// One output setting that the common keys write, in the order they are applied.
struct CommonSetting {
    const char* entry;
    QVariant value;
    void (*setter)(unsigned); // the setting has an operation of its own
    uint32_t number = 0; // the value for the setter
};

QList<CommonSetting> commonSettings(const CommonKeys& keys)
{
    using VnTrcSettings::Id;
    using VnTrcSettings::name;
    QList<CommonSetting> settings;
    if (!keys.fileSinkPath.isEmpty())
        settings.append({ name(Id::TraceFile), QVariant(keys.fileSinkPath), nullptr });
    if (keys.fileSize != kMissing)
        settings.append({ name(Id::FileSize), QVariant(unsigned(keys.fileSize)), VnTrc::setFileSize,
            keys.fileSize });
    if (keys.numTraceFiles != kMissing)
        settings.append({ name(Id::NumTraceFiles), QVariant(int(keys.numTraceFiles)),
            VnTrc::setNumTraceFiles, keys.numTraceFiles });
    if (keys.extendedBits != kMissing)
        settings.append({ name(Id::ExtendedBits), QVariant(unsigned(keys.extendedBits)), nullptr });
    const struct {
        uint32_t value;
        Id id;
    } intSettings[] = {
        { keys.fileQueueSize, Id::FileQueueSize },
        { keys.shmBufferSize, Id::ShmBufferSize },
        { keys.stdoutQueueSize, Id::StdoutQueueSize },
        { keys.viewHistorySize, Id::ViewHistorySize },
        { keys.viewQueueSize, Id::ViewQueueSize },
    };
    for (const auto& setting : intSettings)
        if (setting.value != kMissing)
            settings.append({ name(setting.id), QVariant(int(setting.value)), nullptr });
    return settings;
}

// Copies the common keys that are present into "vntrccfg/config"; true when any was.
bool applyCommonKeys(const QList<CommonSetting>& settings)
{
    VnHmiSettingsQt store(VnTrc::getDirectory());
    const QString configKey = VnTrcSettings::configKey();
    for (const CommonSetting& setting : settings) {
        if (setting.setter != nullptr)
            setting.setter(setting.number);
        else
            store.writeEntry(configKey, QLatin1String(setting.entry), setting.value);
    }
    return !settings.isEmpty();
}

void reportSettings(const QList<CommonSetting>& settings, KeyBitSetReport* report)
{
    VnHmiSettingsQt store(VnTrc::getDirectory());
    const QString configKey = VnTrcSettings::configKey();
    for (const CommonSetting& setting : settings) {
        KeyBitSetReport::SettingChange change;
        change.entry = QLatin1String(setting.entry);
        QVariant before;
        change.wasSet = store.readConfigEntry(configKey, change.entry, before) >= 0;
        change.before = change.wasSet ? before.toString() : QString();
        change.after = setting.value.toString();
        report->settings.append(change);
    }
}

struct TableWord {
    QByteArray module;
    unsigned word;
};

QList<TableWord> tableWords()
{
    QList<TableWord> words;
    unsigned* bits = nullptr;
    for (char* module = VnTrc::getFirstModule(&bits); module != nullptr && *module != '\0';
         module = VnTrc::getNextModule(module, &bits))
        words.append(TableWord { QByteArray(module), VnAtomic::load(*bits) });
    return words;
}

// The report's word changes from the table before and after (known modules first, in
// table order; new ones after).
void reportWords(
    const QList<TableWord>& before, const QList<TableWord>& after, KeyBitSetReport* report)
{
    for (const TableWord& now : after) {
        const TableWord* old = nullptr;
        for (const TableWord& b : before)
            if (b.module == now.module)
                old = &b;
        if (old == nullptr || old->word != now.word)
            report->words.append({ now.module, old ? old->word : 0u, now.word, old == nullptr });
    }
}

// What the table would hold after reading sections: every module off but those the
// file switches on (at most kMaxPendingChanges of them), new modules appended.
QList<TableWord> wordsAfter(const QList<TableWord>& before, const QList<ModuleSection>& sections)
{
    QList<TableWord> after;
    for (const TableWord& b : before)
        after.append(TableWord { b.module, 0u });
    int pending = 0;
    for (const ModuleSection& section : sections) {
        if (section.word == 0)
            continue;
        if (pending++ >= kMaxPendingChanges)
            break;
        bool found = false;
        for (TableWord& a : after)
            if (a.module == section.name) {
                a.word = section.word;
                found = true;
            }
        if (!found)
            after.append(TableWord { section.name, section.word });
    }
    // A module that the file only names is registered, with the word 0.
    for (const ModuleSection& section : sections) {
        bool found = false;
        for (const TableWord& a : after)
            found = found || a.module == section.name;
        if (!found)
            after.append(TableWord { section.name, 0u });
    }
    return after;
}

KeyBitSetReport::File fileState(VnHmiSettingsQt& store, const QString& fileName)
{
    QStringList sections;
    if (store.listSections(fileName, sections) >= 0)
        return KeyBitSetReport::File::Read;
    return QFileInfo::exists(store.filePath(fileName)) ? KeyBitSetReport::File::Unreadable
                                                       : KeyBitSetReport::File::Missing;
}

} // namespace

const char* VnTrcInternal::unstorableModuleName(const QByteArray& name)
{
    if (name.isEmpty())
        return "the name is empty";
    if (name.contains('\n') || name.contains('\r') || name.contains('\0'))
        return "the name holds a line break";
    const QString decoded = QString::fromUtf8(name);
    if (decoded.toUtf8() != name || decoded.contains(QChar::ReplacementCharacter))
        return "the name is not valid UTF-8";
    // The store drops what QByteArray::trimmed drops.
    if (name.back() != name.trimmed().back())
        return "the name ends in a blank";
    return nullptr;
}

const char* VnTrcInternal::unstorableValue(const QString& value)
{
    if (value.contains(QLatin1Char('#')))
        return "it holds \"#\", which starts a comment in a key-bit-set file";
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
        return "it holds a line break";
    if (value != value.trimmed())
        return "it begins or ends with a blank";
    return nullptr;
}

int VnTrcInternal::readKeyBitSet(const QString& path, KeyBitSetMode mode, KeyBitSetReport* report)
{
    if (!attached())
        return 0;

    VnHmiSettingsQt fileStore;
    fileStore.setExactFileNames(true);
    const FileLocation location = locate(path);
    if (location.hasDirectory)
        fileStore.defineConfigDirectories(QStringList { location.directory });
    // A path that ends in a separator names no file: it reads as a missing one.
    const bool haveFile = !location.fileName.isEmpty();

    if (report != nullptr || mode != KeyBitSetMode::Apply) {
        KeyBitSetReport local;
        KeyBitSetReport* r = report != nullptr ? report : &local;
        r->path = haveFile ? fileStore.filePath(location.fileName)
                           : location.directory + QLatin1Char('/');
        r->file
            = haveFile ? fileState(fileStore, location.fileName) : KeyBitSetReport::File::Missing;
        if (mode != KeyBitSetMode::Apply && r->file != KeyBitSetReport::File::Read)
            return 1;
        if (report != nullptr && r->file == KeyBitSetReport::File::Read)
            checkLines(fileStore, location.fileName, report);
    }
    const bool apply = mode != KeyBitSetMode::DryRun;

    const CommonKeys common
        = haveFile ? readCommonKeys(fileStore, location.fileName) : CommonKeys();
    const QList<CommonSetting> settings = commonSettings(common);
    if (report != nullptr)
        reportSettings(settings, report);

    const QList<TableWord> before = report != nullptr ? tableWords() : QList<TableWord>();
    const SwitchOffResult switchedOff = apply ? switchAllModulesOff() : SwitchOffResult();

    const QList<ModuleSection> sections = haveFile
        ? readModuleSections(fileStore, location.fileName, apply, report)
        : QList<ModuleSection>();
    PendingChange pending[kMaxPendingChanges];
    int pendingCount = 0;
    for (const ModuleSection& section : sections) {
        if (report != nullptr) {
            ++report->moduleSections;
            report->bitsOn += __builtin_popcount(section.word & kTraceBitsMask);
        }
        if (apply && section.word != VnAtomic::load(*section.bitsWord)
            && pendingCount < kMaxPendingChanges)
            pending[pendingCount++] = PendingChange { section.bitsWord, section.word };
    }

    if (!apply) {
        if (report != nullptr)
            reportWords(before, wordsAfter(before, sections), report);
        return 1;
    }
    if (haveFile)
        reportSkippedSections(fileStore, location.fileName);

    if (applyCommonKeys(settings)) {
        ownModuleObj();
        // Tells the trace server that its output settings changed.
        VnAtomic::orBits(VnTrc_::g_pTrace->uServerBits, kServerBitSettingsChanged);
    }

    for (int i = 0; i < pendingCount; ++i)
        VnAtomic::store(*pending[i].bits, pending[i].word);

    if (pendingCount > 0 || switchedOff.anyOtherOn)
        VnTrcPrivate::flushShm();
    if (report != nullptr)
        reportWords(before, tableWords(), report);
    return 1;
}

// Loads a key bit set: 0 when no shared area is attached (nothing read or changed),
// else 1, also for a file that is missing or unreadable (every module then ends off).
// Takes no lock of its own; any thread.
int VnTrc::readTraceConfigFromFile(const QString& path)
{
    return VnTrcInternal::readKeyBitSet(path, VnTrcInternal::KeyBitSetMode::Apply, nullptr);
}
