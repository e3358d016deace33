// VnHmiFileAccessQt: VN_HMI_DIRS parsing, search order, save names. The directories are
// read when an object is made, so each case sets the variable first.
#include "vntrc/vnhmifileaccessqt.h"

#include "support/testsupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Each case gets a scratch directory named after itself, so the files one case makes cannot turn
// up in the search of another. TearDown writes back the value of VN_HMI_DIRS that SetUp saved,
// since the cases change it for the whole process.
class FileAccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved = qgetenv("VN_HMI_DIRS");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_base = QDir::currentPath() + "/fa_" + info->name();
        QDir().mkpath(m_base);
    }
    void TearDown() override { qputenv("VN_HMI_DIRS", m_saved); }
    void create(const QString& relative)
    {
        const QString p = m_base + "/" + relative;
        QDir().mkpath(QFileInfo(p).absolutePath());
        VnTest::writeFile(p, "x");
    }

    QByteArray m_saved;
    QString m_base;
};

TEST_F(FileAccessTest, DirectoriesFromTheEnvironment)
{
    struct Case {
        const char* value; // nullptr: unset
        QStringList expected;
    };
    // Empty parts are dropped wherever they stand: ":/a::/b:" splits into "", "/a", "", "/b" and
    // "", and two directories remain. Only the colon separates, so a blank inside a path stays.
    const Case cases[] = {
        { nullptr, {} },
        { "", {} },
        { ":", {} },
        { "/a", { "/a" } },
        { "/a:/b", { "/a", "/b" } },
        { ":/a::/b:", { "/a", "/b" } },
        { "/with space:/b", { "/with space", "/b" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            qputenv("VN_HMI_DIRS", c.value);
        else
            qunsetenv("VN_HMI_DIRS");
        EXPECT_EQ(VnHmiFileAccessQt().hmiDirectories(), c.expected);
    }
}

TEST_F(FileAccessTest, SearchLooksInTheLastDirectoryFirst)
{
    const QString a = m_base + "/a", b = m_base + "/b";
    create("a/cfg/both.ini");
    create("b/cfg/both.ini");
    create("a/cfg/onlya.ini");
    create("a/log/vntrc/deep.txt");
    // A directory that bears the name of a wanted file. The search must pass over it, so
    // "adir.ini" counts as not found.
    QDir().mkpath(b + "/cfg/adir.ini");
    qputenv("VN_HMI_DIRS", (a + ":" + b).toLocal8Bit());
    const VnHmiFileAccessQt fa;

    struct Case {
        const char* name;
        const char* sub;
        QString expected; // empty: not found
    };
    const Case cases[] = {
        { "both.ini", "cfg", b + "/cfg/both.ini" },
        { "onlya.ini", "cfg", a + "/cfg/onlya.ini" },
        { "deep.txt", "log\\vntrc", a + "/log/vntrc/deep.txt" },
        { "deep.txt", "log/vntrc", a + "/log/vntrc/deep.txt" },
        { "adir.ini", "cfg", "" },
        { "none.ini", "cfg", "" },
        { "", "cfg", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.sub);
        // The preset text shows that a failed search leaves the caller's string alone; an empty
        // result would not tell that apart from a cleared one.
        QString found = "untouched";
        const long rc = fa.searchFile(c.name, c.sub, found);
        if (c.expected.isEmpty()) {
            EXPECT_EQ(rc, VnHmiFileAccessQt::NotFound);
            EXPECT_EQ(found, "untouched");
        } else {
            // Success is tested as any code from 0 up, so the exact value is left open here.
            EXPECT_GE(rc, 0);
            EXPECT_EQ(found, c.expected);
        }
    }
}

TEST_F(FileAccessTest, SaveNameIsInTheLastDirectoryAndItsDirectoryIsMade)
{
    const QString a = m_base + "/a", b = m_base + "/b";
    qputenv("VN_HMI_DIRS", (a + ":" + b).toLocal8Bit());
    const VnHmiFileAccessQt fa;
    // Neither a nor b exists yet, so the call has to make the whole chain b/log/vntrc. The
    // backslash in the subdirectory counts as a separator, as it does in the search.
    EXPECT_EQ(fa.hmiSaveFileName("vntrc.out", "log\\vntrc"), b + "/log/vntrc/vntrc.out");
    EXPECT_TRUE(QFileInfo(b + "/log/vntrc").isDir());
    EXPECT_FALSE(QFileInfo::exists(b + "/log/vntrc/vntrc.out")) << "only the directory";
    EXPECT_EQ(fa.hmiSaveFileName("vntrc_keybitset.bak", "cfg"), b + "/cfg/vntrc_keybitset.bak");
    EXPECT_EQ(fa.hmiSaveFileName("top.txt", ""), b + "/top.txt");

    // Without directories the save name falls back to the working directory. The call makes "sub"
    // but no file in it, so the search below still reports NotFound.
    qunsetenv("VN_HMI_DIRS");
    const VnHmiFileAccessQt none;
    EXPECT_EQ(none.hmiSaveFileName("x.out", "sub"), QDir::currentPath() + "/sub/x.out");
    EXPECT_TRUE(QFileInfo(QDir::currentPath() + "/sub").isDir());
    QString found;
    EXPECT_EQ(none.searchFile("x.out", "sub", found), VnHmiFileAccessQt::NotFound);
}

} // namespace
