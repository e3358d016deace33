// vntrcctl says what is wrong instead of pretending: which trace directory it uses,
// that nothing has traced there yet (without creating anything), why the directory
// cannot be used, and why no trace server runs. Each case runs the tool in a world of
// its own (HMI directory, TMPDIR and so its service block).
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Result = VnTest::ToolResult;

QString freshDir(const std::string& name)
{
    const char* work = std::getenv("VNTRC_TEST_WORKDIR");
    const QString dir
        = QString::fromLocal8Bit(work ? work : "/tmp") + "/" + QString::fromStdString(name);
    QDir(dir).removeRecursively();
    QDir().mkpath(dir + "/tmp");
    return dir;
}

// Runs the tool in world dir: HMI directory dir/hmi (unless hmiDirs is given), TMPDIR
// dir/tmp, and PATH as given.
Result ctlIn(const QString& dir, const std::vector<std::string>& args, const std::string& path,
    const std::string& hmiDirs = std::string())
{
    return VnTest::runTool("vntrcctl", args,
        { "VN_HMI_DIRS=" + (hmiDirs.empty() ? (dir + "/hmi").toStdString() : hmiDirs),
            "TMPDIR=" + (dir + "/tmp").toStdString(), "PATH=" + path });
}

std::string toolsPath()
{
    const std::string svc = VnTest::tool("vntrcsvc");
    return svc.substr(0, svc.rfind('/')) + ":/usr/bin:/bin";
}

QStringList entriesBelow(const QString& dir)
{
    QStringList all;
    for (const QFileInfo& f :
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        all << f.fileName();
    return all;
}

TEST(CtlReporting, ReadingCommandsCreateNoTraceArea)
{
    const std::vector<std::vector<std::string>> readers = {
        { "status" },
        { "status", "--json" },
        { "modules" },
        { "modules", "--json" },
        { "settings" },
        { "save", "out.ini" },
        { "backup" },
    };
    for (const auto& args : readers) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const QString dir = freshDir("reader");
        QDir().mkpath(dir + "/hmi");
        const Result r = ctlIn(dir, args, toolsPath());
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_NE(r.output.find("vntrcctl: " + args[0] + ": nothing has traced in "
                      + (dir + "/hmi/trace").toStdString() + " yet"),
            std::string::npos)
            << r.output;
        EXPECT_TRUE(entriesBelow(dir + "/hmi").isEmpty())
            << entriesBelow(dir + "/hmi").join(' ').toStdString();
    }
}

TEST(CtlReporting, SaysWhichTraceDirectoryItUsesWithoutVnHmiDirs)
{
    const QString dir = freshDir("nohmi");
    std::string out;
    const int rc
        = VnTest::run({ "/bin/sh", "-c", "cd \"$0\" && exec env -u VN_HMI_DIRS \"$1\" status 2>&1",
                          dir.toStdString(), VnTest::tool("vntrcctl") },
            &out, { "TMPDIR=" + (dir + "/tmp").toStdString() });
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("vntrcctl: VN_HMI_DIRS is not set: using the trace directory "
                  + (dir + "/trace").toStdString() + "\n"),
        std::string::npos)
        << out;
    EXPECT_FALSE(QFileInfo::exists(dir + "/trace"));
}

TEST(CtlReporting, NamesWhyTheTraceDirectoryCannotBeUsed)
{
    struct Case {
        const char* name;
        const char* file; // made a plain file, relative to the world
        const char* hmi; // VN_HMI_DIRS relative to the world
        const char* shown; // the path the message names
    };
    const Case cases[] = {
        { "hmi is a file", "hmi", "hmi", "hmi/trace" },
        { "trace is a file", "hmi/trace", "hmi", "hmi/trace" },
        { "a parent is a file", "base", "base/hmi", "base/hmi/trace" },
    };
    for (const Case& c : cases)
        for (const char* command : { "status", "on" }) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            const QString dir = freshDir("unusable");
            QDir().mkpath(QFileInfo(dir + "/" + c.file).absolutePath());
            VnTest::writeFile(dir + "/" + c.file, "not a directory");
            const Result r
                = ctlIn(dir, { command }, toolsPath(), (dir + "/" + c.hmi).toStdString());
            EXPECT_EQ(r.code, 1) << r.output;
            EXPECT_NE(r.output.find(std::string("vntrcctl: ") + command + ": "
                          + (dir + "/" + c.shown).toStdString() + ": Not a directory\n"),
                std::string::npos)
                << r.output;
            EXPECT_EQ(r.output.find("VnTrcDebug.txt"), std::string::npos) << r.output;
        }
}

// As root, the tool runs as nobody (setpriv), for whom the permissions hold.
TEST(CtlReporting, NamesAPermissionProblem)
{
    const bool root = ::geteuid() == 0;
    if (root && ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "root may write everywhere, and setpriv is missing";
    const QString dir = freshDir("denied");
    QDir().mkpath(dir + "/hmi/trace");
    // The world is open to the other user up to the trace directory, which it may not write.
    for (QString d = dir; d.size() > 1; d = QFileInfo(d).absolutePath()) {
        if (d == QDir::rootPath()
            || !d.startsWith(QString::fromLocal8Bit(std::getenv("VNTRC_TEST_WORKDIR"))))
            break;
        ::chmod(QFile::encodeName(d).constData(), 0777);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(dir + "/hmi/trace").constData(), 0555), 0);
    std::vector<std::string> argv = { "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1" };
    if (root)
        argv.insert(
            argv.end(), { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" });
    argv.insert(argv.end(), { VnTest::tool("vntrcctl"), "on" });
    std::string out;
    const int rc = VnTest::run(argv, &out,
        { "VN_HMI_DIRS=" + (dir + "/hmi").toStdString(),
            "TMPDIR=" + (dir + "/tmp").toStdString() });
    ::chmod(QFile::encodeName(dir + "/hmi/trace").constData(), 0755);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(
        out.find("vntrcctl: on: " + (dir + "/hmi/trace").toStdString() + ": Permission denied\n"),
        std::string::npos)
        << out;
}

// The commands after which a server must run say why none does, and fail.
TEST(CtlReporting, SaysWhyNoTraceServerRuns)
{
    struct Case {
        const char* name;
        const char* script; // the vntrcsvc on PATH; null: none
        std::vector<std::string> command;
        const char* message;
    };
    const Case cases[] = {
        { "missing", nullptr, { "activate" },
            "vntrcctl: activate: no trace server runs: vntrcsvc not found on PATH (" },
        { "missing", nullptr, { "set", "VNTrc", "! datasink: file", "on" },
            "vntrcctl: set: no trace server runs: vntrcsvc not found on PATH (" },
        { "missing", nullptr, { "status" },
            "vntrcctl: status: no trace server runs: vntrcsvc not found on PATH (" },
        { "crashing",
            "#!/bin/sh\necho 'libvntrc.so.1: cannot open shared object file' >&2\nexit 127\n",
            { "activate" }, "vntrcctl: activate: no trace server runs: " },
        { "crashing",
            "#!/bin/sh\necho 'libvntrc.so.1: cannot open shared object file' >&2\nexit 127\n",
            { "set", "VNTrc", "stdout", "on" }, "vntrcctl: set: no trace server runs: " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.command[0]);
        const QString dir = freshDir("noserver");
        QDir().mkpath(dir + "/bin");
        std::string exitedAtOnce;
        if (c.script) {
            VnTest::writeFile(dir + "/bin/vntrcsvc", c.script);
            ::chmod(QFile::encodeName(dir + "/bin/vntrcsvc").constData(), 0755);
            exitedAtOnce = (dir + "/bin/vntrcsvc").toStdString()
                + " exited at once: libvntrc.so.1: cannot open shared object file\n";
        }
        const std::string path = (dir + "/bin").toStdString() + ":/usr/bin:/bin";
        ASSERT_EQ(ctlIn(dir, { "off" }, path).code, 0); // makes the area
        const Result r = ctlIn(dir, c.command, path);
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(exitedAtOnce), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("activated"), std::string::npos) << "a failure is no success";
    }
}

TEST(CtlReporting, FollowsTheConventionsOfACommandLineTool)
{
    std::string out;
    ASSERT_EQ(VnTest::run({ VnTest::tool("vntrcctl"), "--version" }, &out), 0);
    EXPECT_EQ(out.rfind("vntrcctl ", 0), 0u) << out;
    ASSERT_EQ(VnTest::run({ VnTest::tool("vntrcsvc"), "--version" }, &out), 0);
    EXPECT_EQ(out.rfind("vntrcsvc ", 0), 0u) << out;

    // One line per command, with what it does.
    ASSERT_EQ(VnTest::run({ VnTest::tool("vntrcctl"), "--help" }, &out), 0);
    for (const char* command : { "modules", "set", "level", "on", "off", "filter", "save", "load",
             "activate", "deactivate", "backup", "restore", "settings", "status" }) {
        const std::string start = std::string("\n  ") + command + " ";
        const size_t at = out.find(start);
        ASSERT_NE(at, std::string::npos) << command << "\n" << out;
        EXPECT_EQ(out.find(start, at + 1), std::string::npos) << command;
        const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        EXPECT_GT(line.size(), start.size() + 10) << line;
    }

    // Wrong usage: a short usage line and the hint, not the whole help.
    struct Wrong {
        std::vector<std::string> argv;
        const char* first;
    };
    const Wrong wrongs[] = {
        { { VnTest::tool("vntrcctl"), "--frob" }, "vntrcctl: unknown option \"--frob\"\n" },
        { { VnTest::tool("vntrcctl") }, "Usage: vntrcctl COMMAND" },
        { { VnTest::tool("vntrcsvc"), "--frob" }, "vntrcsvc: unknown option \"--frob\"\n" },
    };
    for (const Wrong& w : wrongs) {
        std::vector<std::string> argv = { "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1" };
        argv.insert(argv.end(), w.argv.begin(), w.argv.end());
        EXPECT_EQ(VnTest::run(argv, &out), 2) << out;
        EXPECT_EQ(out.rfind(w.first, 0), 0u) << out;
        EXPECT_NE(out.find("--help'"), std::string::npos) << out;
        EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 3) << out;
    }

    // The server lists the signals it handles.
    ASSERT_EQ(VnTest::run({ VnTest::tool("vntrcsvc"), "--help" }, &out), 0);
    for (const char* signal : { "SIGHUP", "SIGTERM", "SIGINT" })
        EXPECT_NE(out.find(signal), std::string::npos) << signal;
}

} // namespace
