// vntrcctl against the shared area of this test process: the tool is a second process,
// so every switch it makes must show in the words this process reads, and every bad
// input must leave the area and the settings exactly as they were.
#include "area/vntrcatomic_p.h"
#include "area/vntrcdirectory_p.h"
#include "area/vntrcstate_p.h"
#include "frontend/vntrcown_p.h"
#include "serverlink/vntrcservicelink_p.h"
#include "support/testsupport.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrcconfig.h"
#include "vntrc/vntrcpoint.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The first bit number that a module does not have.
const std::string kBitPastTheLast = std::to_string(VnTrcCondition::kBitCount);

// The index is the bit number. The two entries "dup" at bits 2 and 3 make a name that cannot be
// resolved, "?" marks a bit without a name, and "last" sits at bit 27 to try the upper end of the
// mask.
const char* const kNames[VnTrcCondition::kBitCount]
    = { "init", "io", "dup", "dup", "timing", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "last" };
// Parallel to kNames. "modules --all" prints these texts behind the names, and a description is
// not accepted as a name: "the last" is refused although it begins the text of bit 27.
const char* const kDescs[VnTrcCondition::kBitCount]
    = { "start-up", "file access", "first twin", "second twin", "timings", "", "", "", "", "", "",
          "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "the last bit" };
VNTRC_DEFINE_MODULE(ctlModObj, "CtlMod", kNames, kDescs, 0, 0)

unsigned& ctlWord()
{
    // A reference to the live word in the shared area, not a copy. The tool changes it from
    // another process, so a test reads it again through load() after each command.
    return ctlModObj()->bits();
}
unsigned& commonWord()
{
    return VnTrcInternal::ownModuleObj()->commonBits();
}
// An atomic read, because another process may be writing the same word.
unsigned load(unsigned& w)
{
    return VnAtomic::load(w);
}

using Result = VnTest::ToolResult;

// Runs the tool as a process of its own with the given arguments. The result has its exit code and
// its output, in which the tests also look for error messages.
Result ctl(const std::vector<std::string>& args)
{
    return VnTest::runTool("vntrcctl", args);
}

QString settingsFile()
{
    return VnTrc::getDirectory() + QStringLiteral("/vntrccfg.ini");
}

// Everything a command could change: every module word, the filter id, the server bits
// and the settings file.
struct Snapshot {
    // Name and word in the order of the directory. A module that is added, missing or moved makes
    // two snapshots differ, just as a changed bit does.
    std::vector<std::pair<std::string, unsigned>> words;
    unsigned filterId = 0;
    unsigned serverBits = 0;
    QByteArray settings;

    static Snapshot take()
    {
        Snapshot s;
        unsigned* bits = nullptr;
        // The walk ends at an empty name, not at a null pointer. Each step takes the previous name
        // and sets bits to the word of the module it returns, so the word has to be read before
        // the next step.
        for (char* n = VnTrc::getFirstModule(&bits); *n; n = VnTrc::getNextModule(n, &bits))
            s.words.emplace_back(n, load(*bits));
        s.filterId = load(VnTrcInternal::ownModuleObj()->filterId());
        s.serverBits = load(VnTrcInternal::ownModuleObj()->serverBits());
        // The bytes of the whole file are kept, so even a rewrite with the same values but another
        // layout counts as a change.
        s.settings = VnTest::readFile(settingsFile());
        return s;
    }
    // The defaulted comparison covers each member, so a field added to the snapshot is compared
    // without a change here.
    bool operator==(const Snapshot&) const = default;
};

// Resets nothing but CtlMod's own word before a test. The common flags, the filter and the stored
// settings are shared by the tests of this process, so a test that changes them has to put back
// what later ones depend on.
class Ctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use the
        // area and the module without checking them again.
        ASSERT_TRUE(VnTrcInternal::attached());
        ASSERT_NE(ctlModObj(), nullptr);
        VnAtomic::store(ctlWord(), 0u);
    }
};

TEST_F(Ctl, BadInputIsRefusedAndChangesNothing)
{
    // Level 3 with bit 1 on. Starting from a word that is not 0 lets a refused command show up
    // when it clears something, not just when it sets something.
    VnAtomic::store(ctlWord(), 0x20000002u);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Lists are refused as a whole: in "0,1,40" the first two numbers are valid, but neither may
    // be switched. The size 4294967296 is one more than 32 bits can hold, and "d" is the beginning
    // of two names and so as unclear as "dup" itself.
    const Case cases[] = {
        { { "set", "NoSuchMod", "0", "on" }, "unknown module \"NoSuchMod\"" },
        { { "set", "CtlMud", "0", "on" }, "unknown module \"CtlMud\" (did you mean \"CtlMod\"?)" },
        { { "set", "CtlMod", kBitPastTheLast, "on" },
            "bit " + kBitPastTheLast + " is out of range" },
        { { "set", "CtlMod", "-1", "on" }, "out of range" },
        { { "set", "CtlMod", "dup", "on" }, "matches bits 2 \"dup\", 3 \"dup\"" },
        { { "set", "VNTrc", "?", "on" }, "matches bits 7, 16, 17, 22, 23" },
        { { "set", "CtlMod", "nosuch", "on" }, "no bit is named \"nosuch\"" },
        { { "set", "CtlMod", "inti", "on" },
            "vntrcctl: set: CtlMod: no bit is named \"inti\" (did you mean \"init\"" },
        { { "set", "CtlMod", "0,1,40", "on" }, "bit 40 is out of range" },
        { { "set", "CtlMod", "5-2", "on" }, "the range 5-2 runs backwards" },
        { { "set", "CtlMod", "d", "on" }, "matches bits 2 \"dup\", 3 \"dup\"" },
        { { "set", "VNTrc", "datasink", "on" }, "matches bits 18 \"! datasink: file\"" },
        { { "set", "CtlMod", "0", "maybe" }, "vntrcctl: set: the last argument must be on or off" },
        { { "set", "CtlMod", "0" }, "expects MODULE" },
        { { "level", "CtlMod", "9" }, "from 1 to 8" },
        { { "level", "CtlMod", "0" }, "from 1 to 8" },
        { { "level", "CtlMod", "3x" }, "from 1 to 8" },
        { { "level", "NoSuchMod", "3" }, "unknown module" },
        { { "filter", "pid", "abc" }, "the id must be a number" },
        { { "filter", "tid", "0" }, "the id must be a number" },
        { { "filter", "sometimes" }, "expects pid ID" },
        { { "on", "now" }, "takes no arguments" },
        { { "settings", "set", "VN_TRC_NOPE", "1" }, "unknown setting \"VN_TRC_NOPE\"" },
        { { "settings", "set", "VN_TRC_FILESIZE", "-3" }, "takes a number" },
        { { "settings", "set", "VN_TRC_FILESIZE", "4294967296" }, "takes a number" },
        { { "settings", "set", "VN_TRC_EXTENDED_BITS", "4" }, "from 0 to 3" },
        { { "settings", "set", "VN_TRC_FILE_QUEUE_SIZE", "12k" }, "takes a number" },
        { { "settings", "set", "VN_TRC_SYSLOG_TARGET", "/dev/log" }, "takes unix:/SOCKET" },
        { { "settings", "set", "VN_TRC_SYSLOG_TARGET", "tcp://host" }, "takes unix:/SOCKET" },
        // The server's own reading of a target: ports 1 to 65535 only.
        { { "settings", "set", "VN_TRC_SYSLOG_TARGET", "tcp://127.0.0.1:0" },
            "takes unix:/SOCKET" },
        { { "settings", "set", "VN_TRC_SYSLOG_TARGET", "tcp://127.0.0.1:99999" },
            "takes unix:/SOCKET" },
        { { "settings", "set", "VN_TRC_SYSLOG_TARGET", "relp://:514" }, "takes unix:/SOCKET" },
        { { "settings", "set", "VN_TRC_SYSLOG_TARGET", "relp+tls://h:51x" }, "takes unix:/SOCKET" },
        { { "settings", "set", "VN_TRC_SYSLOG_TARGET", "unix:dev/log" }, "takes unix:/SOCKET" },
        { { "settings", "set", "VN_TRC_SYSLOG_TLS_PEER", "a b" }, "takes a host name" },
        { { "settings", "set", "VN_TRC_SYSLOG_SELECT", "*:9" }, "takes rules MODULE:LEVELS" },
        { { "settings", "set", "VN_TRC_SYSLOG_SELECT", "Alarms:3-1" },
            "takes rules MODULE:LEVELS" },
        { { "settings", "set", "VN_TRC_JOURNAL_SELECT", "*:1,,Alarms" },
            "takes rules MODULE:LEVELS" },
        { { "settings", "set", "VN_TRC_SYSLOG_TIMEOUT", "3601" }, "from 1 to 3600" },
        { { "settings", "set", "VN_TRC_JOURNAL", "2" }, "from 0 to 1" },
        { { "settings", "frob" }, "unexpected argument" },
        { { "load", "missing.ini" }, "no such file" },
        { { "activate", "missing.ini" }, "no such file" },
        { { "modules", "--none" }, "vntrcctl: modules: unknown option \"--none\"" },
        { { "status", "--xml" }, "vntrcctl: status: unknown option \"--xml\"" },
        { { "frobnicate" }, "unknown command \"frobnicate\"" },
    };
    // Taken once for the whole table. A command that changes something therefore fails its own
    // case and the ones after it too; the first failure names the command to look at.
    const Snapshot before = Snapshot::take();
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const Result r = ctl(c.args);
        // Just a code other than 0 is asked for here; which of the codes it has to be is the
        // subject of the next test.
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_TRUE(Snapshot::take() == before);
    }
}

// One table of exit codes: 2 for wrong usage (whatever the command finds out about it),
// 1 for a failure; the unknown command or option gets a suggestion.
TEST_F(Ctl, ExitCodesFollowOneTableAndTyposGetSuggestions)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // An unknown module is a failure and gives 1, but a bit that a known module does not have is
    // wrong usage and gives 2.
    const Case cases[] = {
        { { "set", "CtlMod", kBitPastTheLast, "on" }, 2,
            "bit " + kBitPastTheLast + " is out of range" },
        { { "set", "CtlMod", "nosuch", "on" }, 2, "no bit is named" },
        { { "level", "CtlMod", "0" }, 2, "from 1 to 8" },
        { { "set", "NoSuchMod", "0", "on" }, 1, "unknown module" },
        { { "stauts" }, 2, "unknown command \"stauts\" (did you mean \"status\"?)" },
        { { "--hepl" }, 2, "unknown option \"--hepl\" (did you mean \"--help\"?)" },
        { { "modules", "--jsno" }, 2, "unknown option \"--jsno\" (did you mean \"--json\"?)" },
        { { "save", "--trace-flie", "x.ini" }, 2, "(did you mean \"--trace-file\"?)" },
        { { "log", "--lines" }, 2, "--lines needs a value" },
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const Result r = ctl(c.args);
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    // "--" lets a file name start with "-".
    const Result saved = ctl({ "save", "--", "-dash.ini" });
    EXPECT_EQ(saved.code, 0) << saved.output;
    // The path is relative and looked up from this process, so the tool has to run in the same
    // working directory as the test.
    EXPECT_TRUE(QFileInfo::exists("-dash.ini")) << saved.output;
}

TEST_F(Ctl, SwitchesReachTheWordsOfAnotherProcess)
{
    // Bit 4, "timing", is on at the start, so the first commands show that a switch leaves other
    // bits alone. Adding "io" gives 0x10 + 0x2 = 0x12, and bit 27 then adds 0x08000000.
    VnAtomic::store(ctlWord(), 0x00000010u);
    ASSERT_EQ(ctl({ "set", "CtlMod", "io", "on" }).code, 0);
    EXPECT_EQ(load(ctlWord()), 0x00000012u);
    ASSERT_EQ(ctl({ "set", "CtlMod", "27", "on" }).code, 0);
    EXPECT_EQ(load(ctlWord()), 0x08000012u);
    ASSERT_EQ(ctl({ "set", "CtlMod", "timing", "off" }).code, 0);
    EXPECT_EQ(load(ctlWord()), 0x08000002u);

    // The level field changes alone; the bits stay.
    ASSERT_EQ(ctl({ "level", "CtlMod", "5" }).code, 0);
    // The field from bit 28 up holds the level minus one. Level 5 is stored as 4, which adds
    // 0x40000000 to 0x08000002; level 8 is stored as 7 and adds 0x70000000; level 1 is stored as 0
    // and leaves the bare bits.
    EXPECT_EQ(load(ctlWord()), 0x48000002u);
    ASSERT_EQ(ctl({ "level", "CtlMod", "8" }).code, 0);
    EXPECT_EQ(load(ctlWord()), 0x78000002u);
    ASSERT_EQ(ctl({ "level", "CtlMod", "1" }).code, 0);
    EXPECT_EQ(load(ctlWord()), 0x08000002u);

    // The central switch is bit 0 of the common flags; other common bits stay.
    VnAtomic::orBits(commonWord(), VnTrcFlag::AddModuleName);
    ASSERT_EQ(ctl({ "off" }).code, 0);
    EXPECT_EQ(load(commonWord()) & (VnTrcFlag::TracingOff | VnTrcFlag::AddModuleName),
        VnTrcFlag::TracingOff | VnTrcFlag::AddModuleName);
    ASSERT_EQ(ctl({ "on" }).code, 0);
    EXPECT_EQ(load(commonWord()) & (VnTrcFlag::TracingOff | VnTrcFlag::AddModuleName),
        VnTrcFlag::AddModuleName);
    ASSERT_EQ(ctl({ "set", "VNTrc", "! datasink: file", "on" }).code, 0);
    EXPECT_TRUE(load(commonWord()) & VnTrcFlag::SinkFile);
    // The same bit is switched on by its name and off by its number, which shows that both lead to
    // bit 18.
    ASSERT_EQ(ctl({ "set", "VNTrc", "18", "off" }).code, 0);
    EXPECT_FALSE(load(commonWord()) & VnTrcFlag::SinkFile);

    // Filters: one kind at a time, the id stored with it.
    const unsigned filters = VnTrcFlag::FilterProcess | VnTrcFlag::FilterThread;
    ASSERT_EQ(ctl({ "filter", "pid", "4242" }).code, 0);
    EXPECT_EQ(load(VnTrcInternal::ownModuleObj()->filterId()), 4242u);
    EXPECT_EQ(load(commonWord()) & filters, VnTrcFlag::FilterProcess);
    // The largest 32-bit value, so the id must be kept as unsigned. The thread filter also has to
    // replace the process filter set before: the mask below holds both kinds and one may be left.
    ASSERT_EQ(ctl({ "filter", "tid", "4294967295" }).code, 0);
    EXPECT_EQ(load(VnTrcInternal::ownModuleObj()->filterId()), 4294967295u);
    EXPECT_EQ(load(commonWord()) & filters, VnTrcFlag::FilterThread);
    ASSERT_EQ(ctl({ "filter", "off" }).code, 0);
    EXPECT_EQ(load(commonWord()) & filters, 0u);
    VnAtomic::andBits(commonWord(), ~VnTrcFlag::AddModuleName);
}

TEST_F(Ctl, ModulesListsWordsAndBitNamesFromStringsFiles)
{
    // Bits 0, 1 and 27 are on, and the level field holds 2, which is shown as level 3.
    VnAtomic::store(ctlWord(), 0x28000003u);
    Result r = ctl({ "modules" });
    ASSERT_EQ(r.code, 0) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    bool sawOwn = false;
    bool sawCtl = false;
    while (std::getline(lines, line)) {
        sawOwn |= line.rfind("VNTrc ", 0) == 0;
        // The blank after the name belongs to the search, so a module whose name just begins with
        // "CtlMod" would not be taken for this one.
        if (line.rfind("CtlMod ", 0) == 0) {
            sawCtl = true;
            EXPECT_NE(line.find("0x28000003"), std::string::npos) << line;
            EXPECT_NE(line.find("level 3"), std::string::npos) << line;
            EXPECT_NE(line.find("0 \"init\", 1 \"io\", 27 \"last\""), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(sawOwn) << r.output;
    EXPECT_TRUE(sawCtl) << r.output;

    // With --all the bits that are off are listed as well, with their descriptions. That is why
    // bit 4, which is off here, can be looked for.
    r = ctl({ "modules", "--all" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(" 0 on   init: start-up"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" 4 off  timing: timings"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("27 on   last: the last bit"), std::string::npos) << r.output;
    EXPECT_NE(
        r.output.find(" 0 off  ! tracing off: Central control possibility"), std::string::npos)
        << r.output;
    // Bits named "?" are not listed.
    EXPECT_EQ(r.output.find("?"), std::string::npos) << r.output;
}

// Every kind of target the server takes is stored in the server's own file, and so
// are the files of TLS (as absolute paths) and the peer name.
TEST_F(Ctl, ForwardingSettingsAreStored)
{
    // The forwarding settings are kept apart from the settings file of the library: they are in
    // the etc directory beside the trace directory.
    const QString own
        = QFileInfo(VnTrc::getDirectory() + "/../etc/vntrcsvc.conf").absoluteFilePath();
    // Returns what stands behind "NAME=" on the first line that has it. The "=" keeps a longer
    // name with the same beginning from matching, and "(missing)" tells a setting that is absent
    // from one stored as empty.
    auto stored = [&](const char* name) {
        const QByteArray head = QByteArray(name) + "=";
        for (const QByteArray& line : VnTest::readFile(own).split('\n'))
            if (line.startsWith(head))
                return line.mid(head.size()).toStdString();
        return std::string("(missing)");
    };
    // The empty target is last on purpose of the order: it must be accepted as a value, and it
    // leaves no target set for the tests that follow.
    for (const char* target :
        { "unix:/dev/log", "udp://[::1]:514", "tcp://collector:514", "tls://collector:6514",
            "relp://127.0.0.1:2514", "relp+tls://central.example:2514", "" }) {
        SCOPED_TRACE(target);
        EXPECT_EQ(ctl({ "settings", "set", "VN_TRC_SYSLOG_TARGET", target }).code, 0);
        EXPECT_EQ(stored("VN_TRC_SYSLOG_TARGET"), target);
    }
    ASSERT_EQ(ctl({ "settings", "set", "VN_TRC_SYSLOG_TLS_CA", "certs/ca.pem" }).code, 0);
    // The relative path is made absolute from the working directory. The test creates no such
    // file, so storing the path does not depend on the file being there. An empty value must stay
    // empty and not become the directory itself.
    EXPECT_EQ(stored("VN_TRC_SYSLOG_TLS_CA"),
        QDir::current().absoluteFilePath("certs/ca.pem").toStdString());
    ASSERT_EQ(ctl({ "settings", "set", "VN_TRC_SYSLOG_TLS_CA", "" }).code, 0);
    EXPECT_EQ(stored("VN_TRC_SYSLOG_TLS_CA"), "");
    ASSERT_EQ(ctl({ "settings", "set", "VN_TRC_SYSLOG_TLS_PEER", "central.example" }).code, 0);
    EXPECT_EQ(stored("VN_TRC_SYSLOG_TLS_PEER"), "central.example");
    ASSERT_EQ(ctl({ "settings", "set", "VN_TRC_SYSLOG_TIMEOUT", "30" }).code, 0);
    EXPECT_EQ(stored("VN_TRC_SYSLOG_TIMEOUT"), "30");
}

TEST_F(Ctl, SettingsSetRoundTrip)
{
    // Clears the bit first, so finding it set after the command proves that this command raised it
    // and not an earlier one.
    VnAtomic::andBits(VnTrcInternal::ownModuleObj()->serverBits(), ~0x100u);
    ASSERT_EQ(ctl({ "settings", "set", "VN_TRC_FILESIZE", "4321" }).code, 0);
    EXPECT_EQ(VnTrc::fileSize(), 4321u); // the live copy this process reads
    EXPECT_TRUE(load(VnTrcInternal::ownModuleObj()->serverBits()) & 0x100u);
    ASSERT_EQ(ctl({ "settings", "set", "VN_TRC_TRACE_NUM_FILES", "3" }).code, 0);
    EXPECT_EQ(VnTrc::numTraceFiles(), 3u);
    ASSERT_EQ(ctl({ "settings", "set", "VN_TRC_EXTENDED_BITS", "2" }).code, 0);
    EXPECT_EQ(VnTrc::extendedBits(), 2u);
    ASSERT_EQ(ctl({ "settings", "set", "VN_TRC_SHM_BUFFER_SIZE", "500" }).code, 0);
    // This size is read from the area as the wanted number of lines. Changing it must reach the
    // running area as well as the stored settings, which are checked further down.
    EXPECT_EQ(VnAtomic::load(VnTrc_::g_pTrace->iRequiredLineCount), 500);
    ASSERT_EQ(ctl({ "settings", "set", "VN_TRC_FILE_QUEUE_SIZE", "77" }).code, 0);
    ASSERT_EQ(ctl({ "settings", "set", "VN_TRC_TRACE_FILE", "out/trace.out" }).code, 0);

    // Opened after the commands have run, and in this process, so the values are read back through
    // the library's settings class and not through the tool that wrote them.
    VnHmiSettingsQt store(VnTrc::getDirectory());
    auto stored = [&](const char* name) {
        QVariant v;
        // A negative result means that the entry could not be read. The replacement text makes the
        // comparison below fail with something readable instead of an empty string.
        return store.readConfigEntry(QStringLiteral("vntrccfg/config"), QLatin1String(name), v) >= 0
            ? v.toString()
            : QStringLiteral("(missing)");
    };
    EXPECT_EQ(stored("VN_TRC_FILESIZE"), QStringLiteral("4321"));
    EXPECT_EQ(stored("VN_TRC_TRACE_NUM_FILES"), QStringLiteral("3"));
    EXPECT_EQ(stored("VN_TRC_EXTENDED_BITS"), QStringLiteral("2"));
    EXPECT_EQ(stored("VN_TRC_SHM_BUFFER_SIZE"), QStringLiteral("500"));
    EXPECT_EQ(stored("VN_TRC_FILE_QUEUE_SIZE"), QStringLiteral("77"));
    // A relative trace file path is stored as the absolute path it means here.
    EXPECT_EQ(stored("VN_TRC_TRACE_FILE"), QDir::current().absoluteFilePath("out/trace.out"));

    const Result r = ctl({ "settings" });
    ASSERT_EQ(r.code, 0);
    // The listing has two parts, the live values and behind the words "stored in" the kept ones.
    // The split matters because a setting may be in both. The heading has to be there: without it
    // the second substr would start past the end and throw.
    const std::string live = r.output.substr(0, r.output.find("stored in"));
    const std::string kept = r.output.substr(r.output.find("stored in"));
    EXPECT_NE(live.find("VN_TRC_FILESIZE                 4321"), std::string::npos) << r.output;
    EXPECT_NE(live.find("VN_TRC_SHM_BUFFER_SIZE          500"), std::string::npos) << r.output;
    EXPECT_NE(kept.find("VN_TRC_FILE_QUEUE_SIZE          77"), std::string::npos) << r.output;
    // What is not stored shows the value in effect: the default.
    EXPECT_NE(kept.find("VN_TRC_STDOUT_QUEUE_SIZE        100000  (default)"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("(not set)"), std::string::npos) << r.output;
    EXPECT_NE(kept.find(settingsFile().toStdString()), std::string::npos) << r.output;
}

// The listing shows each stored value as the library and the server read it: without
// its comment, and with the value used where the stored one is out of bounds or no
// number.
TEST_F(Ctl, SettingsShowWhatEachStoredValueReadsAs)
{
    // Written through the settings class, because the tool itself refuses values such as "12k".
    // This is how a file edited by hand may look.
    VnHmiSettingsQt store(VnTrc::getDirectory());
    const QString key = QStringLiteral("vntrccfg/config");
    store.writeEntry(
        key, QStringLiteral("VN_TRC_FILE_QUEUE_SIZE"), QStringLiteral("77   # set by admin"));
    store.writeEntry(key, QStringLiteral("VN_TRC_STDOUT_QUEUE_SIZE"), QStringLiteral("5000000000"));
    store.writeEntry(key, QStringLiteral("VN_TRC_TRACE_VIEW_QUEUE_SIZE"), QStringLiteral("12k"));
    store.writeEntry(
        key, QStringLiteral("VN_TRC_TRACE_FILE"), QStringLiteral("/srv/log/mine.out # by admin"));
    const Result r = ctl({ "settings" });
    ASSERT_EQ(r.code, 0) << r.output;
    // The expected texts run from the two leading blanks to the "\n", so nothing more may stand on
    // the line. A value that is too big keeps its stored form and is followed by the number in
    // use, and a comment is taken off the value but shown in the note.
    const char* const expected[] = {
        "  VN_TRC_FILE_QUEUE_SIZE          77  (stored as \"77   # set by admin\")\n",
        "  VN_TRC_STDOUT_QUEUE_SIZE        5000000000  (1000000 is used)\n",
        "  VN_TRC_TRACE_VIEW_QUEUE_SIZE    12k  (no number: 100000 is used)\n",
        "  VN_TRC_TRACE_FILE               /srv/log/mine.out  (stored as \"/srv/log/mine.out # by "
        "admin\")\n",
    };
    for (const char* line : expected)
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "in:\n" << r.output;
}

// Turns lines of the form "name:   value" into a map, with the padding before the value removed.
// Asking the map for a name that is not there gives an empty string, so a missing field fails its
// comparison.
std::map<std::string, std::string> statusFields(const std::string& output)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(": ");
        // Indented lines, such as the list of flags that are on, are no fields and are skipped.
        // The first character can be looked at because a line with a colon in it is not empty.
        if (colon != std::string::npos && line[0] != ' ') {
            const auto value = line.find_first_not_of(' ', colon + 1);
            fields[line.substr(0, colon)] = line.substr(value);
        }
    }
    return fields;
}

// Switching the file sink on starts the server; status then shows it with its record.
TEST_F(Ctl, StatusShowsTheAreaAndTheServer)
{
    ASSERT_EQ(ctl({ "set", "VNTrc", "file", "on" }).code, 0);
    // Two more flags that status has to list by number and name. They are set directly in the
    // word, so the listing is tested without depending on the set command.
    VnAtomic::orBits(commonWord(), VnTrcFlag::AddModuleName | VnTrcFlag::SinkStdout);
    Result r;
    // The server publishes its record within a second of starting.
    EXPECT_TRUE(VnTest::waitFor(
        [&] {
            // Each try replaces r, so after the wait it holds the last output, whether the record
            // appeared or the five seconds ran out.
            r = ctl({ "status" });
            return r.output.find("lines read:") != std::string::npos;
        },
        5000))
        << r.output;
    // Cleared before the first fatal check, so a failure does not leave the flags on for later
    // tests. The output in r was made while they were on, so the checks on the listed flags still
    // hold.
    VnAtomic::andBits(commonWord(), ~(VnTrcFlag::AddModuleName | VnTrcFlag::SinkStdout));
    ASSERT_EQ(r.code, 0) << r.output;
    std::map<std::string, std::string> fields = statusFields(r.output);
    const VnTrcShmAdmin_& admin = *VnTrc_::g_pTrace;
    EXPECT_EQ(fields["area file"], VnTrcInternal::tracePath(".vntrc.shared").toStdString());
    EXPECT_EQ(fields["area size"], std::to_string(admin.iShmSize) + " bytes");
    EXPECT_EQ(fields["line slots"], std::to_string(admin.iLineCount));
    // Compares the beginning of the value alone, as more text may follow the two numbers.
    EXPECT_EQ(fields["ring fill"].rfind("0 of " + std::to_string(admin.iLineCount), 0), 0u)
        << fields["ring fill"];
    EXPECT_EQ(fields["writers in flight"], "0");
    EXPECT_EQ(fields["server present"], "yes");
    EXPECT_EQ(fields["server pid"], std::to_string(VnTrcInternal::serverLockPid()));
    EXPECT_EQ(fields["trace file"], VnTrcConfig::defaultTraceFilePath().toStdString());
    EXPECT_EQ(fields["lines marked lost"], "0 places in the ring");
    EXPECT_NE(r.output.find("\n  12 ! add: module name\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n  21 ! datasink: stdout of vntrcsvc\n"), std::string::npos)
        << r.output;

    // The same for scripts.
    r = ctl({ "status", "--json" });
    ASSERT_EQ(r.code, 0) << r.output;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.output)).object();
    EXPECT_EQ(doc["area"].toObject()["lineSlots"].toInt(), admin.iLineCount) << r.output;
    EXPECT_EQ(doc["server"].toObject()["pid"].toInt(), VnTrcInternal::serverLockPid()) << r.output;
    EXPECT_TRUE(doc["server"].toObject()["running"].toBool()) << r.output;
    EXPECT_EQ(
        doc["server"].toObject()["traceFile"].toString(), VnTrcConfig::defaultTraceFilePath());
    EXPECT_TRUE(doc["server"].toObject()["lostMarks"].isDouble()) << r.output;
    EXPECT_TRUE(doc["server"].toObject()["problem"].isNull()) << r.output;
    // The list is searched for an entry that has both the number 18 and the name. A match of the
    // number in one entry and the name in another would not count.
    bool fileSinkListed = false;
    for (const QJsonValue& b : doc["commonFlags"].toObject()["bitsOn"].toArray())
        fileSinkListed |= b.toObject()["bit"].toInt() == 18
            && b.toObject()["name"].toString() == QStringLiteral("! datasink: file");
    EXPECT_TRUE(fileSinkListed) << r.output;
    ASSERT_EQ(ctl({ "set", "VNTrc", "file", "off" }).code, 0);
}

// status names the filter only while one applies, shows the time zone of the lines, and
// warns when no sink is on.
TEST_F(Ctl, StatusSaysWhatIsOffAndWhereTimesComeFrom)
{
    // With the file sink on there is somewhere for lines to go, so the warning must be absent. The
    // second half of the test switches it off and expects the warning.
    ASSERT_EQ(ctl({ "set", "VNTrc", "file", "on" }).code, 0);
    ASSERT_EQ(ctl({ "filter", "pid", "4242" }).code, 0);
    Result r = ctl({ "status" });
    // The "\n" at both ends ties the text to a complete line, so extra words behind the process id
    // would fail.
    EXPECT_NE(r.output.find("\nfilter:             only process 4242\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("no sink is on"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\ntime zone:          "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(UTC"), std::string::npos) << r.output;

    ASSERT_EQ(ctl({ "filter", "off" }).code, 0);
    ASSERT_EQ(ctl({ "set", "VNTrc", "file", "off" }).code, 0);
    r = ctl({ "status" });
    EXPECT_NE(r.output.find("\nfilter:             off\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("filter id"), std::string::npos) << "no id after filter off";
    EXPECT_NE(r.output.find("warning: no sink is on (common flags 18..21): lines are discarded"),
        std::string::npos)
        << r.output;
}

// The logrotate example tells only the server of its trace directory: the pid that
// vntrcctl status reports, and only when it is a vntrcsvc.
TEST_F(Ctl, LogrotateExampleSignalsOnlyTheServerOfItsTraceDirectory)
{
    const QByteArray example
        = VnTest::readFile(QStringLiteral(VNTRC_SOURCE_DIR "/packaging/logrotate/vntrc"));
    // 11 is the length of "postrotate\n", so the script starts on the line after it. If the word
    // is missing, indexOf gives -1 and from becomes 10, which the check below turns down.
    const qsizetype from = example.indexOf("postrotate\n") + 11;
    const qsizetype to = example.indexOf("endscript");
    ASSERT_TRUE(from > 11 && to > from);
    QByteArray script = example.mid(from, to - from);
    EXPECT_FALSE(script.contains("pkill")) << script.constData();
    // The fixed directory of the example is replaced by the variable from the environment, so the
    // same script text can be run for this test's directory and for another one.
    script.replace("VN_HMI_DIRS=/opt/hmi", "VN_HMI_DIRS=\"$VN_HMI_DIRS\"");
    // kill only reports what it would do.
    const std::string run = "kill() { echo \"kill $*\"; }; " + script.toStdString();

    // Switching the sink on starts the server, so its lock has a pid to report. The expected
    // output is that pid with -HUP on a single line and nothing else.
    ASSERT_EQ(ctl({ "set", "VNTrc", "file", "on" }).code, 0);
    const int pid = VnTrcInternal::serverLockPid();
    ASSERT_GT(pid, 0);
    std::string out;
    EXPECT_EQ(VnTest::run({ "/bin/sh", "-c", run }, &out), 0) << out;
    EXPECT_EQ(out, "kill -HUP " + std::to_string(pid) + "\n");

    // Another trace directory, without a server: nobody is told.
    const QString other = QDir::tempPath() + "/logrotate-other/hmi";
    // env sets the directory for this one shell, so the test's own environment and its running
    // server stay as they are. The script must succeed and print nothing.
    QDir().mkpath(other);
    EXPECT_EQ(
        VnTest::run(
            { "/usr/bin/env", "VN_HMI_DIRS=" + other.toStdString(), "/bin/sh", "-c", run }, &out),
        0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(ctl({ "set", "VNTrc", "file", "off" }).code, 0);
}

TEST_F(Ctl, ModulesJsonListsEveryModule)
{
    VnAtomic::store(ctlWord(), 0x28000003u);
    const Result r = ctl({ "modules", "--json" });
    ASSERT_EQ(r.code, 0) << r.output;
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.output), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.output;
    // Stays empty when no entry has the name, which the check after the loop reports before the
    // fields are read.
    QJsonObject ctlMod;
    for (const QJsonValue& m : doc.object()["modules"].toArray())
        if (m.toObject()["name"].toString() == QStringLiteral("CtlMod"))
            ctlMod = m.toObject();
    ASSERT_FALSE(ctlMod.isEmpty()) << r.output;
    EXPECT_EQ(ctlMod["word"].toString(), QStringLiteral("0x28000003"));
    EXPECT_EQ(ctlMod["level"].toInt(), 3);
    QStringList on;
    for (const QJsonValue& b : ctlMod["bitsOn"].toArray())
        on << QString::number(b.toObject()["bit"].toInt()) + "=" + b.toObject()["name"].toString();
    // The comparison includes the order, so the bits have to come with rising numbers.
    EXPECT_EQ(on, QStringList({ "0=init", "1=io", "27=last" }));
}

// What people type: module names in any case, bit names in any case and by their
// beginning, several bits at once, and 1/0 or true/false for on and off.
TEST_F(Ctl, SwitchesForgiveHowPeopleTypeThem)
{
    struct Case {
        std::vector<std::string> args;
        unsigned word; // CtlMod's word afterwards, starting from 0
    };
    // "0,1,3-4" switches bits 0, 1, 3 and 4, which is 1 + 2 + 8 + 16 = 0x1B. "tim" is enough for
    // "timing" because no other name begins with it. A word of 0 marks the case that must be
    // refused.
    const Case cases[] = {
        { { "set", "ctlmod", "0", "on" }, 0x1u },
        { { "set", "CtlMod", "0,1,3-4", "1" }, 0x1Bu },
        { { "set", "CTLMOD", "INIT", "Io", "true" }, 0x3u },
        { { "set", "CtlMod", "tim", "ON" }, 0x10u },
        { { "set", "CtlMod", "the last", "on" }, 0u }, // no such name: refused
        { { "set", "CtlMod", "LAST", "yes" }, 0x08000000u },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        // Each case starts from 0, so the expected word is the effect of that one command.
        VnAtomic::store(ctlWord(), 0u);
        const Result r = ctl(c.args);
        EXPECT_EQ(r.code, c.word ? 0 : 2) << r.output; // a name no bit has is wrong usage
        EXPECT_EQ(load(ctlWord()), c.word) << r.output;
        // Switches the full range off again with the case's own spelling of the module name, which
        // tries a range over the 28 bits and the word "false" as well.
        ASSERT_EQ(ctl({ c.args[0], c.args[1], "0-27", "false" }).code, 0);
        EXPECT_EQ(load(ctlWord()), 0u);
    }
    // The README's words for the line add-ons.
    const unsigned before = load(commonWord());
    ASSERT_EQ(ctl({ "set", "vntrc", "time stamp", "process", "module", "on" }).code, 0);
    EXPECT_EQ(load(commonWord())
            & (VnTrcFlag::AddTimestamp | VnTrcFlag::AddProcessId | VnTrcFlag::AddModuleName),
        VnTrcFlag::AddTimestamp | VnTrcFlag::AddProcessId | VnTrcFlag::AddModuleName);
    VnAtomic::store(commonWord(), before);
}

TEST(CtlHelp, EveryCommandHasHelp)
{
    for (const char* command : { "modules", "set", "level", "on", "off", "filter", "save", "load",
             "activate", "deactivate", "backup", "restore", "settings", "status" }) {
        SCOPED_TRACE(command);
        const Result r = ctl({ command, "--help" });
        EXPECT_EQ(r.code, 0);
        // The usage line must be at position 0, so nothing may be printed before it, and it has to
        // name the command that was asked about.
        EXPECT_EQ(r.output.rfind(std::string("Usage: vntrcctl ") + command, 0), 0u) << r.output;
    }
    EXPECT_EQ(ctl({ "--help" }).code, 0);
    EXPECT_NE(ctl({}).code, 0);
}

} // namespace

namespace {

// The demo's switching script drives the tool against registered modules.
TEST_F(Ctl, DemoSwitchScriptSwitchesTheDemoModulesOn)
{
    // Starts with tracing off and without the file sink, so the script has to change both for the
    // checks to hold.
    VnAtomic::orBits(commonWord(), VnTrcFlag::TracingOff);
    VnAtomic::andBits(commonWord(), ~VnTrcFlag::SinkFile);
    std::string out;
    // The shell takes the script's path as $0 and the words behind it as its arguments, then
    // replaces itself with the script. The shell is there for 2>&1, which puts error messages into
    // the same output.
    const int rc = VnTest::run(
        { "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VNTRC_SOURCE_DIR "/scripts/demo-switch.sh",
            "--ctl", VnTest::tool("vntrcctl"), "--level", "4", "CtlMod" },
        &out);
    ASSERT_EQ(rc, 0) << out;
    // Level 4 is stored as 3 in the field from bit 28, which gives 0x30000000. The 3 at the end is
    // bits 0 and 1, "init" and "io".
    EXPECT_EQ(load(ctlWord()), 0x30000003u);
    EXPECT_EQ(load(commonWord())
            & (VnTrcFlag::TracingOff | VnTrcFlag::SinkFile | VnTrcFlag::AddModuleName),
        VnTrcFlag::SinkFile | VnTrcFlag::AddModuleName);
    EXPECT_NE(out.find("server present:"), std::string::npos) << out;

    // A module that never registers is reported, not waited for for ever.
    const int missing = VnTest::run(
        { "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VNTRC_SOURCE_DIR "/scripts/demo-switch.sh",
            "--ctl", VnTest::tool("vntrcctl"), "--wait", "0", "NeverThere" },
        &out);
    EXPECT_EQ(missing, 1) << out;
    EXPECT_NE(out.find("NeverThere did not register"), std::string::npos) << out;
    // Puts the common flags back, including the time stamp add-on, which the checks above do not
    // look at.
    VnAtomic::andBits(
        commonWord(), ~(VnTrcFlag::SinkFile | VnTrcFlag::AddModuleName | VnTrcFlag::AddTimestamp));
}

} // namespace

// Names with control bytes in several forms: an escape sequence, a bell, a lone C1 byte, a
// right-to-left override and a C1 character in UTF-8. The strings are split after \x9b because a
// hex escape takes in as many hex digits as follow, so the 2 of "2J" would become part of it.
const char* const kHostileNames[VnTrcCondition::kBitCount] = { "red\x1b[31m", "bell\x07",
    "csi\x9b"
    "2J",
    "rtl\xe2\x80\xae"
    "txt",
    "c1\xc2\x9b"
    "2J",
    "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
    "?", "?", "?", "?" };
const char* const kHostileDescs[VnTrcCondition::kBitCount]
    = { "title\x1b]0;owned\x07", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
          "", "", "", "", "", "", "", "", "", "" };
VNTRC_DEFINE_MODULE(hostileModObj, "Hostile", kHostileNames, kHostileDescs, 0, 0)

TEST(CtlTerminal, NamesFromTheStringsFilesReachATerminalEscaped)
{
    ASSERT_TRUE(VnTrcInternal::validObject(hostileModObj()));
    // Bits 0 and 1 are on; --all also lists the named bits that are off, so the other three names
    // are printed too.
    VnAtomic::store(hostileModObj()->bits(), 0x3u);
    // Escaping depends on where the output goes, so this run gets a terminal, while ctl() at the
    // end of the test reads through a pipe.
    const std::string out = VnTest::runOnTerminal({ VnTest::tool("vntrcctl"), "modules", "--all" });
    EXPECT_NE(out.find("red\\x1b[31m"), std::string::npos) << out;
    EXPECT_NE(out.find("title\\x1b]0;owned\\x07"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no escape sequence reaches the terminal";
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    // A lone C1 byte, C1 in UTF-8 and a right-to-left override are escaped too.
    EXPECT_NE(out.find("csi\\x9b2J"), std::string::npos) << out;
    // The two bytes c2 9b are shown as the one character they encode, so this form looks the same
    // as the lone byte above. The override, bytes e2 80 ae, is shown as its code point 202e.
    EXPECT_NE(out.find("c1\\x9b2J"), std::string::npos) << out;
    EXPECT_NE(out.find("rtl\\u202etxt"), std::string::npos) << out;
    // Searching for the single byte covers both forms, because the UTF-8 form ends in the same
    // byte.
    EXPECT_EQ(out.find('\x9b'), std::string::npos) << out;
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << out;
    // The suggestions of a mistyped name, on standard error, likewise.
    const std::string typo
        = VnTest::runOnTerminal({ VnTest::tool("vntrcctl"), "set", "Hostile", "rtx", "on" });
    EXPECT_NE(typo.find("did you mean"), std::string::npos) << typo;
    EXPECT_EQ(typo.find("\xe2\x80\xae"), std::string::npos) << typo;
    EXPECT_EQ(typo.find('\x9b'), std::string::npos) << typo;
    // For a pipe the bytes must not be changed, so a program that reads the listing gets the names
    // exactly as the module gave them.
    const Result piped = ctl({ "modules", "--all" });
    EXPECT_NE(piped.output.find("red\x1b[31m"), std::string::npos)
        << "a pipe gets the bytes as they are";
}
