// The trace file under attack and under faults, with real processes: paths the server
// must refuse (chosen through the settings file that every user may write, the attacks
// of a local user on a root-run server among them), a rotation whose rename fails, a
// trace file removed, replaced or rotated away under the server (SIGHUP), and the
// limits the server puts on what it inherits and what the settings ask for; and files
// planted in the trace directory (a FIFO, a symlink, a second name of another file) in
// place of the files the library, the server and vntrcctl open there.
//
// Each test runs in a world of its own (HMI directory, TMPDIR, IPC namespace) because
// the library attaches while it loads.
#include "area/vntrcstate_p.h"
#include "helpers/fault_lines.h"
#include "support/faultworld.h"
#include "support/testsupport.h"
#include "vntrc/vntrc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char kNotRotated[] = ">>>> TRACE FILE NOT ROTATED (";

using VnTest::asNobody;
using VnTest::hex;
using VnTest::kNobody;
using VnTest::noOtherUser;

class World : public FaultWorld::World {
public:
    QString log() const { return hmi() + "/log/vntrc"; }
    // A hexadecimal field ("svc=", "common=", "server=") of the probe's flags line.
    unsigned field(const char* name) const
    {
        const std::string out = probe({ "flags" });
        const size_t at = out.find(name);
        return at == std::string::npos
            ? 0
            : unsigned(std::strtoul(out.c_str() + at + std::strlen(name), nullptr, 16));
    }
    // Writes lines 0 .. count-1 of writer id and waits for the writer's end.
    void write(int id, long count) const
    {
        runHelper("fault_writer", { std::to_string(id), std::to_string(count) });
    }
    // Ends the server with bit 26 and waits until it is gone.
    void terminateServer() const
    {
        const int pid = serverPid();
        probe({ "set-common", hex(VnTrcFlag::ServerTerminate) });
        ASSERT_TRUE(VnTest::waitFor([&] { return !VnTest::processAlive(pid); }, 5000));
    }
    // How often the debug text file holds text.
    int messages(const char* text) const { return int(VnTest::readFile(debugFile()).count(text)); }
};

// Writer id's lines first .. first+count-1 are each in text once, in order.
bool allLinesIn(const QByteArray& text, int id, long first, long count)
{
    qsizetype from = 0;
    for (long seq = first; seq < first + count; ++seq) {
        const QByteArray line = QByteArray::fromStdString(FaultLines::line(id, seq));
        const qsizetype at = text.indexOf(line, from);
        if (at < 0 || text.indexOf(line, at + 1) >= 0)
            return false;
        from = at + line.size();
    }
    return true;
}

// --- Refused paths -------------------------------------------------------------------

struct Attack {
    const char* name;
    // Builds the attack in the world; returns the path to put into the settings and
    // fills guarded with the file that must stay as it is ("" when none exists).
    std::function<QString(const World&, QString& guarded)> build;
    unsigned extraBits; // e.g. bit 25, which empties the trace file
    bool needsRoot; // uses chown
};

void makeFile(const QString& path, const QByteArray& content, mode_t mode)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    VnTest::writeFile(path, content);
    ::chmod(QFile::encodeName(path).constData(), mode);
}

const Attack kAttacks[] = {
    { "a root-owned script in <hmi>/bin",
        [](const World& w, QString& guarded) {
            guarded = w.hmi() + "/bin/startup.sh";
            makeFile(guarded, "#!/bin/sh\necho started\n", 0755);
            return guarded;
        },
        0, false },
    { "the same script through .. from the log directory",
        [](const World& w, QString& guarded) {
            guarded = w.hmi() + "/bin/startup.sh";
            makeFile(guarded, "#!/bin/sh\necho started\n", 0755);
            return w.hmi() + "/log/../bin/startup.sh";
        },
        0, false },
    { "a settings file, emptied by bit 25",
        [](const World& w, QString& guarded) {
            guarded = w.trace() + "/vntrccfg.ini";
            return guarded;
        },
        VnTrcFlag::RemoveTraceFile, false },
    { "the shared area file, emptied by bit 25",
        [](const World& w, QString& guarded) {
            guarded = w.trace() + "/.vntrc.shared";
            return guarded;
        },
        VnTrcFlag::RemoveTraceFile, false },
    { "a symlink in the log directory to a new file elsewhere",
        [](const World& w, QString& guarded) {
            guarded = w.base + "/outside/created.out";
            QDir().mkpath(w.base + "/outside");
            QDir().mkpath(w.log());
            QFile::link(guarded, w.log() + "/link.out");
            return w.log() + "/link.out";
        },
        0, false },
    { "a symlinked directory below the log directory",
        [](const World& w, QString& guarded) {
            guarded = w.hmi() + "/bin/startup.sh";
            makeFile(guarded, "#!/bin/sh\necho started\n", 0755);
            QDir().mkpath(w.hmi() + "/log");
            QFile::link(w.hmi() + "/bin", w.hmi() + "/log/bin");
            return w.hmi() + "/log/bin/startup.sh";
        },
        0, false },
    { "a second name of a settings file in the log directory",
        [](const World& w, QString& guarded) {
            guarded = w.hmi() + "/cfg/keep.ini";
            makeFile(guarded, "[config]\nkey = value\n", 0644);
            QDir().mkpath(w.log());
            ::link(QFile::encodeName(guarded).constData(),
                QFile::encodeName(w.log() + "/hard.out").constData());
            return w.log() + "/hard.out";
        },
        VnTrcFlag::RemoveTraceFile, false },
    { "an executable file of the server's user in the log directory",
        [](const World& w, QString& guarded) {
            guarded = w.log() + "/tool.sh";
            makeFile(guarded, "#!/bin/sh\n", 0755);
            return guarded;
        },
        0, false },
    { "a FIFO in the log directory",
        [](const World& w, QString& guarded) {
            QDir().mkpath(w.log());
            ::mkfifo(QFile::encodeName(w.log() + "/fifo.out").constData(), 0666);
            guarded.clear();
            return w.log() + "/fifo.out";
        },
        0, false },
    { "a directory outside every HMI log directory",
        [](const World& w, QString& guarded) {
            QDir().mkpath(w.base + "/outside");
            guarded = w.base + "/outside/vntrc.out";
            return guarded;
        },
        0, false },
};

class RefusedPath : public ::testing::TestWithParam<size_t> { };

const char kRefusedNote[]
    = ">>>> THE CONFIGURED TRACE FILE IS REFUSED, THIS DEFAULT ONE IS WRITTEN INSTEAD (";

// Figures: bit 27 set, the guarded file byte for byte as before (or still absent),
// exactly one "refusing" message however many lines arrive, and the lines in the
// default trace file, which begins with the line that names the refusal.
TEST_P(RefusedPath, SetsTheErrorBitWithOneMessageAndLeavesTheFileAlone)
{
    const Attack& attack = kAttacks[GetParam()];
    if (attack.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    World w;
    w.write(0, 1); // the area exists, and with it the settings and area files
    w.terminateServer();
    QString guarded;
    const QString path = attack.build(w, guarded);
    const bool existed = !guarded.isEmpty() && QFileInfo::exists(guarded);
    const QByteArray before = existed ? VnTest::readFile(guarded) : QByteArray();
    const QByteArray settingsBefore = VnTest::readFile(w.trace() + "/vntrccfg.ini");
    w.setting("VN_TRC_TRACE_FILE", path);
    const QByteArray settingsWritten = VnTest::readFile(w.trace() + "/vntrccfg.ini");
    if (guarded == w.trace() + "/vntrccfg.ini") {
        ASSERT_NE(settingsBefore, settingsWritten);
    }

    w.probe({ "clear-common", hex(VnTrcFlag::ServerError) });
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile | attack.extraBits) });
    w.write(1, 20); // "F 1 0 ...": starts a server, which tries the path
    ASSERT_TRUE(
        VnTest::waitFor([&] { return (w.commonFlags() & VnTrcFlag::ServerError) != 0; }, 8000))
        << attack.name;
    // Bit 25 empties the file the sink writes: the lines of writer 2 come after it.
    ASSERT_TRUE(
        VnTest::waitFor([&] { return (w.commonFlags() & VnTrcFlag::RemoveTraceFile) == 0; }, 8000));
    w.write(2, 20);
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return allLinesIn(VnTest::readFile(w.traceFile()), 2, 0, 20); }, 8000))
        << attack.name << "\n"
        << VnTest::readFile(w.traceFile()).toStdString();
    EXPECT_TRUE(VnTest::readFile(w.traceFile()).startsWith(kRefusedNote)) << attack.name;
    w.terminateServer();

    EXPECT_EQ(w.messages("refusing trace file"), 1)
        << attack.name << "\n"
        << VnTest::readFile(w.debugFile()).toStdString();
    if (guarded == w.trace() + "/.vntrc.shared") { // its ring changes: it must keep its size
        EXPECT_EQ(QFileInfo(guarded).size(), before.size()) << "the area file was emptied";
    } else if (guarded == w.trace() + "/vntrccfg.ini") {
        EXPECT_EQ(VnTest::readFile(guarded), settingsWritten) << attack.name;
    } else if (existed) {
        EXPECT_EQ(VnTest::readFile(guarded), before) << attack.name;
    } else if (!guarded.isEmpty()) {
        EXPECT_FALSE(QFileInfo::exists(guarded)) << attack.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, RefusedPath, ::testing::Range(size_t(0), sizeof kAttacks / sizeof kAttacks[0]));

// The attack as a local user makes it: an unprivileged user chooses the path with
// vntrcctl and traces text that would be a command; the root server refuses the path.
// Figures: bit 27 set, the script unchanged, one message.
TEST(TraceFileSecurity, UnprivilegedUserCannotMakeTheRootServerWriteAScript)
{
    if (const std::string why = noOtherUser(); !why.empty())
        GTEST_SKIP() << why;
    World w;
    w.openToEveryone();
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write(0, 1); // root's server runs and owns the trace file
    ASSERT_TRUE(VnTest::waitFor([&] { return QFileInfo::exists(w.traceFile()); }, 8000));
    const QString script = w.hmi() + "/bin/startup.sh";
    makeFile(script, "#!/bin/sh\necho started\n", 0755);

    std::string out;
    ASSERT_EQ(VnTest::run(asNobody({ VnTest::tool("vntrcctl"), "settings", "set",
                              "VN_TRC_TRACE_FILE", script.toStdString() }),
                  &out, w.env()),
        0)
        << out;
    ASSERT_TRUE(VnTest::waitFor([&] { return (w.field("server=") & 0x100) == 0; }, 5000));
    VnTest::run(
        { VnTest::helper("server_writer"), "--tag", "x\nid >/tmp/owned" }, nullptr, w.env());
    ASSERT_TRUE(
        VnTest::waitFor([&] { return (w.commonFlags() & VnTrcFlag::ServerError) != 0; }, 8000));
    w.terminateServer();
    EXPECT_EQ(VnTest::readFile(script), QByteArray("#!/bin/sh\necho started\n"));
    EXPECT_EQ(w.messages("refusing trace file"), 1);
}

// The owner of the directories and of an existing file below "log" does not matter:
// the server is started by whichever process traces first. A server that runs as an
// unprivileged user (uid 65534) writes the trace file of root's that it may write
// (mode 0666) in its log directory. Figures: bit 27 clear, root's line kept and the
// ten lines after it, the file still root's.
TEST(TraceFileSecurity, UnprivilegedServerWritesAWritableTraceFileOfAnotherUser)
{
    if (const std::string why = noOtherUser(); !why.empty())
        GTEST_SKIP() << why;
    World w;
    w.openToEveryone();
    QDir().mkpath(w.log());
    ::chown(QFile::encodeName(w.hmi() + "/log").constData(), kNobody, kNobody);
    ::chown(QFile::encodeName(w.log()).constData(), kNobody, kNobody);
    makeFile(w.traceFile(), "root's own lines\n", 0666);
    ASSERT_EQ(VnTest::run(asNobody({ VnTest::helper("server_probe"), "set-common",
                              hex(VnTrcFlag::SinkFile) }),
                  nullptr, w.env()),
        0);
    VnTest::run(asNobody({ VnTest::helper("fault_writer"), "0", "10" }), nullptr, w.env());
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return allLinesIn(VnTest::readFile(w.traceFile()), 0, 0, 10); }, 8000))
        << VnTest::readFile(w.debugFile()).toStdString();
    const int pid = w.serverPid();
    ASSERT_GT(pid, 0);
    struct stat st { };
    ASSERT_EQ(::stat(QString("/proc/%1").arg(pid).toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody) << "the server runs as the unprivileged user";
    EXPECT_TRUE(VnTest::readFile(w.traceFile()).startsWith("root's own lines\n"));
    EXPECT_EQ(w.commonFlags() & VnTrcFlag::ServerError, 0u);
    ASSERT_EQ(::stat(QFile::encodeName(w.traceFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ::kill(pid, SIGKILL);
}

// The way it happens: an HMI user's server made log/, log/vntrc/ and vntrc.out and
// ended; a root process traces next and starts a root server, which goes on in the same
// file. Figures: both writers' lines in the one file, in order, bit 27 clear, no refusal.
TEST(TraceFileSecurity, RootServerGoesOnInTheFilesAnUnprivilegedServerLeft)
{
    if (const std::string why = noOtherUser(); !why.empty())
        GTEST_SKIP() << why;
    World w;
    w.openToEveryone();
    // The HMI installation belongs to the HMI user.
    ::chown(QFile::encodeName(w.hmi()).constData(), kNobody, kNobody);
    ASSERT_EQ(VnTest::run(asNobody({ VnTest::helper("server_probe"), "set-common",
                              hex(VnTrcFlag::SinkFile) }),
                  nullptr, w.env()),
        0);
    VnTest::run(asNobody({ VnTest::helper("fault_writer"), "0", "10" }), nullptr, w.env());
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return allLinesIn(VnTest::readFile(w.traceFile()), 0, 0, 10); }, 8000))
        << VnTest::readFile(w.debugFile()).toStdString();
    w.terminateServer();
    for (const QString& path : { w.hmi() + "/log", w.log(), w.traceFile() }) {
        struct stat st { };
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        ASSERT_EQ(st.st_uid, kNobody)
            << path.toStdString() << " was made by the unprivileged server";
    }

    w.write(1, 10); // root's writer starts root's server
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return allLinesIn(VnTest::readFile(w.traceFile()), 1, 0, 10); }, 8000))
        << VnTest::readFile(w.debugFile()).toStdString();
    const QByteArray text = VnTest::readFile(w.traceFile());
    EXPECT_TRUE(allLinesIn(text, 0, 0, 10));
    EXPECT_LT(text.indexOf(QByteArray::fromStdString(FaultLines::line(0, 9))),
        text.indexOf(QByteArray::fromStdString(FaultLines::line(1, 0))));
    EXPECT_EQ(w.commonFlags() & VnTrcFlag::ServerError, 0u);
    EXPECT_EQ(w.messages("refusing trace file"), 0)
        << VnTest::readFile(w.debugFile()).toStdString();
    w.terminateServer();
}

// Directories and files of another user below "log" are written like the server's own
// (what the path rules keep out are links, second names, executables and places outside
// "log"). Figures: bit 27 clear, their text kept and the lines after it.
TEST(TraceFileSecurity, FilesAndDirectoriesOfAnotherUserBelowLogAreWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    struct Case {
        const char* name;
        const char* relative; // below <hmi>/log
        bool fileExists;
    };
    const Case cases[] = {
        { "a file of another user in the log directory", "vntrc/theirs.out", true },
        { "a directory of another user below the log directory", "theirs/vntrc.out", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const QString path = w.hmi() + "/log/" + c.relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        ::chown(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), kNobody, kNobody);
        if (c.fileExists) {
            makeFile(path, "their lines\n", 0644);
            ::chown(QFile::encodeName(path).constData(), kNobody, kNobody);
        }
        w.setting("VN_TRC_TRACE_FILE", path);
        w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
        w.write(0, 20);
        ASSERT_TRUE(
            VnTest::waitFor([&] { return allLinesIn(VnTest::readFile(path), 0, 0, 20); }, 8000))
            << VnTest::readFile(w.debugFile()).toStdString();
        if (c.fileExists) {
            EXPECT_TRUE(VnTest::readFile(path).startsWith("their lines\n"));
        }
        EXPECT_EQ(w.commonFlags() & VnTrcFlag::ServerError, 0u);
        EXPECT_FALSE(QFileInfo::exists(w.traceFile())) << "the default file is not written";
        w.terminateServer();
    }
}

// A refused trace file is said everywhere: the first line of the default file, the
// status record, "vntrcctl status" (text and JSON), and one message; whether the path
// came from the settings or from a key bit set loaded with vntrcctl. Figures: those
// five places name the refused path, the lines are in the default file.
TEST(TraceFileSecurity, RefusedPathIsReportedAndTheDefaultFileWritten)
{
    enum class Way { Settings, KeyBitSet };
    for (const Way way : { Way::Settings, Way::KeyBitSet }) {
        SCOPED_TRACE(way == Way::Settings ? "from the settings" : "from a key bit set");
        World w;
        QDir().mkpath(w.base + "/outside");
        const QString refused = w.base + "/outside/vntrc.out";
        std::string out;
        if (way == Way::Settings) {
            w.setting("VN_TRC_TRACE_FILE", refused);
        } else {
            const QString file = w.base + "/outside.ini";
            VnTest::writeFile(file, "[KeyBitSetCommon]\nFileSinkPath = " + refused.toUtf8() + "\n");
            ASSERT_EQ(VnTest::run(
                          { VnTest::tool("vntrcctl"), "load", file.toStdString() }, &out, w.env()),
                0)
                << out;
        }
        w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
        w.write(0, 5);
        ASSERT_TRUE(VnTest::waitFor(
            [&] { return allLinesIn(VnTest::readFile(w.traceFile()), 0, 0, 5); }, 8000))
            << VnTest::readFile(w.debugFile()).toStdString();
        const QByteArray text = VnTest::readFile(w.traceFile());
        const QByteArray firstLine = text.left(text.indexOf('\n'));
        EXPECT_TRUE(firstLine.startsWith(kRefusedNote)) << firstLine.toStdString();
        EXPECT_TRUE(firstLine.contains(refused.toUtf8())) << firstLine.toStdString();
        EXPECT_FALSE(QFileInfo::exists(refused));
        EXPECT_NE(w.commonFlags() & VnTrcFlag::ServerError, 0u);
        EXPECT_EQ(w.messages("writing to the default trace file"), 1)
            << VnTest::readFile(w.debugFile()).toStdString();

        ASSERT_TRUE(VnTest::waitFor(
            [&] {
                return VnTest::readFile(w.trace() + "/.vntrc.serverStatus")
                    .contains("refusedTraceFile " + refused.toUtf8());
            },
            5000))
            << VnTest::readFile(w.trace() + "/.vntrc.serverStatus").toStdString();
        EXPECT_TRUE(VnTest::readFile(w.trace() + "/.vntrc.serverStatus")
                        .contains("traceFile " + w.traceFile().toUtf8() + "\n"));
        ASSERT_EQ(VnTest::run({ VnTest::tool("vntrcctl"), "status" }, &out, w.env()), 0) << out;
        EXPECT_NE(
            out.find("refused trace file: " + refused.toStdString() + " (refusing trace file path"),
            std::string::npos)
            << out;
        EXPECT_NE(out.find("trace file:         " + w.traceFile().toStdString()), std::string::npos)
            << out;
        ASSERT_EQ(VnTest::run({ VnTest::tool("vntrcctl"), "status", "--json" }, &out, w.env()), 0)
            << out;
        EXPECT_NE(
            out.find("\"refusedTraceFile\": \"" + refused.toStdString() + "\""), std::string::npos)
            << out;
        w.terminateServer();
    }
}

// --- Rotation and the file under the server ------------------------------------------

// A rename of the rotation that fails (name.1 is a directory with something in it)
// keeps the current file: figures: 400 lines issued, 400 in the file, in order, one
// "not rotated" marker, bit 27 clear; once the directory is gone the next rotation
// works and moves the grown file to name.1 whole.
TEST(TraceFileRotation, FailedRenameKeepsAppendingToTheCurrentFileWithAMarker)
{
    World w;
    w.setting("VN_TRC_FILESIZE", 16); // KiB: the 400 lines are about 200 KiB
    w.probe({ "set-files", "2" });
    QDir().mkpath(w.traceFile() + ".1/blocker");
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.probe({ "set-filesize", "16" });
    w.write(0, 400);
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            return VnTest::readFile(w.traceFile())
                .contains(QByteArray::fromStdString(FaultLines::line(0, 399)));
        },
        8000));
    const QByteArray grown = VnTest::readFile(w.traceFile());
    EXPECT_TRUE(allLinesIn(grown, 0, 0, 400));
    EXPECT_EQ(grown.count(kNotRotated), 1);
    EXPECT_GT(grown.size(), 16 * 1024) << "the file grew past its limit instead of losing lines";
    EXPECT_EQ(w.commonFlags() & VnTrcFlag::ServerError, 0u);
    EXPECT_EQ(w.messages("cannot rotate the trace file"), 1);

    QDir(w.traceFile() + ".1").removeRecursively();
    // The next rotation is tried a second after the failure, at the next line past the
    // limit: keep writing until it happened.
    long seq = 0;
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            w.write(1 + int(seq++), 1);
            return QFileInfo(w.traceFile() + ".1").isFile();
        },
        8000));
    const QByteArray rotated = VnTest::readFile(w.traceFile() + ".1");
    EXPECT_TRUE(rotated.startsWith(grown)) << "name.1 is the grown file, whole";
}

// Figures: the lines before and after are all there; after the change the lines go
// to a file at the configured path again (1 line each side).
enum class Change { Removed, Replaced };

class FileUnderServer : public ::testing::TestWithParam<Change> { };

TEST_P(FileUnderServer, IsNoticedAndOpenedAgain)
{
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write(0, 1);
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return allLinesIn(VnTest::readFile(w.traceFile()), 0, 0, 1); }, 8000));
    const QByteArray first = VnTest::readFile(w.traceFile());
    if (GetParam() == Change::Removed) {
        ASSERT_TRUE(QFile::remove(w.traceFile()));
    } else {
        ASSERT_TRUE(QFile::rename(w.traceFile(), w.traceFile() + ".saved"));
        makeFile(w.traceFile(), "put here by the server's user\n", 0644);
    }
    w.write(1, 1);
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return allLinesIn(VnTest::readFile(w.traceFile()), 1, 0, 1); }, 8000));
    EXPECT_FALSE(VnTest::readFile(w.traceFile()).contains(first));
    if (GetParam() == Change::Replaced) {
        EXPECT_TRUE(VnTest::readFile(w.traceFile()).startsWith("put here by the server's user\n"));
        EXPECT_EQ(VnTest::readFile(w.traceFile() + ".saved"), first);
    }
    EXPECT_EQ(w.commonFlags() & VnTrcFlag::ServerError, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FileUnderServer, ::testing::Values(Change::Removed, Change::Replaced));

// The directory of the trace file moved away with the file in it (the file itself is
// unchanged, so only a reopen finds the new place): SIGHUP reopens, and the server
// keeps running. Figures: same server pid, writer 0's line only in the old directory,
// a line of a later writer in the new file.
TEST(TraceFileRotation, SighupReopensTheFileAndTheServerKeepsRunning)
{
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write(0, 1);
    ASSERT_TRUE(VnTest::waitFor([&] { return QFileInfo::exists(w.traceFile()); }, 8000));
    const int pid = w.serverPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(QDir().rename(w.log(), w.log() + ".old"));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    int id = 1;
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            w.write(id++, 1);
            return QFileInfo::exists(w.traceFile());
        },
        8000));
    ASSERT_TRUE(
        VnTest::waitFor([&] { return VnTest::readFile(w.traceFile()).startsWith("F "); }, 8000));
    EXPECT_TRUE(VnTest::processAlive(pid)) << "the server ended on SIGHUP";
    EXPECT_EQ(w.serverPid(), pid);
    EXPECT_TRUE(allLinesIn(VnTest::readFile(w.log() + ".old/vntrc.out"), 0, 0, 1));
    EXPECT_FALSE(VnTest::readFile(w.traceFile())
                     .contains(QByteArray::fromStdString(FaultLines::line(0, 0))));
}

// --- Limits ----------------------------------------------------------------------------

// A queue size of 10^8 lines from the settings is cut to 10^6, with a message; lines
// still arrive (figures: the message with both numbers, 100 lines in the file).
TEST(TraceFileLimits, QueueSizeFromTheSettingsIsClamped)
{
    World w;
    w.setting("VN_TRC_FILE_QUEUE_SIZE", 100000000);
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write(0, 100);
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return allLinesIn(VnTest::readFile(w.traceFile()), 0, 0, 100); }, 8000));
    EXPECT_EQ(
        w.messages("VN_TRC_FILE_QUEUE_SIZE = 100000000 is above the limit: 1000000 lines are used"),
        1)
        << VnTest::readFile(w.debugFile()).toStdString();
}

// A server started under a soft file size limit of 8 KiB (the starter's) lifts it:
// figures: 300 lines (about 150 KiB) all in the file, bit 27 clear.
TEST(TraceFileLimits, InheritedFileSizeLimitIsLifted)
{
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    VnTest::Child server = VnTest::spawn(
        { "/bin/bash", "-c", "ulimit -S -f 8 && exec \"$0\" -Quiet", VnTest::tool("vntrcsvc") },
        false, w.env());
    ASSERT_TRUE(VnTest::waitFor([&] { return (w.field("svc=") & 0x2) != 0; }, 5000));
    w.write(0, 300);
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return allLinesIn(VnTest::readFile(w.traceFile()), 0, 0, 300); }, 8000))
        << VnTest::readFile(w.debugFile()).toStdString();
    EXPECT_GT(QFileInfo(w.traceFile()).size(), 8 * 1024);
    EXPECT_EQ(w.commonFlags() & VnTrcFlag::ServerError, 0u);
    w.probe({ "set-common", hex(VnTrcFlag::ServerTerminate) });
    EXPECT_EQ(server.wait(), 0);
}

// --- Files planted in the trace directory --------------------------------------------

enum class Plant { Fifo, Symlink, Hardlink };

struct Planted {
    const char* name; // in the trace directory
    Plant kind;
};

const Planted kPlanted[] = {
    { ".vntrc_VNTrc", Plant::Fifo },
    { ".vntrc_VNTrc", Plant::Symlink },
    { ".vntrc_VNTrc", Plant::Hardlink },
    { ".vntrc.serverLock", Plant::Fifo },
    { ".vntrc.shared", Plant::Fifo },
};

// Runs argv and waits at most timeoutMs for its end; kills it and returns -1 when it hangs.
int runBounded(const std::vector<std::string>& argv, const std::vector<std::string>& env,
    std::string* out, int timeoutMs)
{
    VnTest::Child child = VnTest::spawn(argv, true, env);
    std::string text;
    int status = 0;
    const bool ended = VnTest::waitFor(
        [&] { return ::waitpid(child.pid, &status, WNOHANG) == child.pid; }, timeoutMs);
    if (!ended) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &status, 0);
    }
    text = child.readAll();
    if (out)
        *out = text;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PlantedFile : public ::testing::TestWithParam<size_t> { };

// Figures: a traced process and "vntrcctl modules --all" each end well within the 10 s
// bound of the init lock (the planted file never blocks them), the file a link points to
// keeps its text and is never shown.
TEST_P(PlantedFile, NeitherBlocksNorIsFollowed)
{
    const Planted& planted = kPlanted[GetParam()];
    World w;
    const QString target = w.base + "/private.txt";
    const QByteArray secret = "only for the reader's eyes\n";
    makeFile(target, secret, 0600);
    const QByteArray at = QFile::encodeName(w.trace() + "/" + planted.name);
    switch (planted.kind) {
    case Plant::Fifo:
        ASSERT_EQ(::mkfifo(at.constData(), 0666), 0);
        break;
    case Plant::Symlink:
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), at.constData()), 0);
        break;
    case Plant::Hardlink:
        ASSERT_EQ(::link(QFile::encodeName(target).constData(), at.constData()), 0);
        break;
    }
    std::string out;
    // A FIFO in place of the area turns tracing off in the process (status 2).
    const int wanted = std::string(planted.name) == ".vntrc.shared" ? 2 : 0;
    EXPECT_EQ(runBounded({ VnTest::helper("fault_writer"), "0", "1" }, w.env(), &out, 8000), wanted)
        << planted.name << ": the traced process hung or failed: " << out;
    EXPECT_GE(runBounded({ VnTest::tool("vntrcctl"), "modules", "--all" }, w.env(), &out, 8000), 0)
        << planted.name << ": vntrcctl hung";
    EXPECT_EQ(out.find("reader's eyes"), std::string::npos) << out;
    EXPECT_EQ(VnTest::readFile(target), secret) << planted.name;
    if (planted.kind == Plant::Fifo) {
        struct stat st { };
        EXPECT_TRUE(::lstat(at.constData(), &st) == 0 && S_ISFIFO(st.st_mode)) << "left as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedFile, ::testing::Range(size_t(0), sizeof kPlanted / sizeof kPlanted[0]));

// Another process holds the init lock for ever: a process that loads the library waits
// 10 s for it, then runs with tracing off and says why. Figures: the writer ends by
// itself (status 2, "not attached", well before the 25 s after which the test would
// call it hung), one message in the debug text file.
TEST(TraceDirectoryLocks, InitLockHeldForEverEndsTheLoadWithAMessage)
{
    World w;
    const QString lock = w.trace() + "/.vntrc.initMtx";
    VnTest::Child holder = VnTest::spawn(
        { VnTest::helper("lock_helper"), "hold", lock.toStdString(), "0" }, false, w.env());
    ASSERT_TRUE(VnTest::waitFor([&] { return QFileInfo::exists(lock + ".held"); }, 5000));
    std::string out;
    EXPECT_EQ(runBounded({ VnTest::helper("fault_writer"), "0", "1" }, w.env(), &out, 25000), 2)
        << out;
    EXPECT_EQ(w.messages("the init lock .vntrc.initMtx was not free within 10000 ms"), 1)
        << VnTest::readFile(w.debugFile()).toStdString();
    ::kill(holder.pid, SIGKILL);
    holder.wait();
}

} // namespace
