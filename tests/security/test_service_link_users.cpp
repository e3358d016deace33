// The service link is shared by every user of the trace area, as the area itself is: a
// process of an unprivileged user (uid 65534, through setpriv) finds the server that a
// root process started and traces through it, instead of starting a server of its own
// for every line. A start that would only find a server reading already is not made.
// Real processes throughout.
//
// The steps as another user skip when they cannot run (not root, or no setpriv).
#include "support/faultworld.h"
#include "support/testsupport.h"
#include "vntrc/vntrc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using VnTest::asNobody;
using VnTest::hex;
using VnTest::noOtherUser;

class World : public FaultWorld::World {
public:
    // Runs a helper, as uid 65534 when nobody is set; its exit status and output.
    int helperAs(bool nobody, const std::string& name, const std::vector<std::string>& args,
        std::string* out) const
    {
        std::vector<std::string> argv { VnTest::helper(name) };
        argv.insert(argv.end(), args.begin(), args.end());
        return VnTest::run(nobody ? asNobody(argv) : argv, out, env());
    }
    unsigned serviceFlagsAs(bool nobody) const
    {
        std::string out;
        helperAs(nobody, "server_probe", { "flags" }, &out);
        const size_t at = out.find("svc=");
        return at == std::string::npos ? 0xFFFFFFFFu
                                       : unsigned(std::strtoul(out.c_str() + at + 4, nullptr, 16));
    }
    int startLines() const
    {
        return int(VnTest::readFile(debugFile()).count("VnTrc::startTraceServer"));
    }
};

// Root's server runs; uid 65534 sees its flags and traces through it: every line is
// stored, no server of its own is started (none says "already reads" in the debug file),
// and the root server still runs.
TEST(ServiceLinkUsers, UnprivilegedWriterUsesTheLinkOfARootServer)
{
    if (const std::string why = noOtherUser(); !why.empty())
        GTEST_SKIP() << why;
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.runHelper("fault_writer", { "1", "10" });
    ASSERT_TRUE(VnTest::waitFor([&] { return w.lines().size() >= 10; }, 8000));
    const int server = w.serverPid();
    ASSERT_GT(server, 0);
    w.openToEveryone();

    EXPECT_EQ(w.serviceFlagsAs(true) & 0x2, 0x2u) << "uid 65534 cannot read the service flags";
    std::string out;
    ASSERT_EQ(w.helperAs(true, "server_writer", { "--tag", "nobody", "--lines", "2000" }, &out), 0)
        << out;
    EXPECT_NE(out.find("stored 2000 of 2000"), std::string::npos) << out;
    EXPECT_EQ(w.startLines(), 0) << VnTest::readFile(w.debugFile()).toStdString();
    EXPECT_EQ(w.serverPid(), server);
    EXPECT_TRUE(VnTest::processAlive(server));
    ASSERT_TRUE(VnTest::waitFor([&] { return w.lines().size() >= 2010; }, 8000));
}

// The machine-wide objects that the library creates are open to every user, whatever
// the creator's umask: the service-client block and the wake-up semaphore, mode 0666.
TEST(ServiceLinkUsers, MachineWideObjectsAreOpenToEveryUser)
{
    World w;
    std::string out;
    ASSERT_EQ(VnTest::run({ "/bin/sh", "-c", "umask 077; exec \"$0\" flags",
                              VnTest::helper("server_probe") },
                  &out, w.env()),
        0)
        << out;
    int found = 0;
    for (const QString& name : QDir("/dev/shm").entryList(QDir::Files | QDir::System)) {
        if (!name.endsWith(QString::fromStdString(w.ns)))
            continue;
        struct stat st { };
        ASSERT_EQ(::stat(QFile::encodeName("/dev/shm/" + name).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u) << name.toStdString();
        ++found;
    }
    EXPECT_GE(found, 2) << "the service-client block and the wake-up semaphore";
}

// The flags were cleared while a server reads (as a start that ended because a server
// already reads leaves them): writers see from the server lock that one runs and start
// none, so no start ends "already reads" and the server goes on.
TEST(ServiceLinkUsers, NoStartWhileAServerHoldsTheLock)
{
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.runHelper("fault_writer", { "1", "10" });
    ASSERT_TRUE(VnTest::waitFor([&] { return w.lines().size() >= 10; }, 8000));
    const int server = w.serverPid();
    ASSERT_GT(server, 0);
    w.probe({ "clear-svc", "3" });
    // From here on, every start of the server is counted.
    const QString bin = w.base + "/countingbin";
    QDir().mkpath(bin);
    VnTest::writeFile(bin + "/vntrcsvc",
        QByteArray("#!/bin/sh\necho start >>\"") + QFile::encodeName(w.base) + "/starts\"\nexec \""
            + VnTest::tool("vntrcsvc").c_str() + "\" \"$@\"\n");
    ::chmod(QFile::encodeName(bin + "/vntrcsvc").constData(), 0755);
    w.pathPrefix = bin.toStdString();

    std::string out;
    ASSERT_EQ(w.runHelper("server_writer", { "--lines", "200", "--interval", "5" }, &out), 0)
        << out;
    EXPECT_EQ(VnTest::readFile(w.base + "/starts").count("start"), 0);
    EXPECT_EQ(w.startLines(), 0) << VnTest::readFile(w.debugFile()).toStdString();
    EXPECT_EQ(w.serverPid(), server);
    EXPECT_TRUE(VnTest::processAlive(server));
}

} // namespace
