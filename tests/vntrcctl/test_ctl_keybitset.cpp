// vntrcctl's key-bit-set commands against the shared area of this test process: save,
// load, backup, restore, deactivate and activate, each checked in the words this
// process reads and in the files the commands leave.
#include "support/testsupport.h"
#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vntrcpoint.h"
#include "area/vntrcarea_p.h"
#include "frontend/vntrcown_p.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <string>
#include <vector>

namespace {

const char* const kNames[28] = { "init", "io", "?", "?", "timing", "?", "?", "?", "?", "?", "?",
    "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
const char* const kDescs[28] = { "start-up", "file access", "", "", "timings", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "" };
VNTRC_DEFINE_MODULE(kbsModObj, "KbsMod", kNames, kDescs, 0, 0)

unsigned& modWord()
{
    return kbsModObj()->bits();
}
unsigned& commonWord()
{
    return VnTrcInternal::ownModuleObj()->commonBits();
}
unsigned load(unsigned& w)
{
    return VnAtomic::load(w);
}

struct Result {
    int code;
    std::string output;
};

Result ctl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv
        = { "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VnTest::tool("vntrcctl") };
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    r.code = VnTest::run(argv, &r.output);
    return r;
}

QString backupPath()
{
    return VnHmiFileAccessQt().hmiSaveFileName("vntrc_keybitset.bak", "cfg");
}

class CtlKeyBitSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VnTrcInternal::attached());
        ASSERT_NE(kbsModObj(), nullptr);
        QFile::remove(backupPath());
    }
};

TEST_F(CtlKeyBitSet, SaveThenLoadBringsTheWordsBack)
{
    VnAtomic::store(modWord(), 0x20000013u);
    VnAtomic::store(commonWord(), VnTrcFlag::AddModuleName);
    Result r = ctl({ "save", "saved.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    const QByteArray text = VnTest::readFile(QDir::current().absoluteFilePath("saved.ini"));
    EXPECT_TRUE(text.contains("[Modul_KbsMod]\nLevel = 3\n")) << text.constData();
    EXPECT_TRUE(text.contains("Bit04 = 1               # timing, timings\n")) << text.constData();
    EXPECT_TRUE(text.contains("FileSinkPath = \n")) << text.constData();

    VnAtomic::store(modWord(), 0x70000000u);
    VnAtomic::store(commonWord(), 0u);
    r = ctl({ "load", "saved.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0x20000013u);
    EXPECT_EQ(load(commonWord()), VnTrcFlag::AddModuleName);

    r = ctl({ "save", "--trace-file", "with-path.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    const QByteArray withPath = VnTest::readFile(QDir::current().absoluteFilePath("with-path.ini"));
    EXPECT_FALSE(withPath.contains("FileSinkPath = \n")) << withPath.constData();
    EXPECT_TRUE(withPath.contains("FileSinkPath = /")) << withPath.constData();

    r = ctl({ "save", "/nonexistent-dir/x.ini" });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("cannot write"), std::string::npos) << r.output;
}

TEST_F(CtlKeyBitSet, BackupIsKeptUnlessForcedAndRestoreRemovesIt)
{
    VnAtomic::store(modWord(), 0x10000001u);
    Result r = ctl({ "backup" });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(QFileInfo::exists(backupPath()));
    const QByteArray first = VnTest::readFile(backupPath());

    VnAtomic::store(modWord(), 0x00000002u);
    r = ctl({ "backup" });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("was kept"), std::string::npos) << r.output;
    EXPECT_EQ(VnTest::readFile(backupPath()), first);

    r = ctl({ "restore" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0x10000001u);
    EXPECT_FALSE(QFileInfo::exists(backupPath()));
    r = ctl({ "restore" });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("there is no backup"), std::string::npos) << r.output;

    ASSERT_EQ(ctl({ "backup" }).code, 0);
    VnAtomic::store(modWord(), 0x00000010u);
    ASSERT_EQ(ctl({ "backup", "--force" }).code, 0);
    VnAtomic::store(modWord(), 0u);
    ASSERT_EQ(ctl({ "restore" }).code, 0);
    EXPECT_EQ(load(modWord()), 0x00000010u);
}

TEST_F(CtlKeyBitSet, DeactivateThenActivateAFile)
{
    VnAtomic::store(modWord(), 0x30000003u);
    ASSERT_EQ(ctl({ "save", "active.ini" }).code, 0);

    Result r = ctl({ "deactivate" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0u);
    EXPECT_EQ(load(commonWord()), VnTrcFlag::ServerTerminate);

    VnAtomic::orBits(commonWord(), VnTrcFlag::TracingOff);
    r = ctl({ "activate", "active.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0x30000003u);
    EXPECT_TRUE(load(commonWord()) & VnTrcFlag::SinkFile);
    EXPECT_FALSE(load(commonWord()) & VnTrcFlag::TracingOff);

    // Without FILE: the default key bit set of the configuration directory.
    const QString defaultFile = VnHmiFileAccessQt().hmiSaveFileName("vntrc_keybitset.ini", "cfg");
    VnTest::writeFile(
        defaultFile, VnTest::readFile(QDir::current().absoluteFilePath("active.ini")));
    ASSERT_EQ(ctl({ "deactivate" }).code, 0);
    r = ctl({ "activate" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(defaultFile.toStdString()), std::string::npos) << r.output;
    EXPECT_EQ(load(modWord()), 0x30000003u);
    EXPECT_EQ(
        load(commonWord()) & (VnTrcFlag::SinkFile | VnTrcFlag::TracingOff), VnTrcFlag::SinkFile);
}

} // namespace
