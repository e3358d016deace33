// VnTrcConfig: trace-view window geometry in the settings store, the module strings
// files of the trace directory, and the default trace file path.
#include "vntrc/vntrcconfig.h"

#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QVariant>

class VnTrcConfigPrivate {};

namespace {

QString geometrySection(const QString& windowName)
{
    return QStringLiteral("vntrccfg/") + windowName + QStringLiteral("/Window");
}

QString geometryKey() { return QStringLiteral("Geometry"); }

// Reads one line without its last byte; "" at the end of the file.
QByteArray readLineWithoutEnd(QFile& file)
{
    QByteArray line = file.readLine();
    if (!line.isEmpty())
        line.chop(1);
    return line;
}

// Reads up to 4 bytes over the low bytes of word (little-endian); missing bytes keep
// what word held.
void readWordOver(QFile& file, unsigned& word)
{
    unsigned char bytes[4];
    const qint64 n = file.read(reinterpret_cast<char*>(bytes), 4);
    for (qint64 i = 0; i < n; ++i) {
        word &= ~(0xFFu << (8 * i));
        word |= unsigned(bytes[i]) << (8 * i);
    }
}

} // namespace

VnTrcConfig::VnTrcConfig() : d(new VnTrcConfigPrivate) {}

VnTrcConfig::~VnTrcConfig() { delete d; }

long VnTrcConfig::writeGeometry(const QByteArray& geometry, const QString& windowName)
{
    VnHmiSettingsQt settings(VnTrc::getDirectory());
    QString value;
    for (char byte : geometry) {
        // The byte as signed 8 bits, widened and written as unsigned 32 bits.
        value += QString::number(uint32_t(int32_t(int8_t(byte))));
        value += QLatin1Char('|');
    }
    return settings.writeEntry(geometrySection(windowName), geometryKey(), QVariant(value));
}

long VnTrcConfig::readGeometry(QByteArray& geometry, const QString& windowName)
{
    VnHmiSettingsQt settings(VnTrc::getDirectory());
    QVariant value;
    const long result = settings.readConfigEntry(geometrySection(windowName), geometryKey(), value);
    if (result < 0)
        return result;
    QStringList pieces = value.toString().split(QLatin1Char('|'));
    if (!pieces.isEmpty() && pieces.last().isEmpty())
        pieces.removeLast(); // the piece after the final separator
    for (const QString& piece : pieces) {
        bool ok = false;
        const qulonglong number = piece.toULongLong(&ok, 10);
        geometry.append(char(ok ? (number & 0xFF) : 0));
    }
    return result;
}

bool VnTrcConfig::readStrings(const QString& moduleName, QByteArray names[28],
                              QByteArray descriptions[28], unsigned& word1, unsigned& word2)
{
    QFile file(VnTrc::getDirectory() + QStringLiteral("/.vntrc_") + moduleName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (int bit = 0; bit < 28; ++bit) {
        names[bit] = readLineWithoutEnd(file);
        descriptions[bit] = readLineWithoutEnd(file);
    }
    word1 = 0x3FFFFFFF;
    readWordOver(file, word1);
    word2 = 0x3FFFFFFF;
    readWordOver(file, word2);
    return true;
}

const QString& VnTrcConfig::defaultTraceFilePath()
{
    static QMutex mutex;
    static QString path;
    QMutexLocker locker(&mutex);
    if (path.isEmpty())
        path = VnHmiFileAccessQt().hmiSaveFileName(QStringLiteral("vntrc.out"),
                                                   QStringLiteral("log\\vntrc"));
    return path;
}
