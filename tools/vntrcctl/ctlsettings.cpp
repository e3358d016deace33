// The settings command: the output settings of the trace server, as live copies in the
// shared area and as entries of "vntrccfg/config" in the settings store of the trace
// directory. The four settings with live copies change through the library's setters
// (copy and store at once); the others are written to the store. Every change raises
// the server's settings-changed bit so that a running server reads them again.
#include "ctlcommands.h"

#include "vntrc/vnhmisettingsqt.h"
#include "area/vntrcareaformat_p.h"
#include "area/vntrcstate_p.h"
#include "area/vntrcatomic_p.h"
#include "configuration/vntrckeybitset_p.h"
#include "frontend/vntrcown_p.h"
#include "frontend/vntrcsettings_p.h"
#include "vntrc/vnhmisettingsqt.h"

#include <QFileInfo>
#include <QVariant>

#include <optional>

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

// A syslog target as the server takes it; empty switches the syslog sink off.
bool validTarget(const QByteArray& text)
{
    return text.isEmpty() || (text.startsWith("unix:/") && text.size() > 6)
        || ((text.startsWith("udp://") || text.startsWith("tcp://")) && text.lastIndexOf(':') > 6);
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

void showStoredValues()
{
    VnHmiSettingsQt store(VnTrc::getDirectory());
    const QString configKey = VnTrcSettings::configKey();
    print("stored in " + store.filePath(configKey) + " [config]:");
    for (const Setting& s : VnTrcSettings::kSettings) {
        QVariant raw;
        if (store.readConfigEntry(configKey, QLatin1String(s.name), raw) < 0) {
            print(column(s.name) + "(not set)");
            continue;
        }
        const QString value = VnTrcSettings::withoutComment(raw.toString());
        print(column(s.name) + value.toUtf8() + readsAs(s, raw.toString(), value));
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
    } else {
        VnHmiSettingsQt store(VnTrc::getDirectory());
        if (store.writeEntry(VnTrcSettings::configKey(), QLatin1String(s->name), stored) < 0)
            return fail("settings: cannot write "
                + store.filePath(VnTrcSettings::configKey()).toLocal8Bit());
    }
    if (VnTrcInternal::attached())
        VnAtomic::orBits(VnTrcInternal::ownModuleObj()->serverBits(), VnTrcInternal::kServerBitSettingsChanged);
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
