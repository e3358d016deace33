// A trace server that cannot start is never silent: a writer whose start of vntrcsvc
// fails writes one line saying why to the debug text file, once per cause however many
// lines it writes, and tries again at most every 250 ms instead of on every line. The
// statement that starts the server never waits for it, whether it fails or comes up.
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <csignal>
#include <string>
#include <sys/stat.h>

namespace {

constexpr int kLines = 300;
const char kDebugTag[] = "VnTrc::startTraceServer: ";

struct StartCase {
    const char* name;
    // Shell text of the vntrcsvc placed on PATH; null: no such program at all.
    const char* script;
    bool executable;
    const char* expected; // what the debug line says
};

// Each fake server counts its starts in the file named by STARTS.
const StartCase kCases[] = {
    { "missing", nullptr, false, "vntrcsvc not found on PATH (" },
    { "notexecutable", "#!/bin/sh\necho started >>\"$STARTS\"\n", false,
        "vntrcsvc is not executable" },
    { "crashing",
        "#!/bin/sh\necho started >>\"$STARTS\"\n"
        "echo 'vntrcsvc: error while loading shared libraries: libvntrc.so.1: cannot open "
        "shared object file' >&2\necho 'second line' >&2\nexit 127\n",
        true,
        "vntrcsvc exited at once: vntrcsvc: error while loading shared libraries: "
        "libvntrc.so.1: cannot open shared object file\n" },
    { "silent", "#!/bin/sh\necho started >>\"$STARTS\"\nexit 3\n", true,
        "vntrcsvc exited at once without a word\n" },
    { "hanging", "#!/bin/sh\necho started >>\"$STARTS\"\nsleep 4\n", true,
        ") runs but has not attached to the trace area in " },
};

QString workDir(const char* name)
{
    const char* work = std::getenv("VNTRC_TEST_WORKDIR");
    const QString dir = QString::fromLocal8Bit(work ? work : "/tmp") + "/" + name;
    QDir().mkpath(dir);
    return dir;
}

// The time the first line took (its append and the server start), from the writer's
// output; -1 when it is missing.
long long firstLineUs(const std::string& out)
{
    const size_t at = out.find("first ");
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 6);
}

// The statement that starts the server returns once the server process exists: it
// never watches the server come up (that took up to 2 s per start when it did).
constexpr long long kNoWaitBoundUs = 1000 * 1000;

QList<QByteArray> debugLines(const QString& tmp)
{
    QList<QByteArray> found;
    for (const QByteArray& line : VnTest::readFile(tmp + "/VnTrcDebug.txt").split('\n'))
        if (line.contains(kDebugTag))
            found.append(line.mid(line.indexOf(kDebugTag) + int(sizeof kDebugTag) - 1) + '\n');
    return found;
}

class StartFailure : public ::testing::TestWithParam<StartCase> { };

TEST_P(StartFailure, WritesOneDebugLineAndDoesNotRetryPerLine)
{
    const StartCase& c = GetParam();
    const QString dir = workDir(c.name);
    const QString bin = dir + "/bin";
    const QString tmp = dir + "/tmp";
    QDir().mkpath(bin);
    QDir().mkpath(tmp);
    QDir().mkpath(dir + "/hmi");
    const QString program = bin + "/vntrcsvc";
    if (c.script) {
        VnTest::writeFile(program, c.script);
        ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), c.executable ? 0755 : 0644), 0);
    }
    // A world of its own: its trace area, its service block (under TMPDIR) and a PATH
    // where only the fake server can be found.
    std::string out;
    const int rc
        = VnTest::run({ VnTest::helper("server_writer"), "--lines", std::to_string(kLines) }, &out,
            { "PATH=" + bin.toStdString() + ":/usr/bin:/bin", "TMPDIR=" + tmp.toStdString(),
                "VN_HMI_DIRS=" + (dir + "/hmi").toStdString(),
                "STARTS=" + (dir + "/starts").toStdString() });
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("stored " + std::to_string(kLines) + " of"), std::string::npos) << out;
    EXPECT_GE(firstLineUs(out), 0) << out;
    EXPECT_LT(firstLineUs(out), kNoWaitBoundUs) << out;

    const QList<QByteArray> lines = debugLines(tmp);
    ASSERT_EQ(lines.size(), 1) << VnTest::readFile(tmp + "/VnTrcDebug.txt").toStdString();
    EXPECT_TRUE(lines[0].contains(c.expected)) << lines[0].toStdString();
    // All lines within one retry interval: the program was started once, not per line.
    const QByteArray starts = VnTest::readFile(dir + "/starts");
    if (c.executable)
        EXPECT_EQ(starts.count("started"), 1) << starts.toStdString();
    else
        EXPECT_EQ(starts.count("started"), 0) << starts.toStdString();

    // The hanging one names its pid; it is not ours to wait for.
    const int at = lines[0].indexOf("(pid ");
    if (at >= 0)
        ::kill(lines[0].mid(at + 5).split(')').first().toInt(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Causes, StartFailure, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// The real server on PATH: it comes up, and nothing is written about its start.
TEST(StartSuccess, WritesNothingToTheDebugFile)
{
    const QString dir = workDir("working");
    const QString tmp = dir + "/tmp";
    QDir().mkpath(tmp);
    std::string out;
    const std::string path = VnTest::tool("vntrcsvc");
    const std::string bin = path.substr(0, path.rfind('/'));
    ASSERT_EQ(VnTest::run({ VnTest::helper("server_writer"), "--lines", "10" }, &out,
                  { "PATH=" + bin + ":/usr/bin:/bin", "TMPDIR=" + tmp.toStdString(),
                      "VN_HMI_DIRS=" + (dir + "/hmi").toStdString() }),
        0)
        << out;
    EXPECT_GE(firstLineUs(out), 0) << out;
    EXPECT_LT(firstLineUs(out), kNoWaitBoundUs) << out;
    EXPECT_TRUE(debugLines(tmp).isEmpty())
        << VnTest::readFile(tmp + "/VnTrcDebug.txt").toStdString();
    // The server it started holds the lock of that trace area; end it.
    const QByteArray pid = VnTest::readFile(dir + "/hmi/trace/.vntrc.serverLock").trimmed();
    ASSERT_GT(pid.toInt(), 0);
    ::kill(pid.toInt(), SIGTERM);
}

} // namespace
