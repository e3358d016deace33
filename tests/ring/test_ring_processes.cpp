// The line ring across real processes: four writer processes against this process as
// the reader, a writer killed between reserving and filling its slot, and a small ring
// that nobody reads.
#include "area/vntrcstate_p.h"
#include "helpers/ring_common.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <chrono>
#include <map>
#include <signal.h>
#include <sstream>
#include <thread>

using namespace RingTest;

namespace {

// Every line of 4 writers x 100,000 arrives exactly once, whole and in its writer's order.
TEST(RingProcesses, FourWritersOneReaderEveryLineOnceWholeInOrder)
{
    ASSERT_TRUE(VnTrcInternal::attached());
    drainPieces();
    constexpr int kWriters = 4;
#if defined(__SANITIZE_THREAD__)
    constexpr int kLines = 20000; // ThreadSanitizer slows the one reader about tenfold
#else
    constexpr int kLines = 100000;
#endif
    const std::string gate
        = std::string(getenv("VNTRC_TEST_WORKDIR") ? getenv("VNTRC_TEST_WORKDIR") : ".") + "/go";
    std::vector<VnTest::Child> children;
    for (int id = 0; id < kWriters; ++id)
        children.push_back(VnTest::spawn({ VnTest::helper("ring_writer"), "lines",
                                             std::to_string(id), std::to_string(kLines), gate },
            true));
    VnTest::writeFile(QString::fromStdString(gate), "1");

    std::vector<int> next(kWriters, 0), nextPiece(kWriters, 0);
    std::vector<bool> open(kWriters, false);
    int lost = 0, incomplete = 0, bad = 0, interleaved = 0, lastOwner = -1;
    int completed = 0;
    std::string p;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (completed < kWriters * kLines && std::chrono::steady_clock::now() < deadline) {
        if (getPiece(&p) < 0) {
            VnTrcPrivate::releaseClient();
            VnTrcPrivate::waitTrace(10);
            continue;
        }
        VnTrcPrivate::releaseClient();
        if (p == ">>>> TRACE DATA LOST HERE <<<<") {
            ++lost;
            continue;
        }
        if (p == " >>> INCOMPLETE TRACE HERE <<<\n") {
            ++incomplete;
            continue;
        }
        int id, seq, index;
        if (!pieceTag(p, &id, &seq, &index) || id < 0 || id >= kWriters || seq != next[id]
            || index != nextPiece[id]) {
            ++bad;
            continue;
        }
        if (lastOwner >= 0 && lastOwner != id && open[lastOwner])
            ++interleaved;
        lastOwner = id;
        if (taggedLine(id, seq).compare(size_t(index) * kPiece, p.size(), p) != 0)
            ++bad;
        if (p.back() == '\n') {
            ++next[id];
            nextPiece[id] = 0;
            open[id] = false;
            ++completed;
        } else {
            ++nextPiece[id];
            open[id] = true;
        }
    }
    for (auto& c : children) {
        EXPECT_EQ(c.readAll(), "done " + std::to_string(kLines) + "\n");
        EXPECT_EQ(c.wait(), 0);
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(incomplete, 0);
    EXPECT_EQ(bad, 0);
    for (int id = 0; id < kWriters; ++id)
        EXPECT_EQ(next[id], kLines) << "writer " << id;
    // Pieces of one line are separated only when the ring ran full and the writer fell
    // back to piece by piece; shown, not asserted (it depends on the machine's speed).
    RecordProperty("interleaved_lines", interleaved);
    std::string rest;
    EXPECT_EQ(getPiece(&rest), -1);
}

TEST(RingProcesses, WriterKilledBetweenReserveAndFillYieldsIncompleteMarker)
{
    drainPieces();
    VnTest::Child child = VnTest::spawn({ VnTest::helper("ring_writer"), "reserve" }, true);
    char buffer[32] = {};
    ASSERT_GT(read(child.outFd, buffer, sizeof buffer - 1), 0);
    EXPECT_STREQ(buffer, "reserved\n");
    kill(child.pid, SIGKILL);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);

    std::string line = "written after the dead writer\n";
    ASSERT_TRUE(VnTrcPrivate::append(own(), line.data(), int(line.size())));
    std::string p;
    const auto start = std::chrono::steady_clock::now();
    int n;
    while ((n = getPiece(&p)) < 0
        && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    ASSERT_EQ(n, 31);
    EXPECT_EQ(p, " >>> INCOMPLETE TRACE HERE <<<\n");
    ASSERT_GT(getPiece(&p), 0);
    EXPECT_EQ(p, line);
    child.readAll();
}

// A ring of 16 slots that nobody reads, in a world of its own (its settings file is
// written before the child starts), with no trace server to start.
TEST(RingProcesses, SixteenSlotsNoReaderWaitOnceThenDropAtOnce)
{
    const QString base = QDir::tempPath() + "/small-ring";
    ASSERT_TRUE(QDir().mkpath(base + "/hmi/trace"));
    ASSERT_TRUE(QDir().mkpath(base + "/tmp"));
    VnTest::writeFile(base + "/hmi/trace/vntrccfg.ini", "[config]\nVN_TRC_SHM_BUFFER_SIZE=16\n");
    std::string output;
    const int rc = VnTest::run({ VnTest::helper("ring_writer"), "fill", "17" }, &output,
        { "VN_HMI_DIRS=" + (base + "/hmi").toStdString(), "TMPDIR=" + (base + "/tmp").toStdString(),
            "VN_TRC_IPC_NAMESPACE="
                + std::string(getenv("VN_TRC_IPC_NAMESPACE") ? getenv("VN_TRC_IPC_NAMESPACE") : "")
                + "small" });
    ASSERT_EQ(rc, 0) << output;
    std::istringstream in(output);
    std::map<int, std::pair<int, long>> result;
    std::vector<std::string> read;
    std::string word;
    int clientWaiting = -1;
    while (in >> word) {
        if (word == "read") {
            std::string rest;
            std::getline(in, rest);
            read.push_back(rest.substr(1));
        } else if (word == "client-waiting") {
            in >> clientWaiting;
        } else {
            int ok;
            long ms;
            in >> ok >> ms;
            result[std::stoi(word)] = { ok, ms };
        }
    }
    ASSERT_EQ(result.size(), 17u) << output;
    for (int i = 1; i <= 14; ++i) {
        EXPECT_EQ(result[i].first, 1) << i;
        EXPECT_LT(result[i].second, 1000) << i;
    }
    EXPECT_EQ(result[15].first, 0);
    EXPECT_GE(result[15].second, 3900);
    for (int i = 16; i <= 17; ++i) {
        EXPECT_EQ(result[i].first, 0) << i;
        EXPECT_LT(result[i].second, 1000) << i;
    }
    ASSERT_EQ(read.size(), 15u) << output;
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(read[size_t(i)], "fill line " + std::to_string(i + 1));
    EXPECT_EQ(read[14], ">>>> TRACE DATA LOST HERE <<<<");
    EXPECT_EQ(clientWaiting, 0);
}

} // namespace

namespace {

// The environment of a world of its own whose ring has `slotCount` slots (its settings file
// is written before any process of it starts) and no trace server to start.
std::vector<std::string> smallRingWorld(const std::string& name, int slotCount)
{
    const QString base = QDir::tempPath() + "/" + QString::fromStdString(name);
    QDir().mkpath(base + "/hmi/trace");
    QDir().mkpath(base + "/tmp");
    VnTest::writeFile(base + "/hmi/trace/vntrccfg.ini",
        "[config]\nVN_TRC_SHM_BUFFER_SIZE=" + QByteArray::number(slotCount) + "\n");
    const char* ns = getenv("VN_TRC_IPC_NAMESPACE");
    return { "VN_HMI_DIRS=" + (base + "/hmi").toStdString(),
        "TMPDIR=" + (base + "/tmp").toStdString(),
        "VN_TRC_IPC_NAMESPACE=" + std::string(ns ? ns : "") + name };
}

} // namespace

// No reservation overshoots: twelve threads write lines of one to four pieces into a
// ring of 16 slots that is full nearly all the time, so fast and waiting reservations
// race for every slot that the reader thread frees. After every reservation the ring
// checks W - R <= N - 1 and that none of its slots still held an unread piece.
// Figures: 12 x LINES lines issued, all read whole and in order, 0 lost, 0 faults.
TEST(RingProcesses, NoReservationOvershootsOnASmallFullRing)
{
    constexpr int kThreads = 12;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int kLines = 1500;
#else
    constexpr int kLines = 6000;
#endif
    std::string output;
    ASSERT_EQ(VnTest::run({ VnTest::helper("ring_writer"), "stress", std::to_string(kThreads),
                              std::to_string(kLines) },
                  &output, smallRingWorld("overshoot", 16)),
        0)
        << output;
    long faults = -1, whole = -1, lost = -1, incomplete = -1, bad = -1;
    ASSERT_EQ(sscanf(output.c_str(), "faults %ld whole %ld lost %ld incomplete %ld bad %ld",
                  &faults, &whole, &lost, &incomplete, &bad),
        5)
        << output;
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(whole, long(kThreads) * kLines);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(incomplete, 0);
    EXPECT_EQ(bad, 0);
}

// The room test comes first: a writer that gave up on a full ring drops its next line at
// once when there is still no room, even though that line finds no server and starts
// one (which then drains the ring); the start comes after the line was dropped.
TEST(RingProcesses, LineAfterAGiveUpIsDroppedBeforeAServerStarts)
{
    const std::string server = VnTest::tool("vntrcsvc");
    std::string output;
    const int rc = VnTest::run(
        { VnTest::helper("ring_writer"), "late-server", server.substr(0, server.rfind('/')) },
        &output, smallRingWorld("late-server", 16));
    ASSERT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("late 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("server 1\n"), std::string::npos) << output;
    const QString lock = QDir::tempPath() + "/late-server/hmi/trace/.vntrc.serverLock";
    if (const int pid = VnTest::readFile(lock).trimmed().toInt(); pid > 0)
        ::kill(pid, SIGTERM);
}
