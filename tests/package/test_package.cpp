// The installed package: "cmake --install" of this build into a fresh prefix gives the
// library with its SONAME, the headers, the programs, a CMake package that another
// project builds against with find_package(VnTrc), and a pkg-config file that works
// from the prefix it was installed to.
#include "support/testsupport.h"
#include "vntrc/vntrc.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <cxxabi.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

// Runs a shell command line; standard error is folded into the output.
// A library built with a sanitizer needs its consumers built with the same one (its
// runtime must come first in the program).
#if defined(__SANITIZE_ADDRESS__)
const std::string kSanitizerFlags = "-fsanitize=address,undefined";
#elif defined(__SANITIZE_THREAD__)
const std::string kSanitizerFlags = "-fsanitize=thread";
#else
const std::string kSanitizerFlags;
#endif

int sh(const std::string& command, std::string* output = nullptr)
{
    std::string ignored;
    return VnTest::run({ "/bin/sh", "-c", command + " 2>&1" }, output ? output : &ignored);
}

std::string quoted(const QString& path)
{
    return "'" + path.toStdString() + "'";
}

QString buildDir()
{
    return QDir::cleanPath(QStringLiteral(VNTRC_TOOLS_BIN_DIR "/.."));
}

class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* work = std::getenv("VNTRC_TEST_WORKDIR");
        s_prefix = QString::fromLocal8Bit(work ? work : "/tmp") + QStringLiteral("/prefix");
        QDir(s_prefix).removeRecursively();
        s_installRc = sh("cmake --install " + quoted(buildDir()) + " --prefix " + quoted(s_prefix),
            &s_installLog);
        // The library directory depends on the prefix (lib, or lib/<multiarch> under /usr).
        std::string found;
        sh("cd " + quoted(s_prefix) + " && find . -name libvntrc.so.2 | head -1", &found);
        while (!found.empty() && (found.back() == '\n'))
            found.pop_back();
        s_libDir
            = QFileInfo(s_prefix + QLatin1Char('/') + QString::fromStdString(found)).absolutePath();
    }

    static QString s_prefix;
    static QString s_libDir;
    static int s_installRc;
    static std::string s_installLog;
};

QString Package::s_prefix;
QString Package::s_libDir;
int Package::s_installRc = -1;
std::string Package::s_installLog;

TEST_F(Package, InstallsLibraryHeadersProgramsAndPackageFiles)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    ASSERT_TRUE(QFileInfo::exists(s_libDir + "/libvntrc.so.2")) << s_installLog;
    EXPECT_TRUE(QFileInfo(s_libDir + "/libvntrc.so").isSymLink());
    std::string dynamic;
    ASSERT_EQ(sh("readelf -d " + quoted(s_libDir + "/libvntrc.so"), &dynamic), 0);
    EXPECT_NE(dynamic.find("Library soname: [libvntrc.so.2]"), std::string::npos) << dynamic;

    for (const char* header : { "vntrc.h", "vntrc_export.h", "vntrcpoint.h", "vnhub.h",
             "vntrckeybitset.h", "vntrcconfig.h", "vntrclock.h", "vnver.h" })
        EXPECT_TRUE(QFileInfo::exists(s_prefix + "/include/vntrc/" + header)) << header;
    // Internals stay in the source tree.
    EXPECT_FALSE(QFileInfo::exists(s_prefix + "/include/vntrc/vntrc_p.h"));

    EXPECT_TRUE(QFileInfo(s_prefix + "/bin/vntrcctl").isExecutable());
    if (QFileInfo::exists(QStringLiteral(VNTRC_TOOLS_BIN_DIR "/vntrcsvc/vntrcsvc"))) {
        EXPECT_TRUE(QFileInfo(s_prefix + "/bin/vntrcsvc").isExecutable());
    }

    const QString cmakeDir = s_libDir + "/cmake/VnTrc";
    EXPECT_TRUE(QFileInfo::exists(cmakeDir + "/VnTrcConfig.cmake"));
    EXPECT_TRUE(QFileInfo::exists(cmakeDir + "/VnTrcConfigVersion.cmake"));
    // ACE is a private dependency of the library: a consumer must not need it.
    EXPECT_TRUE(VnTest::readFile(cmakeDir + "/VnTrcTargets.cmake").contains("VnTrc::vntrc"));
    for (const QFileInfo& file : QDir(cmakeDir).entryInfoList({ "VnTrcTargets*.cmake" })) {
        const QByteArray text = VnTest::readFile(file.absoluteFilePath());
        EXPECT_FALSE(text.contains("PkgConfig::") || text.contains("libACE"))
            << file.fileName().toStdString();
    }
}

// What an application can link: the classes and namespaces of the API in include/vntrc,
// and the process-wide records of the library that the trace-point macros of those
// headers reach (VnTrc_, and VnTrcPoint_ when it has a symbol). Nothing of the
// internals (VnTrcInternal, VnHubInternal, VnTrcSettings, the rest of VnPlatform, the
// records of src/) and no instance of a standard library template. This is the one
// list; docs/architecture.md ("What the library exports") explains it.
const char* const kExportedScopes[] = {
    "VnTrc", // the trace object and the library's static operations
    "VnTrc_", // process-wide state: the attached area, the common flags word
    "VnTrcPoint_", // what a trace statement's expansion calls
    "VnTrcConfig", // trace-file geometry and the settings' strings
    "VnTrcKeyBitSet", // key-bit-set files
    "VnTrcLock", // the lock files of the trace directory
    "VnHub", // text formatting for trace statements
    "VnHmiEx", // exceptions of the settings classes
    "VnHmiFileAccessQt", // settings-file access
    "VnHmiSettingsQt", // settings files
    "VnPlatform::QtLockedFile", // base class of VnTrcLock
};
const char* const kExportedFunctions[] = {
    "vnVerGetVersion", // the version record, C linkage
};

// The class or function a demangled dynamic symbol belongs to is exported.
bool exportedByTheApi(std::string name)
{
    // AddressSanitizer adds an indicator of its own to every exported variable
    // ("__odr_asan." and the variable's mangled name): it belongs to that variable.
    const std::string asanIndicator = "__odr_asan.";
    if (name.starts_with(asanIndicator)) {
        int status = -1;
        char* demangled
            = abi::__cxa_demangle(name.c_str() + asanIndicator.size(), nullptr, nullptr, &status);
        name = status == 0 ? std::string(demangled) : name.substr(asanIndicator.size());
        std::free(demangled);
    }
    for (const char* prefix :
        { "typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ", "guard variable for " })
        if (name.starts_with(prefix)) {
            name.erase(0, std::strlen(prefix));
            break;
        }
    for (const char* function : kExportedFunctions)
        if (name == function)
            return true;
    for (const std::string scope : kExportedScopes)
        if (name == scope || name.starts_with(scope + "::"))
            return true;
    return false;
}

TEST_F(Package, LibraryExportsTheApiAndNothingElse)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    std::string symbols;
    ASSERT_EQ(sh("nm -D --defined-only -C " + quoted(s_libDir + "/libvntrc.so.2"), &symbols), 0)
        << symbols;
    std::istringstream lines(symbols);
    std::string line;
    std::string outside;
    int exported = 0;
    while (std::getline(lines, line)) {
        // "ADDRESS TYPE NAME"; the name may hold spaces.
        const size_t type = line.find(' ');
        ASSERT_NE(type, std::string::npos) << line;
        const std::string name = line.substr(type + 3);
        ++exported;
        if (!exportedByTheApi(name))
            outside += name + "\n";
    }
    EXPECT_EQ(outside, "") << "exported, but not part of the API";
    // The API is there: the statement path, the version record, a class's type.
    EXPECT_NE(symbols.find("VnTrc::_trace("), std::string::npos) << symbols;
    EXPECT_NE(symbols.find("vnVerGetVersion"), std::string::npos) << symbols;
    EXPECT_NE(symbols.find("typeinfo for VnTrcLock"), std::string::npos) << symbols;
    EXPECT_GT(exported, 100);
}

// The system integration: the server's systemd unit names the installed server, the
// man pages and the bash completion of vntrcctl are installed, and the completion
// offers the bit names of the running system through the installed vntrcctl.
TEST_F(Package, InstallsUnitManPagesAndCompletion)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    const QString unit = s_prefix + "/lib/systemd/system/vntrcsvc.service";
    if (QFileInfo::exists(QStringLiteral(VNTRC_TOOLS_BIN_DIR "/vntrcsvc/vntrcsvc"))) {
        const QByteArray text = VnTest::readFile(unit);
        EXPECT_TRUE(text.contains(("ExecStart=" + s_prefix + "/bin/vntrcsvc -Quiet\n").toUtf8()))
            << text.constData();
        EXPECT_TRUE(text.contains("Restart=on-failure\n"));
        EXPECT_TRUE(text.contains("ExecReload=/bin/kill -HUP $MAINPID\n"));
        // Least rights: an account of its own (made by sysusers.d), no capabilities.
        EXPECT_TRUE(text.contains("User=vntrc\n"));
        EXPECT_TRUE(text.contains("NoNewPrivileges=yes\n"));
        EXPECT_TRUE(text.contains("ProtectSystem=strict\n"));
        EXPECT_TRUE(
            VnTest::readFile(s_prefix + "/lib/sysusers.d/vntrcsvc.conf").contains("u vntrc "));
        // systemd's own check finds no key in the wrong section and none it does not know.
        std::string verify;
        if (sh("command -v systemd-analyze", &verify) == 0) {
            sh("systemd-analyze verify " + quoted(unit), &verify);
            EXPECT_EQ(verify.find("Unknown key"), std::string::npos) << verify;
            EXPECT_EQ(verify.find("Unknown section"), std::string::npos) << verify;
            EXPECT_EQ(verify.find("Invalid"), std::string::npos) << verify;
        }
    }
    std::string out;
    const bool help2man = sh("command -v help2man", &out) == 0;
    for (const char* program : { "vntrcsvc", "vntrcctl", "vntrcview" }) {
        if (!help2man || !QFileInfo::exists(s_prefix + "/bin/" + program))
            continue;
        const QByteArray page = VnTest::readFile(s_prefix + "/share/man/man1/" + program + ".1");
        EXPECT_TRUE(page.contains(".TH " + QByteArray(program).toUpper())) << program;
        EXPECT_TRUE(page.contains("\\-\\-help")) << program; // the options of its --help
    }
    const QString completion = s_prefix + "/share/bash-completion/completions/vntrcctl";
    ASSERT_TRUE(QFileInfo::exists(completion));
    // Completes "vntrcctl set VNTrc '! datasink: f" with the installed vntrcctl only.
    const std::string script = "PATH=" + quoted(s_prefix + "/bin") + ":/usr/bin:/bin; . "
        + quoted(completion)
        + "; COMP_WORDS=(vntrcctl set VNTrc '\\!\\ datasink:\\ f'); COMP_CWORD=3; _vntrcctl; "
          "printf '%s\\n' \"${COMPREPLY[@]}\"; COMP_WORDS=(vntrcctl sta); COMP_CWORD=1; _vntrcctl; "
          "printf '%s\\n' \"${COMPREPLY[@]}\"";
    ASSERT_EQ(VnTest::run({ "/bin/bash", "-c", script }, &out), 0) << out;
    EXPECT_EQ(out, "\\!\\ datasink:\\ file\nstatus\n");
}

// The man page of vntrcctl has every command's options and the sections a user looks
// for; vntrcsvc's shows its default path whole. The completion offers the options of
// log, status and modules, and bit names by their short words, ignoring case, also
// after a first bit.
TEST_F(Package, ManPagesAndCompletionCoverEveryCommand)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    std::string out;
    if (sh("command -v help2man", &out) == 0 && QFileInfo::exists(s_prefix + "/bin/vntrcctl")) {
        const QByteArray page = VnTest::readFile(s_prefix + "/share/man/man1/vntrcctl.1");
        for (const char* text :
            { ".SH EXAMPLES", ".SH ENVIRONMENT", ".SH FILES", "\\-\\-trace\\-file",
                "\\-\\-dry\\-run", "\\-\\-follow", "\\-\\-no\\-pager", "\\-\\-bit\\-names",
                "VNTRC_PAGER", "\\-\\-create", "VNTRC_CREATE_DIRS", "5 min ago", "\\-\\-host" })
            EXPECT_TRUE(page.contains(text)) << text;
        const QByteArray server = VnTest::readFile(s_prefix + "/share/man/man1/vntrcsvc.1");
        EXPECT_TRUE(server.contains("/log/vntrc/vntrc.out")) << "the path whole";
    }
    const QString completion = s_prefix + "/share/bash-completion/completions/vntrcctl";
    struct Case {
        const char* words; // COMP_WORDS, the last one being completed
        const char* expected; // COMPREPLY, one per line
    };
    // A central collector's file, whose host names --host offers.
    const QString store = s_prefix + "/../stations.log";
    VnTest::writeFile(store,
        "<14>1 - station-b app 1 M - x\n<14>1 - station-a app 1 M - y\n<14>1 - other a 1 M - z\n");
    const std::string storeWord = quoted(store);
    const std::string hostWords = "vntrcctl log --file " + storeWord + " --host stat";
    const Case cases[] = {
        { "vntrcctl log --fo", "--follow\n" },
        { "vntrcctl log --ho", "--host\n" },
        { hostWords.c_str(), "station-a\nstation-b\n" },
        { "vntrcctl log -o js", "json\njson-pretty\n" },
        { "vntrcctl status --j", "--json\n" },
        { "vntrcctl modules --a", "--all\n" },
        { "vntrcctl set VNTrc FIL", "file/linenumber\nfile\n" },
        { "vntrcctl set VNTrc file TIMEST", "timestamp\n" },
        { "vntrcctl set VNTrc file of", "off\n" },
        { "vntrcctl set --cr", "--create\n" },
        { "vntrcctl set --create VNTrc file of", "off\n" },
        { "vntrcctl set --create VNTrc TIMEST", "timestamp\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        const std::string script = "PATH=" + quoted(s_prefix + "/bin") + ":/usr/bin:/bin; . "
            + quoted(completion) + "; COMP_WORDS=(" + c.words
            + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vntrcctl; "
              "printf '%s\\n' \"${COMPREPLY[@]}\"";
        ASSERT_EQ(VnTest::run({ "/bin/bash", "-c", script }, &out), 0) << out;
        EXPECT_EQ(out, c.expected);
    }
}

// --help and --version of the installed server create no trace area.
TEST_F(Package, ServerHelpTouchesNothing)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    const QString world = s_prefix + "/../help-world";
    QDir(world).removeRecursively();
    QDir().mkpath(world);
    std::string out;
    for (const char* option : { "--help", "--version" }) {
        EXPECT_EQ(sh("env VN_HMI_DIRS=" + quoted(world + "/hmi") + " TMPDIR=" + quoted(world) + " "
                          + quoted(s_prefix + "/bin/vntrcsvc") + " " + option,
                      &out),
            0)
            << out;
        EXPECT_FALSE(QFileInfo::exists(world + "/hmi")) << option;
    }
}

// Builds tests/consumer against the installed package with find_package(VnTrc) into
// dir; returns the program, or "" with the log in log.
QString buildConsumer(const QString& prefix, const QString& dir, std::string& log)
{
    if (sh("cmake -S " + quoted(QStringLiteral(VNTRC_SOURCE_DIR "/tests/consumer")) + " -B "
                + quoted(dir) + " -DCMAKE_PREFIX_PATH=" + quoted(prefix)
                + " -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=" + "'" + kSanitizerFlags + "'"
                + " -DCMAKE_EXE_LINKER_FLAGS=" + "'" + kSanitizerFlags + "'",
            &log)
            != 0
        || sh("cmake --build " + quoted(dir), &log) != 0)
        return QString();
    return dir + "/vntrc_consumer";
}

TEST_F(Package, ConsumerBuildsWithFindPackageAndRegistersItsModule)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    std::string log;
    const QString consumer = buildConsumer(s_prefix, s_prefix + "/../consumer-build", log);
    ASSERT_FALSE(consumer.isEmpty()) << log;

    // The consumer runs in this test's world and registers in the same shared area.
    std::string out;
    ASSERT_EQ(VnTest::run({ consumer.toStdString() }, &out), 0) << out;
    EXPECT_NE(out.find("consumer: registered ConsumerMod, bits word shared"), std::string::npos)
        << out;
    unsigned* bits = nullptr;
    VnTrc::findModule("ConsumerMod", &bits);
    EXPECT_NE(bits, nullptr);

    // The installed tool finds its library through its run path and sees the module.
    ASSERT_EQ(
        sh("env -u LD_LIBRARY_PATH " + quoted(s_prefix + "/bin/vntrcctl") + " modules", &out), 0)
        << out;
    EXPECT_NE(out.find("ConsumerMod"), std::string::npos) << out;
}

TEST_F(Package, PkgConfigFileWorksFromTheInstallPrefix)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    const std::string env = "PKG_CONFIG_PATH=" + quoted(s_libDir + "/pkgconfig");
    std::string flags;
    ASSERT_EQ(sh(env + " pkg-config --cflags --libs vntrc", &flags), 0) << flags;
    EXPECT_NE(flags.find("-lvntrc"), std::string::npos) << flags;

    const QString program = s_prefix + "/../pkgconfig-consumer";
    std::string log;
    ASSERT_EQ(sh("c++ -std=c++20 -fPIC " + kSanitizerFlags + " "
                      + quoted(QStringLiteral(VNTRC_SOURCE_DIR "/tests/consumer/main.cpp")) + " -o "
                      + quoted(program) + " $(" + env + " pkg-config --cflags --libs vntrc)",
                  &log),
        0)
        << log;
    std::string out;
    EXPECT_EQ(sh("LD_LIBRARY_PATH=" + quoted(s_libDir) + " " + quoted(program), &out), 0) << out;
}

// What a new user does: an application built against the installed package traces with
// the file sink switched on by the installed vntrcctl, nothing but the prefix's bin/ and
// the system on PATH and no LD_LIBRARY_PATH. Its first line starts the installed
// vntrcsvc, and every line reaches the trace file.
TEST_F(Package, InstalledProgramsTraceEveryLineIntoTheTraceFile)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    std::string log;
    const QString consumer = buildConsumer(s_prefix, s_prefix + "/../consumer-trace", log);
    ASSERT_FALSE(consumer.isEmpty()) << log;

    // A world of its own, whose servers isolate.sh still finds by the namespace prefix.
    const QString world = s_prefix + "/../installed-world";
    QDir(world).removeRecursively();
    QDir().mkpath(world + "/hmi");
    QDir().mkpath(world + "/tmp");
    const char* ns = std::getenv("VN_TRC_IPC_NAMESPACE");
    const std::string env = "env -u LD_LIBRARY_PATH PATH=" + quoted(s_prefix + "/bin")
        + ":/usr/bin:/bin VN_HMI_DIRS=" + quoted(world + "/hmi")
        + " TMPDIR=" + quoted(world + "/tmp")
        + " VN_TRC_IPC_NAMESPACE=" + std::string(ns ? ns : "pkg") + "installed ";
    const std::string ctl = env + "vntrcctl ";

    std::string out;
    ASSERT_EQ(sh(env + quoted(consumer) + " 0", &out), 0) << out; // registers the module
    ASSERT_EQ(sh(ctl + "set ConsumerMod 0 on", &out), 0) << out;
    ASSERT_EQ(sh(ctl + "set VNTrc '! datasink: file' on", &out), 0) << out;
    ASSERT_EQ(sh(ctl + "on", &out), 0) << out;

    constexpr int kLines = 3000;
    ASSERT_EQ(sh(env + quoted(consumer) + " " + std::to_string(kLines), &out), 0) << out;

    const QString traceFile = world + "/hmi/log/vntrc/vntrc.out";
    const auto countLines = [&] { return VnTest::readFile(traceFile).count("consumer line "); };
    EXPECT_TRUE(VnTest::waitFor([&] { return countLines() >= kLines; }, 20000))
        << countLines() << " lines in " << traceFile.toStdString() << "\n"
        << VnTest::readFile(world + "/tmp/VnTrcDebug.txt").toStdString();
    const QByteArray text = VnTest::readFile(traceFile);
    for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(text.contains("consumer line " + QByteArray::number(i) + "\n")) << i;
    EXPECT_FALSE(text.contains("LOST")) << text.left(2000).toStdString();

    // The server that wrote them is the installed one.
    const int pid = VnTest::readFile(world + "/hmi/trace/.vntrc.serverLock").trimmed().toInt();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget(),
        QFileInfo(s_prefix + "/bin/vntrcsvc").canonicalFilePath());
    ASSERT_EQ(sh(ctl + "status", &out), 0) << out;
    EXPECT_NE(out.find("server pid:         " + std::to_string(pid) + "\n"), std::string::npos)
        << out;
    ::kill(pid, SIGTERM);
}

// The installed vntrcctl switches a module on before its program ever ran (set
// --create), and the program's lines then reach the trace file; log reads them with a
// time word; settings shows the defaults in effect; a mistyped VN_HMI_DIRS is refused.
TEST_F(Package, InstalledCtlSwitchesAModuleOnBeforeItsProgramRuns)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    std::string log;
    const QString consumer = buildConsumer(s_prefix, s_prefix + "/../consumer-create", log);
    ASSERT_FALSE(consumer.isEmpty()) << log;
    const QString world = s_prefix + "/../create-world";
    QDir(world).removeRecursively();
    QDir().mkpath(world + "/hmi");
    QDir().mkpath(world + "/tmp");
    const char* ns = std::getenv("VN_TRC_IPC_NAMESPACE");
    const std::string system = "env -u LD_LIBRARY_PATH PATH=" + quoted(s_prefix + "/bin")
        + ":/usr/bin:/bin TMPDIR=" + quoted(world + "/tmp")
        + " VN_TRC_IPC_NAMESPACE=" + std::string(ns ? ns : "pkg") + "create ";
    const std::string env = system + "VN_HMI_DIRS=" + quoted(world + "/hmi") + " ";
    const std::string ctl = env + "vntrcctl ";

    std::string out;
    EXPECT_EQ(sh(ctl + "set ConsumerMod 0 on 2>&1", &out), 1) << out;
    EXPECT_NE(out.find("vntrcctl set --create"), std::string::npos) << out;
    ASSERT_EQ(sh(ctl + "set --create ConsumerMod 0 on", &out), 0) << out;
    EXPECT_NE(out.find("ConsumerMod: registered"), std::string::npos) << out;
    ASSERT_EQ(sh(ctl + "set VNTrc file timestamp on", &out), 0) << out;
    ASSERT_EQ(sh(ctl + "on", &out), 0) << out;
    ASSERT_EQ(sh(env + quoted(consumer) + " 5", &out), 0) << out;

    const QString traceFile = world + "/hmi/log/vntrc/vntrc.out";
    EXPECT_TRUE(VnTest::waitFor(
        [&] { return VnTest::readFile(traceFile).contains("consumer line 4\n"); }, 20000))
        << VnTest::readFile(traceFile).toStdString();
    ASSERT_EQ(sh(ctl + "log -o cat --since '10 min ago' --grep 'consumer line'", &out), 0) << out;
    EXPECT_EQ(out,
        "consumer line 0\nconsumer line 1\nconsumer line 2\nconsumer line 3\nconsumer line 4\n");

    ASSERT_EQ(sh(ctl + "settings", &out), 0) << out;
    EXPECT_NE(out.find("VN_TRC_STDOUT_QUEUE_SIZE        100000  (default)"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("(not set)"), std::string::npos) << out;

    const QString typo = world + "/hmii";
    EXPECT_EQ(sh(system + "VN_HMI_DIRS=" + quoted(typo) + " vntrcctl on 2>&1", &out), 1) << out;
    EXPECT_NE(out.find("check VN_HMI_DIRS for a typo"), std::string::npos) << out;
    EXPECT_FALSE(QFileInfo::exists(typo));

    const int pid = VnTest::readFile(world + "/hmi/trace/.vntrc.serverLock").trimmed().toInt();
    if (pid > 0)
        ::kill(pid, SIGTERM);
}

// The README's first five minutes, run as they stand on a fresh prefix in a fresh home:
// the example built against the installed package traces, vntrcctl log reads its lines,
// status shows the server, and the window comes up on the trace file.
TEST_F(Package, TheReadmesFirstFiveMinutesWorkAsWritten)
{
    const QByteArray readme = VnTest::readFile(QStringLiteral(VNTRC_SOURCE_DIR "/README.md"));
    const QByteArray start = "<!-- first-five-minutes -->\n```sh\n";
    const qsizetype from = readme.indexOf(start);
    const qsizetype to = readme.indexOf("```\n<!-- end of the first five minutes -->");
    ASSERT_TRUE(from >= 0 && to > from) << "the README marks its first five minutes";
    const QByteArray steps = readme.mid(from + start.size(), to - from - start.size());

    const QString home = s_prefix + "/../first-home";
    QDir(home).removeRecursively();
    QDir().mkpath(home + "/tmp");
    std::string out;
    ASSERT_EQ(
        sh("cmake --install " + quoted(buildDir()) + " --prefix " + quoted(home + "/vntrc"), &out),
        0)
        << out;
    VnTest::writeFile(home + "/steps.sh", steps);
    const char* ns = std::getenv("VN_TRC_IPC_NAMESPACE");
    // Only the system on PATH; the window on the offscreen platform; a sanitizer build
    // needs the example built with the same sanitizer.
    const std::string env = "cd " + quoted(QStringLiteral(VNTRC_SOURCE_DIR))
        + " && env -i HOME=" + quoted(home) + " PATH=/usr/bin:/bin TMPDIR=" + quoted(home + "/tmp")
        + " VN_TRC_IPC_NAMESPACE=" + std::string(ns ? ns : "pkg") + "first"
        + " QT_QPA_PLATFORM=offscreen CXXFLAGS='" + kSanitizerFlags + "' LDFLAGS='"
        + kSanitizerFlags + "' ";
    const int rc
        = sh(env + "bash -e -c '. \"$HOME/steps.sh\"; sleep 2; kill -0 $!; kill $!'", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("switched the file sink on"), std::string::npos) << out;
    EXPECT_NE(out.find("read them with 'vntrcctl log'"), std::string::npos) << out;
    // vntrcctl log: the three lines of the example, then the JSON of the same.
    for (const char* text : { "value 42 text hello", "any of bits 1 and 2 (input/output)",
             "with the D mark: 1.250 ms", "\"message\":\"value 42 text hello\"" })
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    EXPECT_EQ(out.find("not traced"), std::string::npos) << out;
    EXPECT_NE(out.find("server present:     yes"), std::string::npos) << out;
    EXPECT_EQ(out.find("no sink is on"), std::string::npos) << out;

    const int pid = VnTest::readFile(home + "/hmi/trace/.vntrc.serverLock").trimmed().toInt();
    if (pid > 0)
        ::kill(pid, SIGTERM);
}

// The installed programs load the installed library on their own, also from a prefix
// moved somewhere else.
TEST_F(Package, InstalledProgramsRunWithoutLibraryPath)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    const QString moved = s_prefix + "-moved";
    QDir(moved).removeRecursively();
    ASSERT_EQ(sh("cp -a " + quoted(s_prefix) + " " + quoted(moved)), 0);
    struct Run {
        const char* program;
        const char* argument;
        const char* expected;
    };
    const Run runs[] = {
        { "vntrcsvc", "--help", "Usage: vntrcsvc" },
        { "vntrcsvc", "--version", "vntrcsvc " },
        { "vntrcctl", "--help", "Usage: vntrcctl" },
        { "vntrcctl", "--version", "vntrcctl " },
    };
    for (const QString& prefix : { s_prefix, moved })
        for (const Run& r : runs) {
            std::string out;
            EXPECT_EQ(sh("env -u LD_LIBRARY_PATH PATH=/usr/bin:/bin "
                              + quoted(prefix + "/bin/" + r.program) + " " + r.argument,
                          &out),
                0)
                << r.program << " " << r.argument << ": " << out;
            EXPECT_NE(out.find(r.expected), std::string::npos) << out;
            EXPECT_EQ(out.find("cannot open shared object"), std::string::npos) << out;
        }
}

// The installed headers stop a compiler below C++20 with a message that says so, and the
// pkg-config flags bring the standard.
TEST_F(Package, HeadersNeedCxx20AndSayIt)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    for (const QFileInfo& header : QDir(s_prefix + "/include/vntrc").entryInfoList({ "*.h" })) {
        if (header.fileName() == "vntrc_export.h" || header.fileName() == "vntrcstd.h")
            continue;
        std::string out;
        const std::string compile = "echo '#include <vntrc/" + header.fileName().toStdString()
            + ">' | c++ -fsyntax-only -x c++ -I" + quoted(s_prefix + "/include") + " $("
            + "PKG_CONFIG_PATH=" + quoted(s_libDir + "/pkgconfig")
            + " pkg-config --cflags-only-I Qt" + std::to_string(QT_VERSION_MAJOR) + "Core) ";
        EXPECT_NE(sh(compile + "-std=c++17 -", &out), 0) << header.fileName().toStdString();
        EXPECT_NE(out.find("VnTrc's headers need C++20"), std::string::npos)
            << header.fileName().toStdString() << ": " << out;
    }
    std::string flags;
    ASSERT_EQ(
        sh("PKG_CONFIG_PATH=" + quoted(s_libDir + "/pkgconfig") + " pkg-config --cflags vntrc",
            &flags),
        0)
        << flags;
    EXPECT_NE(flags.find("-std=c++20"), std::string::npos) << flags;
}

// The failure a new user met: a vntrcsvc that cannot load its library. The installed
// server carries the library's objects, so the broken one is a program built against
// the installed library and put where no run path leads to it. The installed vntrcctl
// says why it does not start and fails.
TEST_F(Package, InstalledToolSaysWhyTheServerDoesNotStart)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    const QString world = s_prefix + "/../broken-world";
    QDir(world).removeRecursively();
    QDir().mkpath(world + "/bin");
    QDir().mkpath(world + "/hmi");
    QDir().mkpath(world + "/tmp");
    std::string log;
    ASSERT_EQ(sh("c++ -std=c++20 -fPIC " + kSanitizerFlags + " "
                      + quoted(QStringLiteral(VNTRC_SOURCE_DIR "/tests/consumer/main.cpp")) + " -o "
                      + quoted(world + "/bin/vntrcsvc") + " $(PKG_CONFIG_PATH="
                      + quoted(s_libDir + "/pkgconfig") + " pkg-config --cflags --libs vntrc)",
                  &log),
        0)
        << log;
    const char* ns = std::getenv("VN_TRC_IPC_NAMESPACE");
    const std::string ctl = "env -u LD_LIBRARY_PATH PATH=" + quoted(world + "/bin")
        + ":/usr/bin:/bin VN_HMI_DIRS=" + quoted(world + "/hmi") + " TMPDIR="
        + quoted(world + "/tmp") + " VN_TRC_IPC_NAMESPACE=" + std::string(ns ? ns : "pkg")
        + "broken " + quoted(s_prefix + "/bin/vntrcctl") + " ";
    std::string out;
    EXPECT_EQ(sh(ctl + "activate", &out), 1) << out;
    EXPECT_NE(out.find("vntrcctl: activate: no trace server runs: "
                  + (world + "/bin/vntrcsvc").toStdString() + " exited at once: "),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("libvntrc.so."), std::string::npos) << out;
    EXPECT_NE(out.find(": cannot open shared object file"), std::string::npos) << out;
    // The library's own line in the debug text file says the same.
    EXPECT_TRUE(VnTest::readFile(world + "/tmp/VnTrcDebug.txt")
                    .contains("VnTrc::startTraceServer: " + QFile::encodeName(world)
                        + "/bin/vntrcsvc exited at once"))
        << VnTest::readFile(world + "/tmp/VnTrcDebug.txt").toStdString();
}

} // namespace
