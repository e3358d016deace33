// Traced access to the HMI settings store for the library and for application code.
//
// Every read returns the stored value or the caller's default, writes skip values that
// are already stored, and every outcome is a trace line of module "VNTrc" under bit 24
// ("VnTrc settings interface"). A line's arguments are converted only after its trace
// point test has passed, so a switched-off bit costs no formatting and takes no
// rotating buffer. Stored values may carry a comment after "#", placed at an aligned
// column when written and cut away when read.
//
// Threading: every operation may run in any thread; they share nothing but the store
// object the caller passes and the trace path, whose rotating buffers are per thread.
#include "frontend/vntrcown_p.h"
#include "frontend/vntrcsettings_p.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vnhub.h"
#include "vntrc/vntrc.h"

#include <QVariant>

namespace {

constexpr unsigned kSettingsBit = VnTrcFlag::SettingsInterface;
// Results and errors: level 4.
constexpr unsigned kResultLevel = 0x30000000;
constexpr unsigned kResultCondition = kResultLevel | kSettingsBit;
// Writes skipped because the value is already stored: level 6.
constexpr unsigned kSkippedLevel = 0x50000000;
constexpr unsigned kSkippedCondition = kSkippedLevel | kSettingsBit;

// The column width that an entry name and its value fill before a comment.
constexpr int kCommentColumn = 25;

bool resultTraceOn()
{
    return VnTrcInternal::isTraceOn(kResultLevel, kSettingsBit);
}
bool skippedTraceOn()
{
    return VnTrcInternal::isTraceOn(kSkippedLevel, kSettingsBit);
}

// A text argument of a trace line: in double quotes (or a byte list), in a fresh
// rotating buffer of the calling thread.
const char* text(const QString& value)
{
    return VnHub::trc(value, VnHub::strWBufs());
}
// A number argument of a trace line, as decimal text in a fresh rotating buffer.
const char* number(qint64 value)
{
    return VnHub::trc(int64_t(value), VnHub::strWBufs());
}
// A store result code as the 32-bit word that "%x" shows.
unsigned code(long rc)
{
    return unsigned(rc);
}

// The operation name of a write line, chosen by the caller tag.
const char* writeOperationName(int callerTag)
{
    switch (callerTag) {
    case 1:
        return "writeSettingsString";
    case 2:
        return "writeSettingsInt";
    default:
        return "writeSettingsStringForced";
    }
}

} // namespace

QString VnTrc::getSettingsString(VnHmiSettingsQt& settings, const QString& key,
    const QString& entry, const QString& defaultValue)
{
    QVariant value;
    const long rc = settings.readConfigEntry(key, entry, value);
    if (rc < 0) {
        if (resultTraceOn())
            VNTRC_OWN(kResultCondition,
                "VnTrc::getSettingsString ERROR:0x%x key:%.200s entry:%.200s returned "
                "default:%.200s",
                code(rc), text(key), text(entry), text(defaultValue));
        return defaultValue;
    }
    const QString result = settingsStringConditioning(value.toString());
    if (resultTraceOn())
        VNTRC_OWN(kResultCondition,
            "VnTrc::getSettingsString key:%.200s entry:%.200s returned value:%.200s", text(key),
            text(entry), text(result));
    return result;
}

qint64 VnTrc::getSettingsInt(
    VnHmiSettingsQt& settings, const QString& key, const QString& entry, qint64 defaultValue)
{
    QVariant value;
    const long rc = settings.readConfigEntry(key, entry, value);
    if (rc < 0) {
        if (resultTraceOn())
            VNTRC_OWN(kResultCondition,
                "VnTrc::getSettingsInt ERROR:0x%x key:%.200s entry:%.200s returned "
                "default:%.200s",
                code(rc), text(key), text(entry), number(defaultValue));
        return defaultValue;
    }
    const QString conditioned = settingsStringConditioning(value.toString());
    bool converted = false;
    const qint64 result = conditioned.toLongLong(&converted, 10);
    if (!converted) {
        if (resultTraceOn())
            VNTRC_OWN(kResultCondition,
                "VnTrc::getSettingsInt ERROR:(could not convert) key:%.200s entry:%.200s "
                "value:%.200s returned default:%.200s",
                text(key), text(entry), text(conditioned), number(defaultValue));
        return defaultValue;
    }
    if (resultTraceOn())
        VNTRC_OWN(kResultCondition,
            "VnTrc::getSettingsInt key:%.200s entry:%.200s returned value:%.200s", text(key),
            text(entry), number(result));
    return result;
}

QStringList VnTrc::getSettingsEntries(VnHmiSettingsQt& settings, const QString& key)
{
    QStringList names;
    const long rc = settings.listSections(key, names, HmiVnCaseSensitive);
    // The listing is shown at level 6 only, though each line carries level 4.
    if (!skippedTraceOn())
        return names;
    if (names.isEmpty()) {
        if (resultTraceOn()) {
            const char* suffix = rc < 0 ? text(QString::asprintf(" ERROR:0x%x", code(rc))) : "";
            VNTRC_OWN(kResultCondition,
                "VnTrc::getSettingsEntries%s key:%.200s returned <empty list>", suffix, text(key));
        }
        return names;
    }
    const int count = int(names.size());
    for (int i = 0; i < count; ++i) {
        if (resultTraceOn())
            VNTRC_OWN(kResultCondition,
                "VnTrc::getSettingsEntries[%d of %d] key:%.200s entry:%.200s", i + 1, count,
                text(key), text(names.at(i)));
    }
    return names;
}

bool VnTrc::writeSettingsStringForced(VnHmiSettingsQt& settings, const QString& key,
    const QString& entry, const QString& value, const QString& comment, int callerTag)
{
    const QString combined = settingsCombine(value, entry, comment);
    const long rc = settings.writeEntry(key, entry, QVariant(combined));
    if (!resultTraceOn())
        return true;
    const char* operation = writeOperationName(callerTag);
    if (rc < 0)
        VNTRC_OWN(kResultCondition,
            "VnTrc::%s ERROR:0x%x key:%.200s entry:%.100s comb:%.200s:", operation, code(rc),
            text(key), text(entry), text(combined));
    else
        VNTRC_OWN(kResultCondition, "VnTrc::%s key:%.200s entry:%.100s value:%.200s", operation,
            text(key), text(entry), text(combined));
    return true;
}

bool VnTrc::writeSettingsString(VnHmiSettingsQt& settings, const QString& key, const QString& entry,
    const QString& value, const QString& comment)
{
    // The probe default can never equal the value, so a missing entry counts as
    // different.
    const QString probe = value.isEmpty() ? QStringLiteral("!") : QString();
    if (getSettingsString(settings, key, entry, probe) == value) {
        if (skippedTraceOn())
            VNTRC_OWN(kSkippedCondition,
                "VnTrc::writeSettingsString (ignored) key:%.200s entry:%.100s value:%.200s",
                text(key), text(entry), text(settingsCombine(value, entry, comment)));
        return true;
    }
    return writeSettingsStringForced(settings, key, entry, value, comment, 1);
}

bool VnTrc::writeSettingsInt(VnHmiSettingsQt& settings, const QString& key, const QString& entry,
    qint64 value, const QString& comment)
{
    const qint64 probe = value == 0 ? 1 : 0;
    const QString decimal = QString::number(value, 10);
    if (getSettingsInt(settings, key, entry, probe) == value) {
        if (skippedTraceOn())
            VNTRC_OWN(kSkippedCondition,
                "VnTrc::writeSettingsInt (ignored) key:%.200s entry:%.100s value:%.200s", text(key),
                text(entry), text(settingsCombine(decimal, entry, comment)));
        return true;
    }
    return writeSettingsStringForced(settings, key, entry, decimal, comment, 2);
}

bool VnTrc::deleteSettingsEntry(VnHmiSettingsQt& settings, const QString& key, const QString& entry)
{
    const long rc = settings.deleteEntry(key, entry);
    if (!resultTraceOn())
        return true;
    if (rc < 0)
        VNTRC_OWN(kResultCondition, "VnTrc::deleteSettingsEntry ERROR:0x%x key:%.200s entry:%.100s",
            code(rc), text(key), text(entry));
    else
        VNTRC_OWN(kResultCondition, "VnTrc::deleteSettingsEntry key:%.200s entry:%.100s", text(key),
            text(entry));
    return true;
}

bool VnTrc::deleteSettingsSection(VnHmiSettingsQt& settings, const QString& key)
{
    const long rc = settings.deleteSection(key);
    if (!resultTraceOn())
        return true;
    if (rc < 0)
        VNTRC_OWN(kResultCondition, "VnTrc::deleteSettingsSection ERROR:0x%x key:%.200s", code(rc),
            text(key));
    else
        VNTRC_OWN(kResultCondition, "VnTrc::deleteSettingsSection key:%.200s", text(key));
    return true;
}

QString VnTrc::settingsCombine(const QString& value, const QString& entry, const QString& comment)
{
    if (comment.isEmpty())
        return value;
    const int used = int((value.size() + entry.size()) % kCommentColumn);
    return value + QString(kCommentColumn - used, QLatin1Char(' ')) + QStringLiteral("# ")
        + comment;
}

QString VnTrc::settingsStringConditioning(const QString& text)
{
    // The one rule for every settings value, the output settings' reader's too.
    return VnTrcSettings::withoutComment(text);
}

// VnTrc::emptyQString lives with the process identity (its first user).

const char* VnTrc::QString2cz(const QString& text)
{
    QByteArray& buffer = VnHub::strWBufs();
    buffer = text.toUtf8();
    return buffer.constData();
}

void VnTrc::enableQString2cz() { }
