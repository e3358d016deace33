// The settings command: the output settings of the trace server, as live copies in the
// shared area and as entries of "vntrccfg/config" in the settings store of the trace
// directory. The four settings with live copies change through the library's setters
// (copy and store at once); the others are written to the store. Every change raises
// the server's settings-changed bit so that a running server reads them again.
#include "ctlcommands.h"
#include "syslogtarget.h"

#include "area/vntrcarea_p.h"
#include "configuration/vntrckeybitset_p.h"
#include "frontend/vntrcown_p.h"
#include "vntrc/vnhmisettingsqt.h"

#include <QFileInfo>
#include <QVariant>

#include <climits>

namespace VnTrcCtl {
namespace {

const QString kConfigKey = QStringLiteral("vntrccfg/config");

enum class Kind { Unsigned, Int, Text, Target, File, Name };

struct Setting {
    const char* name;
    Kind kind;
    void (*apply)(long long value); // setter with a live copy, or null
};

void applyLineCount(long long v)
{
    VnTrc::setRequiredLineCount(int(v));
}
void applyFileSize(long long v)
{
    VnTrc::setFileSize(unsigned(v));
}
void applyNumFiles(long long v)
{
    VnTrc::setNumTraceFiles(unsigned(v));
}
void applyExtendedBits(long long v)
{
    VnTrc::setExtendedBits(unsigned(v));
}

const Setting kSettings[] = {
    { "VN_TRC_SHM_BUFFER_SIZE", Kind::Int, applyLineCount },
    { "VN_TRC_FILESIZE", Kind::Unsigned, applyFileSize },
    { "VN_TRC_TRACE_NUM_FILES", Kind::Unsigned, applyNumFiles },
    { "VN_TRC_EXTENDED_BITS", Kind::Unsigned, applyExtendedBits },
    { "VN_TRC_FILE_QUEUE_SIZE", Kind::Int, nullptr },
    { "VN_TRC_STDOUT_QUEUE_SIZE", Kind::Int, nullptr },
    { "VN_TRC_TRACE_VIEW_HISTORY_SIZE", Kind::Int, nullptr },
    { "VN_TRC_TRACE_VIEW_QUEUE_SIZE", Kind::Int, nullptr },
    { "VN_TRC_TRACE_FILE", Kind::Text, nullptr },
    { "VN_TRC_SYSLOG_TARGET", Kind::Target, nullptr },
    { "VN_TRC_JOURNAL", Kind::Unsigned, nullptr },
    { "VN_TRC_FORWARD_QUEUE_SIZE", Kind::Int, nullptr },
    { "VN_TRC_SYSLOG_TIMEOUT", Kind::Unsigned, nullptr },
    { "VN_TRC_SYSLOG_TLS_CA", Kind::File, nullptr },
    { "VN_TRC_SYSLOG_TLS_CERT", Kind::File, nullptr },
    { "VN_TRC_SYSLOG_TLS_KEY", Kind::File, nullptr },
    { "VN_TRC_SYSLOG_TLS_PEER", Kind::Name, nullptr },
};

// A syslog target as the server takes it; empty switches the syslog sink off.
// Empty (off), or a target the trace server takes; why not in error.
bool validTarget(const QByteArray& text, std::string& error)
{
    VnSvc::SyslogTarget target;
    return text.isEmpty() || VnSvc::parseSyslogTarget(text.toStdString(), target, error);
}

const Setting* findSetting(const QByteArray& name)
{
    for (const Setting& s : kSettings)
        if (name == s.name)
            return &s;
    return nullptr;
}

QByteArray settingNames()
{
    QByteArray list;
    for (const Setting& s : kSettings)
        list += (list.isEmpty() ? "" : ", ") + QByteArray(s.name);
    return list;
}

QByteArray column(const char* name)
{
    return QByteArray("  ") + QByteArray(name).leftJustified(32);
}

void showAdminCopies()
{
    if (!VnTrcInternal::attached()) {
        print("live copies: no shared trace area is attached");
        return;
    }
    VnTrcShmAdmin_& admin = *VnTrc_::g_pTrace;
    print("live copies in the shared area:");
    print(column("VN_TRC_SHM_BUFFER_SIZE")
        + QByteArray::number(VnAtomic::load(admin.iRequiredLineCount))
        + "  (line slots of the next area; this one has "
        + QByteArray::number(VnAtomic::load(admin.iLineCount)) + ")");
    print(column("VN_TRC_FILESIZE") + QByteArray::number(VnTrc::fileSize()));
    print(column("VN_TRC_TRACE_NUM_FILES") + QByteArray::number(VnTrc::numTraceFiles()));
    print(column("VN_TRC_EXTENDED_BITS") + QByteArray::number(VnTrc::extendedBits()));
}

void showStoredValues()
{
    VnHmiSettingsQt store(VnTrc::getDirectory());
    print("stored in " + store.filePath(kConfigKey) + " [config]:");
    for (const Setting& s : kSettings) {
        QVariant value;
        const bool read = store.readConfigEntry(kConfigKey, QLatin1String(s.name), value) >= 0;
        print(column(s.name) + (read ? value.toString().toUtf8() : QByteArray("(not set)")));
    }
}

int setSetting(const QByteArray& name, const QByteArray& text)
{
    const Setting* s = findSetting(name);
    if (!s)
        return usage("settings", "unknown setting \"" + name + "\"; known: " + settingNames());
    QVariant stored;
    long long number = 0;
    if (s->kind == Kind::Target) {
        std::string error;
        if (!validTarget(text, error))
            return usage("settings",
                QByteArray(s->name) + " " + QByteArray::fromStdString(error)
                    + " or \"\" (off), not \"" + text + '"');
        stored = QString::fromLocal8Bit(text);
    } else if (s->kind == Kind::File) {
        // A file the server reads: stored as the absolute path it means; "" clears it.
        stored = text.isEmpty() ? QString()
                                : QFileInfo(QString::fromLocal8Bit(text)).absoluteFilePath();
    } else if (s->kind == Kind::Name) {
        for (const char c : text)
            if (c <= ' ' || c > '~')
                return usage("settings",
                    QByteArray(s->name) + " takes a host name (printable, no blanks), not \"" + text
                        + '"');
        stored = QString::fromLatin1(text);
    } else if (s->kind == Kind::Text) {
        if (text.isEmpty())
            return usage("settings", QByteArray(s->name) + " needs a path");
        // The server runs in another directory: store the path it means.
        stored = QFileInfo(QString::fromLocal8Bit(text)).absoluteFilePath();
        // A backup would not bring such a path back.
        if (const char* reason = VnTrcInternal::unstorableValue(stored.toString()))
            return usage("settings",
                QByteArray(s->name) + " cannot be \"" + text + "\": " + reason
                    + "; choose another path");
    } else {
        const bool isUnsigned = s->kind == Kind::Unsigned;
        long long max = isUnsigned ? 0xFFFFFFFFLL : INT_MAX;
        if (s->apply == applyNumFiles)
            max = INT_MAX; // written to the store as int
        if (s->apply == applyExtendedBits)
            max = 3; // only bits 0 (date) and 1 (process name) mean something
        if (name == "VN_TRC_JOURNAL")
            max = 1;
        if (name == "VN_TRC_SYSLOG_TIMEOUT")
            max = 3600;
        const std::optional<long long> value = parseNumber(text, isUnsigned ? 0 : INT_MIN, max);
        if (!value)
            return usage("settings",
                QByteArray(s->name) + " takes a number from "
                    + QByteArray::number(isUnsigned ? 0 : INT_MIN) + " to "
                    + QByteArray::number(max) + ", not \"" + text + '"');
        number = *value;
        stored = isUnsigned ? QVariant(unsigned(number)) : QVariant(int(number));
    }
    if (s->apply) {
        s->apply(number);
    } else {
        VnHmiSettingsQt store(VnTrc::getDirectory());
        if (store.writeEntry(kConfigKey, QLatin1String(s->name), stored) < 0)
            return fail("settings: cannot write " + store.filePath(kConfigKey).toLocal8Bit());
    }
    if (VnTrcInternal::attached())
        VnAtomic::orBits(
            VnTrcInternal::ownModuleObj()->serverBits(), VnTrcInternal::kServerBitSettingsChanged);
    print(QByteArray(s->name) + " = " + stored.toString().toUtf8()
        + (s->apply == applyLineCount ? " (takes effect when the shared area is next created)"
                                      : ""));
    return Success;
}

} // namespace

int cmdSettings(const Args& args)
{
    if (args.isEmpty()) {
        showAdminCopies();
        showStoredValues();
        return Success;
    }
    if (args[0] == "set") {
        if (args.size() != 3)
            return usage("settings", "'settings set' expects NAME VALUE");
        return setSetting(args[1], args[2]);
    }
    return usage("settings", "unexpected argument \"" + args[0] + '"');
}

} // namespace VnTrcCtl
