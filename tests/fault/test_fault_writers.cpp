// Faults of writer processes, with real processes: writers killed with SIGKILL at random
// moments while others write. This process is the ring's one reader (no trace server
// runs: ring_common.h takes it off PATH) and joins pieces into lines the way the server
// does.
#include "area/vntrcstate_p.h"
#include "helpers/fault_lines.h"
#include "helpers/ring_common.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <signal.h>
#include <thread>

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kSteadyLines = 5000; // the sanitizers slow writers and reader alike
constexpr int kKills = 15;
#else
constexpr long kSteadyLines = 20000;
constexpr int kKills = 30;
#endif
constexpr int kSteadyWriters = 3;
constexpr int kFirstVictim = 100;

// Drains the ring in a thread of its own until told to stop and the ring has stayed
// empty for 1.5 s (long enough for the reader to give up on a dead writer's slots).
class Reader {
public:
    Reader()
        : m_thread([this] { run(); })
    {
    }
    std::vector<std::string> finish()
    {
        m_stop = true;
        m_thread.join();
        return m_lines;
    }
    bool partialLeft() const { return m_joiner.partial(); }

private:
    void run()
    {
        auto idleSince = std::chrono::steady_clock::now();
        std::string p;
        for (;;) {
            if (RingTest::getPiece(&p) >= 0) {
                VnTrcPrivate::releaseClient();
                m_joiner.piece(p, &m_lines);
                idleSince = std::chrono::steady_clock::now();
                continue;
            }
            VnTrcPrivate::releaseClient();
            if (m_stop
                && std::chrono::steady_clock::now() - idleSince > std::chrono::milliseconds(1500))
                return;
            VnTrcPrivate::waitTrace(10);
        }
    }

    std::atomic<bool> m_stop { false };
    std::vector<std::string> m_lines;
    FaultLines::StreamJoiner m_joiner;
    std::thread m_thread;
};

} // namespace

// Proves: a writer killed at any moment (while it loads, attaches, reserves, fills)
// costs at most its own line in progress, and that loss is marked: the reader sees only
// whole lines, the incomplete marker after a dead writer's reserved slots (with the part
// of its line that did arrive right before the marker), and no writer's lines missing or
// reordered without a marker in between. The writers that are not killed lose nothing.
TEST(FaultWriters, KilledAtRandomMomentsLoseOnlyTheirMarkedLineInProgress)
{
    ASSERT_TRUE(VnTrcInternal::attached());
    RingTest::drainPieces();
    Reader reader;
    std::vector<VnTest::Child> steady;
    for (int id = 0; id < kSteadyWriters; ++id)
        steady.push_back(VnTest::spawn(
            { VnTest::helper("fault_writer"), std::to_string(id), std::to_string(kSteadyLines) },
            true));

    std::mt19937 rng(20261222);
    int killed = 0;
    for (int k = 0; k < kKills; ++k) {
        VnTest::Child victim = VnTest::spawn(
            { VnTest::helper("fault_writer"), std::to_string(kFirstVictim + k), "-1" }, true);
        // Early kills hit the loading and attaching process, later ones its writing.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + int(rng() % 120)));
        ::kill(victim.pid, SIGKILL);
        killed += victim.wait() == 128 + SIGKILL ? 1 : 0;
        victim.readAll();
    }
    for (VnTest::Child& c : steady) {
        EXPECT_EQ(c.readAll(), "done " + std::to_string(kSteadyLines) + "\n");
        EXPECT_EQ(c.wait(), 0);
    }
    const std::vector<std::string> lines = reader.finish();
    const FaultLines::Verdict v = FaultLines::judge(lines);

    EXPECT_EQ(killed, kKills);
    EXPECT_EQ(v.tornUnmarked, 0);
    EXPECT_EQ(v.outOfOrder, 0);
    EXPECT_EQ(v.unmarkedGaps, 0);
    for (const std::string& f : v.faults)
        ADD_FAILURE() << f;
    for (int id = 0; id < kSteadyWriters; ++id) {
        ASSERT_TRUE(v.last.count(id)) << "writer " << id;
        // Every line of a writer that was not killed: all there, or a marker says why not.
        if (v.markersAfterLast.at(id) == 0) {
            EXPECT_EQ(v.last.at(id), kSteadyLines - 1) << "writer " << id;
        }
        if (v.lostMarkers == 0) {
            EXPECT_EQ(v.count.at(id), kSteadyLines) << "writer " << id;
        }
    }
    EXPECT_FALSE(reader.partialLeft());
    EXPECT_EQ(RingTest::writeCounter(), RingTest::readCounter());

    long victimLines = 0;
    for (const auto& [writer, n] : v.count)
        if (writer >= kFirstVictim)
            victimLines += n;
    // Shown, not asserted: how the kills fell depends on the machine's speed. A writer
    // killed inside the ring writer never gives back the slots it announced in
    // iWriters; what remains here is that count.
    RecordProperty("victim_lines", int(victimLines));
    RecordProperty("markers", int(v.markers));
    RecordProperty("lost_markers", int(v.lostMarkers));
    RecordProperty("torn_marked", int(v.tornMarked));
    RecordProperty("writers_left_announced", int(VnAtomic::load(VnTrc_::g_pTrace->iWriters)));
    printf("kills %d, victim lines %ld, markers %ld, torn+marked %ld, iWriters left %d\n", killed,
        victimLines, v.markers, v.tornMarked, int(VnAtomic::load(VnTrc_::g_pTrace->iWriters)));
}
