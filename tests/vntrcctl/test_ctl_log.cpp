// vntrcctl log on real trace files: every filter, -n, --no-prefix, JSON output with
// hostile bytes, escaping on a terminal, the trace file of the settings, and -f
// following the file across rotation, replacement and truncation.
#include "support/testsupport.h"
#include "support/testworld.h"

#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Lines as the formatter writes them (module, time with and without date, thread,
// process, file/line, bit/level), a continuation, markers and a line without items.
const std::vector<std::string> kLines = {
    "       Alpha at:2026/12/23-23:59:58.000 tid:101/a1 pid:500  first alpha  a.cpp/10 (bit:01 "
    "lev:1) ", // 0
    "        Beta at:2026/12/24-00:00:01.500 tid:102/b2 pid:501  beta text  b.cpp/20 (bit:02 "
    "lev:4) ", // 1
    "       ALPHA at:2026/12/24-08:30:00.000 tid:101/a1 pid:500  second Alpha\ncontinued  a.cpp/11 "
    "(bitmask:0x6 lev:2 D) ", // 2
    ">>>> TRACE DATA LOST HERE <<<<", // 3
    "       Gamma at:2026/12/24-09:00:00.250 tid:103/c3 myproc  gamma Error 42  c.cpp/30 (anybit "
    "lev:8) ", // 4
    "no items at all", // 5
    ">>>> 12 LINES DROPPED BY THE file SINK <<<<", // 6
};

struct Result {
    int code;
    std::string out;
};

// vntrcctl log with the arguments, standard error folded into the output.
Result ctl(const std::vector<std::string>& args)
{
    std::vector<std::string> logArgs { "log" };
    logArgs.insert(logArgs.end(), args.begin(), args.end());
    VnTest::ToolResult r = VnTest::runTool("vntrcctl", logArgs);
    return { r.code, std::move(r.output) };
}

std::string join(const std::vector<int>& indices)
{
    std::string text;
    for (int i : indices)
        text += kLines[size_t(i)] + "\n";
    return text;
}

class CtlLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        dir = QDir::tempPath().toStdString() + "/ctllog" + std::to_string(++counter);
        QDir().mkpath(QString::fromStdString(dir));
        file = dir + "/trace.out";
        write(file, join({ 0, 1, 2, 3, 4, 5, 6 }));
    }
    void TearDown() override { QDir(QString::fromStdString(dir)).removeRecursively(); }
    static void write(const std::string& name, const std::string& text, bool append = false)
    {
        FILE* f = std::fopen(name.c_str(), append ? "ab" : "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string dir, file;
};

// A running "vntrcctl log -f" and what it printed so far.
struct Follower {
    VnTest::Child child;
    std::string out;

    explicit Follower(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = { VnTest::tool("vntrcctl"), "log", "-f" };
        argv.insert(argv.end(), args.begin(), args.end());
        child = VnTest::spawn(argv, true);
        ::fcntl(child.outFd, F_SETFL, O_NONBLOCK);
    }
    ~Follower()
    {
        ::kill(child.pid, SIGTERM);
        child.wait();
        ::close(child.outFd);
    }
    bool waitFor(const std::string& text)
    {
        return VnTest::waitFor(
            [&] {
                char buf[4096];
                ssize_t n;
                while ((n = ::read(child.outFd, buf, sizeof buf)) > 0)
                    out.append(buf, size_t(n));
                return out.find(text) != std::string::npos;
            },
            10000);
    }
};

} // namespace

TEST_F(CtlLog, FiltersSelectTheRightLinesAndMarkersAlwaysPass)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<int> lines;
    };
    const Case cases[] = {
        { {}, { 0, 1, 2, 3, 4, 5, 6 } },
        { { "--module", "alpha" }, { 0, 2, 3, 6 } },
        { { "-m", "beta", "-m", "GAMMA" }, { 1, 3, 4, 6 } },
        { { "--level", "2" }, { 0, 2, 3, 6 } },
        { { "--level", "8" }, { 0, 1, 2, 3, 4, 6 } },
        { { "--pid", "501" }, { 1, 3, 6 } },
        { { "--pid", "myproc" }, { 3, 4, 6 } },
        { { "--tid", "101" }, { 0, 2, 3, 6 } },
        { { "--grep", "Alpha" }, { 2, 3, 6 } },
        { { "--grep", "alpha", "-i" }, { 0, 2, 3, 6 } },
        { { "--grep", "continued" }, { 2, 3, 6 } },
        { { "--regex", "Error [0-9]+$" }, { 3, 4, 6 } },
        { { "--since", "08:00" },
            { 0, 2, 3, 4, 6 } }, // time of day: 23:59:58 of the day before too
        { { "--since", "2026-12-24" }, { 1, 2, 3, 4, 6 } },
        { { "--until", "2026/12/24-00:00:01.499" }, { 0, 3, 6 } },
        { { "--since", "00:00:01.5", "--until", "08:30" }, { 1, 2, 3, 6 } },
        { { "-m", "alpha", "--level", "1" }, { 0, 3, 6 } },
        { { "-n", "2" }, { 5, 6 } },
        { { "-n", "2", "--module", "alpha" }, { 3, 6 } },
        { { "-n", "0" }, {} },
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args)
            what += a + " ";
        SCOPED_TRACE(what);
        std::vector<std::string> args = { "--file", file };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = ctl(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, join(c.lines));
    }
}

// The GNU forms of options: "--opt=value", a short option with its value attached,
// bundled short flags, "--" before arguments.
TEST_F(CtlLog, OptionsTakeTheirGnuForms)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<int> lines;
    };
    const Case cases[] = {
        { { "--module=alpha" }, { 0, 2, 3, 6 } },
        { { "-mbeta", "-mGAMMA" }, { 1, 3, 4, 6 } },
        { { "--lines=2" }, { 5, 6 } },
        { { "-n2" }, { 5, 6 } },
        { { "-in3", "--grep=ALPHA" }, { 2, 3, 6 } },
        { { "--grep", "alpha", "-i", "--level=1" }, { 0, 3, 6 } },
        { { "--since=2026-12-24", "--until=08:30" }, { 1, 2, 3, 6 } },
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args)
            what += a + " ";
        SCOPED_TRACE(what);
        std::vector<std::string> args = { "--file=" + file };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = ctl(args);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, join(c.lines));
    }
    // After "--" nothing is an option; log takes no arguments, so it says so.
    const Result dashes = ctl({ "--file", file, "--", "-n2" });
    EXPECT_EQ(dashes.code, 2);
    EXPECT_NE(dashes.out.find("unexpected argument \"-n2\""), std::string::npos) << dashes.out;
    const Result typo = ctl({ "--file", file, "--gerp", "x" });
    EXPECT_EQ(typo.code, 2);
    EXPECT_NE(typo.out.find("unknown option \"--gerp\" (did you mean"), std::string::npos)
        << typo.out;
    EXPECT_NE(typo.out.find("\"--grep\""), std::string::npos) << typo.out;
}

TEST_F(CtlLog, NoPrefixJsonAndBadArguments)
{
    EXPECT_EQ(ctl({ "--file", file, "--no-prefix", "-m", "beta" }).out,
        "beta text  b.cpp/20 (bit:02 lev:4) \n>>>> TRACE DATA LOST HERE <<<<\n"
        ">>>> 12 LINES DROPPED BY THE file SINK <<<<\n");

    // Control bytes, a quote, a backslash, invalid UTF-8 and a C1 control in a message.
    write(file,
        std::string("        Beta at:10:00:00.000 pid:007  q\"b\\s\x1b[2J\xff\xc2\x9b ok \xc3\xa4  "
                    "b.cpp/-1 (bit:27 lev:3) \n"),
        true);
    const Result r = ctl({ "--file", file, "--json" });
    ASSERT_EQ(r.code, 0);
    std::vector<QJsonObject> objects;
    for (const QByteArray& line : QByteArray::fromStdString(r.out).split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error {};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        objects.push_back(doc.object());
    }
    ASSERT_EQ(objects.size(), 8u);
    const QJsonObject& first = objects[0];
    EXPECT_EQ(first["module"].toString(), "Alpha");
    EXPECT_EQ(first["message"].toString(), "first alpha");
    EXPECT_EQ(first["date"].toString(), "2026-12-23");
    EXPECT_EQ(first["time"].toString(), "23:59:58.000");
    EXPECT_EQ(first["tid"].toInt(), 101);
    EXPECT_EQ(first["pid"].toInt(), 500);
    EXPECT_EQ(first["file"].toString(), "a.cpp");
    EXPECT_EQ(first["line"].toInt(), 10);
    EXPECT_EQ(first["bit"].toInt(), 1);
    EXPECT_EQ(first["level"].toInt(), 1);
    EXPECT_EQ(objects[2]["message"].toString(), "second Alpha\ncontinued");
    EXPECT_EQ(objects[2]["bitmask"].toString(), "0x6");
    EXPECT_TRUE(objects[2]["d"].toBool());
    EXPECT_EQ(objects[3], (QJsonObject { { "marker", "lost" } }));
    EXPECT_EQ(objects[4]["process"].toString(), "myproc");
    EXPECT_TRUE(objects[4]["anybit"].toBool());
    EXPECT_EQ(objects[5], (QJsonObject { { "message", "no items at all" } }));
    EXPECT_EQ(
        objects[6], (QJsonObject { { "marker", "dropped" }, { "count", 12 }, { "sink", "file" } }));
    EXPECT_EQ(objects[7]["message"].toString(),
        QString::fromUtf8("q\"b\\s\x1b[2J") + QChar(0xff) + QChar(0x9b)
            + QString::fromUtf8(" ok \xc3\xa4"));
    EXPECT_EQ(objects[7]["pid"].toInt(), 7);
    EXPECT_EQ(objects[7]["line"].toInt(), -1);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "JSON escapes control bytes itself";

    struct Bad {
        std::vector<std::string> args;
        const char* message;
    };
    const Bad bad[] = {
        { { "--level", "9" }, "--level needs a level from 1 to 8" },
        { { "--since", "25:00" }, "bad time" },
        { { "--regex", "(" }, "bad regular expression" },
        { { "-n" }, "-n needs" },
        { { "--frobnicate" }, "unknown option \"--frobnicate\"" },
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.message);
        const Result br = ctl(b.args);
        EXPECT_EQ(br.code, 2);
        EXPECT_NE(br.out.find(b.message), std::string::npos) << br.out;
    }
    const Result missing = ctl({ "--file", dir + "/none" });
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.out.find("No such file"), std::string::npos) << missing.out;
}

TEST_F(CtlLog, ReadsTheTraceFileOfTheSettingsWithItsRotationsButNoPlantedSymlink)
{
    const std::string configured = dir + "/configured.out";
    VnHmiSettingsQt(VnTrc::getDirectory())
        .writeEntry("vntrccfg/config", "VN_TRC_TRACE_FILE", QString::fromStdString(configured));
    write(configured + ".1", join({ 0 }));
    write(configured, join({ 1 }));
    EXPECT_EQ(ctl({}).out, join({ 0, 1 }));

    ASSERT_EQ(::unlink(configured.c_str()), 0);
    ASSERT_EQ(::symlink(file.c_str(), configured.c_str()), 0);
    const Result r = ctl({});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("symbolic link"), std::string::npos) << r.out;
    EXPECT_EQ(ctl({ "--file", configured, "-n", "1" }).out, join({ 6 })) << "--file may be a link";
}

TEST_F(CtlLog, EscapesControlCharactersOnATerminalOnly)
{
    write(file, "       Alpha  bell\x07 and \x1b]0;title\x07\n");
    const std::string out = VnTest::runOnTerminal(
        { VnTest::tool("vntrcctl"), "log", "--no-pager", "--file", file, "-n", "1" });
    EXPECT_NE(out.find("bell\\x07 and \\x1b]0;title\\x07"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(ctl({ "--file", file }).out, "       Alpha  bell\x07 and \x1b]0;title\x07\n")
        << "a pipe gets the bytes as they are";

    // A lone C1 byte (CSI), C1 in UTF-8, bidirectional overrides and isolates.
    write(file,
        "       Alpha  csi\x9b"
        "2J c1\xc2\x9b"
        "2J rtl\xe2\x80\xae"
        "txt iso\xe2\x81\xa6 ok \xc3\xa4\n");
    const std::string hostile
        = VnTest::runOnTerminal({ VnTest::tool("vntrcctl"), "log", "--no-pager", "--file", file });
    EXPECT_NE(hostile.find("csi\\x9b2J c1\\x9b2J rtl\\u202etxt iso\\u2066 ok \xc3\xa4"),
        std::string::npos)
        << hostile;
    EXPECT_EQ(hostile.find('\x9b'), std::string::npos) << hostile;
}

// On a terminal: through the pager (the one PAGER names, run without a shell), colour
// by level and inverse markers; --no-pager and a pipe get no pager, a pipe no colour.
TEST_F(CtlLog, OnATerminalLinesGoThroughThePagerInColour)
{
    const std::string pager = dir + "/pager";
    write(pager, "#!/bin/sh\necho \"PAGER($LESS) $*\"\nexec cat\n");
    ASSERT_EQ(::chmod(pager.c_str(), 0755), 0);
    const auto onTerminal = [&](std::vector<std::string> args, const char* pagerEnv) {
        std::vector<std::string> argv
            = { "/usr/bin/env", "-u", "VNTRC_PAGER", std::string("PAGER=") + pagerEnv };
        argv.push_back(VnTest::tool("vntrcctl"));
        argv.push_back("log");
        argv.push_back("--file=" + file);
        argv.insert(argv.end(), args.begin(), args.end());
        return VnTest::runOnTerminal(argv);
    };
    // PAGER is split at blanks, not given to a shell: "-x" reaches it as an argument.
    const std::string& plain = pager;
    const std::string paged = onTerminal({}, (plain + " -x").c_str());
    EXPECT_EQ(paged.rfind("PAGER(FRX) -x", 0), 0u) << paged;
    EXPECT_NE(paged.find("\x1b[31m       Alpha at:2026/12/23-23:59:58.000"), std::string::npos)
        << "level 1 red: " << paged;
    EXPECT_NE(paged.find("\x1b[33m       ALPHA"), std::string::npos) << "level 2 yellow: " << paged;
    EXPECT_NE(paged.find("\x1b[7m>>>> TRACE DATA LOST HERE <<<<\x1b[0m"), std::string::npos)
        << "markers inverse: " << paged;
    EXPECT_NE(paged.find("        Beta at:"), std::string::npos);
    EXPECT_EQ(paged.find("\x1b[31m        Beta"), std::string::npos) << "level 4 stays plain";

    const std::string direct = onTerminal({ "--no-pager" }, plain.c_str());
    EXPECT_EQ(direct.find("PAGER("), std::string::npos) << direct;
    EXPECT_NE(direct.find("\x1b[7m>>>> TRACE DATA LOST HERE"), std::string::npos) << direct;
    EXPECT_EQ(onTerminal({}, "cat").find("PAGER("), std::string::npos) << "cat means none";
    const Result piped = ctl({ "--file", file });
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << "a pipe gets no colour";
}

// -r newest first, -o cat / json / json-pretty / verbose, --utc, and -n reading from
// the end of a large file (the result must be the same as reading all of it).
TEST_F(CtlLog, OutputModesReverseAndLastLinesOfALargeFile)
{
    EXPECT_EQ(ctl({ "--file", file, "-r", "-n", "3" }).out, join({ 6, 5, 4 }));
    EXPECT_EQ(ctl({ "--file", file, "-r", "--module", "beta" }).out, join({ 6, 3, 1 }));
    EXPECT_EQ(ctl({ "--file", file, "-o", "cat", "-m", "beta" }).out,
        "beta text\n" + kLines[3] + "\n" + kLines[6] + "\n");

    const Result json = ctl({ "--file", file, "-o", "json", "-n", "2", "--module", "gamma" });
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 2) << "one object a line";
    const Result pretty = ctl({ "--file", file, "-o", "json-pretty", "-m", "beta", "-n", "3" });
    EXPECT_NE(pretty.out.find("{\n    \"message\": \"beta text\",\n"), std::string::npos)
        << pretty.out;
    const Result utc = ctl({ "--file", file, "--utc", "-o", "json", "-m", "beta" });
    const QJsonObject beta
        = QJsonDocument::fromJson(QByteArray::fromStdString(utc.out.substr(0, utc.out.find('\n'))))
              .object();
    EXPECT_TRUE(beta["timestamp"].toString().endsWith("Z")) << utc.out;
    const Result local = ctl({ "--file", file, "-o", "json", "-m", "beta" });
    EXPECT_NE(local.out.find("\"timestamp\":\"2026-12-24T00:00:01.500"), std::string::npos)
        << local.out;
    const Result verbose = ctl({ "--file", file, "-o", "verbose", "-m", "beta", "-n", "3" });
    EXPECT_NE(verbose.out.find("\n    MESSAGE=beta text\n    MODULE=Beta\n"), std::string::npos)
        << verbose.out;
    EXPECT_EQ(ctl({ "--file", file, "-o", "xml" }).code, 2);
    EXPECT_EQ(ctl({ "--file", file, "-r", "-f" }).code, 2);

    // A file of 200,000 lines with levels 1..8: the last N by level, from the end, are
    // those a full read finds.
    std::string big;
    for (int i = 0; i < 200000; ++i)
        big += "       Alpha  line " + std::to_string(i)
            + "  a.cpp/1 (bit:01 lev:" + std::to_string(i % 8 + 1) + ") \n";
    write(file, big);
    for (const std::vector<std::string>& filter :
        { std::vector<std::string> {}, { "--level", "1" }, { "--grep", "line 12345 " } }) {
        std::vector<std::string> args = { "--file", file, "-n", "7" };
        args.insert(args.end(), filter.begin(), filter.end());
        std::vector<std::string> all = { "--file", file };
        all.insert(all.end(), filter.begin(), filter.end());
        const std::string full = ctl(all).out;
        std::string expected = full;
        size_t cut = expected.size();
        for (int n = 0; n < 8 && cut > 0; ++n)
            cut = expected.rfind('\n', cut - 1);
        expected = cut == std::string::npos || cut == 0 ? expected : expected.substr(cut + 1);
        EXPECT_EQ(ctl(args).out, expected) << filter.size();
    }
}

// A filter on an item that no line shows says so once, naming the bit to switch on; a
// filter whose item is there says nothing.
TEST_F(CtlLog, FiltersThatCannotMatchSaySo)
{
    write(file, "no items at all\nnor here\n>>>> TRACE DATA LOST HERE <<<<\n");
    struct Case {
        std::vector<std::string> args;
        const char* warning;
    };
    const Case cases[] = {
        { { "-m", "X" },
            "-m matches nothing: none of the 2 lines read shows the module name; "
            "switch it on with `vntrcctl set VNTrc \"module name\" on`" },
        { { "--pid", "myproc" }, "--pid NAME matches nothing" },
        { { "--pid", "12" }, "--pid ID matches nothing" },
        { { "--tid", "12" }, "`vntrcctl set VNTrc threadId on`" },
        { { "--level", "2" }, "traceBit/traceLevel" },
        { { "--since", "08:00" }, "`vntrcctl set VNTrc timestamp on`" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = { "--file", file };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = ctl(args);
        EXPECT_EQ(r.code, 0);
        const size_t at = r.out.find(c.warning);
        EXPECT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("warning", r.out.find("warning") + 1), std::string::npos)
            << "one warning: " << r.out;
    }
    // The items are there (the fixture's lines): no warning, whatever matches.
    write(file, join({ 0, 1, 2, 3, 4, 5, 6 }));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>> {
             { "-m", "nosuch" }, { "--pid", "myproc" }, { "--tid", "999" }, { "--level", "1" } }) {
        std::vector<std::string> all = { "--file", file };
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_EQ(ctl(all).out.find("warning"), std::string::npos) << args[0];
    }
}

// Every JSON string is valid UTF-8, whatever bytes the file holds: encoded surrogates,
// code points past U+10FFFF, overlong forms, cut sequences and random bytes, checked by
// a strict decoder and parser.
TEST_F(CtlLog, JsonIsValidUtf8WhateverTheFileHolds)
{
    std::string text
        = "       Alpha  surrogate \xed\xa0\x80 past \xf4\x90\x80\x80 overlong \xc0\xaf"
          " \xe0\x80\xaf cut \xe2\x82 end \xf0\x9f\x98\x80 ok (bit:01 lev:1) \n";
    uint32_t seed = 12345;
    for (int line = 0; line < 2000; ++line) {
        text += "       Beta  ";
        for (int i = 0; i < 60; ++i) {
            seed = seed * 1103515245u + 12345u;
            const char c = char(seed >> 24);
            text += c == '\n' ? ' ' : c;
        }
        text += " (bit:01 lev:1) \n"; // each line a record of its own
    }
    write(file, text);
    const std::string check = "import sys, json\n"
                              "data = sys.stdin.buffer.read().decode('utf-8', 'strict')\n"
                              "lines = [json.loads(l) for l in data.splitlines()]\n"
                              "assert len(lines) == 2001, len(lines)\n"
                              "assert lines[0]['message'].endswith('\\U0001f600 ok'), lines[0]\n"
                              "print('valid')\n";
    std::string out;
    const int rc
        = VnTest::run({ "/bin/sh", "-c", "\"$0\" log --json --file \"$1\" | python3 -c \"$2\" 2>&1",
                          VnTest::tool("vntrcctl"), file, check },
            &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "valid\n");
}

namespace {

// Two stations' syslog stores as the central collector writes them: station-a in
// +01:00, station-b in -05:00 (b's 08:00 is a's 14:00), a drop marker of b, a message
// of another program and a broken line.
const std::vector<std::string> kStoreA = {
    "<13>1 2026-12-24T14:00:00.000+01:00 station-a pumpctl 500 Alarms [vntrc@32473 "
    "module=\"Alarms\" level=\"1\" bits=\"0x2\" tid=\"501\" file=\"src/a.cpp\" line=\"10\" "
    "instance=\"00000000000000aa\"][meta sequenceId=\"1\"] a one",
    "<14>1 2026-12-24T14:00:02.000+01:00 station-a pumpctl 500 Pumps [vntrc@32473 "
    "module=\"Pumps\" level=\"4\" bits=\"any\" tid=\"502\" instance=\"00000000000000aa\"][meta "
    "sequenceId=\"2\"] a two",
    "<13>1 - station-a sshd abc - - a untimed",
    "<14>1 2026-12-24T14:00:04.000+01:00 station-a pumpctl 500 Alarms [vntrc@32473 "
    "module=\"Alarms\" level=\"2\" bits=\"0x2\" d=\"1\" tid=\"501\" file=\"C:\\\\x\\\"y\\].cpp\" "
    "line=\"7\" instance=\"00000000000000aa\"][meta sequenceId=\"3\"] a three",
};
const std::vector<std::string> kStoreB = {
    "<14>1 2026-12-24T08:00:01.000-05:00 Station-B valve 700 Alarms [vntrc@32473 "
    "module=\"Alarms\" level=\"3\" bits=\"0x1\" tid=\"701\" instance=\"00000000000000bb\"][meta "
    "sequenceId=\"1\"] b one",
    "<12>1 2026-12-24T08:00:01.500-05:00 Station-B vntrcsvc 699 VNTrc [vntrc@32473 "
    "marker=\"1\" dropped=\"4\" instance=\"00000000000000bb\"][meta sequenceId=\"2\"] >>>> 4 "
    "LINES DROPPED BY THE syslog SINK <<<<",
    "<14>1 2026-12-24T08:00:03.000-05:00 Station-B valve 700 Pumps [vntrc@32473 "
    "module=\"Pumps\" level=\"5\" bits=\"0x10\" tid=\"702\" instance=\"00000000000000bb\"][meta "
    "sequenceId=\"3\"] b two",
    "<14>1 broken [line",
};

std::string lines(const std::vector<std::string>& texts)
{
    std::string text;
    for (const std::string& t : texts)
        text += t + "\n";
    return text;
}

} // namespace

// A syslog store is read with every item of its lines: each filter, and --host, on the
// messages of two stations in one file (the central collector's merged file).
TEST_F(CtlLog, SyslogStoreFiltersByEveryItemAndHost)
{
    const std::string store = dir + "/stations.log";
    write(store,
        lines({ kStoreA[0], kStoreB[0], kStoreA[1], kStoreB[1], kStoreA[2], kStoreB[2], kStoreA[3],
            kStoreB[3] }));
    const std::string marker = ">>>> 4 LINES DROPPED BY THE syslog SINK <<<<";
    struct Case {
        std::vector<std::string> args;
        std::string messages;
    } const cases[] = {
        { {},
            "a one\nb one\na two\n" + marker + "\na untimed\nb two\na three\n" + kStoreB[3]
                + "\n" },
        { { "--host", "station-a" }, "a one\na two\na untimed\na three\n" },
        { { "--host", "STATION-b" }, "b one\n" + marker + "\nb two\n" },
        { { "--host", "station-a,station-b" },
            "a one\nb one\na two\n" + marker + "\na untimed\nb two\na three\n" },
        { { "--host", "station-a", "--host", "nowhere" }, "a one\na two\na untimed\na three\n" },
        { { "-m", "alarms" }, "a one\nb one\n" + marker + "\na three\n" },
        { { "--level", "2" }, "a one\n" + marker + "\na three\n" },
        { { "--pid", "700" }, "b one\n" + marker + "\nb two\n" },
        { { "--pid", "pumpctl" }, "a one\na two\n" + marker + "\na three\n" },
        { { "--pid", "sshd" }, marker + "\na untimed\n" },
        { { "--tid", "502" }, "a two\n" + marker + "\n" },
        { { "--grep", "two" }, "a two\n" + marker + "\nb two\n" },
        // 13:00:01.000 to 13:00:03.000 UTC, in this machine's zone (TZ=UTC).
        { { "--since", "2026-12-24 13:00:01", "--until", "13:00:03" },
            "b one\na two\n" + marker + "\nb two\n" },
    };
    for (const Case& k : cases) {
        std::vector<std::string> args { "--file", store, "-o", "cat" };
        args.insert(args.end(), k.args.begin(), k.args.end());
        std::string shown;
        for (const std::string& a : k.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const VnTest::ToolResult r = VnTest::runTool("vntrcctl",
            [&] {
                std::vector<std::string> all { "log" };
                all.insert(all.end(), args.begin(), args.end());
                return all;
            }(),
            { "TZ=UTC" });
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(r.output, k.messages);
    }
    // The short form shows the messages as the file holds them.
    EXPECT_EQ(ctl({ "--file", store, "--host", "station-b", "-m", "pumps" }).out,
        kStoreB[1] + "\n" + kStoreB[2] + "\n");
}

// JSON and verbose show the host, the process with its name, the station's own time
// with its offset (or UTC), the sender's instance and sequence, the decoded file name.
TEST_F(CtlLog, SyslogStoreInJsonAndVerbose)
{
    const std::string store = dir + "/a.log";
    write(store, lines({ kStoreA[3], kStoreB[1] }));
    const Result json = ctl({ "--file", store, "-o", "json" });
    ASSERT_EQ(json.code, 0) << json.out;
    const size_t nl = json.out.find('\n');
    const QJsonObject line
        = QJsonDocument::fromJson(QByteArray::fromStdString(json.out.substr(0, nl))).object();
    EXPECT_EQ(line["host"].toString(), "station-a");
    EXPECT_EQ(line["module"].toString(), "Alarms");
    EXPECT_EQ(line["pid"].toInt(), 500);
    EXPECT_EQ(line["process"].toString(), "pumpctl");
    EXPECT_EQ(line["tid"].toInt(), 501);
    EXPECT_EQ(line["file"].toString(), "C:\\x\"y].cpp");
    EXPECT_EQ(line["line"].toInt(), 7);
    EXPECT_EQ(line["level"].toInt(), 2);
    EXPECT_EQ(line["bit"].toInt(), 1);
    EXPECT_TRUE(line["d"].toBool());
    EXPECT_EQ(line["timestamp"].toString(), "2026-12-24T14:00:04.000+01:00");
    EXPECT_EQ(line["instance"].toString(), "00000000000000aa");
    EXPECT_EQ(line["sequence"].toInt(), 3);
    EXPECT_EQ(line["message"].toString(), "a three");
    const QJsonObject marker
        = QJsonDocument::fromJson(QByteArray::fromStdString(json.out.substr(nl + 1))).object();
    EXPECT_EQ(marker["marker"].toString(), "dropped");
    EXPECT_EQ(marker["host"].toString(), "Station-B");
    EXPECT_EQ(marker["count"].toInt(), 4);

    const Result verbose = ctl({ "--file", store, "-o", "verbose", "--utc" });
    EXPECT_NE(verbose.out.find("2026-12-24T13:00:04.000Z\n"), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find("    HOST=station-a\n"), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find("    PROCESS=pumpctl\n"), std::string::npos) << verbose.out;
    // A marker shows its own text, not the message's header.
    EXPECT_NE(
        verbose.out.find("\n>>>> 4 LINES DROPPED BY THE syslog SINK <<<<\n    MARKER=dropped"),
        std::string::npos)
        << verbose.out;
}

// Several files are merged into one time order: by time with the offset (the stations
// are in different zones), equal times in the order of the files, a line without a time
// after the timed line before it in its file; -n and -r apply to the merged order; a
// trace file of this machine joins in by its local times.
TEST_F(CtlLog, SeveralFilesMergeIntoOneTimeOrder)
{
    const std::string a = dir + "/a.log", b = dir + "/b.log", t = dir + "/local.out";
    write(a, lines(kStoreA));
    write(b, lines(kStoreB));
    // 13:00:03.500 UTC and 13:00:00.000 (equal to "a one": after it, a's file first).
    write(t,
        "       Local at:2026/12/24-13:00:03.500 tid:1/1 pid:9  local one\n"
        "       Local at:2026/12/24-13:00:00.000 tid:1/1 pid:9  local zero\n");
    const std::vector<std::string> env { "TZ=UTC" };
    const auto log = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args { "log", "--file", a, "--file", b, "--file", t, "-o", "cat" };
        args.insert(args.end(), extra.begin(), extra.end());
        return VnTest::runTool("vntrcctl", args, env);
    };
    const std::string marker = ">>>> 4 LINES DROPPED BY THE syslog SINK <<<<";
    const VnTest::ToolResult all = log({});
    EXPECT_EQ(all.code, 0) << all.output;
    EXPECT_EQ(all.output,
        "a one\nlocal zero\nb one\n" + marker + "\na two\na untimed\nb two\n" + kStoreB[3]
            + "\nlocal one\na three\n");
    EXPECT_EQ(log({ "-n", "2", "-r" }).output, "a three\nlocal one\n");
    EXPECT_EQ(log({ "--host", "station-b" }).output, "b one\n" + marker + "\nb two\n");
    // A missing file is named.
    const Result missing = ctl({ "--file", a, "--file", dir + "/none.log" });
    EXPECT_NE(missing.code, 0);
    EXPECT_NE(missing.out.find("none.log"), std::string::npos) << missing.out;
}

// Following several files: the last lines in time order, then each file's new lines.
TEST_F(CtlLog, FollowOverSeveralFiles)
{
    const std::string a = dir + "/a.log", b = dir + "/b.log";
    write(a, lines({ kStoreA[0], kStoreA[1] }));
    write(b, lines({ kStoreB[0] }));
    Follower f({ "--file", a, "--file", b, "-n", "2", "-o", "cat" });
    ASSERT_TRUE(f.waitFor("a two\n")) << f.out;
    EXPECT_EQ(f.out, "b one\na two\n");
    write(b, kStoreB[2] + "\n", true);
    ASSERT_TRUE(f.waitFor("b two\n")) << f.out;
    write(a, kStoreA[3] + "\n", true);
    ASSERT_TRUE(f.waitFor("a three\n")) << f.out;
    EXPECT_EQ(f.out, "b one\na two\nb two\na three\n");
}

TEST_F(CtlLog, FollowPrintsTheLastLinesThenNewOnesAcrossRotationReplacementAndTruncation)
{
    Follower f({ "--file", file, "-n", "1", "--module", "beta" });
    ASSERT_TRUE(f.waitFor(kLines[6] + "\n"));
    EXPECT_EQ(f.out, join({ 6 })) << "-n 1: the last line that passes";

    write(file, kLines[1] + "\n", true);
    ASSERT_TRUE(f.waitFor("beta text"));
    // Rotated: one more line lands in the old file, then a new file starts.
    write(file, "        Beta  before rotation\n", true);
    ASSERT_EQ(::rename(file.c_str(), (file + ".1").c_str()), 0);
    write(file, "        Beta  after rotation\n       Alpha  filtered out\n");
    ASSERT_TRUE(f.waitFor("after rotation\n"));
    // Replaced and emptied.
    write(dir + "/new", "        Beta  replaced\n");
    ASSERT_EQ(::rename((dir + "/new").c_str(), file.c_str()), 0);
    ASSERT_TRUE(f.waitFor("replaced\n"));
    write(file, "");
    write(file, "        Beta  after truncation\n");
    ASSERT_TRUE(f.waitFor("after truncation\n"));
    EXPECT_EQ(f.out,
        join({ 6, 1 })
            + "        Beta  before rotation\n        Beta  after rotation\n"
              "        Beta  replaced\n        Beta  after truncation\n");
}

TEST(CtlLogWorld, ReadingTheLogCreatesNoTraceArea)
{
    VnTest::World w("untraced");
    QDir().mkpath(w.hmi() + "/log/vntrc");
    VnTest::writeFile(w.traceFile(), "one\n");
    std::string out;
    EXPECT_EQ(VnTest::run({ VnTest::tool("vntrcctl"), "log" }, &out, w.env()), 0);
    EXPECT_EQ(out, "one\n");
    EXPECT_FALSE(QFileInfo::exists(w.trace())) << "the log is read without a trace area";
}

namespace {

// Sets the modification time of name to seconds since the epoch (and half a second).
void endsAt(const std::string& name, time_t seconds)
{
    const timespec times[2] = { { seconds, 500000000 }, { seconds, 500000000 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

time_t utc(int year, int month, int day, int hour, int minute)
{
    struct tm t { };
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return ::timegm(&t);
}

// "at:HH:MM:SS.000  tag" of a local time.
std::string undatedLine(time_t at, const std::string& tag)
{
    struct tm local { };
    ::localtime_r(&at, &local);
    char text[64];
    std::snprintf(
        text, sizeof text, "at:%02d:%02d:%02d.000  ", local.tm_hour, local.tm_min, local.tm_sec);
    return text + tag + "\n";
}

} // namespace

// Lines without a date are compared with a date by the day the files put them on: the
// rotation's modification time, and midnight passed within a file. Times with a zone
// are turned into the local time the lines are written in.
TEST_F(CtlLog, TimesWithADateApplyToUndatedLinesByTheFilesDates)
{
    write(file + ".1", "at:22:00:00.000  a\nat:00:30:00.000  b\n");
    endsAt(file + ".1", utc(2026, 12, 24, 0, 30));
    write(file, "at:08:00:00.000  c\nat:00:10:00.000  d\n");
    endsAt(file, utc(2026, 12, 25, 0, 10));
    struct Case {
        std::vector<std::string> args;
        const char* lines;
    };
    const Case cases[] = {
        { { "--since", "2026-12-24" }, "bcd" }, { { "--since", "2026-12-24T01:00+01:00" }, "bcd" },
        { { "--since", "2026-12-24 08:00Z" }, "cd" },
        { { "--until", "2026-12-24T00:00:00Z" }, "a" }, { { "--since", "2026-12-25" }, "d" },
        { { "--until", "2026-12-24T23:59" }, "abc" },
        { { "--since", "00:20" }, "abc" }, // a time of day alone: on any day
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = { "log", "--file", file, "-o", "cat" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const VnTest::ToolResult r = VnTest::runTool("vntrcctl", args, { "TZ=UTC" });
        EXPECT_EQ(r.code, 0) << r.output;
        std::string expected;
        for (const char* l = c.lines; *l; ++l)
            expected += std::string(1, *l) + "\n";
        EXPECT_EQ(r.output, expected);
    }

    // JSON gives such a line the day it was placed on, marked as placed.
    const VnTest::ToolResult json
        = VnTest::runTool("vntrcctl", { "log", "--file", file, "--json", "--utc" }, { "TZ=UTC" });
    ASSERT_EQ(json.code, 0) << json.output;
    const char* const placed[][2]
        = { { "a", "2026-12-23T22:00:00.000Z" }, { "b", "2026-12-24T00:30:00.000Z" },
              { "c", "2026-12-24T08:00:00.000Z" }, { "d", "2026-12-25T00:10:00.000Z" } };
    const QList<QByteArray> objects = QByteArray::fromStdString(json.output).trimmed().split('\n');
    ASSERT_EQ(objects.size(), 4) << json.output;
    for (int i = 0; i < 4; ++i) {
        const QJsonObject o = QJsonDocument::fromJson(objects[i]).object();
        EXPECT_EQ(o["message"].toString(), placed[i][0]);
        EXPECT_EQ(o["timestamp"].toString(), placed[i][1]);
        EXPECT_EQ(o["date"].toString(), QString(placed[i][1]).left(10));
        EXPECT_TRUE(o["date_placed"].toBool());
    }
}

// Relative times count from now; the lines carry the time of day only.
TEST_F(CtlLog, RelativeTimesCountFromNow)
{
    const time_t now = ::time(nullptr);
    write(file,
        undatedLine(now - 600, "ten minutes ago") + undatedLine(now - 120, "two minutes ago"));
    endsAt(file, now - 120);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        { { "--since", "5 min ago" }, "two minutes ago\n" },
        { { "--since=-5min" }, "two minutes ago\n" },
        { { "--since", "15 minutes ago", "--until", "now" }, "ten minutes ago\ntwo minutes ago\n" },
        { { "--until", "1 hour ago" }, "" },
        { { "--since", "now" }, "" },
        { { "--since", "1 day ago" }, "ten minutes ago\ntwo minutes ago\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::vector<std::string> args = { "--file", file, "-o", "cat" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = ctl(args);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, c.out);
    }
    const Result bad = ctl({ "--file", file, "--since", "5 parsecs ago" });
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.out.find("bad time \"5 parsecs ago\": use \"now\", \"today\""), std::string::npos)
        << bad.out;
}
