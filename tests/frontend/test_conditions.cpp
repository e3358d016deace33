// Trace objects, condition words, the accurate tests and the trace-point fast test.
#include "area/vntrcprivate_p.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcpoint.h"

#include "platform/vnplatform_p.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Checks when a statement is let through, by writing the condition word, common flags and filter
// id of one small module and asking the tests a trace point asks. The helper passes() evaluates a
// statement twice with one cached info: the first accurate test fills in the pointers, and the
// second round goes through the fast test with them. These words outlive a single test, so the
// fixture clears them around the tests. Other tests look at active(), at objects that do not exist
// and at the library's own module.
const char* const kNames[VnTrcCondition::kBitCount] = { "a", "b", "c", "!d" };
const char* const kDescs[VnTrcCondition::kBitCount] = {};
VNTRC_DEFINE_MODULE(condObj, "CondMod", kNames, kDescs, 0, 0)

struct Conditions : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(condObj(), nullptr);
        condObj()->bits() = 0;
        condObj()->commonBits() = 0;
        condObj()->filterId() = 0;
    }
    void TearDown() override
    {
        // TearDown runs even after a failed assertion, so TracingOff or a filter set by one test
        // does not silence what runs next.
        condObj()->commonBits() = 0;
        condObj()->bits() = 0;
    }
};

// A statement of the given kind, through the full trace point protocol; true when it
// would trace.
bool passes(bool any, unsigned level, unsigned bits)
{
    VnTrcCachedInfo_ info = VNTRC_CACHED_INFO_INIT;
    const unsigned lw = VnTrcPoint_::levelWord(level);
    // First evaluation: the initial pointers always pass the fast test.
    EXPECT_TRUE(any ? VnTrcPoint_::fastAny(info, lw, bits) : VnTrcPoint_::fastAll(info, lw, bits));
    const bool first = any ? VnTrcPrivate::accurateIfAny(lw, bits, info, condObj)
                           : VnTrcPrivate::accurateIf(lw, bits, info, condObj);
    // The cached info now points at the real words, so the fast test can refuse on its own, and
    // then the accurate test below is skipped.
    const bool fast
        = any ? VnTrcPoint_::fastAny(info, lw, bits) : VnTrcPoint_::fastAll(info, lw, bits);
    const bool second = fast
        && (any ? VnTrcPrivate::accurateIfAny(lw, bits, info, condObj)
                : VnTrcPrivate::accurateIf(lw, bits, info, condObj));
    // Fails when the fast test refuses what the accurate test accepted. A fast test that lets too
    // much through passes here, because the accurate test still decides.
    EXPECT_EQ(first, second) << "first and later evaluations must agree";
    return second;
}

} // namespace

TEST_F(Conditions, LevelAndBitRules)
{
    struct Case {
        // Level field in bits 28 to 30, condition bits below: 0x70000001 is field 7, so level 8
        // still passes, with bit 0 on. Against 0x5 it shares just bit 0, enough for "any" but not
        // for "all".
        unsigned moduleWord;
        bool any;
        unsigned level;
        unsigned bits;
        bool traced;
    } cases[] = {
        { 0x10000001, false, 2, 0x1, true }, // level field 1: levels 1 and 2 pass
        { 0x10000001, false, 3, 0x1, false }, // one above field + 1
        { 0x00000001, false, 1, 0x1, true },
        { 0x70000001, false, 8, 0x1, true },
        { 0x70000005, false, 1, 0x5, true }, // all of 0x5
        { 0x70000001, false, 1, 0x5, false },
        { 0x70000001, true, 1, 0x5, true }, // any of 0x5
        { 0x70000004, true, 1, 0x5, true },
        { 0x70000000, true, 1, 0x5, false },
    };
    for (const Case& c : cases) {
        condObj()->bits() = c.moduleWord;
        EXPECT_EQ(passes(c.any, c.level, c.bits), c.traced)
            << std::hex << c.moduleWord << " any=" << c.any << " level=" << c.level
            << " bits=" << c.bits;
    }
}

TEST_F(Conditions, TracingOffAndFilters)
{
    // Highest level field and all condition bits on, so a refusal below can come only from the
    // common flags or the filter id.
    condObj()->bits() = 0x7FFFFFFF;
    condObj()->commonBits() = VnTrcFlag::TracingOff;
    EXPECT_FALSE(passes(false, 1, 0x1));
    EXPECT_FALSE(VnTrc::active());

    condObj()->commonBits() = VnTrcFlag::FilterProcess;
    condObj()->filterId() = VnTrc::pid() + 1;
    EXPECT_FALSE(passes(false, 1, 0x1));
    condObj()->filterId() = VnTrc::pid();
    EXPECT_TRUE(passes(false, 1, 0x1));

    // The assignment also drops FilterProcess; the one filter id is now compared with a thread id.
    condObj()->commonBits() = VnTrcFlag::FilterThread;
    condObj()->filterId() = VnPlatform::threadId();
    EXPECT_TRUE(passes(false, 1, 0x1));
    // Starts as true, so the expected false must come from the other thread's evaluation.
    bool otherThread = true;
    std::thread([&] { otherThread = passes(false, 1, 0x1); }).join();
    EXPECT_FALSE(otherThread);
    EXPECT_TRUE(VnTrc::threadMatch(VnPlatform::threadId()));
}

TEST_F(Conditions, SwitchTakesEffectAtTheNextEvaluation)
{
    VnTrcCachedInfo_ info = VNTRC_CACHED_INFO_INIT;
    const unsigned lw = VnTrcPoint_::levelWord(1);
    // Refused, as SetUp cleared the bits, but this call still sets the cached pointers that the
    // fast tests below read.
    EXPECT_FALSE(VnTrcPrivate::accurateIf(lw, 0x2, info, condObj));
    EXPECT_FALSE(VnTrcPoint_::fastAll(info, lw, 0x2));
    condObj()->bits() = 0x2;
    EXPECT_TRUE(VnTrcPoint_::fastAll(info, lw, 0x2)) << "cached pointers read the shared word";
}

TEST_F(Conditions, ActiveLooksAtDefinedBitsOnly)
{
    // Only "!"-named bits of CondMod on: not active; an ordinary bit: active.
    condObj()->bits() = 0x8;
    EXPECT_FALSE(VnTrc::active());
    condObj()->bits() = 0x1;
    EXPECT_TRUE(VnTrc::active());
    condObj()->bits() = 0;
    // VNTrc's only defined bit is 24.
    condObj()->commonBits() = 0x00FFFFFE & ~VnTrcFlag::SettingsInterface;
    EXPECT_FALSE(VnTrc::active());
    condObj()->commonBits() = VnTrcFlag::SettingsInterface;
    EXPECT_TRUE(VnTrc::active());
}

__attribute__((no_sanitize("null", "alignment", "vptr"), noinline)) static unsigned& bitsThrough(
    VnTrc* p)
{
    return p->bits();
}
// Volatile, so the compiler must load the pointer at run time and cannot build on its being null.
static VnTrc* volatile g_none = nullptr;
__attribute__((no_sanitize("null", "alignment", "vptr"), noinline)) static bool okThrough(VnTrc* p)
{
    return p->ok();
}

TEST_F(Conditions, MissingObjectsReadZero)
{
    VnTrc* none = g_none;
    VnTrc* failed = reinterpret_cast<VnTrc*>(uintptr_t(1));
    bitsThrough(none) = 42;
    EXPECT_EQ(bitsThrough(failed), 0u) << "a value written through the substitute is gone";
    EXPECT_FALSE(okThrough(failed));
    EXPECT_TRUE(condObj()->ok());
    EXPECT_STREQ(condObj()->moduleName(), "CondMod");
    EXPECT_EQ(condObj()->shmSize(), VnTrc_::g_pTrace->iShmSize);

    // An accessor that yields no object makes the trace point dead for good.
    VnTrcCachedInfo_ info = VNTRC_CACHED_INFO_INIT;
    EXPECT_FALSE(VnTrcPrivate::accurateIf(0, 1, info, [] { return static_cast<VnTrc*>(nullptr); }));
    // The initial pointers would pass this test; after the failed accessor the info refuses here,
    // without asking the accessor again.
    EXPECT_FALSE(VnTrcPoint_::fastAll(info, 0, 1));
}

TEST(OwnModule, RegisteredAtLoadWithItsBitNames)
{
    VnTrc* own = VnTrc::vnTrcObj()();
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(own->moduleName(), "VNTrc");
    // The common flags are the condition word of VNTrc itself, so setting a common flag sets a bit
    // of this module.
    EXPECT_EQ(&own->bits(), VnTrc_::g_puTrcFlags);
    unsigned* bits = nullptr;
    VnTrc::findModule("VNTrc", &bits);
    EXPECT_EQ(bits[2], VnTrcFlag::SettingsInterface) << "defined-bits mask of VNTrc";
}
