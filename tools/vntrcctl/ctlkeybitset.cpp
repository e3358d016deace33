// Commands on key-bit-set files: save, load, activate, deactivate, backup, restore.
// They call the library's reader, writer and activation; the tool only checks its
// arguments first, so that a mistyped file name never switches every module off (the
// reader treats a missing file as an empty configuration).
#include "ctlcommands.h"

#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrckeybitset.h"
#include "area/vntrcarea_p.h"

#include <QFileInfo>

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

// Where the library keeps the backup of the configuration.
QString backupPath()
{
    return VnHmiFileAccessQt().hmiSaveFileName(
        QStringLiteral("vntrc_keybitset.bak"), QStringLiteral("cfg"));
}

} // namespace

int cmdSave(const Args& args)
{
    bool withTraceFile = false;
    QList<QByteArray> files;
    for (const QByteArray& a : args) {
        if (a == "--trace-file")
            withTraceFile = true;
        else if (a.startsWith("--"))
            return usage("save", "unknown option \"" + a + '"');
        else
            files.append(a);
    }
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

int cmdLoad(const Args& args)
{
    if (args.size() != 1 || args[0].startsWith("--"))
        return usage("load", "expects one FILE");
    const QString path = absolutePath(args[0]);
    if (!requireReadableFile("load", path))
        return Failure;
    if (!requireArea())
        return Failure;
    if (VnTrc::readTraceConfigFromFile(path) != 1)
        return fail("load: no shared trace area is attached");
    print("loaded " + path);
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
        VnTrc::activateKeyBitSet(true);
        print("activated " + defaultFile
            + (QFileInfo::exists(defaultFile) ? QString()
                                              : QStringLiteral(" (missing: every module off)")));
        return Success;
    }
    if (VnTrc::readTraceConfigFromFile(path) != 1)
        return fail("activate: no shared trace area is attached");
    VnTrc::activateKeyBitSet(false);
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

int cmdBackup(const Args& args)
{
    bool force = false;
    for (const QByteArray& a : args) {
        if (a == "--force")
            force = true;
        else
            return usage("backup", "unexpected argument \"" + a + '"');
    }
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
