// Switching tracing as a whole: the end states of the common flags word and of the
// module words after activation, deactivation and the central off switch, and single
// bit changes that leave concurrent changes of other bits alone.
#include "area/vntrcatomic_p.h"
#include "configuration/test_keybitset_fixture.h"

#include "area/vntrcprivate_p.h"

#include <atomic>
#include <thread>

using namespace KbsTest;

namespace {

const char* const kNames[VnTrcCondition::kBitCount] = {};
const char* const kDescs[VnTrcCondition::kBitCount] = {};
VNTRC_DEFINE_MODULE(activationMod, "ActMod", kNames, kDescs, 0, 0)

class Activation : public Fixture {
protected:
    void SetUp() override
    {
        ASSERT_NE(activationMod(), nullptr);
        Fixture::SetUp();
    }
};

TEST_F(Activation, ActivateWithoutDefaultFile)
{
    setWord("VNTrc", 0x00001001);
    setWord("ActMod", 0x30000003);
    VnTrc::activateKeyBitSet(true);
    EXPECT_EQ(word("ActMod"), 0u);
    EXPECT_EQ(word("VNTrc"), 0x00040000u);
}

TEST_F(Activation, ActivateWithDefaultFileTurnsTracingOnAllTheSame)
{
    writeText(cfgDir() + "/vntrc_keybitset.ini",
        "[Modul_VNTrc]\nBit00 = 1\nBit12 = 1\n[Modul_ActMod]\nBit04 = 1\nLevel = 2\n");
    VnTrc::activateKeyBitSet(true);
    EXPECT_EQ(word("VNTrc"), 0x00041000u);
    EXPECT_EQ(word("ActMod"), 0x10000010u);
}

TEST_F(Activation, ActivateWithoutReadingKeepsTheWords)
{
    setWord("VNTrc", 0x00203001);
    setWord("ActMod", 0x20000005);
    VnTrc::activateKeyBitSet(false);
    EXPECT_EQ(word("VNTrc"), 0x00243000u);
    EXPECT_EQ(word("ActMod"), 0x20000005u);
}

TEST_F(Activation, DeactivateSwitchesEverythingOffAndEndsTheServer)
{
    setWord("VNTrc", 0x00241201);
    setWord("ActMod", 0x7FFFFFFF);
    VnTrc::deactivateKeyBitSet();
    EXPECT_EQ(word("VNTrc"), 0x04000000u);
    EXPECT_EQ(word("ActMod"), 0u);
    // The admin block is written back: the file beneath the mapping agrees.
    QFile area(VnTrc::getDirectory() + "/.vntrc.shared");
    ASSERT_TRUE(area.open(QIODevice::ReadOnly));
    const QByteArray admin = area.read(8192);
    ASSERT_EQ(admin.size(), 8192);
    unsigned common = 0;
    memcpy(&common, admin.constData() + 0x50, 4);
    EXPECT_EQ(common, 0x04000000u);
}

TEST_F(Activation, TracingOffAndOnRestoresTheWord)
{
    setWord("VNTrc", 0x00241200);
    VnTrcPrivate::tracingOnOff(false);
    EXPECT_EQ(word("VNTrc"), 0x00241201u);
    VnTrcPrivate::tracingOnOff(true);
    EXPECT_EQ(word("VNTrc"), 0x00241200u);
    VnTrcPrivate::tracingOnOff(true);
    EXPECT_EQ(word("VNTrc"), 0x00241200u);
}

// Another process (here a thread) sets and clears bits of the common flags word while
// tracing is switched off and on: none of its changes may be lost.
TEST_F(Activation, SingleBitChangesKeepConcurrentChanges)
{
    setWord("VNTrc", 0);
    unsigned* puCommon = bitsWord("VNTrc");
    ASSERT_NE(puCommon, nullptr);
    std::atomic<bool> stop { false };
    std::atomic<int> switches { 0 };
    std::thread switcher([&] {
        for (bool on = false; !stop.load(); on = !on) {
            VnTrcPrivate::tracingOnOff(on);
            switches.fetch_add(1);
        }
    });
    auto waitForSwitches = [&](int more) {
        const int target = switches.load() + more;
        while (switches.load() < target)
            std::this_thread::yield();
    };
    waitForSwitches(1);
    for (int round = 0; round < 2000; ++round) {
        for (int bit = 1; bit < VnTrcCondition::kBitCount; ++bit)
            VnAtomic::orBits(*puCommon, 1u << bit);
        for (int bit = 1; bit < VnTrcCondition::kBitCount; ++bit)
            VnAtomic::andBits(*puCommon, ~(1u << bit));
    }
    VnAtomic::orBits(*puCommon, VnTrcCondition::kBitsMask & ~1u);
    waitForSwitches(1000);
    stop.store(true);
    switcher.join();
    EXPECT_EQ(word("VNTrc") & ~1u, 0x0FFFFFFEu);
}

} // namespace
