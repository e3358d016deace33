// Traced file search and save names for application code: wraps the HMI file-access
// service like the traced settings reads do. The caller always gets a usable path
// back; the outcome is a trace line of module "VNTrc" under bit 24 ("VnTrc settings
// interface"), whose arguments are converted only after its trace point test passed.
//
// Threading: no state and no lock of their own; the file-access object belongs to the
// caller.
#include "frontend/vntrcown_p.h"
#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vnhub.h"
#include "vntrc/vntrc.h"

namespace {

constexpr unsigned kResultLevel = 0x30000000;
constexpr unsigned kResultCondition = kResultLevel | VnTrcFlag::SettingsInterface;

bool resultTraceOn()
{
    return VnTrcInternal::isTraceOn(kResultLevel, VnTrcFlag::SettingsInterface);
}
const char* text(const QString& value)
{
    return VnHub::trc(value, VnHub::strWBufs());
}

} // namespace

QString VnTrc::searchFile(VnHmiFileAccessQt& access, const QString& fileName,
    const QString& subPath, const QString& defaultPath)
{
    QString path;
    const long rc = access.searchFile(fileName, subPath, path);
    if (rc < 0) {
        if (resultTraceOn())
            VNTRC_OWN(kResultCondition,
                "VnTrc::searchFile ERROR:0x%x filename:%.200s subpath:%.200s returned "
                "default:%.200s",
                unsigned(rc), text(fileName), text(subPath), text(defaultPath));
        return defaultPath;
    }
    if (resultTraceOn())
        VNTRC_OWN(kResultCondition,
            "VnTrc::searchFile filename:%.200s subpath:%.200s returned:%.200s", text(fileName),
            text(subPath), text(path));
    return path;
}

QString VnTrc::hmiSaveFileName(
    VnHmiFileAccessQt& access, const QString& fileName, const QString& subPath)
{
    const QString path = access.hmiSaveFileName(fileName, subPath);
    if (resultTraceOn())
        VNTRC_OWN(kResultCondition,
            "VnTrc::hmiSaveFileName filename:%.200s subpath:%.200s returned:%.200s", text(fileName),
            text(subPath), text(path));
    return path;
}
