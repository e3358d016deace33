// VnTrcConfig: trace-view window geometry in the settings store, the module strings
// files of the trace directory, the default trace file path and the configured one.
#include "vntrc/vntrcconfig.h"

#include "configuration/vntrctracefile_p.h"
#include "frontend/vntrcsettings_p.h"

#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"

#include <QBuffer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QVariant>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class VnTrcConfigPrivate { };

namespace {

QString geometrySection(const QString& windowName)
{
    return QStringLiteral("vntrccfg/") + windowName + QStringLiteral("/Window");
}

QString geometryKey()
{
    return QStringLiteral("Geometry");
}

// Reads one line without its last byte; "" at the end of the file.
QByteArray readLineWithoutEnd(QIODevice& file)
{
    QByteArray line = file.readLine();
    if (!line.isEmpty())
        line.chop(1);
    return line;
}

// Reads up to 4 bytes over the low bytes of word (little-endian); missing bytes keep
// what word held.
void readWordOver(QIODevice& file, unsigned& word)
{
    unsigned char bytes[4];
    const qint64 n = file.read(reinterpret_cast<char*>(bytes), 4);
    for (qint64 i = 0; i < n; ++i) {
        word &= ~(0xFFu << (8 * i));
        word |= unsigned(bytes[i]) << (8 * i);
    }
}

// Largest module strings file read: 56 lines of names and descriptions and two words.
constexpr qint64 kMaxStringsFileBytes = 1 << 20;

// The strings file lies in the trace directory, where any user may put a symlink to a
// file only the reader may read, a FIFO, or a file of any size in its place: read only a
// plain file with one name, without following or blocking, and at most
// kMaxStringsFileBytes of it.
bool readStringsFile(const QString& path, QByteArray& content)
{
    const int fd = ::open(
        QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // One name only: a second name made of another file must not show that file.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1
        && st.st_size <= kMaxStringsFileBytes;
    content.clear();
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        content.append(buffer, int(n));
        ok = content.size() <= kMaxStringsFileBytes;
    }
    ::close(fd);
    return ok;
}

} // namespace

VnTrcConfig::VnTrcConfig()
    : d(new VnTrcConfigPrivate)
{
}

VnTrcConfig::~VnTrcConfig()
{
    delete d;
}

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

bool VnTrcConfig::readStrings(const QString& moduleName,
    QByteArray names[VnTrcCondition::kBitCount], QByteArray descriptions[VnTrcCondition::kBitCount],
    unsigned& word1, unsigned& word2)
{
    QByteArray content;
    if (!readStringsFile(VnTrc::getDirectory() + QStringLiteral("/.vntrc_") + moduleName, content))
        return false;
    QBuffer file(&content);
    file.open(QIODevice::ReadOnly);
    for (int bit = 0; bit < VnTrcCondition::kBitCount; ++bit) {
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
        path = VnHmiFileAccessQt().hmiSaveFileName(
            QStringLiteral("vntrc.out"), QStringLiteral("log\\vntrc"));
    return path;
}

QString VnTrcInternal::configuredTraceFile(VnHmiSettingsQt& store)
{
    const QString path = VnTrcSettings::text(store, VnTrcSettings::Id::TraceFile);
    return path.isEmpty() ? VnTrcConfig::defaultTraceFilePath() : path;
}
