// vntrcctl's key-bit-set commands against the shared area of this test process: save,
// load, backup, restore, deactivate and activate, each checked in the words this
// process reads and in the files the commands leave.
#include "area/vntrcstate_p.h"
#include "frontend/vntrcown_p.h"
#include "support/testsupport.h"
#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vntrcpoint.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <string>
#include <vector>

namespace {

// The index is the bit number: bits 0, 1 and 4 have real names, and the other entries are
// placeholders. This table and kDescs must stay in step, because save writes both texts beside the
// bit, as in "Bit04 = 1 # timing, timings".
const char* const kNames[VnTrcCondition::kBitCount]
    = { "init", "io", "?", "?", "timing", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
const char* const kDescs[VnTrcCondition::kBitCount]
    = { "start-up", "file access", "", "", "timings", "", "", "", "", "", "", "", "", "", "", "",
          "", "", "", "", "", "", "", "", "", "", "", "" };
// The module is registered by this test process, so the tool finds its record in the shared area
// and changes the same word that modWord() returns.
VNTRC_DEFINE_MODULE(kbsModObj, "KbsMod", kNames, kDescs, 0, 0)

unsigned& modWord()
{
    // Dereferences without a check; SetUp has already asserted that the module object exists.
    return kbsModObj()->bits();
}
unsigned& commonWord()
{
    // The settings flags of the trace library itself, kept apart from the module words. The tool
    // lists this word under the name VNTrc.
    return VnTrcInternal::ownModuleObj()->commonBits();
}
unsigned load(unsigned& w)
{
    // The tool writes these words from another process, so they are read atomically, not as plain
    // memory.
    return VnAtomic::load(w);
}

using Result = VnTest::ToolResult;

Result ctl(const std::vector<std::string>& args)
{
    // Returns once the tool has ended, with its exit code and output, so a word read after the
    // call shows the finished command.
    return VnTest::runTool("vntrcctl", args);
}

QString backupPath()
{
    // Asks the same path lookup for the file that the backup command is expected to use; the tests
    // check for the file exactly there.
    return VnHmiFileAccessQt().hmiSaveFileName("vntrc_keybitset.bak", "cfg");
}

// The words and the files in the working directory carry over from one test to the next. SetUp
// does not reset the words, so a test stores the values it depends on before it runs a command.
class CtlKeyBitSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, which would otherwise dereference a null
        // module object.
        ASSERT_TRUE(VnTrcInternal::attached());
        ASSERT_NE(kbsModObj(), nullptr);
        // A backup left by an earlier test would make the next plain backup exit with 1. That
        // there may be no file to remove does not matter.
        QFile::remove(backupPath());
    }
};

TEST_F(CtlKeyBitSet, SaveThenLoadBringsTheWordsBack)
{
    // The top hex digit holds the level less one, the lower 28 bits are the key bits: 0x20000013
    // is level 3 with bits 0, 1 and 4 on.
    VnAtomic::store(modWord(), 0x20000013u);
    VnAtomic::store(commonWord(), VnTrcFlag::AddModuleName);
    Result r = ctl({ "save", "saved.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    // The relative name works on both sides because the tool resolves it against the same working
    // directory as this process.
    const QByteArray text = VnTest::readFile(QDir::current().absoluteFilePath("saved.ini"));
    EXPECT_TRUE(text.contains("[Modul_KbsMod]\nLevel = 3\n")) << text.constData();
    EXPECT_TRUE(text.contains("Bit04 = 1               # timing, timings\n")) << text.constData();
    EXPECT_TRUE(text.contains("FileSinkPath = \n")) << text.constData();

    // Both words now differ from the file. Load has to replace them: merging the bits would leave
    // 0x70000013 instead of 0x20000013.
    VnAtomic::store(modWord(), 0x70000000u);
    VnAtomic::store(commonWord(), 0u);
    r = ctl({ "load", "saved.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0x20000013u);
    EXPECT_EQ(load(commonWord()), VnTrcFlag::AddModuleName);

    // Without the option the path key was written empty; with it, the key must hold an absolute
    // path.
    r = ctl({ "save", "--trace-file", "with-path.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    const QByteArray withPath = VnTest::readFile(QDir::current().absoluteFilePath("with-path.ini"));
    EXPECT_FALSE(withPath.contains("FileSinkPath = \n")) << withPath.constData();
    EXPECT_TRUE(withPath.contains("FileSinkPath = /")) << withPath.constData();

    r = ctl({ "save", "/nonexistent-dir/x.ini" });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("cannot write"), std::string::npos) << r.output;
}

// Walks one backup through its life: created, protected from a second backup, used up by restore,
// then overwritten with --force.
TEST_F(CtlKeyBitSet, BackupIsKeptUnlessForcedAndRestoreRemovesIt)
{
    VnAtomic::store(modWord(), 0x10000001u);
    Result r = ctl({ "backup" });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(QFileInfo::exists(backupPath()));
    const QByteArray first = VnTest::readFile(backupPath());

    // A changed word makes an overwrite visible: had the second backup gone through, the file
    // would differ from the first bytes and restore would give 0x00000002.
    VnAtomic::store(modWord(), 0x00000002u);
    r = ctl({ "backup" });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("was kept"), std::string::npos) << r.output;
    EXPECT_EQ(VnTest::readFile(backupPath()), first);

    r = ctl({ "restore" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0x10000001u);
    EXPECT_FALSE(QFileInfo::exists(backupPath()));
    // The first restore deleted the file, so a repeated one has nothing to read and fails.
    r = ctl({ "restore" });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("there is no backup"), std::string::npos) << r.output;

    // This backup holds 0x10000001, the value just restored. The forced one replaces it with
    // 0x00000010, and that is what the last restore must return.
    ASSERT_EQ(ctl({ "backup" }).code, 0);
    VnAtomic::store(modWord(), 0x00000010u);
    ASSERT_EQ(ctl({ "backup", "--force" }).code, 0);
    VnAtomic::store(modWord(), 0u);
    ASSERT_EQ(ctl({ "restore" }).code, 0);
    EXPECT_EQ(load(modWord()), 0x00000010u);
}

// A dry run of the configuration as it is says that nothing would change, instead of a
// heading with nothing under it.
TEST_F(CtlKeyBitSet, DryRunWithNothingToChangeSaysSo)
{
    VnAtomic::store(modWord(), 0x20000011u);
    ASSERT_EQ(ctl({ "save", "same.ini" }).code, 0);
    const Result r = ctl({ "load", "--dry-run", "same.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("loading it would change nothing"), std::string::npos) << r.output;
    // The colon matters: the expected sentence itself contains "would change", so a search without
    // it would match there.
    EXPECT_EQ(r.output.find("would change:"), std::string::npos) << r.output;
}

// Deactivate clears the module word and leaves one flag in the common word; activate loads a file
// and also switches tracing to the file sink.
TEST_F(CtlKeyBitSet, DeactivateThenActivateAFile)
{
    VnAtomic::store(modWord(), 0x30000003u);
    ASSERT_EQ(ctl({ "save", "active.ini" }).code, 0);

    Result r = ctl({ "deactivate" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0u);
    EXPECT_EQ(load(commonWord()), VnTrcFlag::ServerTerminate);

    // Added with an atomic OR so that the flag left by deactivate stays. Activate must clear
    // TracingOff, or the loaded bits would have no effect.
    VnAtomic::orBits(commonWord(), VnTrcFlag::TracingOff);
    r = ctl({ "activate", "active.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0x30000003u);
    EXPECT_TRUE(load(commonWord()) & VnTrcFlag::SinkFile);
    EXPECT_FALSE(load(commonWord()) & VnTrcFlag::TracingOff);

    // Without FILE: the default key bit set of the configuration directory.
    const QString defaultFile = VnHmiFileAccessQt().hmiSaveFileName("vntrc_keybitset.ini", "cfg");
    // The default file gets the content of active.ini, so the same word is expected when no name
    // is given.
    VnTest::writeFile(
        defaultFile, VnTest::readFile(QDir::current().absoluteFilePath("active.ini")));
    // Zeroes the module word again; otherwise 0x30000003 from the previous activate would pass the
    // check without any file being read.
    ASSERT_EQ(ctl({ "deactivate" }).code, 0);
    r = ctl({ "activate" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(defaultFile.toStdString()), std::string::npos) << r.output;
    EXPECT_EQ(load(modWord()), 0x30000003u);
    // The mask compares two flags at once, SinkFile on and TracingOff off, and ignores the other
    // bits.
    EXPECT_EQ(
        load(commonWord()) & (VnTrcFlag::SinkFile | VnTrcFlag::TracingOff), VnTrcFlag::SinkFile);
}

// A file name without an extension is the file that save wrote, also when a file of
// that name with ".ini" lies beside it.
TEST_F(CtlKeyBitSet, LoadAndActivateReadTheFileSaveWrote)
{
    // The two files get different words, 0x20000011 and 0x00000002, so the value after a load
    // tells which file was read.
    VnAtomic::store(modWord(), 0x20000011u);
    ASSERT_EQ(ctl({ "save", "mycfg" }).code, 0);
    VnAtomic::store(modWord(), 0x00000002u);
    ASSERT_EQ(ctl({ "save", "mycfg.ini" }).code, 0);

    VnAtomic::store(modWord(), 0u);
    Result r = ctl({ "load", "mycfg" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0x20000011u);
    r = ctl({ "load", "mycfg.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0x00000002u);
    // The word is 0x00000002 at this point, so activate is seen to pick the file without the
    // extension as load does.
    r = ctl({ "activate", "mycfg" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0x20000011u);
}

// load says what it read and warns about what it could not use; the words are those of
// the lines it could read.
TEST_F(CtlKeyBitSet, LoadWarnsAboutWhatItCannotRead)
{
    VnTest::writeFile(QDir::current().absoluteFilePath("checked.ini"),
        "[KeyBitSetCommon]\nFileSize = 4096\nFileSzie = 1\n"
        "[Modul_KbsMod]\nLevel = 2\nBit00 = 1\nBit01 = 2\nBit04 = on\nBitt05 = 1\n"
        "[Modul_KbsMod]   # a comment\nBit02 = 1\n"
        "[Modul_KbsMdo]\nBit03 = 1\n"
        "[Modul_\x1b[2J]\n");
    VnAtomic::store(modWord(), 0x70000000u);
    // A dry run names the section it would skip just the same.
    const Result dry = ctl({ "load", "--dry-run", "checked.ini" });
    ASSERT_EQ(dry.code, 0) << dry.output;
    EXPECT_NE(
        dry.output.find("line 10: cannot read the section header \"[Modul_KbsMod]   # a comment\""),
        std::string::npos)
        << dry.output;
    EXPECT_EQ(load(modWord()), 0x70000000u);
    const Result r = ctl({ "load", "checked.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    // Level 2 gives the top digit 1, Bit00 and Bit01 give 3, and "on" reads as 0. Bit02 stays off
    // because it stands under the unreadable header. The old level digit 7 is replaced.
    EXPECT_EQ(load(modWord()), 0x10000003u);
    // The last entry counts KbsMod, KbsMdo and the escaped name as modules, bits 0 and 1 of the
    // first and bit 3 of the second as bits on, and FileSize as the changed setting.
    const char* const expected[] = {
        "vntrcctl: load: line 10: cannot read the section header \"[Modul_KbsMod]   # a "
        "comment\" (a header is \"[name]\" alone on its line); its 1 entry is skipped up to "
        "the next header\n",
        "vntrcctl: load: [KeyBitSetCommon] \"FileSzie\": unknown key, not read\n",
        "vntrcctl: load: [Modul_KbsMod] \"Bitt05\": unknown key, not read\n",
        "vntrcctl: load: [Modul_KbsMod] Bit01 = \"2\": bits are 0 or 1; this reads as 1 (on)\n",
        "vntrcctl: load: [Modul_KbsMod] Bit04 = \"on\": bits are 0 or 1; this reads as 0 (off)\n",
        "vntrcctl: load: creates module 'KbsMdo' (no process has registered it) — did you "
        "mean 'KbsMod'?\n",
        // The file's control characters reach the terminal escaped.
        "vntrcctl: load: creates module '\\x1b[2J' (no process has registered it)\n",
        ": 3 modules, 3 bits on, 1 setting changed\n",
    };
    for (const char* line : expected)
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\nin:\n" << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
}

// --dry-run shows the words and settings that would change and changes nothing.
TEST_F(CtlKeyBitSet, DryRunShowsTheChangesAndMakesNone)
{
    // Bits that the file leaves out count as off: 0x00000001 would become 0x20000010, not
    // 0x20000011. The common word would drop to 0 for the same reason.
    VnTest::writeFile(QDir::current().absoluteFilePath("dry.ini"),
        "[KeyBitSetCommon]\nShmBufferSize = 512\n"
        "[Modul_KbsMod]\nLevel = 3\nBit04 = 1\n"
        "[Modul_KbsNew]\nBit01 = 1\n");
    VnAtomic::store(modWord(), 0x00000001u);
    VnAtomic::store(commonWord(), VnTrcFlag::AddModuleName);
    const QString settingsFile = VnTrc::getDirectory() + "/vntrccfg.ini";
    const QByteArray settingsBefore = VnTest::readFile(settingsFile);
    const Result r = ctl({ "load", "--dry-run", "dry.ini" });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(load(modWord()), 0x00000001u);
    EXPECT_EQ(load(commonWord()), VnTrcFlag::AddModuleName);
    // Stays null when the lookup finds no record, which shows that the dry run did not register
    // the new module.
    unsigned* puBits = nullptr;
    VnTrc::findModule("KbsNew", &puBits);
    EXPECT_EQ(puBits, nullptr) << "registered by a dry run";
    EXPECT_EQ(VnTest::readFile(settingsFile), settingsBefore);
    const std::string expected[] = {
        "nothing was changed",
        "  KbsMod: 0x00000001 -> 0x20000010\n",
        "  VNTrc: 0x"
            + QByteArray::number(VnTrcFlag::AddModuleName, 16).rightJustified(8, '0').toStdString()
            + " -> 0x00000000\n",
        "  KbsNew: 0x00000000 -> 0x00000002 (new module)\n",
        "  VN_TRC_SHM_BUFFER_SIZE: ",
        "would create module 'KbsNew'",
    };
    for (const std::string& line : expected)
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\nin:\n" << r.output;
}

// A file that the settings store refuses to read (over 16 MiB) is refused, not loaded as
// an empty configuration.
TEST_F(CtlKeyBitSet, LoadRefusesAFileTooLargeToRead)
{
    // The start is a valid section and the filler is one long comment line, so size is the reason
    // for the refusal. Reading just the start would turn bit 0 on.
    QByteArray big = "[Modul_KbsMod]\nBit00 = 1\n";
    big += QByteArray(17 * 1024 * 1024, '#');
    big += "\n";
    VnTest::writeFile(QDir::current().absoluteFilePath("big.ini"), big);
    // Neither an empty configuration nor the file's first lines would produce this value, so it
    // reveals any partial load by either command.
    VnAtomic::store(modWord(), 0x00000010u);
    for (const char* command : { "load", "activate" }) {
        const Result r = ctl({ command, "big.ini" });
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_NE(r.output.find("cannot read"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("nothing was changed"), std::string::npos) << r.output;
        EXPECT_EQ(load(modWord()), 0x00000010u);
    }
}

// A trace file path with "#" would not survive a backup and restore: refused when set.
TEST_F(CtlKeyBitSet, TraceFileWithHashIsRefused)
{
    // A valid path goes in first, so the last check can show that the refused command left the
    // stored value alone.
    ASSERT_EQ(ctl({ "settings", "set", "VN_TRC_TRACE_FILE", "/var/log/ok.out" }).code, 0);
    const Result r = ctl({ "settings", "set", "VN_TRC_TRACE_FILE", "/var/log/a#b.out" });
    // Code 2 marks an argument that is not accepted, unlike the 1 for a command that fails on its
    // file.
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find("\"#\""), std::string::npos) << r.output;
    EXPECT_NE(ctl({ "settings" }).output.find("/var/log/ok.out"), std::string::npos);
}

} // namespace
