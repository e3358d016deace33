// The key-bit-set writer: round trip through the reader, the common section, failures,
// the backup (kept, replaced, restored, removed), activation of a saved file, and a
// second process that sees the loaded words.
#include "area/vntrcatomic_p.h"
#include "configuration/test_keybitset_fixture.h"

#include "area/vntrcprivate_p.h"
#include "support/testsupport.h"
#include "vntrc/vntrckeybitset.h"

#include <QByteArray>

using namespace KbsTest;

namespace {

// Bits 1 and 7 of these modules are named "?" and are not written.
const char* const kNames[VnTrcCondition::kBitCount]
    = { "a", "?", "c", "d", "e", "f", "g", "?", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r",
          "s", "t", "u", "v", "w", "x", "y", "z", "%d", "!x" };
const char* const kDescs[VnTrcCondition::kBitCount] = { "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "" };
constexpr unsigned kUnnamedBits = (1u << 1) | (1u << 7);
VNTRC_DEFINE_MODULE(writerModA, "WriterA", kNames, kDescs, 0, 0)
VNTRC_DEFINE_MODULE(writerModB, "WriterB", kNames, kDescs, 0, 0)
VNTRC_DEFINE_MODULE(writerModC, "WriterC", kNames, kDescs, 0, 0)

// Unnamed bits of "VNTrc": 7, 16, 17, 22 and 23.
constexpr unsigned kOwnUnnamedBits = 0x00C30080;

QString backupPath()
{
    return cfgDir() + QStringLiteral("/vntrc_keybitset.bak");
}

class Writer : public Fixture {
protected:
    void SetUp() override
    {
        ASSERT_NE(writerModA(), nullptr);
        ASSERT_NE(writerModB(), nullptr);
        ASSERT_NE(writerModC(), nullptr);
        Fixture::SetUp();
    }
    void setConfiguration(unsigned own, unsigned a, unsigned b, unsigned c)
    {
        setWord("VNTrc", own);
        setWord("WriterA", a);
        setWord("WriterB", b);
        setWord("WriterC", c);
    }
    void expectConfiguration(unsigned own, unsigned a, unsigned b, unsigned c)
    {
        EXPECT_EQ(word("VNTrc"), own) << tableText();
        EXPECT_EQ(word("WriterA"), a) << tableText();
        EXPECT_EQ(word("WriterB"), b) << tableText();
        EXPECT_EQ(word("WriterC"), c) << tableText();
    }
};

TEST_F(Writer, RoundTripGivesTheSameWordsApartFromUnnamedBits)
{
    const unsigned own = 0x20041600 | 0x80;
    const unsigned a = VnTrcCondition::kLevelMask | VnTrcCondition::kBitsMask;
    const unsigned b = 0x00000022;
    const unsigned c = 0x00000000;
    setConfiguration(own, a, b, c);
    const QString path = workDir() + "/roundtrip.ini";
    VnTrcKeyBitSet keyBitSet;
    ASSERT_EQ(keyBitSet.createKeyBitSet(path, false), 0);

    setConfiguration(0x1, 0x5, 0x5, 0x5);
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(path), 1);
    expectConfiguration(own & ~kOwnUnnamedBits, a & ~kUnnamedBits, b & ~kUnnamedBits, c);
}

// The reader reads the one file that the writer wrote, whatever the name looks like.
TEST_F(Writer, ReaderReadsTheFileThatThePathNames)
{
    const QString dir = workDir();
    QDir().mkpath(dir + "/my.dir");
    const QString paths[] = {
        dir + "/mycfg", // no extension
        dir + "/mycfg.ini", // the store's extension
        dir + "/mycfg.conf", // another extension
        dir + "/my.dir/mycfg", // a dot in a directory name only
    };
    const unsigned a = 0x10000005;
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        setConfiguration(0, a, 0, 0);
        ASSERT_EQ(VnTrcKeyBitSet().createKeyBitSet(path, false), 0);
        setConfiguration(0, 0x2, 0x2, 0);
        ASSERT_EQ(VnTrc::readTraceConfigFromFile(path), 1);
        expectConfiguration(0, a, 0, 0);

        // activateKeysBitSet reads the same file.
        setConfiguration(0, 0x2, 0x2, 0);
        VnTrcKeyBitSet keyBitSet(path);
        keyBitSet.activateKeysBitSet();
        EXPECT_EQ(word("WriterA"), a);
        EXPECT_EQ(word("WriterB"), 0u);
    }

    // With "mine" and "mine.ini" both present, each path reads its own file.
    setConfiguration(0, 0x1, 0, 0);
    ASSERT_EQ(VnTrcKeyBitSet().createKeyBitSet(dir + "/mine", false), 0);
    setConfiguration(0, 0, 0x1, 0);
    ASSERT_EQ(VnTrcKeyBitSet().createKeyBitSet(dir + "/mine.ini", false), 0);
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(dir + "/mine"), 1);
    expectConfiguration(0, 0x1, 0, 0);
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(dir + "/mine.ini"), 1);
    expectConfiguration(0, 0, 0x1, 0);
}

// A module name that would read back as another module is not written (a comment says
// so); every other name comes back as the same module, and reading registers nothing.
TEST_F(Writer, ModuleNamesThatDoNotReadBackAreLeftOut)
{
    struct Case {
        QByteArray name;
        bool stored;
    };
    const Case cases[] = {
        { "KbsTrail ", false },
        { "KbsTrailTab\t", false },
        { "Kbs Inner", true },
        { " KbsLead", true },
        { "\tKbsLeadTab", true },
        { "Kbs\tTab", true },
        { "KbsLatin\xe9", false },
        { "KbsRepl\xEF\xBF\xBD", false },
        { "KbsBracket]", true },
        { "Kbs]Inner", true },
        { "Kbs=Eq", true },
        { "Kbs#Hash", true },
        { "Kbs;Semi", true },
        { "Kbs/Slash", true },
        { "Kbs\\Back", true },
        { "KbsGr\xC3\xBC\xC3\x9F"
          "e",
            true },
        { "Kbs\xE6\x97\xA5\xE6\x9C\xAC", true },
    };
    for (const Case& c : cases) {
        unsigned* puBits = nullptr;
        char* end = VnTrc::findModule(c.name.constData(), &puBits);
        if (puBits == nullptr)
            puBits = VnTrcPrivate::allocateModule(end, c.name.constData());
        ASSERT_NE(puBits, nullptr) << c.name.constData();
        VnAtomic::store(*puBits, 0x10000005u);
    }
    const QString path = workDir() + "/names.ini";
    ASSERT_EQ(VnTrcKeyBitSet().createKeyBitSet(path, false), 0);
    const QByteArray text = readText(path);
    for (const Case& c : cases)
        setWord(c.name.constData(), 0x2);
    const int before = moduleCount();
    const std::string tableBefore = tableText();
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(path), 1);
    EXPECT_EQ(moduleCount(), before) << tableBefore << "\n" << tableText();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name.toStdString()));
        EXPECT_EQ(text.contains("[Modul_" + c.name + "]\n"), c.stored) << text.constData();
        EXPECT_EQ(word(c.name.constData()), c.stored ? 0x10000005u : 0u);
    }
    EXPECT_TRUE(text.contains("# The module KbsTrail  is not stored: the name ends in a blank.\n"))
        << text.constData();
    EXPECT_TRUE(
        text.contains("# The module KbsLatin\\xE9 is not stored: the name is not valid UTF-8.\n"))
        << text.constData();
}

// A trace file path is stored as the library reads it: a comment after "#" (as
// writeSettingsString puts it, or a hand-edited one) is not part of the path. The
// backup keeps the path and a restore brings it back; nothing is left out.
TEST_F(Writer, TraceFilePathIsStoredWithoutItsComment)
{
    struct Case {
        QString stored; // the entry's text
        QByteArray line; // the line of the backup
    };
    const Case cases[] = {
        { QStringLiteral("/var/log/trace#1.out"), "FileSinkPath = /var/log/trace\n" },
        { QStringLiteral("  /var/log/mine.out   # set by admin"),
            "FileSinkPath = /var/log/mine.out\n" },
        { QStringLiteral("/var/log/plain.out"), "FileSinkPath = /var/log/plain.out\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        writeSetting("VN_TRC_TRACE_FILE", QVariant(c.stored));
        VnTrcKeyBitSet keyBitSet;
        keyBitSet.createBackup(true);
        const QByteArray text = readText(backupPath());
        EXPECT_TRUE(text.contains("\n" + c.line)) << text.constData();
        EXPECT_FALSE(text.contains("is not stored")) << text.constData();
        writeSetting("VN_TRC_TRACE_FILE", QVariant(QStringLiteral("/var/log/other.out")));
        keyBitSet.restoreBackup();
        EXPECT_EQ("FileSinkPath = " + setting("VN_TRC_TRACE_FILE") + "\n", c.line.toStdString());
    }
    // The library's own way of writing a path with a comment.
    VnHmiSettingsQt store(VnTrc::getDirectory());
    VnTrc::writeSettingsString(store, QStringLiteral("vntrccfg/config"),
        QStringLiteral("VN_TRC_TRACE_FILE"), QStringLiteral("/var/log/admin.out"),
        QStringLiteral("set by admin"));
    ASSERT_NE(setting("VN_TRC_TRACE_FILE").find("# set by admin"), std::string::npos);
    VnTrcKeyBitSet().createBackup(true);
    EXPECT_TRUE(readText(backupPath()).contains("\nFileSinkPath = /var/log/admin.out\n"))
        << readText(backupPath()).constData();
}

TEST_F(Writer, TraceFilePathAndSizes)
{
    VnTrcKeyBitSet keyBitSet;
    const QString path = workDir() + "/common.ini";

    // Without the setting: the default trace file path.
    ASSERT_EQ(keyBitSet.createKeyBitSet(path, true), 0);
    QByteArray text = readText(path);
    EXPECT_TRUE(text.contains("\n[KeyBitSetCommon]\nFileSinkPath = " + hmiDir().toLocal8Bit()
        + "/log/vntrc/vntrc.out\n\n\n"))
        << text.toStdString();

    writeSetting("VN_TRC_TRACE_FILE", QStringLiteral("/var/tmp/x.out"));
    writeSetting("VN_TRC_FILESIZE", 123u);
    writeSetting("VN_TRC_TRACE_VIEW_QUEUE_SIZE", 77);
    writeSetting("VN_TRC_TRACE_NUM_FILES", 4);
    writeSetting("VN_TRC_EXTENDED_BITS", 3u);
    ASSERT_EQ(keyBitSet.createKeyBitSet(path, true), 0);
    text = readText(path);
    // Sizes are not written by createKeyBitSet.
    EXPECT_TRUE(text.contains("\n[KeyBitSetCommon]\nFileSinkPath = /var/tmp/x.out\n\n\n"))
        << text.toStdString();

    // The backup carries the sizes that read, in their order; never the number of
    // files or the extended bits.
    keyBitSet.createBackup(true);
    text = readText(backupPath());
    EXPECT_TRUE(text.contains("\n[KeyBitSetCommon]\nFileSinkPath = /var/tmp/x.out\n"
                              "FileSize = 123\nViewQueueSize = 77\n\n\n"))
        << text.toStdString();
    EXPECT_FALSE(text.contains("NumTraceFiles"));
    EXPECT_FALSE(text.contains("ExtendedBits"));
}

TEST_F(Writer, WriteFailures)
{
    VnTrcKeyBitSet keyBitSet;
    EXPECT_EQ(keyBitSet.createKeyBitSet(workDir() + "/no/such/dir/x.ini", false), -1);
    QDir().mkpath(workDir() + "/isdir.ini");
    EXPECT_EQ(keyBitSet.createKeyBitSet(workDir() + "/isdir.ini", false), -1);
    if (QFile::exists(QStringLiteral("/dev/full"))) {
        // A disk that is full reports failure instead of a cut file passing as written.
        EXPECT_EQ(keyBitSet.createKeyBitSet(QStringLiteral("/dev/full"), false), -1);
    }
}

TEST_F(Writer, BackupKeptReplacedRestoredRemoved)
{
    VnTrcKeyBitSet keyBitSet;
    setConfiguration(0x00001000, 0x10000001, 0x0, 0x0);
    keyBitSet.createBackup(false);
    ASSERT_TRUE(QFile::exists(backupPath()));
    const QByteArray first = readText(backupPath());

    // Not forced: the first backup stays.
    setConfiguration(0x0, 0x0, 0x20000004, 0x0);
    keyBitSet.createBackup(false);
    EXPECT_EQ(readText(backupPath()), first);

    // Restoring brings back the first configuration and removes the backup.
    keyBitSet.restoreBackup();
    expectConfiguration(0x00001000, 0x10000001, 0x0, 0x0);
    EXPECT_FALSE(QFile::exists(backupPath()));

    // Without a backup, restoring changes nothing.
    setConfiguration(0x0, 0x0, 0x0, 0x30000010);
    keyBitSet.restoreBackup();
    expectConfiguration(0x0, 0x0, 0x0, 0x30000010);

    // Forced: replaced by the current configuration.
    keyBitSet.createBackup(false);
    setConfiguration(0x0, 0x1, 0x1, 0x1);
    keyBitSet.createBackup(true);
    setConfiguration(0x0, 0x0, 0x0, 0x0);
    VnTrcKeyBitSet other; // every object shares the one backup
    other.restoreBackup();
    expectConfiguration(0x0, 0x1, 0x1, 0x1);
    EXPECT_FALSE(QFile::exists(backupPath()));
}

TEST_F(Writer, BackupRestoresTheOutputSettings)
{
    writeSetting("VN_TRC_TRACE_FILE", QStringLiteral("/var/tmp/saved.out"));
    writeSetting("VN_TRC_FILESIZE", 4321u);
    writeSetting("VN_TRC_SHM_BUFFER_SIZE", 64);
    VnTrcKeyBitSet keyBitSet;
    keyBitSet.createBackup(true);

    writeSetting("VN_TRC_TRACE_FILE", QStringLiteral("/var/tmp/other.out"));
    writeSetting("VN_TRC_FILESIZE", 1u);
    writeSetting("VN_TRC_SHM_BUFFER_SIZE", 16);
    keyBitSet.restoreBackup();
    EXPECT_EQ(setting("VN_TRC_TRACE_FILE"), "/var/tmp/saved.out");
    EXPECT_EQ(setting("VN_TRC_FILESIZE"), "4321");
    EXPECT_EQ(VnTrc::fileSize(), 4321u);
    EXPECT_EQ(setting("VN_TRC_SHM_BUFFER_SIZE"), "64");
    EXPECT_EQ(serverBits() & 0x100u, 0x100u);
}

TEST_F(Writer, ActivateKeysBitSetReadsItsFileAndSwitchesOn)
{
    const QString path = workDir() + "/mine.ini";
    writeText(path, "[Modul_VNTrc]\nBit00 = 1\nBit12 = 1\n[Modul_WriterB]\nBit02 = 1\n");
    setConfiguration(0x0, 0x1, 0x0, 0x0);
    VnTrcKeyBitSet keyBitSet(path);
    keyBitSet.activateKeysBitSet();
    // Tracing on and the file sink open, the rest as the file says.
    expectConfiguration(0x00041000, 0x0, 0x4, 0x0);

    // An empty name means the default file, which is missing here: all off, then on.
    keyBitSet.setFileName(QString());
    keyBitSet.activateKeysBitSet();
    expectConfiguration(0x00040000, 0x0, 0x0, 0x0);
}

// Save, switch off, edit, load and restore, with a second process looking at the words.
TEST_F(Writer, SecondProcessSeesTheLoadedWords)
{
    const std::string probe = VnTest::helper("attach_probe");
    auto peerWord = [&](const char* module) {
        std::string out;
        EXPECT_EQ(VnTest::run({ probe, "get", module }, &out), 0);
        return out;
    };

    setConfiguration(0x0, 0x30000005, 0x0, 0x0);
    VnTrcKeyBitSet keyBitSet;
    keyBitSet.createBackup(true);
    const QString path = workDir() + "/edit.ini";
    ASSERT_EQ(keyBitSet.createKeyBitSet(path, false), 0);

    VnTrc::deactivateKeyBitSet();
    EXPECT_EQ(peerWord("WriterA"), "bits=0\n");

    // Edit the saved file by hand: WriterA bit 0 off, WriterC bit 4 on.
    QByteArray text = readText(path);
    const int a = text.indexOf("[Modul_WriterA]");
    const int c = text.indexOf("[Modul_WriterC]");
    ASSERT_GE(a, 0);
    ASSERT_GE(c, 0);
    const int a0 = text.indexOf("Bit00 = 1", a);
    ASSERT_GT(a0, a);
    text[a0 + 8] = '0';
    const int c4 = text.indexOf("Bit04 = 0", c);
    ASSERT_GT(c4, c);
    text[c4 + 8] = '1';
    writeText(path, text);

    ASSERT_EQ(VnTrc::readTraceConfigFromFile(path), 1);
    EXPECT_EQ(peerWord("WriterA"), "bits=30000004\n");
    EXPECT_EQ(peerWord("WriterC"), "bits=10\n");

    keyBitSet.restoreBackup();
    EXPECT_EQ(peerWord("WriterA"), "bits=30000005\n");
    EXPECT_EQ(peerWord("WriterC"), "bits=0\n");
}

} // namespace
