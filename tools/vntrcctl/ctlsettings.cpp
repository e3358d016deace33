// The settings command: the output settings of the trace server, as live copies in the
// shared area and as entries of "vntrccfg/config" in the settings store of the trace
// directory. The four settings with live copies change through the library's setters
// (copy and store at once); the others are written to the store, except the server's
// own settings (forwarding, journal, window), which live in a file that only the
// server's user may write (serverconfig.h). Every change raises the server's
// settings-changed bit so that a running server reads them again.
#include "ctlcommands.h"

#include "vntrc/vnhmisettingsqt.h"
#include "area/vntrcarea_p.h"
#include "configuration/vntrckeybitset_p.h"
#include "frontend/vntrcown_p.h"
#include "serverlink/vntrcservicelink_p.h"

#include "serverconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>

#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace VnTrcCtl {
namespace {

const QString kConfigKey = QStringLiteral("vntrccfg/config");

enum class Kind { Unsigned, Int, Text, Target };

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
    { "VN_TRC_TRACE_VIEW_WINDOW", Kind::Unsigned, nullptr },
};

bool serverOwn(const char* name)
{
    return VnSvcConfig::findOwnSetting(name) != nullptr;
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
    struct stat st {};
    const std::string proc = "/proc/" + std::to_string(VnTrcInternal::serverLockPid());
    return ::stat(proc.c_str(), &st) == 0 ? long(st.st_uid) : -1;
}

// The owner of the nearest existing one of path, its directory and that directory's
// parent (the HMI directory), or -1.
long nearestOwner(const std::string& path)
{
    std::string at = path;
    for (int i = 0; i < 3 && !at.empty(); ++i) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0)
            return long(st.st_uid);
        at = at.substr(0, at.rfind('/'));
    }
    return -1;
}

// Why this user may not write the server's own file; empty when it may (root, or the
// user the server runs as and who owns the file).
QByteArray whyNotServersUser(const std::string& path)
{
    const long me = long(::geteuid());
    if (me == 0)
        return QByteArray();
    const long server = runningServerUid();
    if (server >= 0 && server != me)
        return "the trace server runs as uid " + QByteArray::number(server);
    const long owner = nearestOwner(path);
    if (owner >= 0 && owner != me)
        return QByteArray::fromStdString(path) + " (or its directory) belongs to uid "
            + QByteArray::number(owner);
    return QByteArray();
}

int setOwnSetting(const char* name, const QVariant& stored)
{
    const std::string path = ownFilePath();
    if (const QByteArray why = whyNotServersUser(path); !why.isEmpty())
        return fail(QByteArray("settings: only the trace server's user or root may set ") + name + " ("
            + why + "): the server reads it only from " + QByteArray::fromStdString(path)
            + ", which other users cannot write");
    std::string error;
    if (!VnSvcConfig::write(path, name, stored.toString().toStdString(), error))
        return fail("settings: " + QByteArray::fromStdString(error));
    const long server = runningServerUid();
    const std::string problem = VnSvcConfig::checkFile(path, uid_t(server >= 0 ? server : long(::geteuid())));
    if (!problem.empty())
        print("warning: the trace server will not read " + QByteArray::fromStdString(path) + ": "
            + QByteArray::fromStdString(problem));
    return Success;
}

// A syslog target as the server takes it; empty switches the syslog sink off.
bool validTarget(const QByteArray& text)
{
    return text.isEmpty() || (text.startsWith("unix:/") && text.size() > 6)
        || ((text.startsWith("udp://") || text.startsWith("tcp://")) && text.lastIndexOf(':') > 6);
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
        if (serverOwn(s.name))
            continue;
        QVariant value;
        const bool read = store.readConfigEntry(kConfigKey, QLatin1String(s.name), value) >= 0;
        print(column(s.name) + (read ? value.toString().toUtf8() : QByteArray("(not set)")));
    }
    const std::string path = ownFilePath();
    const long server = runningServerUid();
    const VnSvcConfig::Values own = VnSvcConfig::read(path, uid_t(server >= 0 ? server : long(::geteuid())));
    print("the server's own settings in " + QByteArray::fromStdString(path)
        + (own.refused.empty() ? QByteArray(own.found ? ":" : " (no such file: the defaults):")
                               : " (not read by the server: " + QByteArray::fromStdString(own.refused) + "):"));
    for (const VnSvcConfig::OwnSetting& s : VnSvcConfig::ownSettings()) {
        const bool set = own.entries.count(s.name) != 0;
        print(column(s.name) + terminalSafe(QByteArray::fromStdString(own.value(s.name)))
            + (set ? QByteArray() : QByteArray("  (default)")));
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
        if (!validTarget(text))
            return usage("settings",
                QByteArray(s->name) + " takes unix:/SOCKET, udp://HOST:PORT, tcp://HOST:PORT or \"\" (off), not \""
                    + text + '"');
        stored = QString::fromLocal8Bit(text);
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
        if (name == "VN_TRC_JOURNAL" || name == "VN_TRC_TRACE_VIEW_WINDOW")
            max = 1;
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
    } else if (serverOwn(s->name)) {
        if (const int rc = setOwnSetting(s->name, stored); rc != Success)
            return rc;
    } else {
        VnHmiSettingsQt store(VnTrc::getDirectory());
        if (store.writeEntry(kConfigKey, QLatin1String(s->name), stored) < 0)
            return fail("settings: cannot write " + store.filePath(kConfigKey).toLocal8Bit());
    }
    if (VnTrcInternal::attached())
        VnAtomic::orBits(VnTrcInternal::ownModuleObj()->serverBits(), VnTrcInternal::kServerBitSettingsChanged);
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
