// The trace output settings: the table of every "VN_TRC_*" entry of "vntrccfg/config"
// and its one reader (vntrcsettings_p.h), and the accessors of the four settings that
// have live copies in the admin block.
#include "area/vntrcareaformat_p.h"
#include "area/vntrcstate_p.h"
#include "frontend/vntrcsettings_p.h"

#include "area/vntrcatomic_p.h"

#include "vntrc/vnhmisettingsqt.h"

#include <QVariant>

#include <algorithm>
#include <climits>

namespace VnTrcSettings {

namespace {

// Checks that each row stands at the index of its Id, because setting() indexes the table without
// a search. A row out of place would give one setting the name and bounds of another.
constexpr bool tableInOrder()
{
    for (size_t i = 0; i < kSettingCount; ++i)
        if (size_t(kSettings[i].id) != i)
            return false;
    return true;
}
static_assert(tableInOrder(), "kSettings is indexed by Id");
// The table spells these bounds as plain numbers. Were they to differ from the area's constants,
// number() and setRequiredLineCount would clamp to different ranges.
static_assert(setting(Id::ShmBufferSize).min == VnTrcInternal::kMinLineCount
        && setting(Id::ShmBufferSize).max == VnTrcInternal::kMaxLineCount,
    "the slot counts an area may have");

} // namespace

const Setting* find(const QString& name)
{
    for (const Setting& s : kSettings)
        if (name == QLatin1String(s.name))
            return &s;
    return nullptr;
}

// A value can therefore not contain "#" itself: "4000 # slots" gives "4000", and "# slots" gives
// an empty text.
QString withoutComment(const QString& stored)
{
    const auto hash = stored.indexOf(QLatin1Char('#'));
    return (hash < 0 ? stored : stored.left(hash)).trimmed();
}

std::optional<QString> storedText(VnHmiSettingsQt& store, Id id)
{
    QVariant value;
    // A negative result means that the entry did not read. An entry that reads but is empty still
    // returns a text, an empty one.
    if (store.readConfigEntry(configKey(), QLatin1String(name(id)), value) < 0)
        return std::nullopt;
    return withoutComment(value.toString());
}

std::optional<long long> storedNumber(VnHmiSettingsQt& store, Id id)
{
    const std::optional<QString> text = storedText(store, id);
    if (!text)
        return std::nullopt;
    bool ok = false;
    // The whole text must be a decimal number: "12 KiB", "0x10" and an empty text all give
    // nothing.
    const long long n = text->toLongLong(&ok, 10);
    return ok ? std::optional<long long>(n) : std::nullopt;
}

Number bounded(Id id, std::optional<long long> read)
{
    const Setting& s = setting(id);
    Number n;
    n.value = s.defaultValue;
    if (!read)
        return n;
    // Set before the bounds are applied, so that Number::bounded() can tell when the stored number
    // was not used as it stands.
    n.stored = true;
    n.read = *read;
    // FileQueueSize has this flag, so a stored -5 gives the default 100000. ShmBufferSize does
    // not, so a stored 0 is clamped to 15.
    if ((s.flags & kZeroOrLessIsDefault) && *read <= 0)
        return n;
    n.value = std::clamp(*read, s.min, s.max);
    return n;
}

Number number(VnHmiSettingsQt& store, Id id)
{
    return bounded(id, storedNumber(store, id));
}

QString text(VnHmiSettingsQt& store, Id id)
{
    const QString stored = storedText(store, id).value_or(QString());
    const long long max = setting(id).max;
    // A max of 0 means no limit, as for TraceFile. A missing entry and an empty one look the same
    // to the caller.
    return max > 0 ? stored.left(qsizetype(max)) : stored;
}

} // namespace VnTrcSettings

namespace {

using VnTrcSettings::Id;

// Leaves value untouched when it returns false.
bool readSetting(Id id, long long& value)
{
    VnHmiSettingsQt settings(VnTrc::getDirectory());
    const std::optional<long long> n = VnTrcSettings::storedNumber(settings, id);
    if (n)
        value = *n;
    return n.has_value();
}

void writeSetting(Id id, const QVariant& value)
{
    VnHmiSettingsQt settings(VnTrc::getDirectory());
    settings.writeEntry(VnTrcSettings::configKey(), QLatin1String(VnTrcSettings::name(id)), value);
}

// The stored value as the accessors give it: any unsigned number, else the default.
unsigned readUnsigned(Id id)
{
    long long n = 0;
    // The table's min and max are not applied here, unlike in number(): a stored 5000 for
    // NumTraceFiles comes back as 5000, not 1000. The check against UINT_MAX keeps the cast from
    // wrapping, so 4294967296 gives the default and not 0.
    if (readSetting(id, n) && n >= 0 && n <= UINT_MAX)
        return unsigned(n);
    return unsigned(VnTrcSettings::setting(id).defaultValue);
}

// Null while no area is attached; the accessors below then use the stored setting alone.
VnTrcShmAdmin_* admin()
{
    return VnTrcInternal::attached() ? VnTrc_::g_pTrace : nullptr;
}

} // namespace

int VnTrc::getConfigShmSize(int& lineCount, unsigned& fileSize)
{
    // 4000 without the setting; 0 or less counts as the smallest area.
    VnHmiSettingsQt settings(VnTrc::getDirectory());
    const int n = int(VnTrcSettings::number(settings, Id::ShmBufferSize).value);
    // Taken from the stored setting even while attached, whereas fileSize() prefers the live copy.
    fileSize = readUnsigned(Id::FileSize);
    int size = 0;
    shmAdjust(n, lineCount, size);
    return size;
}

unsigned VnTrc::fileSize()
{
    if (VnTrcShmAdmin_* a = admin())
        return VnAtomic::load(a->uFileSize);
    return readUnsigned(Id::FileSize);
}

// Writes both places, because fileSize() reads the admin block while attached and the stored entry
// otherwise. The other setters below follow the same pattern.
void VnTrc::setFileSize(unsigned value)
{
    if (VnTrcShmAdmin_* a = admin())
        VnAtomic::store(a->uFileSize, value);
    writeSetting(Id::FileSize, QVariant(value));
}

unsigned VnTrc::numTraceFiles()
{
    if (VnTrcShmAdmin_* a = admin())
        return VnAtomic::load(a->uNumTraceFiles);
    return readUnsigned(Id::NumTraceFiles);
}

void VnTrc::setNumTraceFiles(unsigned value)
{
    if (VnTrcShmAdmin_* a = admin())
        VnAtomic::store(a->uNumTraceFiles, value);
    writeSetting(Id::NumTraceFiles, QVariant(int(value)));
}

unsigned VnTrc::extendedBits()
{
    if (VnTrcShmAdmin_* a = admin())
        return VnAtomic::load(a->uExtendedBits);
    return readUnsigned(Id::ExtendedBits);
}

void VnTrc::setExtendedBits(unsigned value)
{
    if (VnTrcShmAdmin_* a = admin())
        VnAtomic::store(a->uExtendedBits, value);
    writeSetting(Id::ExtendedBits, QVariant(value));
}

void VnTrc::setRequiredLineCount(int value)
{
    // Bounded like every other path that sizes an area (see shmAdjust), so that the admin
    // block and the settings file never ask for a count that no area can have.
    const int lines = std::clamp(value, VnTrcInternal::kMinLineCount, VnTrcInternal::kMaxLineCount);
    // The clamped count goes to both places, so they agree: a value of 100000 is written as 6544
    // in each.
    if (VnTrcShmAdmin_* a = admin())
        VnAtomic::store(a->iRequiredLineCount, lines);
    writeSetting(Id::ShmBufferSize, QVariant(lines));
}
