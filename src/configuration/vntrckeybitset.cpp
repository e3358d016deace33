// VnTrcKeyBitSet: saves the running trace configuration as a self-documenting
// key-bit-set file, keeps one backup of it and restores that backup. Reading is
// always done by VnTrc::readTraceConfigFromFile.
#include "vntrc/vntrckeybitset.h"

#include "area/vntrcatomic_p.h"
#include "configuration/vntrckeybitset_p.h"
#include "configuration/vntrctracefile_p.h"
#include "frontend/vntrcsettings_p.h"
#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcconfig.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QVariant>

#include <cstdio>

namespace {

const char* const kDefaultFileName = "vntrc_keybitset.ini";
constexpr int kBitCount = VnTrcCondition::kBitCount;

// Text for a comment line: control characters and bytes outside ASCII as "\xNN", so
// that no byte of it ends the line or reads as something else.
QByteArray commentText(const QByteArray& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray header()
{
    QByteArray text = "# KeyBitSet for use with VnTrc. " + QByteArray(72, '=') + "\n";
    text += "# Use Shift-Alt-T to enable the KeyBitSet and Ctrl-Alt-T to reset all Bits to 0.\n";
    text += "# Created at:";
    text += VnTrc::hostName();
    text += ' ';
    text += QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat).toLocal8Bit();
    text += "\n\n\n";
    return text;
}

// The section "KeyBitSetCommon": the trace file path (empty unless asked for) and,
// when asked for, the sizes that read successfully, each without its comment.
QByteArray commonSection(bool withTraceFile, bool withSizes)
{
    QByteArray text = "[KeyBitSetCommon]\n";
    VnHmiSettingsQt store(VnTrc::getDirectory());
    QString traceFile;
    if (withTraceFile)
        traceFile = VnTrcInternal::configuredTraceFile(store);
    // A path that would still not read back as written is left out: restoring it would
    // set another trace file.
    if (const char* reason = VnTrcInternal::unstorableValue(traceFile)) {
        text += "# The trace file " + commentText(traceFile.toLocal8Bit())
            + " is not stored: " + reason + ".\n";
        traceFile.clear();
    }
    text += "FileSinkPath = " + traceFile.toLocal8Bit() + "\n";
    if (withSizes) {
        for (const VnTrcSettings::Setting& setting : VnTrcSettings::kSettings) {
            if (!(setting.flags & VnTrcSettings::kWrittenWithSizes))
                continue;
            if (const std::optional<QString> value = VnTrcSettings::storedText(store, setting.id))
                text += QByteArray(setting.keyBitSetKey) + " = " + value->toLocal8Bit() + "\n";
        }
    }
    text += "\n\n";
    return text;
}

// The section of one module: its level and every named bit, each with the bit's name
// and description as a comment. The word is read once so that its lines agree.
QByteArray moduleSection(const char* module, unsigned* bits)
{
    QByteArray names[kBitCount];
    QByteArray descriptions[kBitCount];
    unsigned word1 = 0;
    unsigned word2 = 0;
    if (!VnTrcConfig::readStrings(QString::fromUtf8(module), names, descriptions, word1, word2)) {
        for (int i = 0; i < kBitCount; ++i) {
            names[i].clear();
            descriptions[i].clear();
        }
    }
    const unsigned word = VnAtomic::load(*bits);
    QByteArray text = "[Modul_";
    text += module;
    text += "]\n";
    text += "Level = " + QByteArray::number(VnTrcCondition::levelOf(word)) + "\n";
    for (int i = 0; i < kBitCount; ++i) {
        if (names[i] == "?")
            continue;
        text += "Bit" + QByteArray::number(i).rightJustified(2, '0') + " = "
            + QByteArray::number((word >> i) & 1u) + "               # " + names[i] + ", "
            + descriptions[i] + "\n";
    }
    text += "\n\n";
    return text;
}

// A module whose name would read back as another module is not written: a comment
// says so instead.
QByteArray moduleSections()
{
    QByteArray text;
    unsigned* bits = nullptr;
    for (char* module = VnTrc::getFirstModule(&bits); module != nullptr && *module != '\0';
         module = VnTrc::getNextModule(module, &bits)) {
        if (const char* reason = VnTrcInternal::unstorableModuleName(QByteArray(module)))
            text += "# The module " + commentText(module) + " is not stored: " + reason + ".\n\n\n";
        else
            text += moduleSection(module, bits);
    }
    return text;
}

} // namespace

// The private object: the file that activateKeysBitSet reads, and the writer.
class VnTrcKeyBitSetPrivate {
public:
    QString fileName = QLatin1String(kDefaultFileName);

    // Writes the running configuration to path: 0 = written, -1 = the file could not
    // be opened or written completely. *pbOpened tells whether the file was opened
    // (and so cut to length 0).
    static int writeKeyBitSet(
        const QString& path, bool withTraceFile, bool withSizes, bool* pbOpened = nullptr);
    // Where the backup lives: "vntrc_keybitset.bak" in the HMI directory "cfg".
    static QString backupPath();
};

int VnTrcKeyBitSetPrivate::writeKeyBitSet(
    const QString& path, bool withTraceFile, bool withSizes, bool* pbOpened)
{
    // "e": the descriptor must not leak into a trace server started meanwhile.
    FILE* file = std::fopen(QFile::encodeName(path).constData(), "w+e");
    if (pbOpened != nullptr)
        *pbOpened = file != nullptr;
    if (file == nullptr)
        return -1;
    QByteArray text = header();
    text += commonSection(withTraceFile, withSizes);
    text += moduleSections();
    const bool written
        = std::fwrite(text.constData(), 1, size_t(text.size()), file) == size_t(text.size());
    const bool closed = std::fclose(file) == 0;
    return written && closed ? 0 : -1;
}

QString VnTrcKeyBitSetPrivate::backupPath()
{
    QString name = QLatin1String(kDefaultFileName);
    name = name.left(name.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".bak");
    return VnHmiFileAccessQt().hmiSaveFileName(name, QStringLiteral("cfg"));
}

VnTrcKeyBitSet::VnTrcKeyBitSet(const QString& fileName)
    : d(new VnTrcKeyBitSetPrivate)
{
    if (!fileName.isEmpty())
        d->fileName = fileName;
}

VnTrcKeyBitSet::~VnTrcKeyBitSet()
{
    delete d;
}

void VnTrcKeyBitSet::setFileName(const QString& fileName)
{
    if (d != nullptr)
        d->fileName = fileName;
}

long VnTrcKeyBitSet::createKeyBitSet(const QString& path, bool withTraceFile)
{
    if (d == nullptr)
        return -1;
    return d->writeKeyBitSet(path, withTraceFile, false);
}

void VnTrcKeyBitSet::activateKeysBitSet()
{
    if (d != nullptr && VnTrc::readTraceConfigFromFile(d->fileName) == 1)
        VnTrc::activateKeyBitSet(false);
}

void VnTrcKeyBitSet::createBackup(bool force)
{
    if (d == nullptr)
        return;
    const QString path = d->backupPath();
    // The oldest backup stays until it is restored or a forced backup replaces it.
    if (!force && QFileInfo::exists(path))
        return;
    // A backup that could not be written completely would restore a torn
    // configuration later: leave none instead.
    bool opened = false;
    if (d->writeKeyBitSet(path, true, true, &opened) != 0 && opened)
        QFile::remove(path);
}

void VnTrcKeyBitSet::restoreBackup()
{
    if (d == nullptr)
        return;
    const QString path = d->backupPath();
    if (!QFileInfo::exists(path))
        return;
    // Without a shared area nothing was applied: keep the backup for a later restore.
    if (VnTrc::readTraceConfigFromFile(path) == 1)
        QFile::remove(path);
}
