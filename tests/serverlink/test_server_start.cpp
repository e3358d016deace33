// The start of the trace server as the writers of a machine see it, with real
// processes: whatever way a server ends, it clears the start bit that was set for it,
// and a start bit that no server follows (the server ended before it attached, or was
// killed before) does not keep the machine without a server.
#include "support/testsupport.h"
#include "support/testworld.h"
#include "vntrc/vntrc.h"

#include <gtest/gtest.h>

#include <QDir>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class World : public VnTest::World {
public:
    World() { QDir().mkpath(trace()); }

    // The service flags as a probe of this world reads them.
    unsigned serviceFlags() const
    {
        std::string out;
        runHelper("server_probe", { "flags" }, &out);
        const size_t at = out.find("svc=");
        return at == std::string::npos ? 0xFFFFFFFFu
                                       : unsigned(std::strtoul(out.c_str() + at + 4, nullptr, 16));
    }
    // A probe that sets the start bit, as a client that starts a server does, and keeps
    // the service link for holdMs (the block lives while a process has it).
    VnTest::Child holdStartBit(int holdMs) const
    {
        return startHelper("server_probe", { "set-svc", "1", "hold", std::to_string(holdMs) });
    }
};

struct EndCase {
    const char* name;
    // Prepares the world so that the server started next ends this way.
    void (*prepare)(const World&);
    int status;
};

// The trace area cannot be attached: its file is a directory.
void noTraceArea(const World& w)
{
    QDir().mkpath(w.area());
}

const EndCase kEndCases[] = {
    { "noTraceArea", noTraceArea, 2 },
};

class ServerEnd : public ::testing::TestWithParam<EndCase> { };

TEST_P(ServerEnd, ClearsTheStartBitSetForIt)
{
    const EndCase& c = GetParam();
    World w;
    c.prepare(w);
    VnTest::Child holder = w.holdStartBit(4000);
    ASSERT_TRUE(VnTest::waitFor([&] { return (w.serviceFlags() & 0x1) != 0; }, 3000));

    const int status = VnTest::run({ VnTest::tool("vntrcsvc"), "-Quiet" }, nullptr, w.env());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(w.serviceFlags() & 0x3, 0u) << "the start bit outlived the server";
    holder.wait();
}

INSTANTIATE_TEST_SUITE_P(Ways, ServerEnd, ::testing::ValuesIn(kEndCases),
    [](const auto& info) { return std::string(info.param.name); });

// The start bit is set but no server takes the lock (it ended before it attached, or
// was killed before): a writer that keeps tracing starts one once the bit has stood
// alone for a few seconds, and its lines reach the trace file.
TEST(ServerStart, StartBitThatNoServerFollowsIsReplaced)
{
    World w;
    w.setting("VN_TRC_SHM_BUFFER_SIZE", 1024);
    VnTest::Child holder = w.holdStartBit(9000);
    ASSERT_TRUE(VnTest::waitFor([&] { return (w.serviceFlags() & 0x1) != 0; }, 3000));
    ASSERT_EQ(w.serverPid(), 0);

    std::string out;
    ASSERT_EQ(w.runHelper("server_writer", { "--lines", "300", "--interval", "20" }, &out), 0);
    EXPECT_NE(out.find("stored 300 of 300"), std::string::npos) << out;
    ASSERT_TRUE(VnTest::waitFor([&] { return w.serverPid() > 0; }, 3000))
        << "no server was started in place of the one that never came";
    EXPECT_TRUE(VnTest::processAlive(w.serverPid()));
    holder.wait();
}

} // namespace
