// The rotating buffers with the real trace output: trace lines release the writing
// thread's buffers, except the pool's own misuse lines and lines written while the
// in-signal counter is up. No trace server runs, so the test reads the ring itself.
#include "area/vntrcstate_p.h"
#include "helpers/ring_common.h"
#include "strings/vnhub_p.h"
#include "vntrc/vnhub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace RingTest;

namespace {

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class HubWithRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VnTrcInternal::attached());
        VnHubInternal::setLineWriter(nullptr);
        VnHub::strWBufRelease();
        drainPieces();
        // Lines carry the module name, and only it, in their prefix.
        m_savedFlags = VnAtomic::load(*VnTrc_::g_puTrcFlags);
        VnAtomic::store(*VnTrc_::g_puTrcFlags, VnTrcFlag::AddModuleName);
    }
    void TearDown() override
    {
        VnAtomic::store(*VnTrc_::g_puTrcFlags, m_savedFlags);
        VnHub::strWBufRelease();
        drainPieces();
    }
    unsigned m_savedFlags = 0;
};

TEST_F(HubWithRing, TraceLineReleasesTheWritersBuffers)
{
    VnHub::strWBufs();
    VnHub::strWBufs();
    own()->trace("value %s", VnHub::trc(uint64_t(42), VnHub::strWBufs()));
    EXPECT_EQ(VnHubInternal::heldByCaller(), 0);
    const auto lines = drainLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endsWith(lines[0], "value 42\n")) << lines[0];
}

TEST_F(HubWithRing, InSignalLineKeepsTheBuffers)
{
    QByteArray& held = VnHub::strWBufs();
    held = "interrupted statement";
    VnHub::changeInSignal(1);
    own()->trace("from a signal handler");
    EXPECT_EQ(VnHubInternal::heldByCaller(), 1);
    EXPECT_EQ(held, QByteArray("interrupted statement"));
    VnHub::changeInSignal(-1);
    EXPECT_EQ(drainLines().size(), 1u);
}

TEST_F(HubWithRing, WarningLineReachesTheRingAndKeepsTheCallersBuffers)
{
    std::vector<QByteArray*> held;
    for (int i = 0; i < VnHubInternal::kWarningHeld; ++i) {
        held.push_back(&VnHub::strWBufs());
        *held.back() = QByteArray::number(i);
    }
    EXPECT_TRUE(drainLines().empty()) << "no line up to 25 held buffers";

    QByteArray& next = VnHub::strWBufs();
    next = "26th";
    const auto lines = drainLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("       VNHub  ") + VnHubInternal::kWarningLine + "\n");

    // The line went through the trace output, which releases after each line, yet
    // every buffer of the caller is still its own.
    EXPECT_EQ(VnHubInternal::heldByCaller(), VnHubInternal::kWarningHeld + 1);
    for (int i = 0; i < VnHubInternal::kWarningHeld; ++i)
        EXPECT_EQ(*held[size_t(i)], QByteArray::number(i));
    EXPECT_EQ(next, QByteArray("26th"));

    VnHub::strWBufs();
    EXPECT_EQ(drainLines().size(), 1u) << "every later call warns again";
}

} // namespace
