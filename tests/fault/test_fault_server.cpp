// Faults around the trace server, with real processes: the server killed and replaced
// while writers keep writing, and the disk of the trace file running full (a file size
// limit on the server, and a small tmpfs where mounting is allowed). Every check reads
// the trace file the way a person would and judges each line with fault_lines.h.
//
// Each test runs in a world of its own (HMI directory, TMPDIR, IPC namespace) because
// the library attaches while it loads.
#include "area/vntrcstate_p.h"
#include "helpers/fault_lines.h"
#include "support/faultworld.h"
#include "support/testsupport.h"
#include "support/testworld.h"
#include "vntrc/vntrc.h"

#include "vntrc/vnhmisettingsqt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using FaultWorld::alive;
using FaultWorld::expectNothingLostUnmarked;
using FaultWorld::World;

// Three writers of about 1,000 lines a second each at least (a 1 ms pause every
// kPace lines): busy enough to fill the ring while no server runs, slow enough that
// all three kills fall while they write.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kLoadLines = 8000;
constexpr int kPace = 4;
#else
constexpr long kLoadLines = 20000;
constexpr int kPace = 8;
#endif

// The number N of every ">>>> N LINES DROPPED BY THE file SINK <<<<" line.
long droppedCounted(const std::vector<std::string>& lines)
{
    long sum = 0;
    for (const std::string& l : lines)
        if (l.rfind(">>>> ", 0) == 0 && l.find(" LINES DROPPED BY THE ") != std::string::npos)
            sum += std::atol(l.c_str() + 5);
    return sum;
}

} // namespace

// Proves: a server killed with SIGKILL while three writers keep the ring busy is
// replaced by the writers, again and again, and the trace file ends up with every line of
// every writer, whole and in order, except those the killed server held and had not
// written yet, whose place the next server marks.
TEST(FaultServer, KilledThreeTimesUnderLoadIsReplacedAndNothingIsLostUnmarked)
{
    World w;
    w.probe({ "set-common", "40000" });
    std::vector<VnTest::Child> writers;
    for (int id = 0; id < 3; ++id)
        writers.push_back(w.writer(id, kLoadLines, kPace));
    std::vector<int> killed;
    for (int k = 0; k < 3; ++k) {
        int pid = 0;
        ASSERT_TRUE(VnTest::waitFor(
            [&] {
                pid = w.serverPid();
                return VnTest::processAlive(pid)
                    && std::find(killed.begin(), killed.end(), pid) == killed.end();
            },
            15000))
            << "no new server after kill " << k;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ::kill(pid, SIGKILL);
        killed.push_back(pid);
    }
    for (VnTest::Child& c : writers) {
        EXPECT_EQ(c.readAll(), "done " + std::to_string(kLoadLines) + "\n");
        EXPECT_EQ(c.wait(), 0);
    }
    // The last lines bring up one more server if the last kill left none.
    ASSERT_TRUE(VnTest::waitFor([&] { return VnTest::processAlive(w.serverPid()); }, 15000));
    for (int id = 0; id < 3; ++id)
        EXPECT_TRUE(w.waitForLine(id, kLoadLines - 1, 20000)) << "writer " << id;

    const FaultLines::Verdict v = FaultLines::judge(w.lines());
    expectNothingLostUnmarked(v);
    // A server that took lines from the ring and died before writing them cannot bring
    // them back; its successor marks the place. Every writer's last line is there.
    long lost = 0;
    for (int id = 0; id < 3; ++id) {
        ASSERT_TRUE(v.count.count(id)) << "writer " << id;
        EXPECT_EQ(v.last.at(id), kLoadLines - 1) << "writer " << id;
        lost += kLoadLines - v.count.at(id);
    }
    long restarts = 0;
    for (const std::string& l : w.lines())
        restarts += l == FaultLines::kRestarted ? 1 : 0;
    EXPECT_GE(restarts, 3) << "each successor of a killed server marks the place";
    RecordProperty("lost_with_the_killed_servers", int(lost));
}

// The trace file's disk running full, two ways. RLimit: a file size limit on the running
// server (what a full disk looks like to one process, and a signal, SIGXFSZ, that must
// not kill the server). Tmpfs: the log directory on a 64 KiB tmpfs, a real ENOSPC;
// needs the right to mount (root in CI), else skipped.
enum class Full { RLimit, Tmpfs };

class DiskFull : public ::testing::TestWithParam<Full> {
protected:
    void TearDown() override
    {
        if (!m_mount.isEmpty())
            ::umount2(QFile::encodeName(m_mount).constData(), MNT_DETACH);
    }
    QString m_mount;
};

// Proves: when the trace file cannot grow the server sets "! trace server error" (bit
// 27), keeps running and counts what it drops; when space returns and the bit is
// cleared it writes again, first the count of the lines it dropped. No line is lost
// without that count: lines in the file plus lines counted as dropped cover every line
// written.
TEST_P(DiskFull, SetsTheErrorBitKeepsRunningAndRecoversWhenSpaceReturns)
{
    World w;
    constexpr long kFirst = 1;
    constexpr long kFilling = 400; // about 200 KiB of lines, far more than there is room for
    constexpr long kAfter = 50;
    if (GetParam() == Full::Tmpfs) {
        m_mount = w.hmi() + "/log";
        QDir().mkpath(m_mount);
        if (::mount("tmpfs", QFile::encodeName(m_mount).constData(), "tmpfs", 0, "size=64k") != 0) {
            m_mount.clear();
            GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        }
    }
    w.probe({ "set-common", "40000" });
    VnTest::Child first = w.writer(0, kFirst);
    first.readAll();
    first.wait();
    ASSERT_TRUE(w.waitForLine(0, 0, 10000));
    const int pid = w.serverPid();
    ASSERT_TRUE(VnTest::processAlive(pid));
    if (GetParam() == Full::RLimit) {
        const rlimit small { rlim_t(QFileInfo(w.traceFile()).size() + 16 * 1024), RLIM_INFINITY };
        ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &small, nullptr), 0);
    }

    VnTest::Child filling = w.writer(1, kFilling);
    EXPECT_EQ(filling.readAll(), "done " + std::to_string(kFilling) + "\n");
    filling.wait();
    ASSERT_TRUE(
        VnTest::waitFor([&] { return (w.commonFlags() & VnTrcFlag::ServerError) != 0; }, 10000));
    EXPECT_TRUE(VnTest::processAlive(pid)) << "the server must survive a full disk";

    // Space returns; clearing the bit makes the server try again.
    if (GetParam() == Full::RLimit) {
        const rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
        ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &unlimited, nullptr), 0);
    } else {
        ASSERT_EQ(::mount("tmpfs", QFile::encodeName(m_mount).constData(), "tmpfs", MS_REMOUNT,
                      "size=16m"),
            0);
    }
    w.probe({ "clear-common", "8000000" });
    VnTest::Child after = w.writer(2, kAfter);
    after.readAll();
    after.wait();
    ASSERT_TRUE(w.waitForLine(2, kAfter - 1, 10000));
    EXPECT_EQ(w.serverPid(), pid);
    EXPECT_EQ(w.commonFlags() & VnTrcFlag::ServerError, 0u);

    const std::vector<std::string> lines = w.lines();
    const FaultLines::Verdict v = FaultLines::judge(lines);
    expectNothingLostUnmarked(v);
    EXPECT_EQ(v.count.count(2) ? v.count.at(2) : 0, kAfter);
    const long arrived = v.count.count(1) ? v.count.at(1) : 0;
    EXPECT_LT(arrived, kFilling) << "the disk never ran full";
    // A line cut by the full disk counts as dropped and stands, cut, before the count.
    EXPECT_GE(arrived + droppedCounted(lines), kFilling);
    EXPECT_LE(arrived + droppedCounted(lines), kFilling + v.tornMarked);
    RecordProperty("arrived", int(arrived));
    RecordProperty("dropped", int(droppedCounted(lines)));
}

INSTANTIATE_TEST_SUITE_P(Ways, DiskFull, ::testing::Values(Full::RLimit, Full::Tmpfs),
    [](const auto& info) { return info.param == Full::RLimit ? "RLimit" : "Tmpfs"; });

// Proves: with many writers and two sinks that cannot keep up (the file sink with a
// queue of a few lines, the server's standard output read slowly through a pipe) every
// line a sink did not write is marked exactly where it would have stood: per writer,
// every gap in its sequence numbers in each sink's output has a marker between its
// neighbouring lines, and a writer whose last lines are missing has a marker after its
// last line. The file sink slows the reader down instead of dropping while the ring
// has room, so it drops far less than the standard output does.
TEST(FaultServer, EveryGapOfASlowSinkIsMarkedWhereTheLinesWere)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr long kLines = 1500;
#else
    constexpr long kLines = 5000;
#endif
    constexpr int kWriters = 6;
    World w;
    VnHmiSettingsQt settings(w.trace());
    settings.writeEntry("vntrccfg/config", "VN_TRC_FILE_QUEUE_SIZE", 600);
    settings.writeEntry("vntrccfg/config", "VN_TRC_STDOUT_QUEUE_SIZE", 600);
    w.probe({ "set-common", "240000" }); // file and standard output sinks
    VnTest::Child server = VnTest::spawn({ VnTest::tool("vntrcsvc"), "-Quiet" }, true, w.env());
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            const std::string out = w.probe({ "flags" });
            const size_t at = out.find("svc=");
            return at != std::string::npos
                && (std::strtoul(out.c_str() + at + 4, nullptr, 16) & 2) != 0;
        },
        5000));

    // The reader of the server's standard output: slow while the writers write.
    std::atomic<bool> writing { true };
    std::string out;
    std::thread reader([&] {
        char buffer[2048];
        for (;;) {
            const ssize_t n = ::read(server.outFd, buffer, sizeof buffer);
            if (n > 0)
                out.append(buffer, size_t(n));
            else if (!(n < 0 && errno == EINTR))
                break;
            if (writing.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<VnTest::Child> writers;
    for (int id = 0; id < kWriters; ++id)
        writers.push_back(w.writer(id, kLines));
    long stored = 0;
    for (VnTest::Child& c : writers) {
        const std::string done = c.readAll();
        EXPECT_EQ(c.wait(), 0);
        stored += done.rfind("done ", 0) == 0 ? std::atol(done.c_str() + 5) : 0;
    }
    writing.store(false);
    ::kill(server.pid, SIGTERM); // writes what it holds, and every sink its last count
    reader.join();
    ::close(server.outFd);
    EXPECT_EQ(server.wait(), 0);

    std::vector<std::string> stdoutLines;
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end + 1;
        std::string l = out.substr(start, end - start);
        if (!l.empty() && l.back() == '\n' && FaultLines::isMarker(l))
            l.pop_back();
        stdoutLines.push_back(l);
        start = end;
    }
    struct Sink {
        const char* name;
        std::vector<std::string> lines;
    };
    long inSink[2] = { 0, 0 };
    long droppedIn[2] = { 0, 0 };
    const Sink sinks[2] = { { "file", w.lines() }, { "stdout", stdoutLines } };
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(sinks[k].name);
        const FaultLines::Verdict v = FaultLines::judge(sinks[k].lines);
        expectNothingLostUnmarked(v);
        EXPECT_EQ(v.tornMarked, 0);
        for (int id = 0; id < kWriters; ++id) {
            const long last = v.last.count(id) ? v.last.at(id) : -1;
            const long markersAfter
                = v.markersAfterLast.count(id) ? v.markersAfterLast.at(id) : v.markers;
            if (last < kLines - 1) {
                EXPECT_GT(markersAfter, 0)
                    << "writer " << id << " ends at " << last << " without a marker";
            }
            inSink[k] += v.count.count(id) ? v.count.at(id) : 0;
        }
        droppedIn[k] = droppedCounted(sinks[k].lines);
        // Every line that reached the ring is in the sink's output or in its counts.
        EXPECT_EQ(inSink[k] + droppedIn[k], stored);
    }
    EXPECT_GT(droppedIn[1], 0) << "the slow standard output never dropped: the test shows nothing";
    EXPECT_LT(droppedIn[0], droppedIn[1]) << "the file sink should have slowed the reader instead";
    RecordProperty("lines_issued", int(kWriters * kLines));
    RecordProperty("lines_stored_in_ring", int(stored));
    RecordProperty("file_lines", int(inSink[0]));
    RecordProperty("file_dropped_marked", int(droppedIn[0]));
    RecordProperty("stdout_lines", int(inSink[1]));
    RecordProperty("stdout_dropped_marked", int(droppedIn[1]));
    RecordProperty("unmarked", 0);
}
