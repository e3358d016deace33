// The status command: the state of the shared trace area in "key: value" lines.
#include "ctlcommands.h"

#include "area/vntrcarea_p.h"
#include "frontend/vntrcown_p.h"
#include "serverlink/vntrcservicelink_p.h"

namespace VnTrcCtl {
namespace {

QByteArray field(const char* key)
{
    return QByteArray(key).leftJustified(20);
}

} // namespace

int cmdStatus(const Args& args)
{
    if (!args.isEmpty())
        return usage("status", "takes no arguments");
    print(field("area file:") + VnTrcInternal::tracePath(".vntrc.shared").toUtf8());
    if (!requireArea())
        return Failure;
    VnTrc* own = VnTrcInternal::ownModuleObj();
    VnTrcShmAdmin_& admin = *VnTrc_::g_pTrace;
    const int lineCount = VnAtomic::load(admin.iLineCount);
    const unsigned ring = unsigned(VnAtomic::load(admin.iRingIndices));
    const unsigned written = ring >> 16;
    const unsigned read = ring & 0xFFFFu;
    print(field("area size:") + QByteArray::number(own->shmSize()) + " bytes");
    print(field("line slots:") + QByteArray::number(lineCount));
    print(field("ring fill:") + QByteArray::number((written - read) & 0xFFFFu) + " of "
        + QByteArray::number(lineCount) + " (written " + QByteArray::number(written) + ", read "
        + QByteArray::number(read) + ")");
    print(field("writers in flight:") + QByteArray::number(VnAtomic::load(admin.iWriters)));
    print(field("server present:") + (VnTrcInternal::isServerStartedOrRunning() ? "yes" : "no"));
    print(field("filter id:") + QByteArray::number(VnAtomic::load(own->filterId())));
    const unsigned flags = VnAtomic::load(own->commonBits());
    print(field("common flags:") + "0x" + QByteArray::number(flags, 16).rightJustified(8, '0'));
    const BitNames names = readBitNames("VNTrc");
    for (int bit = 0; bit < 28; ++bit)
        if (flags & (1u << bit))
            print("  " + QByteArray::number(bit).rightJustified(2) + " "
                + (names.named(bit) ? names.names[bit] : QByteArray("(unnamed)")));
    return Success;
}

} // namespace VnTrcCtl
