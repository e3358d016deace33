// Faults of the line ring with real processes and a real trace server: a tiny ring that
// six writers keep full, the area's words damaged while writers and the server run, a
// server killed while a slow writer keeps writing, and a server killed in the middle of
// a line. Every check reads the trace file and judges each line with fault_lines.h.
#include "helpers/fault_lines.h"
#include "support/faultworld.h"
#include "support/testsupport.h"

#include "vntrc/vnhmisettingsqt.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using FaultWorld::alive;
using FaultWorld::expectNothingLostUnmarked;
using FaultWorld::Reaper;
using FaultWorld::World;

constexpr const char* kFileSinkOn = "40000";

void setSlotCount(const World& w, int count)
{
    VnHmiSettingsQt(w.trace()).writeEntry("vntrccfg/config", "VN_TRC_SHM_BUFFER_SIZE", count);
}

// "done STORED of ISSUED" of a writer started with a stop file.
bool parseDone(const std::string& out, long* stored, long* issued)
{
    return sscanf(out.c_str(), "done %ld of %ld", stored, issued) == 2;
}

VnTest::Child stoppableWriter(
    const World& w, int id, int pace, int sleepMs, const std::string& stop)
{
    return VnTest::spawn({ VnTest::helper("fault_writer"), std::to_string(id), "-1",
                             std::to_string(pace), std::to_string(sleepMs), stop },
        true, w.env());
}

// The area file of a world, mapped into this process (which is attached to an area of
// its own): the test changes its words the way another user of the machine could.
class AreaMapping {
public:
    explicit AreaMapping(const QString& path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return;
        void* p = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED)
            m_base = static_cast<char*>(p);
    }
    ~AreaMapping()
    {
        if (m_base)
            ::munmap(m_base, 8192);
    }
    bool ok() const { return m_base != nullptr; }
    std::atomic_ref<int32_t> word(int offset) const
    {
        return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(m_base + offset));
    }

private:
    char* m_base = nullptr;
};

constexpr int kRingWord = 0x00;
constexpr int kLineCount = 0x04;
constexpr int kWaiting = 0x10;

} // namespace

// A live reader and an empty ring never cost a line: six writer processes without any
// pause against a ring of 32 slots and the real server. The ring is full most of the
// time, so most lines take the waiting path and its lock.
// Figures: 6 x kLines issued, 6 x kLines in the file, 0 markers, unmarked = 0.
TEST(FaultRing, SixWritersOnA32SlotRingWithALiveServerLoseNothing)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr long kLines = 1500;
#else
    constexpr long kLines = 5000;
#endif
    constexpr int kWriters = 6;
    World w;
    setSlotCount(w, 32);
    w.probe({ "set-common", kFileSinkOn });
    EXPECT_NE(w.probe({ "flags" }).find("slots=32"), std::string::npos) << w.probe({ "flags" });
    std::vector<VnTest::Child> writers;
    Reaper reaper(writers);
    for (int id = 0; id < kWriters; ++id)
        writers.push_back(w.writer(id, kLines));
    for (VnTest::Child& c : writers) {
        EXPECT_EQ(c.readAll(), "done " + std::to_string(kLines) + "\n");
        EXPECT_EQ(c.wait(), 0);
    }
    for (int id = 0; id < kWriters; ++id)
        EXPECT_TRUE(w.waitForLine(id, kLines - 1, 20000)) << "writer " << id;
    const FaultLines::Verdict v = FaultLines::judge(w.lines());
    expectNothingLostUnmarked(v);
    EXPECT_EQ(v.markers, 0);
    EXPECT_EQ(v.tornMarked, 0);
    for (int id = 0; id < kWriters; ++id)
        EXPECT_EQ(v.count.count(id) ? v.count.at(id) : 0, kLines) << "writer " << id;
    RecordProperty("lines_in_file", int(v.wholeLines));
}

// The area is untrusted: each word that steers an index, a size or a loop is changed to
// values no writer would store, while three writers and the server run. Nobody crashes
// (every writer ends normally, the server is the same process at the end), every loss is
// marked, and lines flow again afterwards.
// Figures (recorded): lines issued, stored, in the file, markers; unmarked = 0.
TEST(FaultRing, DamagedAreaWordsUnderRunningWritersAndServer)
{
    struct Damage {
        const char* what;
        int offset;
        int32_t value;
        bool restore; // the test puts the old value back (words the format fixes)
    } damages[] = {
        { "slot count 4100", kLineCount, 4100, true },
        { "slot count 6544", kLineCount, 6544, true },
        { "slot count 20000", kLineCount, 20000, true },
        { "slot count 30000", kLineCount, 30000, true },
        { "slot count 0", kLineCount, 0, true },
        { "slot count -1", kLineCount, -1, true },
        { "waiting writers INT_MAX", kWaiting, INT32_MAX, true },
        { "waiting writers INT_MIN", kWaiting, INT32_MIN, true },
        { "waiting writers 100000", kWaiting, 100000, true },
        { "waiting writers -5", kWaiting, -5, true },
        { "ring word negative", kRingWord, -1, false },
        { "ring word W at the limit", kRingWord, int32_t(0x7FFF0000), false },
        { "ring word R beyond W", kRingWord, int32_t(0x00010009), false },
        { "ring word more used than slots", kRingWord, int32_t(0x03000000), false },
    };
    constexpr int kWriters = 3;
    World w;
    setSlotCount(w, 64);
    w.probe({ "set-common", kFileSinkOn });
    const std::string stop = (w.base + "/stop").toStdString();
    std::vector<VnTest::Child> writers;
    Reaper reaper(writers);
    for (int id = 0; id < kWriters; ++id)
        writers.push_back(stoppableWriter(w, id, 4, 1, stop));
    ASSERT_TRUE(w.waitForLine(0, 100, 15000)) << "no server came up";
    const int server = w.serverPid();
    ASSERT_TRUE(alive(server));

    AreaMapping area(w.trace() + "/.vntrc.shared");
    ASSERT_TRUE(area.ok());
    for (const Damage& d : damages) {
        const int32_t old = area.word(d.offset).exchange(d.value);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Announcements made and taken back meanwhile moved the damaged value: take
        // back only what the damage added.
        if (d.restore && d.offset == kWaiting)
            area.word(d.offset).fetch_add(int32_t(uint32_t(old) - uint32_t(d.value)));
        else if (d.restore)
            area.word(d.offset).store(old);
        ASSERT_TRUE(alive(server)) << "server died after: " << d.what;
    }
    // Lines flow again: writer 0's next lines arrive.
    long lastSeen = -1;
    {
        const FaultLines::Verdict before = FaultLines::judge(w.lines());
        lastSeen = before.last.count(0) ? before.last.at(0) : -1;
    }
    EXPECT_TRUE(w.waitForLine(0, lastSeen + 200, 15000)) << "no lines after the damage";
    VnTest::writeFile(QString::fromStdString(stop), "1");

    long issued = 0, stored = 0;
    std::vector<long> issuedBy(kWriters, 0);
    for (int id = 0; id < kWriters; ++id) {
        const std::string out = writers[size_t(id)].readAll();
        EXPECT_EQ(writers[size_t(id)].wait(), 0) << "writer " << id;
        long s = 0, i = 0;
        ASSERT_TRUE(parseDone(out, &s, &i)) << out;
        issued += i;
        stored += s;
        issuedBy[size_t(id)] = i;
    }
    for (int id = 0; id < kWriters; ++id)
        EXPECT_TRUE(w.waitForLine(id, issuedBy[size_t(id)] - 1, 20000)) << "writer " << id;
    EXPECT_EQ(w.serverPid(), server);
    EXPECT_TRUE(alive(server));

    const FaultLines::Verdict v = FaultLines::judge(w.lines());
    expectNothingLostUnmarked(v);
    EXPECT_LE(v.wholeLines, stored);
    if (v.wholeLines < issued) {
        EXPECT_GT(v.lostMarkers, 0) << "lines are missing, yet nothing marks a loss";
    }
    RecordProperty("lines_issued", int(issued));
    RecordProperty("lines_stored", int(stored));
    RecordProperty("lines_in_file", int(v.wholeLines));
    RecordProperty("markers", int(v.markers));
    printf("damaged words: %ld lines issued, %ld stored, %ld in the file, %ld markers, %ld "
           "unmarked gaps\n",
        issued, stored, v.wholeLines, v.markers, v.unmarkedGaps);
}

// A dead server is replaced while lines wait: a writer of ten lines a second, whose ring
// never runs full, starts a new server soon after the old one is killed, and every line
// it wrote reaches the file (the dead server had written all it had read).
// Figures: lines issued = lines in the file, 1 restart marker, unmarked = 0; the time
// from the kill to the new server is recorded.
TEST(FaultRing, KilledServerIsReplacedByAWriterWhileLinesWait)
{
    World w;
    w.probe({ "set-common", kFileSinkOn });
    const std::string stop = (w.base + "/stop").toStdString();
    std::vector<VnTest::Child> children { stoppableWriter(w, 0, 1, 100, stop) };
    Reaper reaper(children);
    VnTest::Child& writer = children.front();
    ASSERT_TRUE(w.waitForLine(0, 3, 15000)) << "no server came up";
    const int first = w.serverPid();
    ASSERT_TRUE(alive(first));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    int second = 0;
    // Without a replacement the lines would wait until the ring runs full (400 s here).
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            second = w.serverPid();
            return second != first && alive(second);
        },
        10000))
        << "no new server within 10 s of the kill";
    const auto replacedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killed)
                                .count();
    const FaultLines::Verdict before = FaultLines::judge(w.lines());
    const long seen = before.last.count(0) ? before.last.at(0) : 0;
    ASSERT_TRUE(w.waitForLine(0, seen + 5, 10000));
    VnTest::writeFile(QString::fromStdString(stop), "1");
    long stored = 0, issued = 0;
    ASSERT_TRUE(parseDone(writer.readAll(), &stored, &issued));
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(stored, issued);
    ASSERT_TRUE(w.waitForLine(0, issued - 1, 10000));

    const std::vector<std::string> lines = w.lines();
    const FaultLines::Verdict v = FaultLines::judge(lines);
    expectNothingLostUnmarked(v);
    EXPECT_EQ(v.count.count(0) ? v.count.at(0) : 0, issued)
        << "lines the dead server left are lost";
    long restarts = 0;
    for (const std::string& l : lines)
        restarts += l == FaultLines::kRestarted ? 1 : 0;
    EXPECT_EQ(restarts, 1);
    RecordProperty("replaced_after_ms", int(replacedMs));
    RecordProperty("lines_issued", int(issued));
    printf("server replaced %lld ms after the kill; %ld lines issued, %ld in the file\n",
        static_cast<long long>(replacedMs), issued, v.wholeLines);
}

// A server killed after it took the first piece of a three-piece line: its successor
// writes the restart marker and then whole lines only, never the rest of that line.
// Figures: 2 lines issued before the kill, 1 lost with the server and covered by the
// marker, 0 torn lines in the file.
TEST(FaultRing, RestartMarkerIsNeverFollowedByTheRestOfAHalfReadLine)
{
    World w;
    w.probe({ "set-common", kFileSinkOn });
    long seq = 0;
    while (FaultLines::lengthOf(0, seq) <= 2 * 253 || FaultLines::lengthOf(0, seq) > 3 * 253)
        ++seq;
    std::string out;
    // The ring writer has no server on its PATH: it plays the reader killed mid-line.
    ASSERT_EQ(VnTest::run({ VnTest::helper("ring_writer"), "halfread", std::to_string(seq) }, &out,
                  w.env()),
        0)
        << out;
    ASSERT_EQ(out, "took 253\n");
    // The lock file of a server that died: its process id is still in it.
    VnTest::Child gone = VnTest::spawn({ "/bin/true" });
    const int deadPid = gone.pid;
    gone.wait();
    VnTest::writeFile(w.trace() + "/.vntrc.serverLock", QByteArray::number(deadPid));

    VnTest::Child next = w.writer(1, 1); // its first line starts the server
    next.readAll();
    EXPECT_EQ(next.wait(), 0);
    ASSERT_TRUE(w.waitForLine(1, 0, 15000));
    const std::vector<std::string> lines = w.lines();
    ASSERT_FALSE(lines.empty());
    const FaultLines::Verdict v = FaultLines::judge(lines);
    expectNothingLostUnmarked(v);
    EXPECT_EQ(v.tornMarked, 0) << "a fragment of the half-read line reached the file";
    EXPECT_EQ(lines.front(), FaultLines::kRestarted);
    int writer = -1;
    long s = -1;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(FaultLines::whole(lines[1], &writer, &s) && writer == 0 && s == seq + 1)
        << lines[1];
}
