// The settings command: the output settings of the trace server, as live copies in the
// shared area and as entries of "vntrccfg/config" in the settings store of the trace
// directory. The four settings with live copies change through the library's setters
// (copy and store at once); the others are written to the store, except the server's
// own settings (forwarding, journal, window: scope ServerOwn), which live in a file
// that only the server's user may write (serverconfig.h). Every change raises the
// server's settings-changed bit so that a running server reads them again.
#include "ctlcommands.h"

#include "area/vntrcareaformat_p.h"
#include "area/vntrcatomic_p.h"
#include "area/vntrcstate_p.h"
#include "configuration/vntrckeybitset_p.h"
#include "frontend/vntrcown_p.h"
#include "frontend/vntrcsettings_p.h"
#include "serverlink/vntrcservicelink_p.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrcconfig.h"

#include "lineselection.h"
#include "serverconfig.h"
#include "syslogtarget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace VnTrcCtl {
namespace {

using VnTrcSettings::Id;
using VnTrcSettings::Kind;
using VnTrcSettings::Setting;

using Setter = void (*)(long long value);

// The setter of a setting with a live copy in the shared area (copy and store at once),
// or null.
Setter liveSetter(Id id)
{
    switch (id) {
    case Id::ShmBufferSize:
        return [](long long v) { VnTrc::setRequiredLineCount(int(v)); };
    case Id::FileSize:
        return [](long long v) { VnTrc::setFileSize(unsigned(v)); };
    case Id::NumTraceFiles:
        return [](long long v) { VnTrc::setNumTraceFiles(unsigned(v)); };
    case Id::ExtendedBits:
        return [](long long v) { VnTrc::setExtendedBits(unsigned(v)); };
    default:
        return nullptr;
    }
}

bool serverOwn(const Setting& s)
{
    return s.scope == VnTrcSettings::Scope::ServerOwn;
}

// The server's own settings file of this trace directory.
std::string ownFilePath()
{
    const QString hmi = QFileInfo(QDir::cleanPath(VnTrc::getDirectory())).absolutePath();
    return VnSvcConfig::filePath(QFile::encodeName(hmi).toStdString());
}

// The user the running trace server runs as, or -1 when none runs.
long runningServerUid()
{
    if (!VnTrcInternal::serverLockHeld())
        return -1;
    struct stat st { };
    const std::string proc = "/proc/" + std::to_string(VnTrcInternal::serverLockPid());
    return ::stat(proc.c_str(), &st) == 0 ? long(st.st_uid) : -1;
}

// The owner of the nearest existing one of path, its directory and that directory's
// parent (the HMI directory), or -1.
long nearestOwner(const std::string& path)
{
    std::string at = path;
    for (int i = 0; i < 3 && !at.empty(); ++i) {
        struct stat st { };
        if (::lstat(at.c_str(), &st) == 0)
            return long(st.st_uid);
        at = at.substr(0, at.rfind('/'));
    }
    return -1;
}

// Why this user may not write the server's own file; empty when it may (root, or the
// user the server runs as who owns the file).
QByteArray whyNotServersUser(const std::string& path)
{
    const long me = long(::geteuid());
    if (me == 0)
        return QByteArray();
    const long server = runningServerUid();
    if (server >= 0 && server != me)
        return "the trace server runs as uid " + QByteArray::number(qlonglong(server));
    const long owner = nearestOwner(path);
    if (owner >= 0 && owner != me)
        return QByteArray::fromStdString(path) + " (or its directory) belongs to uid "
            + QByteArray::number(qlonglong(owner));
    return QByteArray();
}

int setOwnSetting(const char* name, const QVariant& stored)
{
    const std::string path = ownFilePath();
    if (const QByteArray why = whyNotServersUser(path); !why.isEmpty())
        return fail(QByteArray("settings: only the trace server's user or root may set ") + name
            + " (" + why + "): the server reads it only from " + QByteArray::fromStdString(path)
            + ", which other users cannot write");
    std::string error;
    if (!VnSvcConfig::write(path, name, stored.toString().toStdString(), error))
        return fail("settings: " + QByteArray::fromStdString(error));
    const long server = runningServerUid();
    const std::string problem
        = VnSvcConfig::checkFile(path, uid_t(server >= 0 ? server : long(::geteuid())));
    if (!problem.empty())
        print("warning: the trace server will not read " + QByteArray::fromStdString(path) + ": "
            + QByteArray::fromStdString(problem));
    return Success;
}

// A syslog target as the server reads it (the same function); empty switches the
// syslog sink off. Why not in error.
bool validTarget(const QByteArray& text, std::string& error)
{
    VnSvc::SyslogTarget target;
    return text.isEmpty() || VnSvc::parseSyslogTarget(text.toStdString(), target, error);
}

// A file of TLS that the server reads: optional.
bool isTlsFile(Id id)
{
    return id == Id::SyslogTlsCa || id == Id::SyslogTlsCert || id == Id::SyslogTlsKey;
}

QByteArray settingNames()
{
    QByteArray list;
    for (const Setting& s : VnTrcSettings::kSettings)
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

// What a stored value reads as where that differs from its text: the comment cut away,
// a number out of bounds or no number at all.
QByteArray readsAs(const Setting& s, const QString& raw, const QString& value)
{
    QByteArray notes;
    if (raw.trimmed() != value)
        notes += "  (stored as \"" + raw.toUtf8() + "\")";
    if (s.kind == Kind::Text)
        return notes;
    bool ok = false;
    const long long n = value.toLongLong(&ok, 10);
    const VnTrcSettings::Number used
        = VnTrcSettings::bounded(s.id, ok ? std::optional<long long>(n) : std::nullopt);
    if (!used.stored)
        notes += "  (no number: " + QByteArray::number(used.value) + " is used)";
    else if (used.value != n)
        notes += "  (" + QByteArray::number(used.value) + " is used)";
    return notes;
}

// What a setting that is not stored is taken as: its default, marked as such.
QByteArray defaultShown(const Setting& s)
{
    if (s.kind != Kind::Text)
        return QByteArray::number(s.defaultValue) + "  (default)";
    if (s.id == Id::TraceFile)
        return terminalSafe(VnTrcConfig::defaultTraceFilePath().toUtf8()) + "  (default)";
    return "\"\"  (default)";
}

void showStoredValues()
{
    VnHmiSettingsQt store(VnTrc::getDirectory());
    const QString configKey = VnTrcSettings::configKey();
    print("stored in " + store.filePath(configKey) + " [config]:");
    for (const Setting& s : VnTrcSettings::kSettings) {
        if (serverOwn(s))
            continue;
        QVariant raw;
        if (store.readConfigEntry(configKey, QLatin1String(s.name), raw) < 0) {
            print(column(s.name) + defaultShown(s));
            continue;
        }
        const QString value = VnTrcSettings::withoutComment(raw.toString());
        print(column(s.name) + value.toUtf8() + readsAs(s, raw.toString(), value));
    }
}

void showOwnValues()
{
    const std::string path = ownFilePath();
    const long server = runningServerUid();
    const VnSvcConfig::Values own
        = VnSvcConfig::read(path, uid_t(server >= 0 ? server : long(::geteuid())));
    print("the server's own settings in " + terminalSafe(QByteArray::fromStdString(path))
        + (own.refused.empty() ? QByteArray(own.found ? ":" : " (no such file: the defaults):")
                               : " (not read by the server: "
                    + terminalSafe(QByteArray::fromStdString(own.refused)) + "):"));
    for (const Setting& s : VnTrcSettings::kSettings) {
        if (!serverOwn(s))
            continue;
        const std::optional<std::string> value = own.value(s.name);
        if (!value) {
            print(column(s.name) + defaultShown(s));
            continue;
        }
        const QString raw = QString::fromStdString(*value);
        const QString shown = VnTrcSettings::withoutComment(raw);
        print(column(s.name) + terminalSafe(shown.toUtf8()) + readsAs(s, raw, shown));
    }
}

int setSetting(const QByteArray& name, const QByteArray& text)
{
    const Setting* s = VnTrcSettings::find(QString::fromUtf8(name));
    if (!s)
        return usage("settings", "unknown setting \"" + name + "\"; known: " + settingNames());
    const Setter apply = liveSetter(s->id);
    QVariant stored;
    long long number = 0;
    if (s->id == Id::SyslogTarget) {
        std::string error;
        if (!validTarget(text, error))
            return usage("settings",
                QByteArray(s->name) + " " + QByteArray::fromStdString(error)
                    + " or \"\" (off), not \"" + text + '"');
        stored = QString::fromLocal8Bit(text);
    } else if (isTlsFile(s->id)) {
        // The server runs in another directory: store the path it means; "" clears it.
        stored = text.isEmpty() ? QString()
                                : QFileInfo(QString::fromLocal8Bit(text)).absoluteFilePath();
    } else if (s->id == Id::SyslogSelect || s->id == Id::JournalSelect) {
        VnSvc::LineSelection selection;
        std::string error;
        if (!selection.parse(text.toStdString(), error))
            return usage("settings", QByteArray(s->name) + " " + QByteArray::fromStdString(error));
        stored = QString::fromUtf8(text);
    } else if (s->id == Id::SyslogTlsPeer) {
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
        // The bounds its users apply: a value outside them would not be what they use.
        const std::optional<long long> value = parseNumber(text, s->min, s->max);
        if (!value)
            return usage("settings",
                QByteArray(s->name) + " takes a number from " + QByteArray::number(s->min) + " to "
                    + QByteArray::number(s->max) + " (" + s->unit + "), not \"" + text + '"');
        number = *value;
        stored = s->kind == Kind::Unsigned ? QVariant(unsigned(number)) : QVariant(int(number));
    }
    if (apply) {
        apply(number);
    } else if (serverOwn(*s)) {
        if (const int rc = setOwnSetting(s->name, stored); rc != Success)
            return rc;
    } else {
        VnHmiSettingsQt store(VnTrc::getDirectory());
        if (store.writeEntry(VnTrcSettings::configKey(), QLatin1String(s->name), stored) < 0)
            return fail("settings: cannot write "
                + store.filePath(VnTrcSettings::configKey()).toLocal8Bit());
    }
    if (VnTrcInternal::attached())
        VnAtomic::orBits(
            VnTrcInternal::ownModuleObj()->serverBits(), VnTrcInternal::kServerBitSettingsChanged);
    print(QByteArray(s->name) + " = " + stored.toString().toUtf8()
        + (s->id == Id::ShmBufferSize ? " (takes effect when the shared area is next created)"
                                      : ""));
    return Success;
}

} // namespace

int cmdSettings(const Args& args)
{
    if (args.isEmpty()) {
        showAdminCopies();
        showStoredValues();
        showOwnValues();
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
