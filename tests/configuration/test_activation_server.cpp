// Activation with the real trace server: activating starts it and opens the file data
// sink, deactivating makes it end, and a later activation starts it again.
#include "area/vntrcstate_p.h"
#include "serverlink/vntrcservicelink_p.h"
#include "vntrc/vntrc.h"

#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>

namespace {

unsigned commonWord()
{
    return VnTrcInternal::commonFlags();
}

bool serverRuns()
{
    return VnTrcInternal::serverLockHeld()
        && (VnTrcInternal::serviceFlags() & VnTrcInternal::kServerRunning);
}

TEST(ActivationServer, ActivateStartsAndDeactivateEndsTheServer)
{
    if (!QFileInfo(QString::fromStdString(VnTest::tool("vntrcsvc"))).isExecutable())
        GTEST_SKIP() << "the trace server is not built";
    ASSERT_TRUE(VnTrcInternal::attached());
    ASSERT_FALSE(VnTrcInternal::serverLockHeld());

    VnTrc::activateKeyBitSet(true);
    EXPECT_TRUE(VnTest::waitFor(serverRuns, 10000)) << "no trace server after activation";
    EXPECT_EQ(commonWord() & (VnTrcFlag::SinkFile | VnTrcFlag::TracingOff), VnTrcFlag::SinkFile);

    VnTrc::deactivateKeyBitSet();
    EXPECT_TRUE(VnTest::waitFor([] { return !VnTrcInternal::serverLockHeld(); }, 10000))
        << "the trace server did not end after deactivation";

    // The server is started again by the next activation, which need not read a file.
    VnTrc::activateKeyBitSet(false);
    EXPECT_TRUE(VnTest::waitFor(serverRuns, 10000)) << "no trace server after reactivation";
    EXPECT_EQ(commonWord() & VnTrcFlag::ServerTerminate, 0u);

    VnTrc::deactivateKeyBitSet();
    EXPECT_TRUE(VnTest::waitFor([] { return !VnTrcInternal::serverLockHeld(); }, 10000));
}

} // namespace
