/*
 * Finds and reads the server's own settings file and hands out its values by setting id. load must
 * run before number and text, which look only at the values it stored. A missing value ends in the
 * setting's default for a number and in an empty string for a text.
 */
#include "ownsettings.h"

#include "report.h"

#include "vntrc/vntrc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace VnSvc {

std::string ownSettingsPath()
{
    // cleanPath drops a trailing slash, which would otherwise make absolutePath return the trace
    // directory itself instead of its parent.
    const QString hmi = QFileInfo(QDir::cleanPath(VnTrc::getDirectory())).absolutePath();
    return VnSvcConfig::filePath(QFile::encodeName(hmi).toStdString());
}

void OwnSettings::load()
{
    m_path = ownSettingsPath();
    m_values = VnSvcConfig::read(m_path, ::geteuid());
    if (!m_values.refused.empty() && m_values.refused != m_refusedReported)
        reportError("not reading %s: %s; the server's own settings (forwarding, journal, "
                    "window) keep their defaults",
            m_path.c_str(), m_values.refused.c_str());
    // Also stored when empty: after a good read, the same refusal is reported anew.
    m_refusedReported = m_values.refused;
}

VnTrcSettings::Number OwnSettings::number(VnTrcSettings::Id id) const
{
    std::optional<long long> read;
    if (const auto value = m_values.value(VnTrcSettings::name(id))) {
        bool ok = false;
        const long long n
            = VnTrcSettings::withoutComment(QString::fromStdString(*value)).toLongLong(&ok);
        // Text that is not wholly a number leaves read empty, just like a missing name.
        if (ok)
            read = n;
    }
    return VnTrcSettings::bounded(id, read);
}

std::string OwnSettings::text(VnTrcSettings::Id id) const
{
    const auto value = m_values.value(VnTrcSettings::name(id));
    if (!value)
        return std::string();
    QString text = VnTrcSettings::withoutComment(QString::fromStdString(*value));
    if (const long long max = VnTrcSettings::setting(id).max; max > 0)
        text = text.left(int(max));
    return text.toStdString();
}

} // namespace VnSvc
