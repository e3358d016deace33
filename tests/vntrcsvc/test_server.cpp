// The trace server end to end, with real processes: on-demand start (exactly once),
// a missing server program, a killed server, rotation, the control bits, long lines
// and lost-data markers, the server's own command line.
//
// Every test builds a world of its own (HMI directory, TMPDIR, IPC namespace) and runs
// writers, probes and servers in it as child processes, because the library attaches
// while it loads.
#include "area/vntrcstate_p.h"
#include "support/testsupport.h"
#include "support/testworld.h"
#include "vntrc/vntrc.h"

#include "vntrc/vnhmisettingsqt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const QByteArray kLostMarker = ">>>> TRACE DATA LOST HERE <<<<";

using VnTest::hex;

QList<QByteArray> linesOf(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// One isolated trace world and the programs that run in it.
class World : public VnTest::World {
public:
    World() { QDir().mkpath(trace()); }

    std::string probe(const std::vector<std::string>& args) const
    {
        std::string out;
        runHelper("server_probe", args, &out);
        return out;
    }
    unsigned serviceFlags() const { return field(probe({ "flags" }), "svc="); }
    unsigned commonFlags() const { return field(probe({ "flags" }), "common="); }
    unsigned serverBits() const { return field(probe({ "flags" }), "server="); }
    std::string write(const std::vector<std::string>& args, bool withServer = true) const
    {
        std::vector<std::string> argv { VnTest::helper("server_writer") };
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        VnTest::run(argv, &out, env(withServer));
        return out;
    }
    VnTest::Child startWriter(const std::vector<std::string>& args, bool withServer = true) const
    {
        std::vector<std::string> argv { VnTest::helper("server_writer") };
        argv.insert(argv.end(), args.begin(), args.end());
        return VnTest::spawn(argv, true, env(withServer));
    }
    bool waitForLines(const QString& file, int count, int timeoutMs = 8000) const
    {
        return VnTest::waitFor(
            [&] { return linesOf(VnTest::readFile(file)).size() >= count; }, timeoutMs);
    }

private:
    static unsigned field(const std::string& text, const char* name)
    {
        const size_t at = text.find(name);
        return at == std::string::npos
            ? 0xFFFFFFFFu
            : unsigned(std::strtoul(text.c_str() + at + std::strlen(name), nullptr, 16));
    }
};

std::string lineOf(const char* tag, int index, int length)
{
    std::string line(size_t(length), '.');
    const std::string head = std::string(tag) + " " + std::to_string(index) + " ";
    line.replace(0, head.size(), head);
    line.back() = '\n';
    line.pop_back();
    return line;
}

} // namespace

TEST(TraceServer, EightWritersAtOnceStartExactlyOneServer)
{
    World w;
    // A wrapper first on PATH counts every start of the server program.
    const QString wrapDir = w.base + "/wrap";
    QDir().mkpath(wrapDir);
    const QString count = w.base + "/starts";
    VnTest::writeFile(wrapDir + "/vntrcsvc",
        QByteArray("#!/bin/sh\necho $$ >> ") + count.toLocal8Bit() + "\nexec "
            + QByteArray::fromStdString(VnTest::tool("vntrcsvc")) + " \"$@\"\n");
    ::chmod(QFile::encodeName(wrapDir + "/vntrcsvc").constData(), 0755);
    w.pathPrefix = wrapDir.toStdString();
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });

    const std::string go = (w.base + "/go").toStdString();
    std::vector<VnTest::Child> writers;
    for (int i = 0; i < 8; ++i)
        writers.push_back(w.startWriter({ "--tag", "p" + std::to_string(i), "--go", go }));
    ::usleep(300 * 1000); // all loaded and waiting
    VnTest::writeFile(QString::fromStdString(go), "");
    for (auto& c : writers) {
        EXPECT_EQ(c.readAll().substr(0, 14), "stored 1 of 1 ");
        EXPECT_EQ(c.wait(), 0);
    }
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 8));
    ::usleep(300 * 1000); // a second start would show by now
    EXPECT_EQ(linesOf(VnTest::readFile(count)).size(), 1);
    const unsigned flags = w.serviceFlags();
    EXPECT_TRUE(flags & 0x2) << std::hex << flags;
    const QList<QByteArray> lines = linesOf(VnTest::readFile(w.traceFile()));
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(lines.contains(
            QByteArray::fromStdString(lineOf(("p" + std::to_string(i)).c_str(), 0, 80))));
}

TEST(TraceServer, MissingServerProgramLosesLinesWithMarkerInsteadOfHanging)
{
    World w;
    w.setting("VN_TRC_SHM_BUFFER_SIZE", 16);
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });

    // 16 slots: 14 lines fit; the next waits 4 s, finds no server and gives up; the
    // rest give up at once.
    const auto start = std::chrono::steady_clock::now();
    const std::string out = w.write({ "--lines", "40" }, false);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_EQ(out.substr(0, 16), "stored 14 of 40 ");
    EXPECT_LT(ms, 9500);
    EXPECT_EQ(w.serviceFlags() & 0x3, 0u) << "every failed start clears bit 0 again";

    // A writer that finds the program starts it; the lines in the ring arrive, then
    // the loss marker, then the new line.
    EXPECT_EQ(w.write({ "--tag", "after" }).substr(0, 14), "stored 1 of 1 ");
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 16));
    const QList<QByteArray> lines = linesOf(VnTest::readFile(w.traceFile()));
    ASSERT_EQ(lines.size(), 16);
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(lines[i].toStdString(), lineOf("w", i, 80));
    EXPECT_EQ(lines[14], kLostMarker);
    EXPECT_EQ(lines[15].toStdString(), lineOf("after", 0, 80));
}

// A server killed with SIGKILL leaves its flags set; the next writer that needs a
// server replaces it, and nothing written in between is lost.
class KilledServer : public ::testing::TestWithParam<bool> { };

TEST_P(KilledServer, IsReplacedAndLinesWrittenMeanwhileArrive)
{
    const bool writerLoadedBeforeKill = GetParam();
    World w;
    w.setting("VN_TRC_SHM_BUFFER_SIZE", 16);
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write({ "--tag", "first" });
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 1));
    const int oldPid = w.serverPid();
    ASSERT_GT(oldPid, 0);

    const std::string go = (w.base + "/go").toStdString();
    VnTest::Child writer;
    if (writerLoadedBeforeKill) {
        writer = w.startWriter({ "--tag", "late", "--lines", "100", "--go", go });
        ::usleep(300 * 1000);
    }
    ::kill(oldPid, SIGKILL);
    ASSERT_TRUE(VnTest::waitFor([&] { return !VnTest::processAlive(oldPid); }, 3000));
    // Loaded after the death, the writer clears the stale flags and its first line
    // starts a server; loaded before, it finds the dead server when the ring is full.
    if (!writerLoadedBeforeKill)
        writer = w.startWriter({ "--tag", "late", "--lines", "100", "--go", go });
    VnTest::writeFile(QString::fromStdString(go), "");
    EXPECT_EQ(writer.readAll().substr(0, 18), "stored 100 of 100 ");
    writer.wait();

    // The new server marks where the killed one stopped: it may have held lines.
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 102, 12000));
    const QList<QByteArray> lines = linesOf(VnTest::readFile(w.traceFile()));
    ASSERT_EQ(lines.size(), 102);
    EXPECT_EQ(lines[1], ">>>> TRACE SERVER RESTARTED, LINES MAY BE LOST HERE <<<<");
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(lines[i + 2].toStdString(), lineOf("late", i, 80));
    EXPECT_NE(w.serverPid(), oldPid);
    EXPECT_GT(w.serverPid(), 0);
}

INSTANTIATE_TEST_SUITE_P(WriterLoaded, KilledServer, ::testing::Values(false, true),
    [](const auto& info) { return info.param ? "BeforeKill" : "AfterKill"; });

TEST(TraceServer, RotatesBySizeAndKeepsTheConfiguredNumberOfFiles)
{
    World w;
    w.setting("VN_TRC_FILESIZE", 1); // KiB
    w.probe({ "set-files", "3", "set-common", hex(VnTrcFlag::SinkFile) });
    w.write({ "--lines", "100", "--length", "100" });
    const QString f = w.traceFile();
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            return VnTest::readFile(f).endsWith(
                QByteArray::fromStdString(lineOf("w", 99, 100)) + "\n");
        },
        8000));
    EXPECT_FALSE(QFile::exists(f + ".3"));
    QByteArray all;
    for (const QString& name : { f + ".2", f + ".1", f }) {
        const QByteArray text = VnTest::readFile(name);
        EXPECT_LE(text.size(), 1024) << name.toStdString();
        EXPECT_EQ(text.size(), 1000) << name.toStdString() << ": ten whole lines of 100 bytes";
        all += text;
    }
    const QList<QByteArray> lines = linesOf(all);
    ASSERT_EQ(lines.size(), 30);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(lines[i].toStdString(), lineOf("w", 70 + i, 100));
}

// Writers that stream lines faster than a batch is written: the batches queued for the
// file sink go out together, also where a rotation falls among them, and every line of
// every writer arrives once, whole and in its writer's order.
TEST(TraceServer, StreamedBatchesArriveWholeAndInOrderAcrossRotations)
{
    World w;
    constexpr int kWriters = 4, kLines = 40000, kLength = 240;
    w.setting("VN_TRC_FILESIZE", 2048); // KiB: the 38 MB go into several files
    w.probe({ "set-files", "30", "set-common", hex(VnTrcFlag::SinkFile) });
    const std::string go = (w.base + "/go").toStdString();
    std::vector<VnTest::Child> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.push_back(w.startWriter({ "--tag", "p" + std::to_string(i), "--lines",
            std::to_string(kLines), "--length", std::to_string(kLength), "--go", go }));
    ::usleep(300 * 1000);
    VnTest::writeFile(QString::fromStdString(go), "");
    for (auto& c : writers) {
        EXPECT_EQ(c.readAll().substr(0, 18), "stored 40000 of 40");
        EXPECT_EQ(c.wait(), 0);
    }
    const QString f = w.traceFile();
    auto all = [&] {
        QByteArray text;
        for (int i = 29; i >= 1; --i)
            text += VnTest::readFile(f + "." + QString::number(i));
        return text + VnTest::readFile(f);
    };
    const qsizetype total = qsizetype(kWriters) * kLines * kLength;
    EXPECT_TRUE(VnTest::waitFor([&] { return all().size() >= total; }, 20000)) << all().size();
    for (int i = 1; i <= 29; ++i) {
        const QString name = f + "." + QString::number(i);
        if (QFile::exists(name)) {
            EXPECT_LE(QFileInfo(name).size(), 2048 * 1024) << name.toStdString();
        }
    }
    int next[kWriters] = {};
    for (const QByteArray& line : linesOf(all())) {
        const int writer = line.size() > 1 ? line[1] - '0' : -1;
        ASSERT_TRUE(writer >= 0 && writer < kWriters) << line.left(80).toStdString();
        ASSERT_EQ(line.left(40).toStdString(),
            lineOf(line.left(2).constData(), next[writer], kLength).substr(0, 40));
        ASSERT_EQ(line.toStdString(), lineOf(line.left(2).constData(), next[writer], kLength));
        ++next[writer];
    }
    for (int i = 0; i < kWriters; ++i)
        EXPECT_EQ(next[i], kLines) << "writer " << i;
}

// The file sink reserves the trace file's blocks megabytes ahead of its writes. A file
// it closes keeps no block past its end, and its time stays that of its last line, not
// of the close (readers of the trace date lines by it).
TEST(TraceServer, ClosedTraceFileKeepsNoReservedBlocksAndTheTimeOfItsLastLine)
{
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write({ "--lines", "2000", "--length", "100" });
    const QString f = w.traceFile();
    ASSERT_TRUE(w.waitForLines(f, 2000));
    const QByteArray path = QFile::encodeName(f);
    struct stat written { };
    ASSERT_EQ(::stat(path.constData(), &written), 0);
    ::usleep(1200 * 1000);
    const int pid = w.serverPid();
    w.probe({ "set-common", hex(VnTrcFlag::ServerTerminate) });
    ASSERT_TRUE(VnTest::waitFor([&] { return !VnTest::processAlive(pid); }, 3000));
    struct stat closed { };
    ASSERT_EQ(::stat(path.constData(), &closed), 0);
    EXPECT_EQ(closed.st_size, 2000 * 100);
    EXPECT_LT(closed.st_blocks * 512, closed.st_size + (1 << 20)) << "blocks left reserved";
    EXPECT_EQ(closed.st_mtim.tv_sec, written.st_mtim.tv_sec);
    EXPECT_EQ(closed.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
    EXPECT_EQ(linesOf(VnTest::readFile(f)).size(), 2000);
}

// A batch is handed on once it holds 64 KiB, mostly in the middle of a line of many
// pieces: the part read so far moves on to the next batch.
TEST(TraceServer, LinesOfManyPiecesCutByFullBatchesArriveWholeAndInOrder)
{
    World w;
    constexpr int kLines = 400, kLength = 4000;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write({ "--lines", std::to_string(kLines), "--length", std::to_string(kLength) });
    ASSERT_TRUE(w.waitForLines(w.traceFile(), kLines));
    const QList<QByteArray> lines = linesOf(VnTest::readFile(w.traceFile()));
    ASSERT_EQ(lines.size(), kLines);
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(lines[i].toStdString(), lineOf("w", i, kLength)) << "line " << i;
}

TEST(TraceServer, LongLinesArriveWhole)
{
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write({ "--lines", "3", "--length", "10000" });
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 3));
    const QList<QByteArray> lines = linesOf(VnTest::readFile(w.traceFile()));
    ASSERT_EQ(lines.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i].toStdString(), lineOf("w", i, 10000));
}

TEST(TraceServer, RemoveBitEmptiesTheFilesAndIsCleared)
{
    World w;
    w.setting("VN_TRC_FILESIZE", 1);
    w.probe({ "set-files", "2", "set-common", hex(VnTrcFlag::SinkFile) });
    w.write({ "--lines", "15", "--length", "100" });
    ASSERT_TRUE(VnTest::waitFor([&] { return QFile::exists(w.traceFile() + ".1"); }, 8000));
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 5));
    EXPECT_EQ(w.probe({ "set-common", hex(VnTrcFlag::RemoveTraceFile), "wait-clear",
                          hex(VnTrcFlag::RemoveTraceFile), "5000", "flags" })
                  .find("svc="),
        0u);
    EXPECT_EQ(w.commonFlags() & VnTrcFlag::RemoveTraceFile, 0u);
    EXPECT_EQ(VnTest::readFile(w.traceFile()).size(), 0);
    EXPECT_FALSE(QFile::exists(w.traceFile() + ".1"));
    w.write({ "--tag", "again" });
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 1));
    EXPECT_EQ(
        linesOf(VnTest::readFile(w.traceFile())).first().toStdString(), lineOf("again", 0, 80));
}

TEST(TraceServer, TerminateBitEndsTheServerAndTheNextLineStartsAnother)
{
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write({ "--tag", "one" });
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 1));
    const int pid = w.serverPid();
    w.probe({ "set-common", hex(VnTrcFlag::ServerTerminate) });
    ASSERT_TRUE(VnTest::waitFor([&] { return !VnTest::processAlive(pid); }, 3000));
    EXPECT_EQ(w.serviceFlags() & 0x3, 0u);
    EXPECT_TRUE(w.commonFlags() & VnTrcFlag::ServerTerminate);

    w.write({ "--tag", "two" });
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 2));
    EXPECT_TRUE(
        VnTest::waitFor([&] { return !(w.commonFlags() & VnTrcFlag::ServerTerminate); }, 3000));
    EXPECT_NE(w.serverPid(), pid);
}

TEST(TraceServer, SettingsChangedBitSwitchesTheTraceFile)
{
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write({ "--tag", "old" });
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 1));
    const QString other = w.hmi() + "/log/elsewhere/other.out";
    w.setting("VN_TRC_TRACE_FILE", other);
    w.probe({ "set-server", "100" });
    ASSERT_TRUE(VnTest::waitFor([&] { return (w.serverBits() & 0x100) == 0; }, 3000));
    w.write({ "--tag", "new" });
    ASSERT_TRUE(w.waitForLines(other, 1));
    EXPECT_EQ(linesOf(VnTest::readFile(other)).first().toStdString(), lineOf("new", 0, 80));
    EXPECT_EQ(linesOf(VnTest::readFile(w.traceFile())).size(), 1);
}

// Values written the library's way, with a comment, mean what the library reads: the
// trace file is the path before the comment, and a queue size with a comment is that
// size (here above the limit, which the server says). Figures: the line in mine.out,
// no other file in the directory, the limit message.
TEST(TraceServer, SettingsWithCommentsAreReadWithoutThem)
{
    World w;
    const QString directory = w.hmi() + "/log/vntrc";
    VnHmiSettingsQt store(w.trace());
    const QString key = QStringLiteral("vntrccfg/config");
    VnTrc::writeSettingsString(store, key, QStringLiteral("VN_TRC_TRACE_FILE"),
        directory + "/mine.out", QStringLiteral("set by admin"));
    VnTrc::writeSettingsString(store, key, QStringLiteral("VN_TRC_FILE_QUEUE_SIZE"),
        QStringLiteral("100000000"), QStringLiteral("set by admin"));
    QVariant stored;
    ASSERT_GE(store.readConfigEntry(key, QStringLiteral("VN_TRC_TRACE_FILE"), stored), 0);
    ASSERT_TRUE(stored.toString().endsWith("# set by admin")) << stored.toString().toStdString();

    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write({ "--tag", "commented" });
    ASSERT_TRUE(w.waitForLines(directory + "/mine.out", 1))
        << QDir(directory).entryList(QDir::Files).join(", ").toStdString();
    EXPECT_EQ(linesOf(VnTest::readFile(directory + "/mine.out")).first().toStdString(),
        lineOf("commented", 0, 80));
    EXPECT_EQ(QDir(directory).entryList(QDir::Files), QStringList { "mine.out" });
    EXPECT_NE(
        VnTest::readFile(w.debugFile())
            .indexOf(
                "VN_TRC_FILE_QUEUE_SIZE = 100000000 is above the limit: 1000000 lines are used"),
        -1)
        << VnTest::readFile(w.debugFile()).toStdString();
}

// A path the server must not write (a symlink; a directory outside the HMI
// directories when the server runs as root) sets bit 27, and the lines go to the
// default trace file, whose first line names the refused path; clearing the bit tries
// the configured path again.
TEST(TraceServer, RefusedPathSetsErrorBitWritesTheDefaultFileAndClearingItRetries)
{
    World w;
    const QString outside = w.base + "/outside";
    QDir().mkpath(outside);
    QDir().mkpath(w.hmi() + "/log");
    const QString link = w.hmi() + "/log/link.out";
    QFile::link(outside + "/target.out", link);
    w.setting("VN_TRC_TRACE_FILE", link);
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write({ "--tag", "refused" });
    ASSERT_TRUE(
        VnTest::waitFor([&] { return (w.commonFlags() & VnTrcFlag::ServerError) != 0; }, 5000));
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 2));
    QList<QByteArray> lines = linesOf(VnTest::readFile(w.traceFile()));
    EXPECT_TRUE(lines.first().startsWith(">>>> THE CONFIGURED TRACE FILE IS REFUSED"))
        << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(link.toUtf8())) << lines.first().toStdString();
    EXPECT_EQ(lines.last().toStdString(), lineOf("refused", 0, 80));
    EXPECT_FALSE(QFile::exists(outside + "/target.out"));

    if (::geteuid() == 0) {
        w.setting("VN_TRC_TRACE_FILE", outside + "/plain.out");
        w.probe({ "set-server", "100" });
        ASSERT_TRUE(VnTest::waitFor([&] { return (w.serverBits() & 0x100) == 0; }, 3000));
        w.probe({ "clear-common", hex(VnTrcFlag::ServerError) });
        w.write({ "--tag", "outside" });
        ASSERT_TRUE(
            VnTest::waitFor([&] { return (w.commonFlags() & VnTrcFlag::ServerError) != 0; }, 5000));
        ASSERT_TRUE(VnTest::waitFor(
            [&] {
                return VnTest::readFile(w.traceFile())
                    .contains(QByteArray::fromStdString(lineOf("outside", 0, 80)));
            },
            5000));
        EXPECT_FALSE(QFile::exists(outside + "/plain.out"));
    }

    // Mend the setting, let the server read it, then clear the error bit to retry.
    QFile::remove(link);
    w.setting("VN_TRC_TRACE_FILE", link);
    w.probe({ "set-server", "100" });
    ASSERT_TRUE(VnTest::waitFor([&] { return (w.serverBits() & 0x100) == 0; }, 3000));
    w.probe({ "clear-common", hex(VnTrcFlag::ServerError) });
    w.write({ "--tag", "retried" });
    ASSERT_TRUE(w.waitForLines(link, 1));
    lines = linesOf(VnTest::readFile(link));
    EXPECT_EQ(lines, QList<QByteArray> { QByteArray::fromStdString(lineOf("retried", 0, 80)) })
        << "no line was dropped, none went astray";
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(w.commonFlags() & VnTrcFlag::ServerError, 0u);
}

TEST(TraceServer, ForegroundServerWritesStdoutAndFlushesOnSigterm)
{
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkStdout) });
    VnTest::Child server = VnTest::spawn({ VnTest::tool("vntrcsvc") }, true, w.env());
    ASSERT_TRUE(VnTest::waitFor([&] { return (w.serviceFlags() & 0x2) != 0; }, 3000));
    w.write({ "--lines", "2000" });
    ::kill(server.pid, SIGTERM);
    const QList<QByteArray> lines = linesOf(QByteArray::fromStdString(server.readAll()));
    EXPECT_EQ(server.wait(), 0);
    ASSERT_EQ(lines.size(), 2000);
    EXPECT_EQ(lines.last().toStdString(), lineOf("w", 1999, 80));
    EXPECT_EQ(w.serviceFlags() & 0x3, 0u);
}

TEST(TraceServer, SecondInstanceEndsAtOnceAndLeavesTheFlags)
{
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.write({});
    ASSERT_TRUE(w.waitForLines(w.traceFile(), 1));
    const std::string errFile = (w.base + "/err").toStdString();
    const int status
        = VnTest::run({ "/bin/sh", "-c", "exec " + VnTest::tool("vntrcsvc") + " 2>" + errFile },
            nullptr, w.env());
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(VnTest::readFile(QString::fromStdString(errFile)).contains("already"));
    EXPECT_TRUE(w.serviceFlags() & 0x2);
    EXPECT_TRUE(::kill(w.serverPid(), 0) == 0);
}

TEST(TraceServer, HelpAndUnknownOption)
{
    std::string out;
    EXPECT_EQ(VnTest::run({ VnTest::tool("vntrcsvc"), "--help" }, &out), 0);
    EXPECT_NE(out.find("Usage: vntrcsvc"), std::string::npos);
    EXPECT_EQ(VnTest::run({ VnTest::tool("vntrcsvc"), "--bogus" }, &out), 2);
}

TEST(TraceServer, ReleaseClientClearsTheWaitingByteAndIgnoresAMissingArea)
{
    World w;
    EXPECT_EQ(w.probe({ "release-client" }), "waiting=0\n");
    std::string out;
    VnTest::run({ VnTest::helper("server_probe"), "release-client" }, &out,
        { "VN_HMI_DIRS=/proc/vntrc-no-such-dir" });
    EXPECT_EQ(out, "no-area\n");
}
