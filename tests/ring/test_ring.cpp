// The line ring inside one process: pieces, drops, the lost and incomplete markers,
// the debugger copy, the server's wait and its release of waiting clients, and writer
// threads against a reader thread.
#include "area/vntrcdirectory_p.h"
#include "area/vntrcstate_p.h"
#include "helpers/ring_common.h"
#include "ring/vntrcring_p.h"
#include "support/testsupport.h"
#include "vntrc/vntrclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace RingTest;

namespace {

class Ring : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VnTrcInternal::attached());
        drainPieces();
        VnAtomic::store(VnTrc_::g_bUnsuccessfullWait, false);
    }
    void TearDown() override
    {
        VnAtomic::store(VnTrc_::g_bUnsuccessfullWait, false);
        drainPieces();
    }
    static bool append(std::string line)
    {
        return VnTrcPrivate::append(own(), line.data(), int(line.size()));
    }
    static std::string lineOf(int length)
    {
        std::string line;
        for (int i = 0; i < length - 1; ++i)
            line += char('A' + i % 26);
        return line + "\n";
    }
};

TEST_F(Ring, LineIsCutIntoPiecesOf253Bytes)
{
    struct Case {
        int length;
        bool stored;
        std::vector<int> pieces;
    };
    const Case cases[] = {
        { 1, true, { 1 } },
        // One piece of each length the writer copies differently: bytes one by one,
        // 8-byte and 16-byte moves, the last move overlapping the one before.
        { 3, true, { 3 } },
        { 7, true, { 7 } },
        { 8, true, { 8 } },
        { 15, true, { 15 } },
        { 16, true, { 16 } },
        { 17, true, { 17 } },
        { 32, true, { 32 } },
        { 33, true, { 33 } },
        { 80, true, { 80 } },
        { 252, true, { 252 } },
        { 253, true, { 253 } },
        { 254, true, { 253, 1 } },
        { 506, true, { 253, 253 } },
        { 10000, true, {} }, // 39 x 253 + 133, filled in below
        { 10001, false, {} },
    };
    for (Case c : cases) {
        if (c.length == 10000) {
            c.pieces.assign(39, 253);
            c.pieces.push_back(133);
        }
        SCOPED_TRACE(c.length);
        const std::string line = lineOf(c.length);
        const int before = writeCounter();
        EXPECT_EQ(append(line), c.stored);
        EXPECT_EQ(writeCounter() - before, int(c.pieces.size()));
        const std::vector<std::string> pieces = drainPieces();
        ASSERT_EQ(pieces.size(), c.pieces.size());
        std::string joined;
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(int(pieces[i].size()), c.pieces[i]);
            joined += pieces[i];
        }
        if (c.stored) {
            EXPECT_EQ(joined, line);
        }
    }
}

// Calls through handles 0 and 1 are part of the API.
VnTrc* volatile g_nullHandle = nullptr;
VnTrc* volatile g_failedHandle = reinterpret_cast<VnTrc*>(1);
__attribute__((no_sanitize("null", "alignment", "vptr"))) bool appendThrough(
    VnTrc* t, char* text, int n)
{
    return VnTrcPrivate::append(t, text, n);
}
__attribute__((no_sanitize("null", "alignment", "vptr"))) int getThrough(VnTrc* t, char* buffer)
{
    return VnTrcPrivate::get(t, buffer);
}

TEST_F(Ring, BadLengthsAndMissingObjectsStoreNothing)
{
    char text[] = "x\n";
    const int before = writeCounter();
    EXPECT_FALSE(VnTrcPrivate::append(own(), text, 0));
    EXPECT_FALSE(VnTrcPrivate::append(own(), text, -5));
    EXPECT_FALSE(VnTrcPrivate::appendPiece(own(), text, 254));
    EXPECT_FALSE(appendThrough(g_nullHandle, text, 2));
    EXPECT_FALSE(appendThrough(g_failedHandle, text, 2));
    EXPECT_EQ(writeCounter(), before);
    char buffer[300];
    EXPECT_EQ(getThrough(g_nullHandle, buffer), -1);
    EXPECT_EQ(getThrough(g_failedHandle, buffer), -1);
}

// Fills the ring up to one free slot; a writer that gave up before drops at once.
TEST_F(Ring, LostMarkerStandsForASeriesOfDroppedLinesBeforeTheNextStoredOne)
{
    const int fill = lineCount() - 2;
    for (int i = 0; i < fill; ++i)
        ASSERT_TRUE(append("line " + std::to_string(i) + "\n"));
    VnAtomic::store(VnTrc_::g_bUnsuccessfullWait, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(append("dropped 1\n"));
    EXPECT_FALSE(append("dropped 2\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    std::string p;
    ASSERT_EQ(getPiece(&p), 7);
    EXPECT_EQ(p, "line 0\n");
    ASSERT_TRUE(append("after the loss\n"));
    EXPECT_FALSE(VnAtomic::load(VnTrc_::g_bUnsuccessfullWait));

    const std::vector<std::string> rest = drainPieces();
    ASSERT_EQ(int(rest.size()), fill - 1 + 2);
    EXPECT_EQ(rest[size_t(fill - 2)], "line " + std::to_string(fill - 1) + "\n");
    EXPECT_EQ(rest[size_t(fill - 1)], ">>>> TRACE DATA LOST HERE <<<<");
    EXPECT_EQ(rest[size_t(fill)], "after the loss\n");
}

TEST_F(Ring, LostFlagOnAnEmptyRingGivesOneMarkerThenNothing)
{
    const int fill = lineCount() - 2;
    for (int i = 0; i < fill; ++i)
        ASSERT_TRUE(append("x\n"));
    VnAtomic::store(VnTrc_::g_bUnsuccessfullWait, true);
    EXPECT_FALSE(append("dropped\n"));
    const std::vector<std::string> pieces = drainPieces();
    ASSERT_EQ(int(pieces.size()), fill + 1);
    EXPECT_EQ(pieces.back(), ">>>> TRACE DATA LOST HERE <<<<");
    std::string p;
    EXPECT_EQ(getPiece(&p), -1);
}

// A slot reserved by a writer that never fills it (simulated here; killed for real in
// test_ring_processes) holds the reader for a second, then is skipped.
TEST_F(Ring, UnfilledSlotYieldsIncompleteMarkerAfterASecond)
{
    VnAtomic::add(VnTrc_::g_pTrace->iRingIndices, 0x10000);
    VnAtomic::add(VnTrc_::g_pTrace->iRingIndices, 0x10000);
    ASSERT_TRUE(append("behind the gap\n"));
    std::string p;
    const auto start = std::chrono::steady_clock::now();
    int n = -1;
    while ((n = getPiece(&p)) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    ASSERT_EQ(n, 31);
    EXPECT_EQ(p, " >>> INCOMPLETE TRACE HERE <<<\n");
    ASSERT_EQ(getPiece(&p), 15);
    EXPECT_EQ(p, "behind the gap\n");
    EXPECT_EQ(getPiece(&p), -1);
}

TEST_F(Ring, CountersAreNormalisedOnceTheReadCounterPassesFourRounds)
{
    const int n = lineCount();
    for (int round = 0; round < 5 * n; round += 500) {
        for (int i = 0; i < 500; ++i)
            ASSERT_TRUE(append("n\n"));
        drainPieces();
        ASSERT_LE(readCounter(), 4 * n + 1);
        ASSERT_EQ(readCounter(), writeCounter());
    }
    ASSERT_TRUE(append("still here\n"));
    EXPECT_EQ(drainPieces(), std::vector<std::string> { "still here\n" });
}

// What one batched take delivered.
std::vector<std::string> takeBatch(int maxPieces, int* delivered)
{
    std::vector<std::string> out;
    *delivered = VnTrcInternal::readPieces(
        maxPieces,
        [](void* context, const char* text, int length) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(text, size_t(length));
        },
        &out);
    return out;
}

// The batched take of the trace server: pieces in ring order with the lost marker where
// it stands, all of them consumed at once, and stops at maxPieces, at a reserved slot
// not filled yet, and where the read counter passes four rounds (so the counters stay
// as small as with one consume at a time).
TEST_F(Ring, BatchedTakeKeepsOrderAndMarkersAndStopsWhereItMust)
{
    const std::string lost = ">>>> TRACE DATA LOST HERE <<<<";
    ASSERT_TRUE(append("l0\n"));
    ASSERT_TRUE(append("l1\n"));
    const int n = lineCount();
    VnAtomic::store(VnTrc_::g_pLines[writeCounter() % n].bLost, 1);
    ASSERT_TRUE(append("l2\n"));
    ASSERT_TRUE(append("l3\n"));
    int delivered = 0;
    EXPECT_EQ(takeBatch(2, &delivered), (std::vector<std::string> { "l0\n", "l1\n" }));
    EXPECT_EQ(delivered, 2);
    EXPECT_EQ(readCounter(), writeCounter() - 2);
    EXPECT_EQ(takeBatch(100, &delivered), (std::vector<std::string> { lost, "l2\n", "l3\n" }));
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(readCounter(), writeCounter());

    // A reserved slot that is not filled yet ends the batch before it.
    ASSERT_TRUE(append("before\n"));
    VnAtomic::add(VnTrc_::g_pTrace->iRingIndices, 0x10000);
    ASSERT_TRUE(append("after\n"));
    EXPECT_EQ(takeBatch(100, &delivered), std::vector<std::string> { "before\n" });
    EXPECT_TRUE(takeBatch(100, &delivered).empty());
    std::vector<std::string> rest;
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            const std::vector<std::string> got = takeBatch(100, &delivered);
            rest.insert(rest.end(), got.begin(), got.end());
            return rest.size() >= 2;
        },
        5000));
    EXPECT_EQ(rest, (std::vector<std::string> { " >>> INCOMPLETE TRACE HERE <<<\n", "after\n" }));

    // Up to the normalisation point and no further in one batch.
    while (readCounter() < 4 * n - 3) {
        ASSERT_TRUE(append("r\n"));
        drainPieces();
    }
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(append("b" + std::to_string(i) + "\n"));
    const int r0 = readCounter();
    std::vector<std::string> batch = takeBatch(100, &delivered);
    EXPECT_EQ(delivered, 4 * n + 1 - r0) << "the first batch ends where R passes 4N";
    EXPECT_EQ(readCounter(), 3 * n + 1) << "and the counters were normalised";
    for (int calls = 0; calls < 3 && batch.size() < 10; ++calls) {
        const std::vector<std::string> got = takeBatch(100, &delivered);
        batch.insert(batch.end(), got.begin(), got.end());
    }
    ASSERT_EQ(batch.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(batch[size_t(i)], "b" + std::to_string(i) + "\n");
    EXPECT_EQ(readCounter(), writeCounter());
}

// Pieces of one line stay together while the ring has room: two threads write lines of
// three and four pieces into a ring that holds them all, with nobody reading.
TEST_F(Ring, PiecesOfOneLineAreNeverSeparatedWhileThereIsRoom)
{
    const int perThread = (lineCount() - 10) / 8;
    std::atomic<bool> go { false };
    auto writer = [&](int id) {
        while (!go.load())
            std::this_thread::yield();
        for (int seq = 0; seq < perThread; ++seq) {
            std::string line = std::string(size_t(253 * (3 + id) - 10), char('a' + id)) + "\n";
            VnTrcPrivate::append(own(), line.data(), int(line.size()));
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    go = true;
    a.join();
    b.join();
    const std::vector<std::string> pieces = drainPieces();
    ASSERT_EQ(int(pieces.size()), perThread * 7);
    size_t i = 0;
    while (i < pieces.size()) {
        const char owner = pieces[i][0];
        const size_t count = owner == 'a' ? 3 : 4;
        for (size_t j = 0; j < count; ++j)
            ASSERT_EQ(pieces[i + j][0], owner) << "piece " << i + j << " of another line";
        EXPECT_EQ(pieces[i + count - 1].back(), '\n');
        i += count;
    }
}

// Writers that wait for room, or for the client-wait lock that another waiting writer
// holds, look again often only for the first moments of the wait and then ever less
// often: over the seconds a full ring makes them wait, each sleeps and wakes a few
// hundred times, not once every 100 us (tens of thousands of wake-ups).
TEST_F(Ring, WaitingWritersBackOffInsteadOfPollingEvery100us)
{
    const int fill = lineCount() - 2;
    for (int i = 0; i < fill; ++i)
        ASSERT_TRUE(append("line " + std::to_string(i) + "\n"));
    struct Waiter {
        long wakeUps = -1;
        bool stored = true;
    };
    // Voluntary context switches of the calling thread while it appends one line.
    auto blockedAppend = [](Waiter* w, const char* text) {
        rusage before {}, after {};
        getrusage(RUSAGE_THREAD, &before);
        w->stored = append(text);
        getrusage(RUSAGE_THREAD, &after);
        w->wakeUps = after.ru_nvcsw - before.ru_nvcsw;
    };
    Waiter forRoom, forLock;
    std::thread first(blockedAppend, &forRoom, "waits for room\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // first takes the lock
    std::thread second(blockedAppend, &forLock, "waits for the lock\n");
    first.join();
    second.join();
    // A 4 s wait polled every 100 us wakes some 30,000 times; backing off to 10 ms
    // steps, about 400.
    constexpr long kBound = 3000;
    for (const Waiter* w : { &forRoom, &forLock }) {
        EXPECT_FALSE(w->stored);
        EXPECT_GE(w->wakeUps, 0);
        EXPECT_LT(w->wakeUps, kBound)
            << (w == &forRoom ? "waiting for room" : "waiting for the lock");
    }
}

TEST_F(Ring, WriterThreadsAgainstAReaderThreadLoseNothing)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 20000;
    std::atomic<int> finished { 0 };
    std::vector<std::thread> writers;
    for (int id = 0; id < kThreads; ++id) {
        writers.emplace_back([id, &finished] {
            for (int seq = 0; seq < kLines; ++seq) {
                std::string line = taggedLine(id, seq);
                VnTrcPrivate::append(own(), line.data(), int(line.size()));
            }
            ++finished;
        });
    }
    std::vector<int> next(kThreads, 0);
    std::vector<int> nextPiece(kThreads, 0);
    int lost = 0, bad = 0;
    std::string p;
    for (;;) {
        const int n = getPiece(&p);
        if (n < 0) {
            if (finished.load() == kThreads && readCounter() == writeCounter())
                break;
            VnTrcPrivate::releaseClient();
            VnTrcPrivate::waitTrace(5);
            continue;
        }
        VnTrcPrivate::releaseClient();
        int id, seq, index;
        if (!pieceTag(p, &id, &seq, &index) || id < 0 || id >= kThreads) {
            ++(p[0] == '>' ? lost : bad);
            continue;
        }
        if (seq != next[id] || index != nextPiece[id]) {
            ++bad;
            continue;
        }
        const std::string line = taggedLine(id, seq);
        if (line.compare(size_t(index) * 253, p.size(), p) != 0)
            ++bad;
        if (p.back() == '\n') {
            ++next[id];
            nextPiece[id] = 0;
        } else {
            ++nextPiece[id];
        }
    }
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(bad, 0);
    for (int id = 0; id < kThreads; ++id)
        EXPECT_EQ(next[id], kLines);
}

TEST_F(Ring, DebuggerSinkShowsTheLineWithCarriageReturnEvenWhenDropped)
{
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/ideXXXXXX";
    const int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    const int saved = dup(2);
    dup2(fd, 2);
    unsigned& flags = *VnTrc_::g_puTrcFlags;
    const unsigned before = VnAtomic::load(flags);
    VnAtomic::store(flags, before | VnTrcFlag::SinkIde);
    char one[] = "a\n";
    EXPECT_TRUE(VnTrcPrivate::append(own(), one, 2));
    std::string longLine = lineOf(10001);
    EXPECT_FALSE(VnTrcPrivate::append(own(), longLine.data(), int(longLine.size())));
    VnAtomic::store(flags, before);
    dup2(saved, 2);
    close(saved);

    std::string shown(20100, 0);
    const ssize_t n = pread(fd, shown.data(), shown.size(), 0);
    close(fd);
    unlink(tmpl.c_str());
    ASSERT_GT(n, 0);
    shown.resize(size_t(n));
    longLine.pop_back();
    EXPECT_EQ(shown, "a\r\n" + longLine + "\r\n");
    EXPECT_EQ(longLine.size(), 10000u);
    EXPECT_EQ(drainPieces(), std::vector<std::string> { "a\n" });
}

TEST_F(Ring, WaitTraceReturnsAtOnceWithLinesAndWakesOnTheNextLine)
{
    ASSERT_TRUE(append("waiting\n"));
    auto start = std::chrono::steady_clock::now();
    VnTrcPrivate::waitTrace(3000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(VnAtomic::load(VnTrc_::g_pTrace->bServerWaiting), 0);
    drainPieces();

    start = std::chrono::steady_clock::now();
    VnTrcPrivate::waitTrace(200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

    std::thread writer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char text[] = "wake up\n";
        VnTrcPrivate::append(own(), text, 8);
    });
    start = std::chrono::steady_clock::now();
    VnTrcPrivate::waitTrace(5000);
    const auto waited = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    EXPECT_EQ(VnAtomic::load(VnTrc_::g_pTrace->bServerWaiting), 0);
    EXPECT_EQ(drainPieces(), std::vector<std::string> { "wake up\n" });
}

TEST_F(Ring, ReleaseClientClearsTheWaitingFlag)
{
    VnAtomic::store(VnTrc_::g_pTrace->bClientWaiting, 1);
    VnTrcPrivate::releaseClient();
    EXPECT_EQ(VnAtomic::load(VnTrc_::g_pTrace->bClientWaiting), 0);
}

} // namespace

// Writers killed while they wait for room leave their announcement in iWriters; the
// reader takes it back once it has stood unchanged for two seconds with nobody holding
// the client-wait lock, and not while a writer holds that lock.
TEST_F(Ring, ReaderTakesBackRoomAnnouncedByDeadWriters)
{
    VnAtomic::store(VnTrc_::g_pTrace->iWriters, 7);
    const auto start = std::chrono::steady_clock::now();
    while (VnAtomic::load(VnTrc_::g_pTrace->iWriters) != 0
        && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        VnTrcInternal::recoverAnnouncedWriters();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(VnAtomic::load(VnTrc_::g_pTrace->iWriters), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));

    // A writer holding the client-wait lock keeps its announcement.
    VnAtomic::store(VnTrc_::g_pTrace->iWriters, 1);
    VnTrcLock holder(VnTrcInternal::tracePath(".vntrc.clientShmMtx"), VnTrcLock::BlockingLock);
    ASSERT_TRUE(holder.truelyBlocked());
    for (int i = 0; i < 30; ++i) {
        VnTrcInternal::recoverAnnouncedWriters();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(VnAtomic::load(VnTrc_::g_pTrace->iWriters), 1);
    holder.unlock();
    VnAtomic::store(VnTrc_::g_pTrace->iWriters, 0);
}

namespace {

int32_t ringWordNow()
{
    return VnAtomic::load(VnTrc_::g_pTrace->iRingIndices);
}

} // namespace

// Slot indexing by multiplication gives c mod N for every 16-bit counter and every slot
// count an area may have (and the corner counts 1 and 2^16 - 1 away from them).
TEST_F(Ring, SlotIndexIsTheCounterModuloTheSlotCount)
{
    const int real = VnTrcInternal::ringLineCount();
    ASSERT_EQ(real, lineCount());
    for (int n : { 1, 2, 15, 16, 17, 31, 32, 4000, 4016, 6543, 6544 }) {
        VnTrcInternal::setRingGeometry(n);
        int wrong = 0;
        for (int c = 0; c < 65536; ++c)
            wrong += VnTrcInternal::slotIndex(c) != c % n ? 1 : 0;
        EXPECT_EQ(wrong, 0) << "N = " << n;
    }
    VnTrcInternal::setRingGeometry(real);
    EXPECT_EQ(VnTrcInternal::slotIndex(real + 3), 3);
}

// The slot count is the one checked at the attach: whatever the admin block says later,
// lines go in and come out of the slots of this mapping.
TEST_F(Ring, ADamagedSlotCountInTheAdminBlockIsNotUsed)
{
    int32_t& count = VnTrc_::g_pTrace->iLineCount;
    const int32_t real = VnAtomic::load(count);
    for (int32_t damaged : { 0, -1, 4100, 20000, 30000, INT32_MAX, INT32_MIN }) {
        VnAtomic::store(count, damaged);
        ASSERT_TRUE(append(lineOf(600))) << damaged;
        ASSERT_TRUE(append("after\n")) << damaged;
        EXPECT_EQ(drainLines(), (std::vector<std::string> { lineOf(600), "after\n" })) << damaged;
    }
    VnAtomic::store(count, real);
}

// A ring word no writer could produce is reset by the reader to an empty ring, with the
// lost marker, once it has stood a quarter of a second (writers find no room in it
// meanwhile), and no arithmetic on it overflows. One that a reader would not have left
// (R moved, W back) yields the marker at once.
TEST_F(Ring, DamagedRingWordIsResetWithTheLostMarker)
{
    const int n = lineCount();
    struct Case {
        const char* what;
        int32_t word;
    } damaged[] = {
        { "negative", -1 },
        { "W at the counter limit", int32_t(0x7FFF0000) },
        { "R beyond W", int32_t(0x00010009) },
        { "more used than slots", int32_t(uint32_t(n + 5) << 16) },
        { "both near the top", int32_t(0x7FFE7FFE) },
    };
    for (const Case& c : damaged) {
        VnAtomic::store(VnTrc_::g_pTrace->iRingIndices, c.word);
        std::string p;
        // Reset once the damage has stood for a quarter of a second.
        const auto start = std::chrono::steady_clock::now();
        int got = -1;
        while ((got = getPiece(&p)) < 0
            && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(got, 30) << c.what;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200))
            << c.what;
        EXPECT_EQ(p, ">>>> TRACE DATA LOST HERE <<<<") << c.what;
        EXPECT_EQ(readCounter(), writeCounter()) << c.what;
        EXPECT_LT(writeCounter(), n) << c.what;
        ASSERT_TRUE(append(lineOf(300))) << c.what;
        EXPECT_EQ(drainLines(), std::vector<std::string> { lineOf(300) }) << c.what;
    }

    // R moved forward over two stored lines by someone else.
    ASSERT_TRUE(append("one\n"));
    ASSERT_TRUE(append("two\n"));
    ASSERT_TRUE(append("three\n"));
    VnAtomic::add(VnTrc_::g_pTrace->iRingIndices, 2);
    EXPECT_EQ(
        drainPieces(), (std::vector<std::string> { ">>>> TRACE DATA LOST HERE <<<<", "three\n" }));
    // W set back below where a writer had reserved: the slots between may be taken twice.
    ASSERT_TRUE(append("four\n"));
    ASSERT_TRUE(append("five\n"));
    std::string p;
    ASSERT_EQ(getPiece(&p), 5);
    VnAtomic::add(VnTrc_::g_pTrace->iRingIndices, -0x10000);
    EXPECT_EQ(drainPieces(), std::vector<std::string> { ">>>> TRACE DATA LOST HERE <<<<" });
    EXPECT_EQ(ringWordNow() >> 16, ringWordNow() & 0xFFFF);
}

// A filled slot whose length no writer stores (0, or more than 253 bytes) is consumed
// and reported as incomplete; nothing outside the slot is read.
TEST_F(Ring, FilledSlotWithADamagedLengthYieldsTheIncompleteMarker)
{
    for (uint8_t length : { uint8_t(0), uint8_t(254), uint8_t(255) }) {
        ASSERT_TRUE(append("victim\n"));
        VnTrcShmLine_& slot = VnTrc_::g_pLines[VnTrcInternal::slotIndex(readCounter())];
        VnAtomic::store(slot.ucLength, length);
        ASSERT_TRUE(append("next\n"));
        EXPECT_EQ(drainPieces(),
            (std::vector<std::string> { " >>> INCOMPLETE TRACE HERE <<<\n", "next\n" }))
            << int(length);
    }
}

// A damaged count of waiting writers neither overflows the room test nor stops lines
// while the ring has room: they take the waiting path and are stored.
TEST_F(Ring, DamagedWaitingWriterCountDoesNotStopLines)
{
    int32_t& writers = VnTrc_::g_pTrace->iWriters;
    for (int32_t damaged : { INT32_MAX, INT32_MAX - 1, INT32_MIN, -5, 100000 }) {
        VnAtomic::store(writers, damaged);
        ASSERT_TRUE(append(lineOf(700))) << damaged;
        ASSERT_TRUE(append("x\n")) << damaged;
        EXPECT_EQ(VnAtomic::load(writers), damaged) << "announcements are taken back";
        EXPECT_EQ(drainLines(), (std::vector<std::string> { lineOf(700), "x\n" })) << damaged;
        EXPECT_EQ(VnTrcInternal::reservationFaults(), 0);
    }
    VnAtomic::store(writers, 0);
}
