// What a local user may make a trace server do, tried as an unprivileged user (uid
// 65534, through setpriv) against a server run by root: the server's own settings
// (where it connects, whether it starts a window) come only from a file that its own
// user writes; the window a root server starts runs as the display's owner; the counts
// and the status the tools show cannot be forged. Real processes throughout.
//
// The tests skip when they cannot run a step as another user (not root, or no setpriv).
#include "support/faultworld.h"
#include "support/testsupport.h"
#include "vntrc/vntrc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;

using VnTest::hex;

// argv run as uid and gid 65534 (an unprivileged user).
std::vector<std::string> asNobody(const std::vector<std::string>& argv)
{
    std::vector<std::string> all { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
        "--clear-groups" };
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

// Why steps cannot run as another user here, or "" when they can.
std::string noOtherUser()
{
    if (::geteuid() != 0)
        return "needs root to run steps as uid 65534";
    if (::access("/usr/bin/setpriv", X_OK) != 0)
        return "setpriv (util-linux) is missing: cannot run a step as another user";
    return std::string();
}

#define SKIP_WITHOUT_OTHER_USER()                                                                  \
    if (const std::string why = noOtherUser(); !why.empty())                                       \
    GTEST_SKIP() << why

class World : public FaultWorld::World {
public:
    // Lays the world out like a shared HMI setup that another user can reach: its
    // directories open to everyone, the trace directory and its files as the library
    // makes them (0777).
    void openToEveryone() const
    {
        const char* work = std::getenv("VNTRC_TEST_WORKDIR");
        const QString top = QString::fromLocal8Bit(work ? work : "/tmp");
        for (QString dir = base; dir.startsWith(top) && dir != top;
             dir = QFileInfo(dir).absolutePath())
            ::chmod(QFile::encodeName(dir).constData(), 0755);
        if (top != "/tmp")
            ::chmod(QFile::encodeName(top).constData(), 0755);
        ::chmod(QFile::encodeName(hmi()).constData(), 0755);
        ::chmod(QFile::encodeName(tmp()).constData(), 01777);
        ::chmod(QFile::encodeName(trace()).constData(), 0777);
        for (const QString& name : QDir(trace()).entryList(QDir::Files | QDir::Hidden))
            ::chmod(QFile::encodeName(trace() + "/" + name).constData(), 0777);
    }
    QString ownFile() const { return hmi() + "/etc/vntrcsvc.conf"; }
    // Runs vntrcctl as uid 65534 (nobody) or as root; its exit status, its standard
    // output and error in out.
    int ctl(bool nobody, const std::vector<std::string>& args, std::string* out = nullptr) const
    {
        std::vector<std::string> argv { "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
            VnTest::tool("vntrcctl") };
        argv.insert(argv.end(), args.begin(), args.end());
        return VnTest::run(nobody ? asNobody(argv) : argv, out, env());
    }
    // Traces count lines as root (the server starts on demand, as root) and waits until
    // they are in the trace file.
    void traceAsRoot(int id, long count) const
    {
        runHelper("fault_writer", { std::to_string(id), std::to_string(count) });
        VnTest::waitFor([&] { return lines().size() >= size_t(count); }, 8000);
    }
    void terminateServer() const
    {
        const int pid = serverPid();
        probe({ "set-common", hex(VnTrcFlag::ServerTerminate) });
        VnTest::waitFor([&] { return !VnTest::processAlive(pid); }, 5000);
    }
    unsigned serverBits() const
    {
        const std::string out = probe({ "flags" });
        const size_t at = out.find("server=");
        return at == std::string::npos ? 0
                                       : unsigned(std::strtoul(out.c_str() + at + 7, nullptr, 16));
    }
    int messages(const char* text) const { return int(VnTest::readFile(debugFile()).count(text)); }
};

// A unix datagram socket in a directory only root may enter: what a syslog sink aimed at
// it delivers is counted.
class RootOnlySocket {
public:
    explicit RootOnlySocket(const QString& dir)
    {
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        path = (dir + "/collector.sock").toStdString();
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RootOnlySocket() { ::close(m_fd); }
    // Datagrams received so far.
    int received()
    {
        char buffer[65536];
        while (::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
            ++m_count;
        return m_count;
    }
    std::string path;
    bool bound = false;

private:
    int m_fd = -1;
    int m_count = 0;
};

// --- The server's own settings -------------------------------------------------------

// The attack of a local user on a root server: aim its syslog sink at a root-only unix
// socket, through vntrcctl and straight through the 0777 shared settings. Figures: the
// tool refuses with a message naming the server's user, the socket receives nothing
// from 30 lines, the server says once that the shared entry is ignored. Then root sets
// the same target through vntrcctl (into the server's own file): the lines arrive.
TEST(ServerOwnSettings, UnprivilegedUserCannotAimTheRootServerAtASocket)
{
    SKIP_WITHOUT_OTHER_USER();
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.traceAsRoot(0, 1); // the root server runs and made its files
    w.openToEveryone();
    RootOnlySocket collector(w.base + "/rootonly");
    ASSERT_TRUE(collector.bound);
    const std::string target = "unix:" + collector.path;

    std::string out;
    EXPECT_EQ(w.ctl(true, { "settings", "set", "VN_TRC_SYSLOG_TARGET", target }, &out), 1) << out;
    EXPECT_NE(out.find("only the trace server's user or root may set VN_TRC_SYSLOG_TARGET"),
        std::string::npos)
        << out;
    EXPECT_FALSE(QFileInfo::exists(w.ownFile()));
    // Straight into the shared settings, which every user may write.
    ASSERT_EQ(VnTest::run(asNobody({ "/bin/sh", "-c",
                              "printf 'VN_TRC_SYSLOG_TARGET=%s\\n' \"$1\" >> \"$2\"", "sh", target,
                              (w.trace() + "/vntrccfg.ini").toStdString() }),
                  &out, w.env()),
        0)
        << out;
    ASSERT_EQ(VnTest::run(
                  asNobody({ VnTest::helper("server_probe"), "set-server", "100" }), &out, w.env()),
        0);
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return w.messages("VN_TRC_SYSLOG_TARGET in the shared settings is ignored") == 1; },
        5000))
        << VnTest::readFile(w.debugFile()).toStdString();
    w.traceAsRoot(1, 30);
    ::usleep(500 * 1000); // the forwarding sink takes the same batches as the file sink
    EXPECT_EQ(collector.received(), 0)
        << "the root server forwarded to a target another user chose";

    // The server's own user (root) may set it: it goes into the server's own file.
    EXPECT_EQ(w.ctl(false, { "settings", "set", "VN_TRC_SYSLOG_TARGET", target }, &out), 0) << out;
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(w.ownFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_TRUE(VnTest::waitFor([&] { return (w.serverBits() & 0x100) == 0; }, 5000))
        << "the server read its settings";
    w.traceAsRoot(2, 10);
    EXPECT_TRUE(VnTest::waitFor([&] { return collector.received() >= 10; }, 5000))
        << collector.received();
    std::string shown;
    w.ctl(true, { "settings" }, &shown);
    EXPECT_NE(shown.find("VN_TRC_SYSLOG_TARGET            " + target), std::string::npos) << shown;
    w.terminateServer();
}

// A server's own file that another user could have written, or that is reached through
// a planted name, is not read at all: the server keeps its defaults (forwarding off)
// and says why. Figures per case: nothing delivered from 10 lines, one message.
struct PlantedFile {
    const char* name;
    std::function<void(const World&, const QString& text)> plant;
    const char* reason; // in the server's message
};

void writeOwn(const QString& path, const QString& text, mode_t mode, uid_t owner = 0)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    ::chmod(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), 0755);
    VnTest::writeFile(path, text.toUtf8());
    ::chmod(QFile::encodeName(path).constData(), mode);
    ::chown(QFile::encodeName(path).constData(), owner, owner);
}

const PlantedFile kPlanted[] = {
    { "writable by others",
        [](const World& w, const QString& t) { writeOwn(w.ownFile(), t, 0666); },
        "is writable by group or others" },
    { "writable by the group",
        [](const World& w, const QString& t) { writeOwn(w.ownFile(), t, 0664); },
        "is writable by group or others" },
    { "another user's file",
        [](const World& w, const QString& t) { writeOwn(w.ownFile(), t, 0644, kNobody); },
        "belongs to uid 65534" },
    { "its directory writable by others",
        [](const World& w, const QString& t) {
            writeOwn(w.ownFile(), t, 0644);
            ::chmod(QFile::encodeName(w.hmi() + "/etc").constData(), 0777);
        },
        "its directory is writable by group or others" },
    { "a symlink to root's file",
        [](const World& w, const QString& t) {
            writeOwn(w.base + "/elsewhere/real.conf", t, 0644);
            QDir().mkpath(w.hmi() + "/etc");
            ::symlink(QFile::encodeName(w.base + "/elsewhere/real.conf").constData(),
                QFile::encodeName(w.ownFile()).constData());
        },
        "(a symlink)" },
    { "a second name of another file",
        [](const World& w, const QString& t) {
            writeOwn(w.base + "/other.conf", t, 0644);
            QDir().mkpath(w.hmi() + "/etc");
            ::link(QFile::encodeName(w.base + "/other.conf").constData(),
                QFile::encodeName(w.ownFile()).constData());
        },
        "more than one name" },
};

class PlantedOwnFile : public ::testing::TestWithParam<size_t> { };

TEST_P(PlantedOwnFile, IsNotReadAndTheServerSaysWhy)
{
    SKIP_WITHOUT_OTHER_USER(); // chown
    const PlantedFile& c = kPlanted[GetParam()];
    SCOPED_TRACE(c.name);
    World w;
    RootOnlySocket collector(w.base + "/rootonly");
    ASSERT_TRUE(collector.bound);
    c.plant(w, QString::fromStdString("VN_TRC_SYSLOG_TARGET=unix:" + collector.path + "\n"));
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.traceAsRoot(0, 10);
    ::usleep(300 * 1000);
    EXPECT_EQ(collector.received(), 0);
    EXPECT_EQ(w.messages("not reading "), 1) << VnTest::readFile(w.debugFile()).toStdString();
    EXPECT_NE(VnTest::readFile(w.debugFile()).indexOf(c.reason), -1)
        << VnTest::readFile(w.debugFile()).toStdString();
    w.terminateServer();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedOwnFile, ::testing::Range(size_t(0), sizeof kPlanted / sizeof kPlanted[0]));

} // namespace
