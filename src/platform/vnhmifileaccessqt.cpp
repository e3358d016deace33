// VnHmiFileAccessQt: the HMI directories from VN_HMI_DIRS (see vnhmifileaccessqt.h).
#include "vntrc/vnhmifileaccessqt.h"

#include <QDir>
#include <QFileInfo>

#include <cstdlib>

namespace {

// VN_HMI_DIRS split at ":"; empty entries are dropped.
QStringList directoriesFromEnvironment()
{
    QStringList dirs;
    const char* value = std::getenv("VN_HMI_DIRS");
    if (!value)
        return dirs;
    for (const QString& d : QFile::decodeName(value).split(QLatin1Char(':')))
        if (!d.isEmpty())
            dirs.append(d);
    return dirs;
}

// dir + subPath + fileName with "/" between; backslashes of subPath are separators.
QString joinPath(const QString& dir, const QString& subPath, const QString& fileName)
{
    QString path = dir;
    QString sub = subPath;
    sub.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!sub.isEmpty())
        path += QLatin1Char('/') + sub;
    return QDir::cleanPath(path + QLatin1Char('/') + fileName);
}

} // namespace

VnHmiFileAccessQt::VnHmiFileAccessQt()
    : m_directories(directoriesFromEnvironment())
{
}

VnHmiFileAccessQt::~VnHmiFileAccessQt() = default;

const QStringList& VnHmiFileAccessQt::hmiDirectories() const
{
    return m_directories;
}

long VnHmiFileAccessQt::searchFile(
    const QString& fileName, const QString& subPath, QString& path) const
{
    if (fileName.isEmpty())
        return NotFound;
    for (qsizetype i = m_directories.size() - 1; i >= 0; --i) {
        const QString candidate = joinPath(m_directories[i], subPath, fileName);
        if (QFileInfo(candidate).isFile()) {
            path = candidate;
            return Ok;
        }
    }
    return NotFound;
}

QString VnHmiFileAccessQt::hmiSaveFileName(const QString& fileName, const QString& subPath) const
{
    const QString base = m_directories.isEmpty() ? QDir::currentPath() : m_directories.last();
    const QString path = joinPath(base, subPath, fileName);
    // A directory that cannot be made shows when the caller opens the file.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return path;
}
