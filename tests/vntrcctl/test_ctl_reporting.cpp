// vntrcctl says what is wrong instead of pretending: which trace directory it uses,
// that nothing has traced there yet (without creating anything), why the directory
// cannot be used, and why no trace server runs. Each case runs the tool in a world of
// its own (HMI directory, TMPDIR and so its service block).
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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
        QDir().mkpath(dir + "/hmi");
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

namespace {

// Runs vntrcctl on a pseudo terminal in directory dir (VN_HMI_DIRS as given, unset when
// empty) until it printed text or 10 s passed, then a little longer (to see whether it
// says it again), and stops it. Returns what it printed.
std::string onTerminalUntil(const QString& dir, const std::string& hmiDirs,
    const std::vector<std::string>& args, const std::string& text)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return std::string();
    if (pid == 0) {
        if (::chdir(QFile::encodeName(dir).constData()) != 0)
            _exit(126);
        if (hmiDirs.empty())
            ::unsetenv("VN_HMI_DIRS");
        else
            ::setenv("VN_HMI_DIRS", hmiDirs.c_str(), 1);
        ::setenv("TMPDIR", QFile::encodeName(dir + "/tmp").constData(), 1);
        const std::string tool = VnTest::tool("vntrcctl");
        std::vector<char*> argv = { const_cast<char*>(tool.c_str()) };
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    const auto drain = [&] {
        char buf[4096];
        pollfd p { master, POLLIN, 0 };
        while (::poll(&p, 1, 20) > 0) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, size_t(n));
        }
    };
    VnTest::waitFor(
        [&] {
            drain();
            return out.find(text) != std::string::npos;
        },
        10000);
    // Longer than a few polls of the follow loop.
    for (int i = 0; i < 40; ++i)
        drain();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return out;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// A mistyped VN_HMI_DIRS would make a whole directory chain: the commands that make the
// trace directory make it only inside an HMI directory that exists, unless asked to.
TEST(CtlReporting, RefusesATraceDirectoryWhoseHmiDirectoryIsMissing)
{
    const QString dir = freshDir("typo");
    const std::string typo = (dir + "/hmii").toStdString();
    const std::vector<std::vector<std::string>> changers = {
        { "on" },
        { "set", "VNTrc", "timestamp", "on" },
        { "level", "VNTrc", "3" },
        { "filter", "off" },
        { "settings", "set", "VN_TRC_FILESIZE", "100" },
        { "deactivate" },
    };
    for (const std::vector<std::string>& command : changers) {
        SCOPED_TRACE(command[0]);
        const Result r = ctlIn(dir, command, toolsPath(), typo);
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_NE(r.output.find("vntrcctl: " + command[0] + ": the directory " + typo
                      + " (the last of VN_HMI_DIRS) does not exist, so the trace directory " + typo
                      + "/trace is not made: check VN_HMI_DIRS for a typo"),
            std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("VNTRC_CREATE_DIRS=1"), std::string::npos) << r.output;
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(typo)));
    }
    // Asked for, the chain is made.
    const Result made = VnTest::runTool("vntrcctl", { "on" },
        { "VN_HMI_DIRS=" + typo + "/deeper", "TMPDIR=" + (dir + "/tmp").toStdString(),
            "PATH=" + toolsPath(), "VNTRC_CREATE_DIRS=1" });
    EXPECT_EQ(made.code, 0) << made.output;
    EXPECT_TRUE(QFileInfo(QString::fromStdString(typo + "/deeper/trace")).isDir());
    // An HMI directory that exists gets its trace directory without being asked.
    QDir().mkpath(dir + "/hmi");
    const Result inside = ctlIn(dir, { "on" }, toolsPath());
    EXPECT_EQ(inside.code, 0) << inside.output;
    EXPECT_TRUE(QFileInfo(dir + "/hmi/trace").isDir());
}

// log -f on a trace file that is not there says once what it waits for and what makes
// it appear, instead of waiting without a word.
TEST(CtlReporting, FollowingSaysWhatItWaitsFor)
{
    const QString dir = freshDir("waiting");
    QDir().mkpath(dir + "/hmi");
    struct Case {
        const char* name;
        std::string hmiDirs;
        std::vector<std::string> args;
        std::string says;
        std::string hint; // empty: no VN_HMI_DIRS hint
    };
    const Case cases[] = {
        { "VN_HMI_DIRS unset", "", { "log", "-f" }, "vntrcctl: log: waiting for ",
            "VN_HMI_DIRS is not set, so the trace directory is " + (dir + "/trace").toStdString()
                + ": set VN_HMI_DIRS to the HMI directory the programs trace in" },
        { "VN_HMI_DIRS set", (dir + "/hmi").toStdString(), { "log", "-f" },
            "vntrcctl: log: waiting for ", "" },
        { "--file", (dir + "/hmi").toStdString(),
            { "log", "-f", "--file", (dir + "/none.out").toStdString() },
            "vntrcctl: log: waiting for " + (dir + "/none.out").toStdString()
                + " to appear (it appears when something writes it)",
            "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = onTerminalUntil(dir, c.hmiDirs, c.args, c.says);
        EXPECT_EQ(count(out, c.says), 1u) << out;
        if (c.args.size() == 2) {
            EXPECT_NE(out.find("vntrcctl set VNTrc file on"), std::string::npos) << out;
        }
        if (c.hint.empty()) {
            EXPECT_EQ(out.find("VN_HMI_DIRS is not set"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find(c.hint), std::string::npos) << out;
        }
    }
    EXPECT_FALSE(QFileInfo::exists(dir + "/trace")) << "following creates nothing";
}
