// How the programs of this build get the library. An application loads libvntrc.so;
// the project's own programs (server, control tool, window, tests, benchmarks that look
// inside) carry the library's objects instead. A program that did both would hold two
// copies of the library's state (two attaches, two module tables, two sets of locks)
// and trace through whichever copy the call happened to reach.
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <set>
#include <sstream>
#include <string>

namespace {

QString buildDir()
{
    return QDir::cleanPath(QStringLiteral(VNTRC_TOOLS_BIN_DIR "/.."));
}

std::string quoted(const QString& path)
{
    return "'" + path.toStdString() + "'";
}

std::string sh(const std::string& command)
{
    std::string output;
    VnTest::run({ "/bin/sh", "-c", command + " 2>&1" }, &output);
    return output;
}

// The names (mangled) of the code and data that a file defines for itself, as nm lists
// them with its options. Weak definitions (inline functions, templates) are left out:
// every program that uses them has its own, by design.
std::set<std::string> definedSymbols(const QString& file, const char* options)
{
    std::istringstream lines(
        sh(std::string("nm ") + options + " --defined-only --format=posix " + quoted(file)));
    std::set<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        // "NAME TYPE VALUE SIZE"
        const size_t space = line.find(' ');
        if (space == std::string::npos || space + 1 >= line.size())
            continue;
        if (std::string("TDBRGS").find(line[space + 1]) != std::string::npos)
            names.insert(line.substr(0, space));
    }
    return names;
}

bool isElfProgram(const QFileInfo& file)
{
    if (!file.isFile() || !file.isExecutable() || file.fileName().contains(QLatin1String(".so")))
        return false;
    QFile f(file.absoluteFilePath());
    return f.open(QIODevice::ReadOnly)
        && f.read(4)
        == QByteArray("\x7f"
                      "ELF",
            4);
}

bool loadsTheLibrary(const QString& program)
{
    return sh("readelf -d " + quoted(program)).find("[libvntrc.so.") != std::string::npos;
}

// One symbol of the shared library that the program defines itself, or "".
std::string symbolAlsoDefinedIn(const QString& program, const std::set<std::string>& library)
{
    for (const std::string& name : definedSymbols(program, ""))
        if (library.count(name))
            return name;
    return std::string();
}

TEST(Linkage, NoProgramCarriesTheLibraryAndLoadsItToo)
{
    const QString library = buildDir() + "/src/libvntrc.so.2";
    ASSERT_TRUE(QFileInfo::exists(library)) << library.toStdString();
    const std::set<std::string> exported = definedSymbols(library, "-D");
    ASSERT_GT(exported.size(), 100u);

    int loading = 0;
    int carrying = 0;
    QDirIterator it(buildDir(), QDir::Files | QDir::Executable, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo file(it.next());
        if (file.absoluteFilePath().contains(QLatin1String("/CMakeFiles/")) || !isElfProgram(file))
            continue;
        const QString program = file.absoluteFilePath();
        if (loadsTheLibrary(program)) {
            ++loading;
            EXPECT_EQ(symbolAlsoDefinedIn(program, exported), "")
                << program.toStdString() << " loads libvntrc.so and defines its symbols too";
        } else if (carrying == 0 && !symbolAlsoDefinedIn(program, exported).empty()) {
            ++carrying; // one is enough to show the check sees the library's objects
        }
    }
    // Both kinds exist in this build: the demo loads the library, this test carries it.
    EXPECT_GT(loading, 0);
    EXPECT_GT(carrying, 0);
}

// The project's own programs carry the library; the demo, an application, loads it.
TEST(Linkage, ToolsCarryTheLibraryApplicationsLoadIt)
{
    struct Program {
        const char* path; // below the build directory
        bool loads;
    };
    const Program programs[] = {
        { "tools/vntrcsvc/vntrcsvc", false },
        { "tools/vntrcctl/vntrcctl", false },
        { "tools/vntrcview/vntrcview", false },
        { "demo/hmidemo", true },
    };
    for (const Program& p : programs) {
        const QString program = buildDir() + "/" + p.path;
        if (!QFileInfo::exists(program))
            continue; // not part of this build
        EXPECT_EQ(loadsTheLibrary(program), p.loads) << p.path;
    }
}

} // namespace
