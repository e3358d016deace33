// Commands on key-bit-set files: save, load, activate, deactivate, backup, restore.
// They call the library's reader, writer and activation; the tool only checks its
// arguments first, so that a mistyped file name never switches every module off (the
// reader treats a missing file as an empty configuration). What the reader skipped and
// what it changed comes from the reader's own report: the tool parses no file itself.
#include "ctlcommands.h"
#include "ctlserver.h"

#include "area/vntrcprivate_p.h"
#include "configuration/vntrckeybitset_p.h"
#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrckeybitset.h"

#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace VnTrcCtl {
namespace {

// The reader looks a bare file name up in the configuration directories; a user who
// types a file name means the file in the current directory.
QString absolutePath(const QByteArray& file)
{
    return QFileInfo(QString::fromLocal8Bit(file)).absoluteFilePath();
}

// Fails unless path names a readable file.
bool requireReadableFile(const char* command, const QString& path)
{
    const QFileInfo info(path);
    if (info.isFile() && info.isReadable())
        return true;
    fail(QByteArray(command) + ": cannot read " + path.toLocal8Bit()
        + (info.exists() ? "" : " (no such file)") + "; nothing was changed");
    return false;
}

using VnTrcInternal::KeyBitSetMode;
using VnTrcInternal::KeyBitSetReport;

// Writes "vntrcctl: COMMAND: message" to standard error, with the file's text made safe.
void warn(const char* command, const QByteArray& message)
{
    const QByteArray line = "vntrcctl: " + QByteArray(command) + ": " + escapeControls(message);
    std::fprintf(stderr, "%s\n", line.constData());
}

// Edit distance of two names, letters compared without case.
int distance(const QByteArray& a, const QByteArray& b)
{
    return editDistance(a.toLower(), b.toLower());
}

// The registered module names closest to name (a typo's likely intent), at most three.
QList<QByteArray> similarModules(const QByteArray& name, const QList<QByteArray>& registered)
{
    constexpr int kMaxShown = 3;
    const int limit = std::max(2, int(name.size()) / 3);
    int best = limit + 1;
    QList<QByteArray> closest;
    for (const QByteArray& candidate : registered) {
        const int d = distance(name, candidate);
        if (d > limit || d > best)
            continue;
        if (d < best)
            closest.clear();
        best = d;
        if (closest.size() < kMaxShown)
            closest.append(candidate);
    }
    return closest;
}

QByteArray hexWord(unsigned word)
{
    return "0x" + QByteArray::number(word, 16).rightJustified(8, '0');
}

// Reads FILE through the reader (nothing changes unless it could be read) and shows
// what the reader skipped. False, after a message, when the file was not read.
bool readChecked(
    const char* command, const QString& path, KeyBitSetMode mode, KeyBitSetReport& report)
{
    QList<QByteArray> registered;
    for (const ModuleRef& module : allModules())
        registered.append(module.name);
    if (VnTrcInternal::readKeyBitSet(path, mode, &report) != 1) {
        fail(QByteArray(command) + ": no shared trace area is attached");
        return false;
    }
    if (report.file != KeyBitSetReport::File::Read) {
        fail(QByteArray(command) + ": cannot read " + report.path.toLocal8Bit()
            + (report.file == KeyBitSetReport::File::Missing
                    ? QByteArray(" (no such file)")
                    : QByteArray(" (not a regular file, not readable, or larger than the "
                                 "settings store reads: 16 MiB)"))
            + "; nothing was changed");
        return false;
    }
    for (const QByteArray& warning : report.warnings)
        warn(command, warning);
    for (const QByteArray& module : report.created) {
        QByteArray text
            = (mode == KeyBitSetMode::DryRun ? "would create module '" : "creates module '")
            + module + "' (no process has registered it)";
        const QList<QByteArray> similar = similarModules(module, registered);
        if (!similar.isEmpty())
            text += " — did you mean '" + similar.join("' or '") + "'?";
        warn(command, text);
    }
    return true;
}

// "3 modules, 5 bits on, 2 settings changed".
QByteArray summary(const KeyBitSetReport& report)
{
    int settingsChanged = 0;
    for (const KeyBitSetReport::SettingChange& s : report.settings)
        settingsChanged += (!s.wasSet || s.before != s.after) ? 1 : 0;
    auto count = [](int n, const char* one, const char* many) {
        return QByteArray::number(n) + ' ' + (n == 1 ? one : many);
    };
    return count(report.moduleSections, "module", "modules") + ", "
        + count(report.bitsOn, "bit on", "bits on") + ", "
        + count(settingsChanged, "setting changed", "settings changed");
}

// The words and settings a dry run would change, one line each.
// Whether loading would change a word or a setting.
bool anyChange(const KeyBitSetReport& report)
{
    for (const KeyBitSetReport::SettingChange& s : report.settings)
        if (!s.wasSet || s.before != s.after)
            return true;
    for (const KeyBitSetReport::WordChange& w : report.words)
        if (w.created || w.before != w.after)
            return true;
    return false;
}

void showChanges(const KeyBitSetReport& report)
{
    for (const KeyBitSetReport::WordChange& w : report.words)
        print(terminalSafe("  " + w.module + ": " + hexWord(w.before) + " -> " + hexWord(w.after)
            + (w.created ? " (new module)" : "")));
    for (const KeyBitSetReport::SettingChange& s : report.settings)
        if (!s.wasSet || s.before != s.after)
            print(terminalSafe("  " + s.entry.toUtf8() + ": "
                + (s.wasSet ? '"' + s.before.toUtf8() + '"' : QByteArray("(not set)")) + " -> \""
                + s.after.toUtf8() + '"'));
}

// Where the library keeps the backup of the configuration.
QString backupPath()
{
    return VnHmiFileAccessQt().hmiSaveFileName(
        QStringLiteral("vntrc_keybitset.bak"), QStringLiteral("cfg"));
}

} // namespace

namespace {
bool g_saveTraceFile = false;
bool g_loadDryRun = false;
bool g_backupForce = false;
} // namespace

void declareSave(CLI::App& app)
{
    app.add_flag("--trace-file", g_saveTraceFile);
}

int cmdSave(const Args& args)
{
    const bool withTraceFile = g_saveTraceFile;
    const QList<QByteArray>& files = args;
    if (files.size() != 1)
        return usage("save", "expects one FILE");
    if (!requireArea())
        return Failure;
    const QString path = absolutePath(files.first());
    VnTrcKeyBitSet keyBitSet;
    if (keyBitSet.createKeyBitSet(path, withTraceFile) != 0)
        return fail("save: cannot write " + path.toLocal8Bit());
    print("saved the running configuration to " + path);
    return Success;
}

void declareLoad(CLI::App& app)
{
    app.add_flag("--dry-run", g_loadDryRun);
}

int cmdLoad(const Args& args)
{
    const bool dryRun = g_loadDryRun;
    const QList<QByteArray>& files = args;
    if (files.size() != 1)
        return usage("load", "expects one FILE");
    const QString path = absolutePath(files.first());
    if (!requireReadableFile("load", path))
        return Failure;
    if (!requireArea())
        return Failure;
    KeyBitSetReport report;
    if (!readChecked(
            "load", path, dryRun ? KeyBitSetMode::DryRun : KeyBitSetMode::ApplyIfReadable, report))
        return Failure;
    if (dryRun) {
        const bool changes = anyChange(report);
        print(terminalSafe("dry run of " + path.toUtf8() + ": " + summary(report)
            + (changes ? "; nothing was changed. These words and settings would change:"
                       : "; nothing was changed, and loading it would change nothing")));
        showChanges(report);
        return Success;
    }
    print(terminalSafe("loaded " + path.toUtf8() + ": " + summary(report)));
    return Success;
}

int cmdActivate(const Args& args)
{
    if (args.size() > 1 || (args.size() == 1 && args[0].startsWith("--")))
        return usage("activate", "expects at most one FILE");
    QString path;
    if (!args.isEmpty()) {
        path = absolutePath(args[0]);
        if (!requireReadableFile("activate", path))
            return Failure;
    }
    if (!requireArea())
        return Failure;
    if (path.isEmpty()) {
        // The library's own activation with its default key bit set.
        const QString defaultFile
            = VnHmiSettingsQt().filePath(QStringLiteral("vntrc_keybitset.ini"));
        const bool haveDefault = QFileInfo::exists(defaultFile);
        VnTrc::activateKeyBitSet(true);
        VnTrcPrivate::startTraceServer(); // the file sink is on: a server must read
        if (const int rc = requireServer("activate"); rc != Success)
            return rc;
        if (!haveDefault) {
            // Loud: the user's own set/level changes are gone too.
            std::fprintf(stderr,
                "vntrcctl: activate: no vntrc_keybitset.ini in %s: every module is now off; "
                "save one with `vntrcctl save %s`\n",
                QFile::encodeName(QFileInfo(defaultFile).path()).constData(),
                QFile::encodeName(defaultFile).constData());
        }
        print("activated " + defaultFile
            + (haveDefault ? QString() : QStringLiteral(" (missing: every module off)")));
        return Success;
    }
    KeyBitSetReport report;
    if (!readChecked("activate", path, KeyBitSetMode::ApplyIfReadable, report))
        return Failure;
    VnTrc::activateKeyBitSet(false);
    VnTrcPrivate::startTraceServer();
    if (const int rc = requireServer("activate"); rc != Success)
        return rc;
    print("activated " + path);
    return Success;
}

int cmdDeactivate(const Args& args)
{
    if (!args.isEmpty())
        return usage("deactivate", "takes no arguments");
    if (!requireArea())
        return Failure;
    VnTrc::deactivateKeyBitSet();
    print("every module off; the trace server was told to end");
    return Success;
}

void declareBackup(CLI::App& app)
{
    app.add_flag("--force", g_backupForce);
}

int cmdBackup(const Args& args)
{
    const bool force = g_backupForce;
    if (!args.isEmpty())
        return usage("backup", "unexpected argument \"" + args.first() + '"');
    if (!requireArea())
        return Failure;
    const QString path = backupPath();
    if (!force && QFileInfo::exists(path))
        return fail("backup: " + path.toLocal8Bit()
            + " exists and was kept; 'vntrcctl backup --force' replaces it");
    VnTrcKeyBitSet().createBackup(force);
    if (!QFileInfo::exists(path))
        return fail("backup: cannot write " + path.toLocal8Bit());
    print("backup written to " + path);
    return Success;
}

int cmdRestore(const Args& args)
{
    if (!args.isEmpty())
        return usage("restore", "takes no arguments");
    if (!requireArea())
        return Failure;
    const QString path = backupPath();
    if (!QFileInfo::exists(path))
        return fail("restore: there is no backup (" + path.toLocal8Bit() + ")");
    VnTrcKeyBitSet().restoreBackup();
    if (QFileInfo::exists(path))
        return fail("restore: the backup " + path.toLocal8Bit() + " could not be applied");
    print("restored the configuration from " + path);
    return Success;
}

} // namespace VnTrcCtl
