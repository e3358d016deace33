// The status command: the state of the shared trace area and of the trace server, in
// "key: value" lines or, with --json, as one JSON document (field names in
// docs/vntrcctl.md). Exits 1 when no trace server runs, saying why.
#include "ctlcommands.h"
#include "ctlserver.h"
#include "ctltracedir.h"

#include "area/vntrcatomic_p.h"
#include "area/vntrcdirectory_p.h"
#include "frontend/vntrcown_p.h"
#include "serverlink/vntrcservicelink_p.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <cstdio>
#include <cstdlib>

namespace VnTrcCtl {
namespace {

// Pads a label to 20 characters so that the values line up in one column. The longest label used
// here, "refused trace file:", has 19 and still keeps a blank before its value; a longer one would
// not be cut but would push its value out of line.
QByteArray field(const char* key)
{
    return QByteArray(key).leftJustified(20);
}

// Pads to eight hex digits, so a word with only bits 18 and 19 on reads 0x000c0000.
QByteArray hexWord(unsigned word)
{
    return "0x" + QByteArray::number(word, 16).rightJustified(8, '0');
}

// Everything status shows, read once.
struct Status {
    QByteArray traceDirectory;
    QByteArray areaFile;
    int areaSize = 0;
    int lineSlots = 0;
    // Both are 16-bit positions that wrap to 0 after 65535, so neither is a total since the area
    // was created.
    unsigned written = 0;
    unsigned read = 0;
    int writers = 0;
    unsigned filterId = 0;
    unsigned commonFlags = 0;
    BitNames commonNames;
    ServerState server;

    // The mask keeps the difference right after written has wrapped and read has not: written 3
    // and read 65534 give 5.
    unsigned fill() const { return (written - read) & 0xFFFFu; }
};

// Dereferences the shared area without a check, so cmdStatus calls requireArea first. The values
// are loaded one after the other while writers and server may go on working, so they need not all
// belong to the same instant.
Status readStatus()
{
    Status s;
    s.traceDirectory = traceDirectory();
    s.areaFile = VnTrcInternal::tracePath(".vntrc.shared").toUtf8();
    VnTrc* own = VnTrcInternal::ownModuleObj();
    VnTrcShmAdmin_& admin = *VnTrc_::g_pTrace;
    s.areaSize = own->shmSize();
    s.lineSlots = VnAtomic::load(admin.iLineCount);
    // One load fetches both positions, so they form a matching pair; two loads could let the ring
    // move in between and give a wrong fill. 0x00050003 means written 5, read 3.
    const unsigned ring = unsigned(VnAtomic::load(admin.iRingIndices));
    s.written = ring >> 16;
    s.read = ring & 0xFFFFu;
    s.writers = VnAtomic::load(admin.iWriters);
    s.filterId = VnAtomic::load(own->filterId());
    s.commonFlags = VnAtomic::load(own->commonBits());
    s.commonNames = readBitNames("VNTrc");
    s.server = readServerState();
    return s;
}

// Formats milliseconds since the epoch in local time. Callers test for a value above 0 first,
// since 0 stands for "never" and would come out as a date around the start of 1970.
QString drainTime(long long wallMs)
{
    return QDateTime::fromMSecsSinceEpoch(wallMs).toString(
        QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

constexpr unsigned kSinks
    = VnTrcFlag::SinkFile | VnTrcFlag::SinkTraceView | VnTrcFlag::SinkIde | VnTrcFlag::SinkStdout;

// The filter id counts only while a filter bit is on.
void printFilter(const Status& s)
{
    // With both filter bits on, the line names the process filter only.
    const unsigned filters = VnTrcFlag::FilterProcess | VnTrcFlag::FilterThread;
    if (!(s.commonFlags & filters)) {
        print(field("filter:") + "off");
        return;
    }
    print(field("filter:")
        + ((s.commonFlags & VnTrcFlag::FilterProcess) ? "only process " : "only thread ")
        + QByteArray::number(s.filterId));
    print(field("filter id:") + QByteArray::number(s.filterId));
}

// A trace without a sink goes nowhere: say so where the user looks.
void warnWithoutSink(const Status& s)
{
    if (s.commonFlags & kSinks)
        return;
    // Goes to standard error so that the JSON document on standard output stays parseable.
    std::fprintf(stderr,
        "vntrcctl: status: warning: no sink is on (common flags 18..21): lines are discarded "
        "unless a forwarding target is set; switch the file sink on with "
        "`vntrcctl set VNTrc file on`\n");
}

// The zone of the local time that processes of this machine write into their lines.
QByteArray localZone()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Minutes east of UTC. The sign is taken apart from the digits because dividing would lose it
    // for offsets under an hour, and the remainder would be negative: -210 gives "-", 3 and 30, so
    // "-03:30".
    const int offset = now.offsetFromUtc() / 60;
    const QByteArray sign = offset < 0 ? "-" : "+";
    return now.timeZoneAbbreviation().toUtf8() + " (UTC" + sign
        + QByteArray::number(std::abs(offset) / 60).rightJustified(2, '0') + ":"
        + QByteArray::number(std::abs(offset) % 60).rightJustified(2, '0') + ")";
}

// "syslog relp://central:2514: connected since 12:03:04, queue 0 of 16384 KiB, 1200 sent,
// 1100 acknowledged, 0 dropped" or "retrying since ...: REASON".
void printForwarding(const Status& s)
{
    if (s.server.forwarding.isEmpty()) {
        print(field("forwarding:") + "none");
        return;
    }
    for (const QByteArray& line : s.server.forwarding) {
        // A map lets the fields be picked by key in any order. A key the line lacks yields an
        // empty value, which reads as 0 where a number is wanted; of a repeated key the last one
        // stays.
        QMap<QByteArray, QByteArray> f;
        for (const auto& kv : forwardingFields(line))
            f.insert(kv.first, kv.second);
        const QByteArray state = f.value("state");
        const long long since = f.value("since").toLongLong();
        QByteArray text = terminalSafe(f.value("name")) + " " + terminalSafe(f.value("target"))
            + ": " + terminalSafe(state);
        if (since > 0)
            text += " since " + drainTime(since).toUtf8();
        // A refused target shows just its state and reason, without queue and counters.
        if (state != "refused") {
            // The value is "used/capacity" in bytes, shown in whole KiB rounded down:
            // 2048/16777216 becomes "2 of 16384 KiB", and 512 bytes in the queue show as 0.
            // Without a slash the capacity reads as 0.
            const QList<QByteArray> queued = f.value("queued").split('/');
            text += ", queue " + QByteArray::number(queued.value(0).toLongLong() / 1024) + " of "
                + QByteArray::number(queued.value(1).toLongLong() / 1024) + " KiB, "
                + f.value("sent") + " sent, " + f.value("acknowledged") + " acknowledged, "
                + f.value("dropped") + " dropped";
        }
        if (f.contains("reason"))
            text += ": " + terminalSafe(f.value("reason"));
        print(field("forwarding:") + text);
    }
}

void printText(const Status& s)
{
    print(field("area file:") + terminalSafe(s.areaFile));
    print(field("area size:") + QByteArray::number(s.areaSize) + " bytes");
    print(field("line slots:") + QByteArray::number(s.lineSlots));
    print(field("ring fill:") + QByteArray::number(s.fill()) + " of "
        + QByteArray::number(s.lineSlots) + " (written " + QByteArray::number(s.written) + ", read "
        + QByteArray::number(s.read) + ")");
    print(field("writers in flight:") + QByteArray::number(s.writers));
    print(field("time zone:") + localZone() + ", the local time each process writes");
    // The lock decides before the flags: a held lock is "yes" even with the flag clear, and the
    // flag alone only means "starting", for which the command still ends with Failure.
    print(field("server present:")
        + (s.server.running        ? "yes"
                : s.server.flagged ? "starting"
                                   : "no"));
    if (s.server.running) {
        print(field("server pid:") + QByteArray::number(s.server.pid));
        // readServerState empties the record's fields unless the record matches the running
        // server, so without this test they would print as blanks and zeros.
        if (s.server.hasRecord) {
            print(field("trace file:") + terminalSafe(s.server.traceFile));
            if (!s.server.refusedTraceFile.isEmpty())
                print(field("refused trace file:") + terminalSafe(s.server.refusedTraceFile) + " ("
                    + terminalSafe(s.server.refusedBecause)
                    + "); the default trace file above is written instead");
            print(field("lines read:") + QByteArray::number(s.server.linesRead));
            print(field("lines marked lost:") + QByteArray::number(s.server.lostMarks)
                + " places in the ring");
            print(field("last drain:")
                + (s.server.lastDrainMs > 0 ? drainTime(s.server.lastDrainMs).toUtf8()
                                            : QByteArray("never")));
            print(field("display:") + terminalSafe(s.server.display));
            if (!s.server.window.isEmpty())
                print(field("window:") + terminalSafe(s.server.window));
            printForwarding(s);
        } else {
            print(field("trace file:") + "(the server has not published its status yet)");
        }
    }
    printFilter(s);
    print(field("common flags:") + hexWord(s.commonFlags));
    // Lists only the bits that are on, each with its number, so that a bit without a name can
    // still be identified.
    for (int bit = 0; bit < VnTrcCondition::kBitCount; ++bit)
        if (s.commonFlags & (1u << bit))
            print("  " + QByteArray::number(bit).rightJustified(2) + " "
                + (s.commonNames.named(bit) ? terminalSafe(s.commonNames.names[bit])
                                            : QByteArray("(unnamed)")));
}

// Every key of the server object is present in each case; what is unknown or does not apply is
// null, so a reader can tell it from a real 0 or an empty text.
void printJson(const Status& s)
{
    QJsonObject area;
    area["file"] = QString::fromUtf8(s.areaFile);
    area["size"] = s.areaSize;
    area["lineSlots"] = s.lineSlots;
    area["ringFill"] = int(s.fill());
    area["written"] = int(s.written);
    area["read"] = int(s.read);
    area["writersInFlight"] = s.writers;

    QJsonObject server;
    server["running"] = s.server.running;
    server["flagged"] = s.server.flagged;
    server["pid"] = s.server.running ? QJsonValue(s.server.pid) : QJsonValue();
    const bool record = s.server.running && s.server.hasRecord;
    server["traceFile"] = record ? QJsonValue(QString::fromUtf8(s.server.traceFile)) : QJsonValue();
    const bool refused = record && !s.server.refusedTraceFile.isEmpty();
    server["refusedTraceFile"]
        = refused ? QJsonValue(QString::fromUtf8(s.server.refusedTraceFile)) : QJsonValue();
    server["refusedBecause"]
        = refused ? QJsonValue(QString::fromUtf8(s.server.refusedBecause)) : QJsonValue();
    // The 64-bit counters are passed as double, which is exact up to 2^53.
    server["linesRead"] = record ? QJsonValue(double(s.server.linesRead)) : QJsonValue();
    server["lostMarks"] = record ? QJsonValue(double(s.server.lostMarks)) : QJsonValue();
    // 0 means never drained and becomes null, not a time in 1970.
    server["lastDrainMs"] = record && s.server.lastDrainMs > 0
        ? QJsonValue(double(s.server.lastDrainMs))
        : QJsonValue();
    server["display"] = record ? QJsonValue(QString::fromUtf8(s.server.display)) : QJsonValue();
    server["window"] = record && !s.server.window.isEmpty()
        ? QJsonValue(QString::fromUtf8(s.server.window))
        : QJsonValue();
    // whyNoServer is asked only when no server runs; otherwise the field is null.
    server["problem"]
        = s.server.running ? QJsonValue() : QJsonValue(QString::fromUtf8(whyNoServer()));
    QJsonArray forwarding;
    // Without a valid record the loop runs over an empty list and "forwarding" ends up null; a
    // record that names no target gives an empty array instead.
    for (const QByteArray& line : record ? s.server.forwarding : QList<QByteArray>()) {
        QJsonObject target;
        for (const auto& kv : forwardingFields(line)) {
            const QString key = QString::fromLatin1(kv.first);
            // "queued=2048/16777216" is split into two numbers, queuedBytes 2048 and
            // queueCapacityBytes 16777216, left in bytes unlike in the text form.
            if (key == "queued") {
                const QList<QByteArray> q = kv.second.split('/');
                target["queuedBytes"] = double(q.value(0).toLongLong());
                target["queueCapacityBytes"] = double(q.value(1).toLongLong());
            } else if (key == "since" || key == "sent" || key == "acknowledged"
                || key == "dropped") {
                // The counters become numbers under their own keys, while "since" is renamed to
                // carry its unit. Keys not handled here, such as state and reason, pass through as
                // strings.
                target[key == "since" ? QStringLiteral("sinceMs") : key]
                    = double(kv.second.toLongLong());
            } else {
                target[key] = QString::fromUtf8(kv.second);
            }
        }
        forwarding.append(target);
    }
    server["forwarding"] = record ? QJsonValue(forwarding) : QJsonValue();

    QJsonArray bitsOn;
    for (int bit = 0; bit < VnTrcCondition::kBitCount; ++bit)
        if (s.commonFlags & (1u << bit)) {
            QJsonObject b;
            b["bit"] = bit;
            b["name"] = s.commonNames.named(bit)
                ? QJsonValue(QString::fromUtf8(s.commonNames.names[bit]))
                : QJsonValue();
            bitsOn.append(b);
        }
    QJsonObject common;
    common["word"] = QString::fromLatin1(hexWord(s.commonFlags));
    common["bitsOn"] = bitsOn;

    QJsonObject doc;
    doc["traceDirectory"] = QString::fromUtf8(s.traceDirectory);
    doc["area"] = area;
    doc["server"] = server;
    // An unsigned id above 2147483647 would not fit the int that a JSON value takes, so it goes in
    // as double.
    doc["filterId"] = double(s.filterId);
    doc["commonFlags"] = common;
    std::fputs(QJsonDocument(doc).toJson(QJsonDocument::Indented).constData(), stdout);
}

} // namespace

namespace {
// Set while the command line is parsed and read later by cmdStatus. CLI keeps a reference to it,
// so it has to outlive declareStatus.
bool g_statusJson = false;
} // namespace

void declareStatus(CLI::App& app)
{
    app.add_flag("--json", g_statusJson);
}

// Takes one look and does not wait for a server that is still starting, unlike requireServer. The
// report is printed whether or not a server runs; only the exit code and the closing message
// differ.
int cmdStatus(const Args& args)
{
    const bool json = g_statusJson;
    if (!args.isEmpty())
        return usage("status", "unexpected argument \"" + args.first() + '"');
    // Has to come before readStatus, which uses the area's pointers unchecked.
    if (!requireArea())
        return Failure;
    const Status s = readStatus();
    warnWithoutSink(s);
    if (json)
        printJson(s);
    else
        printText(s);
    // Pushes the buffered report out before the failure message, so that the two do not appear in
    // the wrong order.
    std::fflush(stdout);
    if (!s.server.running)
        return fail("status: no trace server runs: " + escapeControls(whyNoServer()));
    return Success;
}

} // namespace VnTrcCtl
