// Rotating trace buffers: reuse order, per-thread ownership, shrinking, the in-signal
// counter and the misuse lines. The pool is process-wide, so every test starts and ends
// with the test thread's buffers released and leaves no other thread's entries held.
#include "area/vntrcstate_p.h"
#include "strings/vnhub_p.h"
#include "vntrc/vnhub.h"
#include "vntrc/vntrc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<const char*> g_lines; // lines seen by the recording writer
std::vector<int> g_heldWhileWriting; // entries the writer's thread held while writing

// Records each pool line and, like the trace output does after every line, releases
// the writing thread's buffers: those of the strWBufs caller must survive it.
void recordingWriter(const char* line)
{
    g_lines.push_back(line);
    VnHub::strWBufRelease();
    g_heldWhileWriting.push_back(VnHubInternal::heldByCaller());
}

class RotatingBuffers : public ::testing::Test {
protected:
    void SetUp() override
    {
        VnHub::strWBufRelease();
        g_lines.clear();
        g_heldWhileWriting.clear();
        VnHubInternal::setLineWriter(recordingWriter);
        ASSERT_LE(VnHubInternal::poolSize(), VnHubInternal::kShrinkPoolSize);
    }
    void TearDown() override
    {
        VnHub::strWBufRelease();
        VnHubInternal::setLineWriter(nullptr);
    }

    static std::vector<QByteArray*> take(int n)
    {
        std::vector<QByteArray*> taken;
        for (int i = 0; i < n; ++i)
            taken.push_back(&VnHub::strWBufs());
        return taken;
    }
};

TEST_F(RotatingBuffers, ReleasedEntriesComeBackInTheSameOrder)
{
    const auto first = take(3);
    EXPECT_NE(first[0], first[1]);
    EXPECT_NE(first[1], first[2]);
    *first[0] = "zero";
    *first[2] = "two";
    EXPECT_EQ(VnHubInternal::heldByCaller(), 3);

    VnHub::strWBufRelease();
    EXPECT_EQ(VnHubInternal::heldByCaller(), 0);

    const auto again = take(3);
    EXPECT_EQ(again, first);
    // The content is left as the last user wrote it.
    EXPECT_EQ(*again[0], QByteArray("zero"));
    EXPECT_EQ(*again[2], QByteArray("two"));
}

TEST_F(RotatingBuffers, ReleaseLeavesOtherThreadsEntriesHeld)
{
    std::barrier sync(2);
    std::vector<QByteArray*> otherEntries;
    int otherHeldAfterMyRelease = -1;
    std::thread other([&] {
        otherEntries = take(2);
        sync.arrive_and_wait(); // 1: taken
        sync.arrive_and_wait(); // 2: the test thread has released
        otherHeldAfterMyRelease = VnHubInternal::heldByCaller();
        VnHub::strWBufRelease();
    });
    sync.arrive_and_wait(); // 1
    const auto mine = take(2);
    VnHub::strWBufRelease();
    // The test thread's next buffers are its own freed ones, never the other's.
    const auto next = take(2);
    EXPECT_EQ(next, mine);
    for (QByteArray* p : next)
        for (QByteArray* q : otherEntries)
            EXPECT_NE(p, q);
    sync.arrive_and_wait(); // 2
    other.join();
    EXPECT_EQ(otherHeldAfterMyRelease, 2);
}

TEST_F(RotatingBuffers, ReleaseShrinksThePoolBackTo20FromTheFront)
{
    const auto held = take(23);
    EXPECT_EQ(VnHubInternal::poolSize(), 23);

    VnHub::strWBufRelease();
    EXPECT_EQ(VnHubInternal::poolSize(), VnHubInternal::kShrinkPoolSize);
    EXPECT_EQ(VnHubInternal::heldByCaller(), 0);

    // The first three were destroyed; the last twenty are reused in their order.
    const auto reused = take(20);
    EXPECT_EQ(reused, std::vector<QByteArray*>(held.begin() + 3, held.end()));
}

TEST_F(RotatingBuffers, InSignalCounterSuspendsReleases)
{
    const auto held = take(2);
    VnHub::changeInSignal(1);
    VnHub::strWBufRelease();
    EXPECT_EQ(VnHubInternal::heldByCaller(), 2);
    // A second signal level needs a second exit.
    VnHub::changeInSignal(1);
    VnHub::changeInSignal(-1);
    VnHub::strWBufRelease();
    EXPECT_EQ(VnHubInternal::heldByCaller(), 2);

    VnHub::changeInSignal(-1);
    VnHub::strWBufRelease();
    EXPECT_EQ(VnHubInternal::heldByCaller(), 0);
}

TEST_F(RotatingBuffers, WarningFromThe26thHeldBufferOnErrorFromPoolSize100)
{
    auto held = take(VnHubInternal::kWarningHeld);
    EXPECT_TRUE(g_lines.empty()) << "25 held buffers are still normal use";
    *held[0] = "first";

    held.push_back(&VnHub::strWBufs()); // 26th
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_STREQ(g_lines[0], VnHubInternal::kWarningLine);
    // The line's own release did not give back the caller's buffers.
    EXPECT_EQ(g_heldWhileWriting[0], 26);
    EXPECT_EQ(*held[0], QByteArray("first"));

    for (int n = 27; n < VnHubInternal::kErrorPoolSize; ++n)
        held.push_back(&VnHub::strWBufs());
    EXPECT_EQ(g_lines.size(), size_t(VnHubInternal::kErrorPoolSize - 26));
    for (const char* line : g_lines)
        EXPECT_STREQ(line, VnHubInternal::kWarningLine);

    // The 100th entry: the error line first, then the warning.
    g_lines.clear();
    held.push_back(&VnHub::strWBufs());
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_STREQ(g_lines[0], VnHubInternal::kErrorLine);
    EXPECT_STREQ(g_lines[1], VnHubInternal::kWarningLine);
    EXPECT_EQ(VnHubInternal::heldByCaller(), VnHubInternal::kErrorPoolSize);

    // The calls still succeed: every buffer is a distinct entry.
    std::sort(held.begin(), held.end());
    EXPECT_EQ(std::adjacent_find(held.begin(), held.end()), held.end());

    VnHub::strWBufRelease();
    EXPECT_EQ(VnHubInternal::poolSize(), VnHubInternal::kShrinkPoolSize);
}

// Without a test writer the lines go to the hub module, which registers at its first
// use: it is in the module table of the shared area only after a misuse.
TEST_F(RotatingBuffers, MisuseRegistersTheHubModule)
{
    VnHubInternal::setLineWriter(nullptr);
    ASSERT_TRUE(VnTrcInternal::attached()) << "needs the shared area";
    unsigned* bits = nullptr;
    VnTrc::findModule("VNHub", &bits);
    EXPECT_EQ(bits, nullptr) << "registered before its first use";

    auto held = take(VnHubInternal::kWarningHeld + 1);
    *held.front() = "kept";
    EXPECT_STREQ(VnTrc::findModule("VNHub", &bits), "VNHub");
    EXPECT_NE(bits, nullptr);
    EXPECT_EQ(VnHubInternal::heldByCaller(), VnHubInternal::kWarningHeld + 1);
    EXPECT_EQ(*held.front(), QByteArray("kept"));
}

TEST_F(RotatingBuffers, TrcSprintTakesABufferOfTheCaller)
{
    const char* t = VnHub::trcSprint("%d items", 3);
    EXPECT_STREQ(t, "3 items");
    EXPECT_EQ(VnHubInternal::heldByCaller(), 1);
    VnHub::strWBufRelease();
    EXPECT_EQ(VnHubInternal::heldByCaller(), 0);
}

// Threads convert values into their own buffers and check them before each release:
// a buffer handed to two threads at once shows up as a changed text.
TEST_F(RotatingBuffers, ConcurrentThreadsNeverShareABuffer)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    std::atomic<int> mismatches { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int r = 0; r < kRounds; ++r) {
                const int n = 1 + (r + t) % 5;
                std::vector<QByteArray*> mine;
                std::vector<std::string> expected;
                for (int i = 0; i < n; ++i) {
                    QByteArray& b = VnHub::strWBufs();
                    const std::string text = std::to_string(t) + ":" + std::to_string(r * 10 + i);
                    b = QByteArray(text.c_str());
                    mine.push_back(&b);
                    expected.push_back(text);
                }
                std::this_thread::yield();
                for (int i = 0; i < n; ++i)
                    if (mine[size_t(i)]->toStdString() != expected[size_t(i)])
                        ++mismatches;
                VnHub::strWBufRelease();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(g_lines.empty());
    EXPECT_LE(VnHubInternal::poolSize(), kThreads * 5);
}

} // namespace
