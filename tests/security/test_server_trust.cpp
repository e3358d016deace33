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

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using VnTest::asNobody;
using VnTest::hex;
using VnTest::kNobody;

class World : public FaultWorld::World {
public:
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

// --- The window a server starts ------------------------------------------------------

// A root server run from a directory of its own (a copy of the built server) beside a
// stand-in for the window, which writes who it runs as, where and with what
// environment to window.log and, while the file "hold" exists, stays running. The
// server's environment carries a display, a variable that must not reach the window,
// and a PATH whose empty entry is its working directory, where another vntrcview lies.
class WindowWorld : public World {
public:
    WindowWorld()
    {
        QDir().mkpath(bin());
        QDir().mkpath(base + "/winlog");
        QDir().mkpath(base + "/cwd");
        QFile::copy(QString::fromStdString(VnTest::tool("vntrcsvc")), bin() + "/vntrcsvc");
        const QString log = base + "/winlog/window.log";
        makeScript(bin() + "/vntrcview",
            "{ echo \"uid $(id -u)\"; echo \"groups $(id -G)\"; echo \"cwd $(pwd)\"; env | sed "
            "'s/^/env /'; "
            "echo started; } >> "
                + log
                + "\n"
                  "i=0; while [ -e "
                + base + "/winlog/hold ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
        makeScript(base + "/cwd/vntrcview", "echo planted >> " + base + "/winlog/planted.log\n");
        openToEveryone();
        ::chmod(QFile::encodeName(base + "/winlog").constData(), 0777);
    }
    ~WindowWorld() { ::unlink(QFile::encodeName(base + "/winlog/hold").constData()); }
    QString bin() const { return base + "/bin"; }
    static void makeScript(const QString& path, const QString& body)
    {
        VnTest::writeFile(path, ("#!/bin/sh\n" + body).toUtf8());
        ::chmod(QFile::encodeName(path).constData(), 0755);
    }
    // Starts the copied server as root with the display and the extra environment.
    void startServer(const std::vector<std::string>& display)
    {
        std::vector<std::string> env = World::env();
        for (std::string& e : env)
            if (e.rfind("PATH=", 0) == 0)
                e = "PATH=:/usr/bin:/bin"; // the empty entry: the working directory
        env.push_back("VNTRC_SECRET_OF_THE_SERVER=1");
        env.push_back("DISPLAY=");
        env.push_back("WAYLAND_DISPLAY=");
        env.push_back("XAUTHORITY=");
        env.insert(env.end(), display.begin(), display.end());
        server
            = VnTest::spawn({ "/bin/sh", "-c", "cd \"$1\" && exec \"$0\" 2>>\"$2\"",
                                (bin() + "/vntrcsvc").toStdString(), (base + "/cwd").toStdString(),
                                (base + "/server.log").toStdString() },
                false, env);
        startedServers.push_back(server.pid);
        ASSERT_TRUE(VnTest::waitFor(
            [&] { return serverLog().find("trace server started") != std::string::npos; }, 8000))
            << serverLog();
    }
    std::string serverLog() const { return VnTest::readFile(base + "/server.log").toStdString(); }
    std::string windowLog() const
    {
        return VnTest::readFile(base + "/winlog/window.log").toStdString();
    }
    int windowsStarted() const
    {
        return int(QByteArray::fromStdString(windowLog()).count("started\n"));
    }
    QByteArray statusRecord() const { return VnTest::readFile(trace() + "/.vntrc.serverStatus"); }
    void switchView(bool on) const
    {
        probe({ on ? "set-common" : "clear-common", hex(VnTrcFlag::SinkTraceView) });
    }

    VnTest::Child server;
};

// The attack: a user's display is open, the user switches bit 19 on, and the root
// server starts the window. It must run as the display's owner (here uid 65534, who
// owns XAUTHORITY), with that user's groups, "/" as its working directory, a clean
// environment (no variable of the server's, a system PATH), and be the vntrcview
// beside the server, not the one that PATH's empty entry finds in the server's working
// directory.
TEST(ServerWindow, RootServerStartsTheWindowOnlyAsTheDisplaysOwner)
{
    SKIP_WITHOUT_OTHER_USER();
    WindowWorld w;
    const QString xauthority = w.base + "/xauthority";
    VnTest::writeFile(xauthority, "cookie");
    ::chmod(QFile::encodeName(xauthority).constData(), 0600);
    ::chown(QFile::encodeName(xauthority).constData(), kNobody, kNobody);
    w.startServer({ "DISPLAY=:75", "XAUTHORITY=" + xauthority.toStdString() });
    ASSERT_EQ(VnTest::run(asNobody({ VnTest::helper("server_probe"), "set-common",
                              hex(VnTrcFlag::SinkTraceView) }),
                  nullptr, w.env()),
        0);
    ASSERT_TRUE(VnTest::waitFor([&] { return w.windowsStarted() == 1; }, 8000)) << w.serverLog();
    const std::string log = w.windowLog();
    EXPECT_NE(log.find("uid 65534\n"), std::string::npos) << log;
    EXPECT_NE(log.find("groups 65534\n"), std::string::npos) << log;
    EXPECT_NE(log.find("cwd /\n"), std::string::npos) << log;
    EXPECT_NE(log.find("env PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << log;
    EXPECT_NE(log.find("env DISPLAY=:75\n"), std::string::npos) << log;
    EXPECT_NE(log.find("env HOME="), std::string::npos) << log;
    EXPECT_EQ(log.find("VNTRC_SECRET_OF_THE_SERVER"), std::string::npos) << log;
    EXPECT_FALSE(QFileInfo::exists(w.base + "/winlog/planted.log"))
        << "a vntrcview found through PATH ran";
    EXPECT_TRUE(VnTest::waitFor([&] { return w.statusRecord().contains("window started "); }, 3000))
        << w.statusRecord().toStdString();
    EXPECT_TRUE(w.statusRecord().contains("as uid 65534")) << w.statusRecord().toStdString();
}

// Whose display it is cannot be told (no XAUTHORITY file, no X socket for the display):
// no window, one line in the debug text file however often bit 19 comes on, and the
// status record says why.
TEST(ServerWindow, NoWindowWhenTheDisplaysOwnerCannotBeFound)
{
    SKIP_WITHOUT_OTHER_USER();
    WindowWorld w;
    w.startServer({ "DISPLAY=:75", "XAUTHORITY=" + (w.base + "/no-such-file").toStdString() });
    for (int round = 0; round < 2; ++round) {
        w.switchView(true);
        ASSERT_TRUE(VnTest::waitFor(
            [&] {
                return int(QByteArray::fromStdString(w.serverLog()).count("no window started"))
                    == round + 1;
            },
            8000))
            << w.serverLog();
        w.switchView(false);
        ASSERT_TRUE(VnTest::waitFor(
            [&] {
                return QByteArray::fromStdString(w.serverLog()).count("stopped serving")
                    == round + 1;
            },
            5000));
    }
    EXPECT_EQ(w.windowsStarted(), 0);
    EXPECT_FALSE(QFileInfo::exists(w.base + "/winlog/planted.log"));
    EXPECT_EQ(w.messages("no window started: cannot tell whose display :75 is"), 1)
        << VnTest::readFile(w.debugFile()).toStdString();
    EXPECT_TRUE(VnTest::waitFor(
        [&] {
            return w.statusRecord().contains("window no window started: cannot tell whose display");
        },
        3000))
        << w.statusRecord().toStdString();
    std::string status;
    w.ctl(false, { "status" }, &status);
    EXPECT_NE(status.find("no window started: cannot tell whose display :75 is"), std::string::npos)
        << status;
}

// While the window the server started still runs, bit 19 switched off and on again (past
// the ten seconds between two starts) starts no second one.
TEST(ServerWindow, AtMostOneWindowAtATime)
{
    SKIP_WITHOUT_OTHER_USER();
    WindowWorld w;
    VnTest::writeFile(w.base + "/winlog/hold", "");
    const QString xauthority = w.base + "/xauthority";
    VnTest::writeFile(xauthority, "cookie");
    w.startServer({ "DISPLAY=:75", "XAUTHORITY=" + xauthority.toStdString() });
    w.switchView(true);
    ASSERT_TRUE(VnTest::waitFor([&] { return w.windowsStarted() == 1; }, 8000)) << w.serverLog();
    w.switchView(false);
    ::sleep(10);
    w.switchView(true);
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return w.serverLog().find("still runs") != std::string::npos; }, 8000))
        << w.serverLog();
    EXPECT_EQ(w.windowsStarted(), 1);
    ::unlink(QFile::encodeName(w.base + "/winlog/hold").constData());
}

// Switching the trace view on for a server without a display tells the user that no
// window can be opened and how to open one; with a display it says nothing of the kind.
TEST(ServerWindow, WithoutADisplayTheToolSaysNoWindowCanBeOpened)
{
    for (const bool display : { false, true }) {
        SCOPED_TRACE(display ? "display" : "no display");
        World w;
        const QString xauthority = w.base + "/xauthority";
        VnTest::writeFile(xauthority, "cookie");
        // The server started on demand would start the real window: not here.
        VnTest::serverSetting(w.hmi(), "VN_TRC_TRACE_VIEW_WINDOW", "0");
        std::vector<std::string> env = w.env();
        env.push_back(display ? "DISPLAY=:75" : "DISPLAY=");
        env.push_back("WAYLAND_DISPLAY=");
        env.push_back("XAUTHORITY=" + xauthority.toStdString());
        std::string out;
        ASSERT_EQ(VnTest::run({ "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                  VnTest::tool("vntrcctl"), "set", "VNTrc", "19", "on" },
                      &out, env),
            0)
            << out;
        EXPECT_EQ(out.find("no window can be opened") != std::string::npos, !display) << out;
        EXPECT_EQ(
            out.find("open one yourself on your display with: vntrcview") != std::string::npos,
            !display)
            << out;
        w.terminateServer();
    }
}

// --- Counts and status the user can trust ---------------------------------------------

// A client of the view socket that reads only when asked.
class ViewClient {
public:
    ViewClient(const QString& path, int receiveBuffer)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.toLocal8Bit().constData());
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~ViewClient() { ::close(m_fd); }
    void read()
    {
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0)
            text.append(buffer, size_t(n));
    }
    // Lines of writer id received, and the lines the drop markers count.
    long linesOf(int id) const
    {
        return long(
            QByteArray::fromStdString(text).count(QByteArray("F ") + QByteArray::number(id) + " "));
    }
    long droppedCounted() const
    {
        long sum = 0;
        const std::string marker = " LINES DROPPED BY THE view SINK <<<<";
        for (size_t at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at + 1)) {
            const size_t start = text.rfind(">>>> ", at);
            if (start != std::string::npos)
                sum += std::atol(text.c_str() + start + 5);
        }
        return sum;
    }
    bool connected = false;
    std::string text;

private:
    int m_fd = -1;
};

// A viewer that does not read while 3000 lines go by, then reads: every line is either
// delivered or counted in a drop marker, exactly, and the marker for the burst arrives
// without any later line to carry it.
TEST(TrustedCounts, ViewSinkDeliversOrCountsEveryLineAndMarksTheBurstAtOnce)
{
    World w;
    w.setting("VN_TRC_TRACE_VIEW_QUEUE_SIZE", 200);
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile | VnTrcFlag::SinkTraceView) });
    w.traceAsRoot(0, 1);
    const QString socket = w.trace() + "/.vntrc.view";
    ASSERT_TRUE(VnTest::waitFor([&] { return QFileInfo::exists(socket); }, 5000));
    ViewClient viewer(socket, 4096);
    ASSERT_TRUE(viewer.connected);
    ::usleep(300 * 1000); // the server has taken the viewer in
    constexpr long kLines = 3000;
    w.runHelper("fault_writer", { "1", std::to_string(kLines) });
    ASSERT_TRUE(VnTest::waitFor([&] { return w.lines().size() >= size_t(kLines + 1); }, 10000));
    // No more lines from here on.
    const bool complete = VnTest::waitFor(
        [&] {
            viewer.read();
            return viewer.linesOf(1) + viewer.droppedCounted() >= kLines;
        },
        5000);
    viewer.read();
    EXPECT_TRUE(complete) << "delivered " << viewer.linesOf(1) << ", counted "
                          << viewer.droppedCounted();
    EXPECT_GT(viewer.droppedCounted(), 0)
        << "the stuck viewer lost nothing: the test did not make it drop";
    EXPECT_EQ(viewer.linesOf(1) + viewer.droppedCounted(), kLines);
    w.terminateServer();
}

// Another user renames a forged record (the real server's pid, a trace file of their
// choice) over the status record: vntrcctl status never shows it, in 20 tries.
TEST(TrustedCounts, ForgedStatusRecordIsNotBelieved)
{
    SKIP_WITHOUT_OTHER_USER();
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.traceAsRoot(0, 1);
    w.openToEveryone();
    const int pid = w.serverPid();
    ASSERT_GT(pid, 0);
    const std::string record = (w.trace() + "/.vntrc.serverStatus").toStdString();
    ASSERT_TRUE(
        VnTest::waitFor([&] { return QFileInfo::exists(QString::fromStdString(record)); }, 5000));
    const std::string forge
        = "printf 'pid %s\\nlinesRead 424242\\nlostMarks 0\\nlastDrainMs 0\\nupdatedMs 0\\n"
          "traceFile /forged/by/another/user\\n' \"$1\" > \"$2.forged\" && mv \"$2.forged\" \"$2\"";
    int believed = 0;
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(
            VnTest::run(asNobody({ "/bin/sh", "-c", forge, "sh", std::to_string(pid), record }),
                nullptr, w.env()),
            0);
        std::string out;
        w.ctl(false, { "status" }, &out);
        believed += out.find("/forged/by/another/user") != std::string::npos;
    }
    EXPECT_EQ(believed, 0);
    // The user also writes the pid of a process of theirs into the server lock file (mode
    // 0666) and forges a record of theirs with that pid: root's vntrcctl sees that the
    // process holds no lock.
    VnTest::Child decoy = VnTest::spawn(asNobody({ "/bin/sleep", "30" }), false, w.env());
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return QFileInfo(QString("/proc/%1").arg(decoy.pid)).ownerId() == kNobody; }, 3000));
    const std::string lock = (w.trace() + "/.vntrc.serverLock").toStdString();
    ASSERT_EQ(VnTest::run(asNobody({ "/bin/sh", "-c", "printf '%s\\n' \"$1\" > \"$2\"", "sh",
                              std::to_string(decoy.pid), lock }),
                  nullptr, w.env()),
        0);
    ASSERT_EQ(
        VnTest::run(asNobody({ "/bin/sh", "-c", forge, "sh", std::to_string(decoy.pid), record }),
            nullptr, w.env()),
        0);
    std::string shown;
    w.ctl(false, { "status" }, &shown);
    EXPECT_EQ(shown.find("/forged/by/another/user"), std::string::npos) << shown;
    VnTest::writeFile(
        QString::fromStdString(lock), QByteArray::number(pid) + "\n"); // the server's own again
    ::kill(decoy.pid, SIGKILL);
    decoy.wait();
    // The server's own record is still believed.
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            std::string out;
            w.ctl(false, { "status" }, &out);
            return out.find(w.traceFile().toStdString()) != std::string::npos;
        },
        5000));
    w.terminateServer();
}

// Another user plants directories (with a file in each, so that they cannot be removed)
// at the names the server writes its status record under before renaming it: the record
// goes on being updated.
TEST(TrustedCounts, PlantedDirectoryAtTheTemporaryNameDoesNotStopUpdates)
{
    SKIP_WITHOUT_OTHER_USER();
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile) });
    w.traceAsRoot(0, 1);
    w.openToEveryone();
    const int pid = w.serverPid();
    ASSERT_GT(pid, 0);
    const std::string temp
        = (w.trace() + "/.vntrc.serverStatus.").toStdString() + std::to_string(pid);
    ASSERT_EQ(
        VnTest::run(asNobody({ "/bin/sh", "-c", "mkdir \"$1\" && touch \"$1/keep\"", "sh", temp }),
            nullptr, w.env()),
        0);
    w.traceAsRoot(1, 50);
    EXPECT_TRUE(VnTest::waitFor(
        [&] {
            std::string out;
            w.ctl(false, { "status" }, &out);
            const size_t at = out.find("lines read:");
            return at != std::string::npos
                && std::atol(out.c_str() + at + 11 + out.substr(at + 11).find_first_not_of(' '))
                >= 51;
        },
        5000))
        << VnTest::readFile(w.trace() + "/.vntrc.serverStatus").toStdString();
    w.terminateServer();
}

// --- One memory budget -----------------------------------------------------------------

// A value in KiB of /proc/PID/status ("VmHWM", "VmRSS"), or -1.
long statusKiB(int pid, const char* key)
{
    const QByteArray text = VnTest::readFile(QString("/proc/%1/status").arg(pid));
    const qsizetype at = text.indexOf(QByteArray(key) + ":");
    return at < 0 ? -1 : std::atol(text.constData() + at + std::strlen(key) + 1);
}

// Everything that used to grow the server's memory at once: the forwarding queue at its
// largest, a collector that takes the connection and never reads, the journal on, 15
// viewers that never read, and 120 MB of lines from three writers. With a budget of 32
// MiB the server's peak resident set grows by less than 128 MiB (it grew by 526 MiB
// before), and the trace file, whose share nobody else can take, gets every line (or,
// on a machine too loaded for the file sink to keep up, counts the rest in its markers).
TEST(MemoryBudget, StuckConsumersStayWithinTheBudgetAndTheTraceFileGetsEveryLine)
{
    SKIP_WITHOUT_OTHER_USER();
    World w;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(::listen(listener, 8), 0); // connections wait in the backlog, never read
    const QString target = QString("tcp://127.0.0.1:%1").arg(ntohs(address.sin_port));
    VnTest::serverSetting(w.hmi(), "VN_TRC_FORWARD_QUEUE_SIZE", "1048576");
    VnTest::serverSetting(w.hmi(), "VN_TRC_SYSLOG_TARGET", target);
    VnTest::serverSetting(w.hmi(), "VN_TRC_JOURNAL", "1");
    VnTest::serverSetting(w.hmi(), "VN_TRC_TRACE_VIEW_WINDOW", "0");
    VnTest::serverSetting(w.hmi(), "VN_TRC_MEMORY_BUDGET", "32");
    w.setting("VN_TRC_TRACE_VIEW_QUEUE_SIZE", 1000000);
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile | VnTrcFlag::SinkTraceView) });
    w.traceAsRoot(0, 1);
    w.openToEveryone();
    const int pid = w.serverPid();
    ASSERT_GT(pid, 0);
    const QString socket = w.trace() + "/.vntrc.view";
    ASSERT_TRUE(VnTest::waitFor([&] { return QFileInfo::exists(socket); }, 5000));
    std::vector<std::unique_ptr<ViewClient>> viewers;
    for (int i = 0; i < 15; ++i) {
        viewers.push_back(std::make_unique<ViewClient>(socket, 4096));
        ASSERT_TRUE(viewers.back()->connected);
    }
    ::usleep(500 * 1000);
    const long before = statusKiB(pid, "VmHWM");
    ASSERT_GT(before, 0);

    constexpr int kWriters = 3;
    constexpr long kLines = 200000; // of 200 bytes: 120 MB in all
    std::vector<VnTest::Child> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.push_back(
            VnTest::spawn({ VnTest::helper("server_writer"), "--tag", "m" + std::to_string(i),
                              "--lines", std::to_string(kLines), "--length", "200" },
                false, w.env()));
    for (VnTest::Child& c : writers)
        EXPECT_EQ(c.wait(), 0);
    // Lines in the trace file, and lines its drop markers count (only when the file
    // sink itself could not keep up with its share, on a loaded machine).
    const auto fileLines = [&] { return long(VnTest::readFile(w.traceFile()).count("\nm")); };
    const auto fileDropped = [&] {
        const std::string text = VnTest::readFile(w.traceFile()).toStdString();
        long sum = 0;
        for (size_t at = text.find(" LINES DROPPED BY THE file SINK"); at != std::string::npos;
             at = text.find(" LINES DROPPED BY THE file SINK", at + 1))
            sum += std::atol(text.c_str() + text.rfind(">>>> ", at) + 5);
        return sum;
    };
    // The server has read everything once the file stops growing.
    long lastSeen = -1;
    VnTest::waitFor(
        [&] {
            const long now = fileLines() + fileDropped();
            if (now >= kWriters * kLines)
                return true;
            const bool still = now == lastSeen;
            lastSeen = now;
            ::usleep(500 * 1000);
            return still;
        },
        60000);
    const long after = statusKiB(pid, "VmHWM");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed blocks in a quarantine (256 MiB by default) or shadow
    // every byte, so the peak says nothing about the server's own bound there.
    (void)before;
    (void)after;
#else
    EXPECT_LT(after - before, 128L * 1024)
        << "peak resident set grew from " << before << " to " << after << " KiB";
#endif
    // Every line is in the file or counted there; on a machine so loaded that writers
    // gave up waiting for room in the ring, the ring's own marker shows the gap.
    if (fileLines() + fileDropped() < kWriters * kLines) {
        EXPECT_TRUE(VnTest::readFile(w.traceFile()).contains(">>>> TRACE DATA LOST HERE <<<<"))
            << fileLines() << " + " << fileDropped() << " of " << kWriters * kLines;
    }
    EXPECT_LE(fileLines() + fileDropped(), kWriters * kLines);
    viewers.clear();
    ::close(listener);
    w.terminateServer();
}

} // namespace
