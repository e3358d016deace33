// The installed package: "cmake --install" of this build into a fresh prefix gives the
// library with its SONAME, the headers, the programs, a CMake package that another
// project builds against with find_package(VnTrc), and a pkg-config file that works
// from the prefix it was installed to.
#include "support/testsupport.h"
#include "area/vntrcarea_p.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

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

TEST_F(Package, ConsumerBuildsWithFindPackageAndRegistersItsModule)
{
    ASSERT_EQ(s_installRc, 0) << s_installLog;
    const QString consumerBuild = s_prefix + "/../consumer-build";
    std::string log;
    ASSERT_EQ(sh("cmake -S " + quoted(QStringLiteral(VNTRC_SOURCE_DIR "/tests/consumer")) + " -B "
                      + quoted(consumerBuild) + " -DCMAKE_PREFIX_PATH=" + quoted(s_prefix)
                      + " -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=" + "'" + kSanitizerFlags + "'"
                      + " -DCMAKE_EXE_LINKER_FLAGS=" + "'" + kSanitizerFlags + "'",
                  &log),
        0)
        << log;
    ASSERT_EQ(sh("cmake --build " + quoted(consumerBuild), &log), 0) << log;

    // The consumer runs in this test's world and registers in the same shared area.
    std::string out;
    ASSERT_EQ(VnTest::run({ (consumerBuild + "/vntrc_consumer").toStdString() }, &out), 0) << out;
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

} // namespace
