// Traced file search and save names.
#include "helpers/capture_ring.h"
#include "support/testsupport.h"
#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vnhub.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace CaptureTest;

namespace {

// Runs the traced wrappers for file search and save names against a real access object and checks
// both the result and the trace line of a call. The fixture sets this thread's trace word and
// empties the capture ring before a test, then clears both after it. A test calls a wrapper and
// compares what takeLines() hands out with the expected text, so lines left over from earlier work
// would break it.
NoTraceServer g_noTraceServer;

struct FileAccess : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(own(), nullptr);
        ASSERT_FALSE(access.hmiDirectories().isEmpty());
        // The tests create their file below this directory and expect the search to look there.
        base = access.hmiDirectories().last();
        setOwnWord(7, VnTrcFlag::SettingsInterface);
        takeLines();
    }
    void TearDown() override
    {
        setOwnWord(0, 0);
        takeLines();
    }
    VnHmiFileAccessQt access;
    QString base;
};

} // namespace

TEST_F(FileAccess, SearchReturnsThePathOrExactlyTheDefault)
{
    QDir().mkpath(base + "/cfg");
    VnTest::writeFile(base + "/cfg/found.ini", "x");

    const QString found = VnTrc::searchFile(access, "found.ini", "cfg", "dflt");
    EXPECT_EQ(found, base + "/cfg/found.ini");
    // A null string, a path and a single blank must come back unchanged, so the wrapper may
    // neither trim nor complete a default.
    for (const QString& dflt : { QString(), QStringLiteral("/some/where"), QStringLiteral(" ") })
        EXPECT_EQ(VnTrc::searchFile(access, "missing.ini", "cfg", dflt), dflt);

    const std::vector<std::string> expected = {
        "VnTrc::searchFile filename:\"found.ini\" subpath:\"cfg\" returned:\"" + found.toStdString()
            + "\"",
        "VnTrc::searchFile ERROR:0xffffffff filename:\"missing.ini\" subpath:\"cfg\" returned "
        "default:\"\"",
        "VnTrc::searchFile ERROR:0xffffffff filename:\"missing.ini\" subpath:\"cfg\" returned "
        "default:\"/some/where\"",
        "VnTrc::searchFile ERROR:0xffffffff filename:\"missing.ini\" subpath:\"cfg\" returned "
        "default:\" \"",
    };
    EXPECT_EQ(takeLines(), expected);
}

TEST_F(FileAccess, SaveNameIsPassedOn)
{
    const QString path = VnTrc::hmiSaveFileName(access, "vntrc.out", "log\\vntrc");
    EXPECT_EQ(path, access.hmiSaveFileName("vntrc.out", "log\\vntrc"));
    const std::vector<std::string> expected = {
        "VnTrc::hmiSaveFileName filename:\"vntrc.out\" subpath:\"log\\vntrc\" returned:\""
            + path.toStdString() + "\"",
    };
    EXPECT_EQ(takeLines(), expected);
}

TEST_F(FileAccess, LongNamesAreCutInTheLine)
{
    const QString longName(300, QLatin1Char('n'));
    VnTrc::searchFile(access, longName, "cfg", "d");
    const auto lines = takeLines();
    // The opening quote and 199 of the 300 characters make 200 in the line; the text after the
    // name still follows in full.
    ASSERT_EQ(lines.size(), 1u);
    // The quote is added first, so the cut text loses its closing quote.
    EXPECT_EQ(lines[0],
        "VnTrc::searchFile ERROR:0xffffffff filename:\"" + std::string(199, 'n')
            + " subpath:\"cfg\" returned default:\"d\"");
}

TEST_F(FileAccess, SwitchedOffBitFormatsNothingAndTakesNoBuffer)
{
    setOwnWord(7, 0);
    // Taking a buffer and giving it back notes which one is next. If a wrapper kept a buffer, the
    // request after the calls would return another address.
    QByteArray* first = &VnHub::strWBufs();
    VnHub::strWBufRelease();
    EXPECT_EQ(VnTrc::searchFile(access, "missing.ini", "cfg", "d"), "d");
    VnTrc::hmiSaveFileName(access, "x.out", "log");
    EXPECT_EQ(&VnHub::strWBufs(), first);
    VnHub::strWBufRelease();
    EXPECT_TRUE(takeLines().empty());
}
