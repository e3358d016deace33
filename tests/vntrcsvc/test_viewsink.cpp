// The trace-view sink with a real server and real socket clients: the kept lines then
// the live ones, a stuck viewer that neither slows the file sink nor the other viewers
// and gets its drop count in its stream, bit 19 off and on again, the socket's mode, a
// name taken by a planted file, and the start of the window only on a display and only
// when no viewer comes.
//
// Every test builds a world of its own (HMI directory, TMPDIR, IPC namespace) with a
// server started for it, because the library attaches while it loads.
#include "area/vntrcstate_p.h"
#include "support/testsupport.h"
#include "support/testworld.h"
#include "vntrc/vntrc.h"

#include "vntrc/vnhmisettingsqt.h"
#include "vntrctracelines.h"

#include <QDir>
#include <QFile>
#include <QVariant>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using VnTest::hex;

class World : public VnTest::World {
public:
    explicit World(bool display = false)
        : dir(base.toStdString())
    {
        QDir().mkpath(QString::fromStdString(dir + "/hmi/trace"));
        QDir().mkpath(QString::fromStdString(dir + "/bin"));
        pathPrefix = dir + "/bin";
        processEnv = VnTest::World::env();
        processEnv.push_back(std::string("DISPLAY=") + (display ? ":75" : ""));
        processEnv.push_back("WAYLAND_DISPLAY=");
        // The display belongs to the test's user: its XAUTHORITY file is theirs.
        VnTest::writeFile(QString::fromStdString(dir + "/xauthority"), "cookie");
        processEnv.push_back("XAUTHORITY=" + dir + "/xauthority");
        // The server starts the window installed beside it: a copy of the server runs
        // beside a stand-in for the window, which notes that it was started.
        QFile::copy(QString::fromStdString(VnTest::tool("vntrcsvc")),
            QString::fromStdString(serverProgram()));
        const std::string fake = dir + "/bin/vntrcview";
        VnTest::writeFile(QString::fromStdString(fake),
            QByteArray::fromStdString("#!/bin/sh\necho started >> " + dir + "/window.log\n"));
        ::chmod(fake.c_str(), 0755);
    }
    std::string serverProgram() const { return dir + "/bin/vntrcsvc"; }
    ~World()
    {
        if (server.pid > 0) {
            ::kill(server.pid, SIGTERM);
            server.wait();
        }
    }
    std::string trace() const { return dir + "/hmi/trace"; }
    std::string socketPath() const { return trace() + "/.vntrc.view"; }
    std::string traceFile() const { return dir + "/hmi/log/vntrc/vntrc.out"; }
    std::string serverLog() const
    {
        return VnTest::readFile(QString::fromStdString(dir + "/server.log")).toStdString();
    }
    int windowsStarted() const
    {
        return int(VnTest::readFile(QString::fromStdString(dir + "/window.log")).count("started"));
    }
    void setting(const char* entry, const QVariant& value) const
    {
        VnHmiSettingsQt(QString::fromStdString(trace()))
            .writeEntry("vntrccfg/config", entry, value);
    }
    void startServer()
    {
        server = VnTest::spawn(
            { "/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", serverProgram(), dir + "/server.log" },
            false, processEnv);
        ASSERT_TRUE(VnTest::waitFor(
            [&] { return serverLog().find("trace server started") != std::string::npos; }, 8000));
    }
    void probe(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv { VnTest::helper("server_probe") };
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        VnTest::run(argv, &out, processEnv);
    }
    unsigned commonFlags() const
    {
        std::vector<std::string> argv { VnTest::helper("server_probe"), "flags" };
        std::string out;
        VnTest::run(argv, &out, processEnv);
        const size_t at = out.find("common=");
        return at == std::string::npos ? 0
                                       : unsigned(std::strtoul(out.c_str() + at + 7, nullptr, 16));
    }
    void write(const std::string& tag, int lines, int length = 60) const
    {
        std::string out;
        VnTest::run({ VnTest::helper("server_writer"), "--tag", tag, "--lines",
                        std::to_string(lines), "--length", std::to_string(length) },
            &out, processEnv);
    }
    bool serving() const
    {
        struct stat st { };
        return ::lstat(socketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    size_t fileLines() const
    {
        return size_t(VnTest::readFile(QString::fromStdString(traceFile())).count('\n'));
    }

    std::string dir;
    std::vector<std::string> processEnv;
    VnTest::Child server;
};

// A socket client that reads what the server sends, without blocking.
class Viewer {
public:
    explicit Viewer(const std::string& path, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~Viewer() { ::close(m_fd); }
    // Reads what has arrived; false once the server closed the connection.
    bool poll()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, size_t(n));
                continue;
            }
            return !(n == 0);
        }
    }
    bool waitFor(const std::string& what, int timeoutMs = 10000)
    {
        return VnTest::waitFor(
            [&] {
                poll();
                return text.find(what) != std::string::npos;
            },
            timeoutMs);
    }
    bool waitClosed()
    {
        return VnTest::waitFor([&] { return !poll(); }, 8000);
    }
    std::vector<VnTrcLines::TraceRecord> records() const
    {
        std::vector<VnTrcLines::TraceRecord> out;
        size_t start = 0;
        while (start < text.size()) {
            const size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                break;
            out.push_back(VnTrcLines::parseLine(std::string_view(text).substr(start, nl - start)));
            start = nl + 1;
        }
        return out;
    }

    bool connected = false;
    std::string text;

private:
    int m_fd = -1;
};

// What a viewer got of the writer lines "TAG INDEX": lines per tag, whether each tag's
// indices follow each other (a drop marker may leave a gap), the drop counts.
struct Tally {
    std::map<std::string, int> received;
    uint64_t dropped = 0;
    bool ordered = true;
    int of(const std::string& tag) const
    {
        const auto it = received.find(tag);
        return it == received.end() ? 0 : it->second;
    }
};
Tally tally(const std::vector<VnTrcLines::TraceRecord>& records, size_t from = 0)
{
    Tally t;
    std::map<std::string, int> next;
    for (size_t i = from; i < records.size(); ++i) {
        const VnTrcLines::TraceRecord& r = records[i];
        if (r.kind == VnTrcLines::Kind::Dropped) {
            t.dropped += r.droppedCount;
            next.clear();
            continue;
        }
        char tag[16] = {};
        int index = -1;
        if (std::sscanf(r.raw.c_str(), "%15s %d", tag, &index) != 2) {
            t.ordered = false;
            continue;
        }
        // Lines of "k" and "w" are numbered; the others are "tag 0" each time.
        if ((tag == std::string("k") || tag == std::string("w")) && next.count(tag)
            && next[tag] != index)
            t.ordered = false;
        next[tag] = index + 1;
        ++t.received[tag];
    }
    return t;
}

// Writes lines "tag 0" until the viewer has one after everything it had queued
// (after a drop marker, if it got one); counts the lines written.
bool pump(const World& w, Viewer& v, const std::string& tag, int* written)
{
    return VnTest::waitFor(
        [&] {
            v.poll();
            const size_t marker = v.text.rfind(" LINES DROPPED BY THE view SINK <<<<\n");
            const size_t from = marker == std::string::npos ? 0 : marker;
            if (v.text.find("\n" + tag + " 0 ", from) != std::string::npos)
                return true;
            w.write(tag, 1);
            ++*written;
            return false;
        },
        10000);
}

// Waits until every line of the tags written so far has reached the viewer or was
// counted as dropped: the last lines a pump wrote may still be on their way.
bool settled(Viewer& v, const std::vector<std::string>& tags, uint64_t written)
{
    return VnTest::waitFor(
        [&] {
            v.poll();
            const Tally t = tally(v.records());
            uint64_t n = t.dropped;
            for (const std::string& tag : tags)
                n += uint64_t(t.of(tag));
            return n >= written;
        },
        10000);
}

} // namespace

TEST(ViewSink, ServesTheKeptLinesThenLiveOnesAndAStuckViewerSlowsNobody)
{
    World w;
    w.setting("VN_TRC_TRACE_VIEW_QUEUE_SIZE", 2000);
    w.startServer();
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile | VnTrcFlag::SinkTraceView) });
    ASSERT_TRUE(VnTest::waitFor([&] { return w.serving(); }, 5000));
    // The socket is bound, then given its mode: the name may be there a moment before.
    struct stat st { };
    VnTest::waitFor(
        [&] { return ::lstat(w.socketPath().c_str(), &st) == 0 && (st.st_mode & 0777) == 0660u; },
        5000);
    ASSERT_EQ(::lstat(w.socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    w.write("k", 100);
    ASSERT_TRUE(VnTest::waitFor([&] { return w.fileLines() == 100; }, 8000));
    Viewer live(w.socketPath());
    ASSERT_TRUE(live.connected);
    ASSERT_TRUE(live.waitFor("k 99 "));
    EXPECT_EQ(live.text, VnTest::readFile(QString::fromStdString(w.traceFile())).toStdString())
        << "the kept lines are the lines of the file";

    // A viewer that never reads, with a small socket buffer.
    Viewer stuck(w.socketPath(), 4096);
    ASSERT_TRUE(stuck.connected);
    constexpr int kMore = 30000;
    w.write("w", kMore, 100);
    w.write("end", 1);
    ASSERT_TRUE(VnTest::waitFor([&] { return w.fileLines() == 100 + kMore + 1; }, 20000))
        << "the file sink got every line while a viewer was stuck";
    int endWritten = 1;
    ASSERT_TRUE(pump(w, live, "end", &endWritten))
        << "the live viewer goes on while the other is stuck";
    settled(live, { "w", "end" }, uint64_t(kMore + endWritten));
    const Tally l = tally(live.records());
    EXPECT_TRUE(l.ordered);
    EXPECT_EQ(l.of("k"), 100);
    EXPECT_EQ(l.of("w") + l.dropped, uint64_t(kMore + endWritten - l.of("end")));
    EXPECT_TRUE(stuck.text.empty());

    // The stuck viewer's queue (2000 lines) overflowed. Once it reads and its queue
    // has room, the next line brings the drop count first.
    int lastWritten = 0;
    ASSERT_TRUE(pump(w, stuck, "last", &lastWritten));
    settled(stuck, { "w", "end", "last" }, uint64_t(kMore + endWritten + lastWritten));
    const std::vector<VnTrcLines::TraceRecord> records = stuck.records();
    ASSERT_GT(records.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(records[size_t(i)].raw.substr(0, 2 + std::to_string(i).size() + 1),
            "k " + std::to_string(i) + " ");
    const Tally t = tally(records);
    EXPECT_TRUE(t.ordered);
    EXPECT_GT(t.dropped, 0u);
    EXPECT_GT(t.of("w"), 0) << "what fitted into its queue came through";
    // Every line once and in order, or counted as dropped.
    EXPECT_EQ(t.of("w") + t.of("end") + t.dropped,
        uint64_t(kMore + endWritten + lastWritten - t.of("last")));
}

// Lines that wait in the ring for the server that their writer starts are kept for the
// view like every later line: the first thing the new server reads reaches a viewer
// that connects afterwards, not only the file.
TEST(ViewSink, LinesReadAsTheServerStartsAreKeptForTheView)
{
    World w;
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile | VnTrcFlag::SinkTraceView) });
    constexpr int kLines = 300;
    w.write("k", kLines); // no server runs: the writer starts one
    ASSERT_TRUE(VnTest::waitFor([&] { return w.serving() && w.fileLines() >= kLines; }, 10000))
        << w.fileLines() << " lines in the file";
    Viewer v(w.socketPath());
    ASSERT_TRUE(v.connected);
    ASSERT_TRUE(v.waitFor("k " + std::to_string(kLines - 1) + " "));
    const Tally t = tally(v.records());
    EXPECT_EQ(t.of("k"), kLines) << v.text.substr(0, 200);
    EXPECT_TRUE(t.ordered);
}

TEST(ViewSink, BitOffClosesTheViewersAndRemovesTheSocketBitOnServesAnew)
{
    World w;
    w.startServer();
    // The trace file tells when the server has read a line.
    w.probe({ "set-common", hex(VnTrcFlag::SinkFile | VnTrcFlag::SinkTraceView) });
    ASSERT_TRUE(VnTest::waitFor([&] { return w.serving(); }, 5000));
    w.write("a", 3);
    Viewer first(w.socketPath());
    ASSERT_TRUE(first.waitFor("a 2 "));

    w.probe({ "clear-common", hex(VnTrcFlag::SinkTraceView) });
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(VnTest::waitFor([&] { return !w.serving(); }, 5000));
    w.write("b", 2); // not kept: the bit is off
    // The server hands a line to the view when the bit is on as it reads the line: the
    // bit goes on again once these were read.
    ASSERT_TRUE(VnTest::waitFor(
        [&] { return VnTest::readFile(QString::fromStdString(w.traceFile())).contains("b 1 "); },
        8000));

    w.probe({ "set-common", hex(VnTrcFlag::SinkTraceView) });
    ASSERT_TRUE(VnTest::waitFor([&] { return w.serving(); }, 5000));
    w.write("c", 1);
    Viewer second(w.socketPath());
    ASSERT_TRUE(second.waitFor("c 0 "));
    EXPECT_EQ(second.text.find("a 0"), std::string::npos) << "lines of before are forgotten";
    EXPECT_EQ(second.text.find("b 0"), std::string::npos);
    EXPECT_EQ(w.windowsStarted(), 0) << "no display";
    EXPECT_NE(w.serverLog().find("no display"), std::string::npos);
}

TEST(ViewSink, APlantedNameIsLeftAloneAndReportedAStaleSocketOfOursIsReplaced)
{
    World w;
    const std::string target = w.dir + "/target";
    VnTest::writeFile(QString::fromStdString(target), "keep");
    ASSERT_EQ(::symlink(target.c_str(), w.socketPath().c_str()), 0);
    w.startServer();
    w.probe({ "set-common", hex(VnTrcFlag::SinkTraceView) });
    ASSERT_TRUE(
        VnTest::waitFor([&] { return (w.commonFlags() & VnTrcFlag::ServerError) != 0; }, 5000));
    EXPECT_NE(w.serverLog().find("cannot serve on"), std::string::npos) << w.serverLog();
    struct stat st { };
    ASSERT_EQ(::lstat(w.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(VnTest::readFile(QString::fromStdString(target)), "keep");

    // A socket nobody listens on, left by a killed server of this user, is replaced
    // once bit 27 is cleared.
    ASSERT_EQ(::unlink(w.socketPath().c_str()), 0);
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", w.socketPath().c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(stale);
    w.probe({ "clear-common", hex(VnTrcFlag::ServerError) });
    ASSERT_TRUE(VnTest::waitFor([&] { return Viewer(w.socketPath()).connected; }, 8000));
    w.write("s", 1);
    Viewer v(w.socketPath());
    EXPECT_TRUE(v.waitFor("s 0 "));
}

TEST(ViewSink, StartsTheWindowOnADisplayWhenNoViewerComesAndNotAgainAtOnce)
{
    {
        World w(true);
        w.startServer();
        w.probe({ "set-common", hex(VnTrcFlag::SinkTraceView) });
        ASSERT_TRUE(VnTest::waitFor([&] { return w.windowsStarted() == 1; }, 8000))
            << w.serverLog();
        // Switched off and on again at once: no second window so soon.
        w.probe({ "clear-common", hex(VnTrcFlag::SinkTraceView) });
        ASSERT_TRUE(VnTest::waitFor([&] { return !w.serving(); }, 5000));
        w.probe({ "set-common", hex(VnTrcFlag::SinkTraceView) });
        ASSERT_TRUE(VnTest::waitFor(
            [&] { return w.serverLog().find("not again yet") != std::string::npos; }, 8000));
        EXPECT_EQ(w.windowsStarted(), 1);
    }
    {
        World w(true);
        w.startServer();
        w.probe({ "set-common", hex(VnTrcFlag::SinkTraceView) });
        ASSERT_TRUE(VnTest::waitFor([&] { return w.serving(); }, 5000));
        Viewer v(w.socketPath());
        ASSERT_TRUE(v.connected);
        ASSERT_TRUE(VnTest::waitFor(
            [&] {
                return w.serverLog().find("a viewer is connected, no window started")
                    != std::string::npos;
            },
            8000));
        EXPECT_EQ(w.windowsStarted(), 0);
    }
}
