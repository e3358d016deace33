// The trace output settings: entries of "vntrccfg/config" in the settings store of the
// trace directory, four of them with live copies in the admin block.
#include "area/vntrcareaformat_p.h"
#include "area/vntrcstate_p.h"

#include "vntrc/vnhmisettingsqt.h"

#include <QVariant>

#include <algorithm>

namespace {

// A function, not a namespace-scope object: the attach reads settings while the
// library is still being loaded, before such objects of this file exist.
QString configKey() { return QStringLiteral("vntrccfg/config"); }

bool readSetting(const char* entry, QVariant& value)
{
    VnHmiSettingsQt settings(VnTrc::getDirectory());
    return settings.readConfigEntry(configKey(), QLatin1String(entry), value) >= 0;
}

void writeSetting(const char* entry, const QVariant& value)
{
    VnHmiSettingsQt settings(VnTrc::getDirectory());
    settings.writeEntry(configKey(), QLatin1String(entry), value);
}

unsigned readUnsigned(const char* entry, unsigned fallback)
{
    QVariant v;
    if (!readSetting(entry, v))
        return fallback;
    bool ok = false;
    const unsigned u = v.toString().trimmed().toUInt(&ok);
    return ok ? u : fallback;
}

VnTrcShmAdmin_* admin() { return VnTrcInternal::attached() ? VnTrc_::g_pTrace : nullptr; }

} // namespace

int VnTrc::getConfigShmSize(int& lineCount, unsigned& fileSize)
{
    int n = 4000;
    QVariant v;
    if (readSetting("VN_TRC_SHM_BUFFER_SIZE", v)) {
        bool ok = false;
        const int read = v.toString().trimmed().toInt(&ok);
        if (ok)
            n = read;
    }
    if (n <= 0)
        n = VnTrcInternal::kMinLineCount;
    fileSize = readUnsigned("VN_TRC_FILESIZE", 10000);
    int size = 0;
    shmAdjust(n, lineCount, size);
    return size;
}

unsigned VnTrc::fileSize()
{
    if (VnTrcShmAdmin_* a = admin())
        return VnAtomic::load(a->uFileSize);
    return readUnsigned("VN_TRC_FILESIZE", 10000);
}

void VnTrc::setFileSize(unsigned value)
{
    if (VnTrcShmAdmin_* a = admin())
        VnAtomic::store(a->uFileSize, value);
    writeSetting("VN_TRC_FILESIZE", QVariant(value));
}

unsigned VnTrc::numTraceFiles()
{
    if (VnTrcShmAdmin_* a = admin())
        return VnAtomic::load(a->uNumTraceFiles);
    return readUnsigned("VN_TRC_TRACE_NUM_FILES", 1);
}

void VnTrc::setNumTraceFiles(unsigned value)
{
    if (VnTrcShmAdmin_* a = admin())
        VnAtomic::store(a->uNumTraceFiles, value);
    writeSetting("VN_TRC_TRACE_NUM_FILES", QVariant(int(value)));
}

unsigned VnTrc::extendedBits()
{
    if (VnTrcShmAdmin_* a = admin())
        return VnAtomic::load(a->uExtendedBits);
    return readUnsigned("VN_TRC_EXTENDED_BITS", 1);
}

void VnTrc::setExtendedBits(unsigned value)
{
    if (VnTrcShmAdmin_* a = admin())
        VnAtomic::store(a->uExtendedBits, value);
    writeSetting("VN_TRC_EXTENDED_BITS", QVariant(value));
}

void VnTrc::setRequiredLineCount(int value)
{
    // Bounded like every other path that sizes an area (see shmAdjust), so that the admin
    // block and the settings file never ask for a count that no area can have.
    const int lines = std::clamp(value, VnTrcInternal::kMinLineCount, VnTrcInternal::kMaxLineCount);
    if (VnTrcShmAdmin_* a = admin())
        VnAtomic::store(a->iRequiredLineCount, lines);
    writeSetting("VN_TRC_SHM_BUFFER_SIZE", QVariant(lines));
}
