// The trace-point macros of application code: conditions, levels, the D mark, when
// arguments are evaluated, and the example program's lines in the ring.
#include "area/vntrcatomic_p.h"
#include "helpers/ring_common.h"
#include "support/testsupport.h"

#include "vntrc/vntrcpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

using namespace RingTest;

namespace {

const char* const kNames[VnTrcCondition::kBitCount] = { "b0", "b1", "b2", "b3", "b4", "b5", "b6",
    "b7", "b8", "b9", "b10", "b11", "b12", "b13", "b14", "b15", "b16", "b17", "b18", "b19", "b20",
    "b21", "b22", "b23", "b24", "b25", "b26", "b27" };
VNTRC_DEFINE_MODULE(pointObj, "PointTest", kNames, kNames, 0, 0)

class TracePoint : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(pointObj(), nullptr);
        drainPieces();
        setModule(0);
        VnAtomic::store(*VnTrc_::g_puTrcFlags, 0u);
    }
    void TearDown() override
    {
        setModule(0);
        VnAtomic::store(*VnTrc_::g_puTrcFlags, 0u);
    }
    static void setModule(unsigned word) { VnAtomic::store(pointObj()->bits(), word); }
};

int g_evaluated = 0;
int counted(int v)
{
    ++g_evaluated;
    return v;
}

TEST_F(TracePoint, AllBitsAnyBitAndLevel)
{
    struct Case {
        unsigned module;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        { 0x00000000, {} },
        { 0x00000001, { "any 5\n" } },
        { 0x00000005, { "all 5\n", "any 5\n" } },
        { 0x10000005, { "all 5\n", "any 5\n", "level 2\n" } },
        { 0x20000005, { "all 5\n", "any 5\n", "level 2\n", "level 3\n" } },
        { 0x70000005, { "all 5\n", "any 5\n", "level 2\n", "level 3\n", "level 8\n" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        setModule(c.module);
        g_evaluated = 0;
        VNTRC(pointObj, 1, 0x5, "all %d", counted(5));
        VNTRC_ANY(pointObj, 1, 0x5, "any %d", counted(5));
        VNTRC(pointObj, 2, 0x4, "level 2");
        VNTRC(pointObj, 3, 0x4, "level 3");
        VNTRC(pointObj, 8, 0x4, "level 8");
        EXPECT_EQ(drainLines(), c.lines);
        EXPECT_EQ(g_evaluated, int(std::min<size_t>(c.lines.size(), 2)));
    }
}

TEST_F(TracePoint, TracingOffStopsEverything)
{
    setModule(0x7FFFFFFF);
    VnAtomic::store(*VnTrc_::g_puTrcFlags, VnTrcFlag::TracingOff);
    g_evaluated = 0;
    VNTRC(pointObj, 1, 0x1, "off %d", counted(1));
    VNTRC_ANY_D(pointObj, 1, 0x3, "off");
    EXPECT_TRUE(drainLines().empty());
    EXPECT_EQ(g_evaluated, 0);
}

TEST_F(TracePoint, ConditionWordAndSourcePositionReachTheSuffix)
{
    setModule(0x7FFFFFFF);
    VnAtomic::store(*VnTrc_::g_puTrcFlags, VnTrcFlag::AddFileLine | VnTrcFlag::AddBitLevel);
    const int line = __LINE__ + 1;
    VNTRC_D(pointObj, 2, 0x8, "d mark");
    VNTRC_ANY(pointObj, 3, 0x6, "any");
    VNTRC(pointObj, 4, 0x6, "mask");
    const std::vector<std::string> lines = drainLines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string where = std::string(__FILE__) + "/";
    EXPECT_EQ(lines[0], "d mark  " + where + std::to_string(line) + " (bit:03 lev:2 D) \n");
    EXPECT_EQ(lines[1], "any  " + where + std::to_string(line + 1) + " (anybit lev:3) \n");
    EXPECT_EQ(lines[2], "mask  " + where + std::to_string(line + 2) + " (bitmask:0x6 lev:4) \n");
}

// Arguments that trace themselves, nested deeper than there are trace-point slots:
// they run before their statement takes a slot, so nothing waits for ever.
int nested(int depth)
{
    if (depth == 0)
        return 0;
    VNTRC(pointObj, 1, 0x1, "depth %d", nested(depth - 1));
    return depth;
}

TEST_F(TracePoint, ArgumentsThatTraceRunBeforeTheSlotIsTaken)
{
    setModule(0x1);
    auto done = std::async(std::launch::async, [] { return nested(7); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "nested statements wait for a slot";
        std::_Exit(1);
    }
    EXPECT_EQ(done.get(), 7);
    std::vector<std::string> expected;
    for (int d = 0; d < 7; ++d)
        expected.push_back("depth " + std::to_string(d) + "\n");
    EXPECT_EQ(drainLines(), expected);
}

// Threads that trace one after another start at different trace-point records: threads
// that trace at the same time then each find a record of their own instead of all
// finding the first one free and sharing its cache line for good.
TEST_F(TracePoint, NewThreadsStartAtDifferentRecords)
{
    setModule(0x1);
    for (VnTrcTracePointEnv_& record : VnTrc_::g_tracePointEnv)
        record.pcFile = nullptr; // all free: no other thread traces now
    for (int t = 0; t < 4; ++t)
        std::thread([] { VNTRC(pointObj, 1, 0x1, "first line of a thread"); }).join();
    int used = 0;
    for (const VnTrcTracePointEnv_& record : VnTrc_::g_tracePointEnv)
        used += record.pcFile != nullptr ? 1 : 0;
    EXPECT_EQ(used, 4);
    EXPECT_EQ(drainLines(), std::vector<std::string>(4, "first line of a thread\n"));
}

TEST_F(TracePoint, ExampleProgramLinesArriveAsFormatted)
{
    VnAtomic::store(*VnTrc_::g_puTrcFlags, VnTrcFlag::AddModuleName | VnTrcFlag::AddBitLevel);
    std::string output;
    const std::string example = VnTest::binDir() + "/../examples/vntrcexample";
    ASSERT_EQ(VnTest::run({ example, "--switch-on" }, &output), 0) << output;
    // No server runs here: the example says that its lines did not reach the trace file.
    EXPECT_TRUE(output.size() >= 5 && output.compare(output.size() - 5, 5, "done\n") == 0)
        << output;
    EXPECT_EQ(drainLines(),
        (std::vector<std::string> {
            "     Example  value 42 text hello (bit:00 lev:1) \n",
            "     Example  any of bits 1 and 2 (input/output) (anybit lev:1) \n",
            "     Example  with the D mark: 1.250 ms (bit:03 lev:1 D) \n",
        }));
}

} // namespace
