// The reader of a syslog store: the messages that the syslog sink sends, as the
// central collector writes them (RFC 5424, one a line), come back as records with the
// items of the trace line; other programs' messages keep their header; a line that is
// no message is plain text. Then the time order of several files.
#include "vntrcsyslogline.h"
#include "vntrctimeorder.h"
#include "vntrctracefilereader.h"

#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <QDir>

#include <algorithm>
#include <string>
#include <vector>

using VnTrcLines::Kind;
using VnTrcLines::TraceRecord;

namespace {

TraceRecord parsed(const std::string& line, bool* ok = nullptr)
{
    TraceRecord r;
    const bool good = VnTrcLines::parseSyslogLine(line, r);
    if (ok)
        *ok = good;
    return r;
}

const std::string kLine
    = "<14>1 2026-12-25T14:03:48.483+01:00 station-a forward_tracer 4711 Alarms "
      "[vntrc@32473 module=\"Alarms\" level=\"2\" bits=\"0x8\" d=\"1\" tid=\"4712\" "
      "file=\"src/alarm.cpp\" line=\"42\" instance=\"0123456789abcdef\"][meta "
      "sequenceId=\"17\"] pump 3 stopped";

} // namespace

// Every item of the line comes from the header and the structured data.
TEST(SyslogLine, EveryItemComesFromHeaderAndStructuredData)
{
    bool ok = false;
    const TraceRecord r = parsed(kLine + "\n", &ok);
    ASSERT_TRUE(ok);
    using namespace VnTrcLines;
    EXPECT_TRUE(r.syslog);
    EXPECT_EQ(r.kind, Kind::Line);
    EXPECT_EQ(r.raw, kLine); // the message as the file holds it
    EXPECT_EQ(r.items, unsigned(Host | Module | Time | Thread | Process | FileLine | BitLevel));
    EXPECT_EQ(r.host(), "station-a");
    EXPECT_EQ(r.module(), "Alarms");
    EXPECT_EQ(r.date, 20261225);
    EXPECT_EQ(r.timeMs, ((14 * 60 + 3) * 60 + 48) * 1000 + 483);
    EXPECT_EQ(r.time(), "2026-12-25T14:03:48.483");
    EXPECT_TRUE(r.hasUtcOffset);
    EXPECT_EQ(r.utcOffsetMinutes, 60);
    EXPECT_EQ(r.pid, 4711u);
    EXPECT_EQ(r.process(), "4711");
    EXPECT_FALSE(r.extended & ExtendedName);
    EXPECT_EQ(r.app(), "forward_tracer");
    EXPECT_EQ(r.threadId, 4712);
    EXPECT_EQ(r.file(), "src/alarm.cpp");
    EXPECT_EQ(r.line, 42);
    EXPECT_EQ(r.level, 2);
    EXPECT_EQ(r.bit, 3);
    EXPECT_EQ(r.bitMask, 8u);
    EXPECT_TRUE(r.markD);
    EXPECT_EQ(r.instance(), "0123456789abcdef");
    EXPECT_EQ(r.sequence, 17u);
    EXPECT_EQ(r.message(), "pump 3 stopped");
}

// The forms of the items: offsets, fractions, nil fields, the any-bit and bitmask
// forms, escaped values, the drop marker, other programs' messages.
TEST(SyslogLine, ItemForms)
{
    struct Case {
        const char* line;
        const char* host;
        const char* module;
        const char* app;
        int offset; // minutes, or 9999 without a time
        int timeMs;
        int level, bit;
        unsigned mask;
        bool anyBit;
        const char* file;
        Kind kind;
        unsigned long long dropped;
        const char* message;
    } const cases[] = {
        { "<15>1 2026-01-02T03:04:05.123456-05:30 h a 1 M [vntrc@32473 level=\"8\" bits=\"any\"] x",
            "h", "M", "a", -330, 11045123, 8, -1, 0, true, "", Kind::Line, 0, "x" },
        { "<14>1 2026-01-02T03:04:05Z h a - M [vntrc@32473 level=\"1\" bits=\"0x9\"] x", "h", "M",
            "a", 0, 11045000, 1, -1, 9, false, "", Kind::Line, 0, "x" },
        // Escapes of PARAM-VALUE: \" \\ \] ; module= wins over MSGID.
        { "<14>1 2026-01-02T03:04:05.1+00:00 h a 1 Mx [vntrc@32473 module=\"M\" "
          "file=\"a\\\"b\\\\c\\]d.cpp\" line=\"-1\"] x",
            "h", "M", "a", 0, 11045100, 0, -1, 0, false, "a\"b\\c]d.cpp", Kind::Line, 0, "x" },
        // The sink's drop marker: its count from dropped=.
        { "<12>1 2026-01-02T03:04:05.000+01:00 h vntrcsvc 99 VNTrc [vntrc@32473 marker=\"1\" "
          "dropped=\"25\"][meta sequenceId=\"3\"] >>>> 25 LINES DROPPED BY THE syslog SINK <<<<",
            "h", "", "vntrcsvc", 60, 11045000, 0, -1, 0, false, "", Kind::Dropped, 25,
            ">>>> 25 LINES DROPPED BY THE syslog SINK <<<<" },
        { "<12>1 2026-01-02T03:04:05.000+01:00 h vntrcsvc 99 VNTrc [vntrc@32473 marker=\"1\"] "
          ">>>> TRACE DATA LOST HERE <<<<",
            "h", "", "vntrcsvc", 60, 11045000, 0, -1, 0, false, "", Kind::Lost, 0,
            ">>>> TRACE DATA LOST HERE <<<<" },
        // Another program: nil fields, no structured data, a BOM before the message.
        { "<13>1 - - - - - - \xEF\xBB\xBFhello", "", "", "", 9999, -1, 0, -1, 0, false, "",
            Kind::Line, 0, "hello" },
        { "<13>1 2026-01-02T03:04:05Z host sshd abc - [origin ip=\"1.2.3.4\"]", "host", "", "sshd",
            0, 11045000, 0, -1, 0, false, "", Kind::Line, 0, "" },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        bool ok = false;
        const TraceRecord r = parsed(k.line, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(r.host(), k.host);
        EXPECT_EQ(r.module(), k.module);
        EXPECT_EQ(r.app(), k.app);
        if (k.offset == 9999) {
            EXPECT_FALSE(r.has(VnTrcLines::Time));
        } else {
            EXPECT_EQ(r.utcOffsetMinutes, k.offset);
            EXPECT_EQ(r.date, 20260102);
        }
        EXPECT_EQ(r.timeMs, k.timeMs);
        EXPECT_EQ(r.level, k.level);
        EXPECT_EQ(r.bit, k.bit);
        EXPECT_EQ(r.bitMask, k.mask);
        EXPECT_EQ(r.anyBit, k.anyBit);
        EXPECT_EQ(r.file(), k.file);
        EXPECT_EQ(r.kind, k.kind);
        EXPECT_EQ(r.droppedCount, k.dropped);
        EXPECT_EQ(r.message(), k.message);
    }
    // A non-numeric PROCID is no process id; the name then stands for the process.
    const TraceRecord other = parsed("<13>1 - host sshd abc - - x");
    EXPECT_TRUE(other.has(VnTrcLines::Process));
    EXPECT_TRUE(other.extended & VnTrcLines::ExtendedName);
    EXPECT_EQ(other.process(), "sshd");
    EXPECT_EQ(other.pid, 0u);
}

// A line that is no valid message is its text, never an error or a crash; the bounds
// of RFC 5424 hold.
TEST(SyslogLine, BrokenLinesAreText)
{
    const std::string longHost(256, 'h');
    const std::string longApp(49, 'a');
    const std::string longMsgId(33, 'm');
    const std::string longName(33, 'n');
    const std::vector<std::string> broken {
        "<192>1 - h a 1 M - x", // PRI past 191
        "<14>2 - h a 1 M - x", // another version
        "<14>1 2026-13-02T03:04:05Z h a 1 M - x", // month 13
        "<14>1 2026-01-02T24:04:05Z h a 1 M - x",
        "<14>1 2026-01-02T03:04:05.1234567Z h a 1 M - x", // seven digits of fraction
        "<14>1 2026-01-02T03:04:05+1:00 h a 1 M - x",
        "<14>1 - " + longHost + " a 1 M - x",
        "<14>1 - h " + longApp + " 1 M - x",
        "<14>1 - h a 1 " + longMsgId + " - x",
        "<14>1 - h a 1 M [" + longName + "] x",
        "<14>1 - h a 1 M [vntrc@32473 level=\"1] x", // value never closed
        "<14>1 - h a 1 M [vntrc@32473 level=1] x",
        "<14>1 - h a 1 M [vntrc@32473 level=\"1\"x", // element never closed
        "<14>1 - h a 1 M [vntrc@32473 level=\"1\"\\] x",
        "<14>1 - h a 1 M -x", // no blank before the message
        "<14>1 - h a 1 M", // no structured data
        "<14>1 - h\x01 a 1 M - x", // a control character in the header
        "<14>1 -",
        "<14>",
        "plain text",
    };
    for (const std::string& line : broken) {
        SCOPED_TRACE(line);
        bool ok = true;
        const TraceRecord r = parsed(line, &ok);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(r.syslog);
        EXPECT_EQ(r.kind, Kind::Line);
        EXPECT_EQ(r.items, 0u);
        EXPECT_EQ(r.raw, line);
        EXPECT_EQ(r.message(), line);
    }
    // Bad values of the vntrc element leave their item out, the line stays.
    bool ok = false;
    const TraceRecord r = parsed("<14>1 - h a 99999999999 M [vntrc@32473 level=\"9\" tid=\"x\" "
                                 "line=\"99999999999\" file=\"a.c\"] x",
        &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.items, unsigned(VnTrcLines::Host | VnTrcLines::Module | VnTrcLines::Process));
    EXPECT_TRUE(r.extended & VnTrcLines::ExtendedName); // "a" is the process then
}

// A record reused for the next line carries nothing of the one before.
TEST(SyslogLine, ReusedRecordStartsClean)
{
    TraceRecord r;
    ASSERT_TRUE(VnTrcLines::parseSyslogLine(
        "<14>1 - h a 1 M [vntrc@32473 file=\"a\\\"b.c\" line=\"1\"] x", r));
    EXPECT_EQ(r.file(), "a\"b.c");
    VnTrcLines::parseLine("plain", r);
    EXPECT_FALSE(r.syslog);
    EXPECT_TRUE(r.decoded.empty());
    EXPECT_EQ(r.app(), "");
    ASSERT_TRUE(VnTrcLines::parseSyslogLine("<14>1 - - - - - - y", r));
    EXPECT_EQ(r.items, 0u);
    EXPECT_EQ(r.file(), "");
    EXPECT_EQ(r.message(), "y");
}

// The file reader recognises a syslog store by its first line; a trace file stays a
// trace file, also when a message of it looks like syslog further down.
TEST(SyslogLine, FileReaderTellsTheFormatByTheFirstLine)
{
    const QString dir = QDir::tempPath() + "/syslogline";
    QDir().mkpath(dir);
    struct Case {
        const char* name;
        std::string text;
        VnTrcLines::TraceFileReader::Format format;
        std::vector<std::string> hosts;
    } const cases[] = {
        { "store.log", kLine + "\n" + "broken line\n" + kLine + "\n",
            VnTrcLines::TraceFileReader::Format::Syslog, { "station-a", "", "station-a" } },
        { "vntrc.out",
            "      Alarms at:09:00:00.000   first\n<14>1 - h a 1 M - looks like syslog\n",
            // The second line continues the first, as in any trace file.
            VnTrcLines::TraceFileReader::Format::Trace, { "" } },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const QString path = dir + "/" + k.name;
        VnTest::writeFile(path, QByteArray::fromStdString(k.text));
        VnTrcLines::TraceFileReader reader(path.toStdString(), { .rotations = false });
        ASSERT_TRUE(reader.open()) << reader.error();
        std::vector<std::string> hosts;
        reader.read([&](const TraceRecord& r) { hosts.emplace_back(r.host()); });
        EXPECT_EQ(reader.format(), k.format);
        EXPECT_EQ(hosts, k.hosts);
    }
}

// Several stations' records in one time order: by time with the offset, equal times
// in the order of the files, a line without a time after the timed line before it.
TEST(TimeOrder, StationsInDifferentZonesSortByTheirTimes)
{
    struct Line {
        size_t file;
        std::string text;
    };
    // Station a writes in +01:00, station b in -05:00: b's 08:00:00.000 is a's 14:00.
    const std::vector<Line> lines {
        { 0, "<14>1 2026-12-25T14:00:00.000+01:00 a p 1 M - a1" },
        { 0, "<14>1 - a p 1 M - a2-untimed" },
        { 0, "<14>1 2026-12-25T14:00:02.000+01:00 a p 1 M - a3" },
        { 1, "<14>1 2026-12-25T07:59:59.000-05:00 b p 1 M - b1" },
        { 1, "<14>1 2026-12-25T08:00:00.000-05:00 b p 1 M - b2" },
        { 1, "<14>1 2026-12-25T08:00:01.000-05:00 b p 1 M - b3" },
        { 1, "<14>1 2026-12-25T13:00:00.000Z b p 1 M - b4-same-as-a1" },
    };
    VnTrcLines::TimeOrder order(2);
    std::vector<std::pair<VnTrcLines::TimeOrder::Key, std::string>> keyed;
    for (const Line& l : lines) {
        const TraceRecord r = parsed(l.text);
        keyed.emplace_back(order.key(l.file, r), std::string(r.message()));
    }
    std::stable_sort(
        keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> messages;
    for (const auto& k : keyed)
        messages.push_back(k.second);
    // b2 and b4 are 13:00:00 UTC as a1: after a1 and its untimed follower (file order).
    EXPECT_EQ(messages,
        (std::vector<std::string> { "b1", "a1", "a2-untimed", "b2", "b4-same-as-a1", "b3", "a3" }));
}
