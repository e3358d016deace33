// The key-bit-set reader: module words from sections, the switch-off walk, section
// names, the common keys and where they land, the path rules, and bad input.
#include "area/vntrcatomic_p.h"
#include "configuration/test_keybitset_fixture.h"

#include <QByteArray>

#include <vector>

using namespace KbsTest;

namespace {

const char* const kNames[VnTrcCondition::kBitCount] = { "n0", "n1", "n2", "n3", "n4", "n5", "n6",
    "n7", "n8", "n9", "n10", "n11", "n12", "n13", "n14", "n15", "n16", "n17", "n18", "n19", "n20",
    "n21", "n22", "n23", "n24", "n25", "n26", "n27" };
const char* const kDescs[VnTrcCondition::kBitCount] = { "d0", "d1", "d2", "d3", "d4", "d5", "d6",
    "d7", "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15", "d16", "d17", "d18", "d19", "d20",
    "d21", "d22", "d23", "d24", "d25", "d26", "d27" };
VNTRC_DEFINE_MODULE(readerModA, "ReaderA", kNames, kDescs, 0, 0)
VNTRC_DEFINE_MODULE(readerModB, "ReaderB", kNames, kDescs, 0, 0)

class Reader : public Fixture {
protected:
    void SetUp() override
    {
        ASSERT_NE(readerModA(), nullptr);
        ASSERT_NE(readerModB(), nullptr);
        Fixture::SetUp();
    }
    // Writes text to a file of the scratch directory and reads it.
    int load(const QByteArray& text, const QString& name = QStringLiteral("case.ini"))
    {
        const QString path = workDir() + "/" + name;
        writeText(path, text);
        return VnTrc::readTraceConfigFromFile(path);
    }
};

struct WordCase {
    const char* lines;
    unsigned expected;
};

// One section of module "ReaderCase" with the given lines gives the expected word.
TEST_F(Reader, SectionLinesGiveWord)
{
    const WordCase cases[] = {
        { "Bit03 = 1\n", 0x00000008 },
        { "Level = 4\n", 0x30000000 },
        { "Level = 8\n", 0x70000000 },
        { "Level = 0\n", 0x70000000 },
        { "Level = 9\n", 0x00000000 },
        { "Level = -7\n", 0x00000000 },
        { "Level = 1\n", 0x00000000 },
        { "Bit00 = 1\nBit27 = 1\nLevel = 3\n", 0x28000001 },
        { "Bit05 = 1               # n5, d5\n", 0x00000020 },
        { "Bit05 = 0               # n5, d5\n", 0x00000000 },
        // Other non-zero values count as on, and only for their own bit.
        { "Bit05 = 2\n", 0x00000020 },
        { "Bit05 = -1\n", 0x00000020 },
        { "Bit05 = 4294967296\n", 0x00000020 },
        // Not decimal numbers: the default (off; level 1).
        { "Bit05 = on\n", 0x00000000 },
        { "Bit05 = 0x1\n", 0x00000000 },
        { "Bit05 = 1a\n", 0x00000000 },
        { "Bit05 =\n", 0x00000000 },
        { "Level = x\nBit01 = 1\n", 0x00000002 },
        { "Level = 99999999999999999999999\n", 0x00000000 },
        // Keys the format does not have.
        { "Bit5 = 1\nBit28 = 1\nbit05 = 1\nLEVEL = 4\n", 0x00000000 },
    };
    for (const WordCase& c : cases) {
        setWord("ReaderA", 0x5);
        ASSERT_EQ(load(QByteArray("[Modul_ReaderCase]\n") + c.lines), 1);
        EXPECT_EQ(word("ReaderCase"), c.expected) << c.lines;
        EXPECT_EQ(word("ReaderA"), 0u) << c.lines;
        EXPECT_EQ(word("VNTrc"), 0u) << c.lines;
    }
}

TEST_F(Reader, SwitchesEveryModuleOffFirst)
{
    setWord("VNTrc", 0x00041000);
    setWord("ReaderA", 0x30000003);
    setWord("ReaderB", 0x70000100);
    EXPECT_EQ(VnTrc::readTraceConfigFromFile(workDir() + "/does-not-exist.ini"), 1);
    EXPECT_EQ(word("VNTrc"), 0u);
    EXPECT_EQ(word("ReaderA"), 0u);
    EXPECT_EQ(word("ReaderB"), 0u);
    // A missing file writes no setting and raises no server bit.
    EXPECT_EQ(serverBits(), 0u);
    EXPECT_EQ(setting("VN_TRC_FILESIZE"), "<missing>");

    // Only what the file names is switched on.
    setWord("ReaderB", 0x1);
    ASSERT_EQ(load("[Modul_ReaderA]\nBit01 = 1\n"), 1);
    EXPECT_EQ(word("ReaderA"), 0x2u);
    EXPECT_EQ(word("ReaderB"), 0u);
}

TEST_F(Reader, CommonFlagsWordFollowsTheFile)
{
    ASSERT_EQ(load("[Modul_VNTrc]\nBit00 = 1\nBit18 = 1\nLevel = 2\n"), 1);
    EXPECT_EQ(word("VNTrc"), 0x10040001u);
    ASSERT_EQ(load("[Modul_ReaderA]\nBit00 = 1\n"), 1);
    EXPECT_EQ(word("VNTrc"), 0u);
}

TEST_F(Reader, SectionNames)
{
    ASSERT_EQ(load("# comment\n"
                   "[modul_ReaderA]\nBit00 = 1\n"
                   "[Module_ReaderA]\nBit01 = 1\n"
                   "[Modul_]\nBit02 = 1\n"
                   "[KeyBitSetOther]\nBit03 = 1\n"
                   "[Modul_CaseX]\nBit04 = 1\n"
                   "[Modul_casex]\nBit05 = 1\n"
                   "[Modul_ReaderB]\nBit06 = 1\n"),
        1);
    EXPECT_EQ(word("ReaderA"), 0u);
    EXPECT_EQ(word("CaseX"), 0x10u);
    EXPECT_EQ(word("casex"), 0x20u);
    EXPECT_EQ(word("ReaderB"), 0x40u);
    EXPECT_EQ(word("Module_ReaderA"), 0xDEADu);
    // "Modul_" registers nothing: the table still reaches every record.
    EXPECT_EQ(word(""), 0xDEADu);
    const std::string table = tableText();
    EXPECT_TRUE(table.ends_with(" CaseX=10 casex=20 ")) << table;
    EXPECT_EQ(table.find(" ="), std::string::npos) << table;
}

TEST_F(Reader, NonAsciiModuleNamesCompareAsUtf8)
{
    ASSERT_EQ(load("[Modul_Mödül]\nBit02 = 1\n"), 1);
    EXPECT_EQ(word("Mödül"), 0x4u);
}

TEST_F(Reader, GarbageLinesAndBinaryBytesAreIgnored)
{
    QByteArray text = "garbage without equals\n= value without key\n[unclosed\n\x01\x02\xff\xfe\n";
    text += QByteArray("\0\0[Modul_ReaderB]\0\n", 19);
    text += "[Modul_ReaderA]\nBit07 = 1\n]]]\n[[Modul_x]]\n";
    for (int i = 0; i < 256; ++i)
        text += char(i);
    text += "\n";
    ASSERT_EQ(load(text), 1);
    EXPECT_EQ(word("ReaderA"), 0x80u);
    EXPECT_EQ(word("ReaderB"), 0u);
}

TEST_F(Reader, CommonKeysLandInTheSettings)
{
    const unsigned extendedBefore = VnAtomic::load(VnTrc_::g_pTrace->uExtendedBits);
    ASSERT_EQ(load("[KeyBitSetCommon]\n"
                   "FileSinkPath = /var/tmp/trace#1.out\n"
                   "FileSize = 2048\n"
                   "NumTraceFiles = 3   # three files\n"
                   "ExtendedBits = 2\n"
                   "FileQueueSize = 11\n"
                   "ShmBufferSize = 12\n"
                   "StdoutQueueSize = 13\n"
                   "ViewHistorySize = 14\n"
                   "ViewQueueSize = 15\n"),
        1);
    EXPECT_EQ(setting("VN_TRC_TRACE_FILE"), "/var/tmp/trace");
    EXPECT_EQ(setting("VN_TRC_FILESIZE"), "2048");
    EXPECT_EQ(VnTrc::fileSize(), 2048u);
    EXPECT_EQ(setting("VN_TRC_TRACE_NUM_FILES"), "3");
    EXPECT_EQ(VnTrc::numTraceFiles(), 3u);
    EXPECT_EQ(setting("VN_TRC_EXTENDED_BITS"), "2");
    // The live copy of the extended bits is not changed by a key bit set.
    EXPECT_EQ(VnAtomic::load(VnTrc_::g_pTrace->uExtendedBits), extendedBefore);
    EXPECT_EQ(setting("VN_TRC_FILE_QUEUE_SIZE"), "11");
    EXPECT_EQ(setting("VN_TRC_SHM_BUFFER_SIZE"), "12");
    EXPECT_EQ(setting("VN_TRC_STDOUT_QUEUE_SIZE"), "13");
    EXPECT_EQ(setting("VN_TRC_TRACE_VIEW_HISTORY_SIZE"), "14");
    EXPECT_EQ(setting("VN_TRC_TRACE_VIEW_QUEUE_SIZE"), "15");
    EXPECT_EQ(serverBits(), 0x100u);
}

struct CommonCase {
    const char* lines;
    const char* entry; // the setting to look at
    const char* expected; // its value afterwards
    unsigned serverBits;
};

TEST_F(Reader, CommonKeysThatCountAsMissing)
{
    const CommonCase cases[] = {
        { "FileSize = -1\n", "VN_TRC_FILESIZE", "<missing>", 0 },
        { "FileSize = 4294967295\n", "VN_TRC_FILESIZE", "<missing>", 0 },
        { "FileSize = ten\n", "VN_TRC_FILESIZE", "<missing>", 0 },
        { "FileSize =\n", "VN_TRC_FILESIZE", "<missing>", 0 },
        { "FileSinkPath =\n", "VN_TRC_TRACE_FILE", "<missing>", 0 },
        { "FileSinkPath = # only a comment\n", "VN_TRC_TRACE_FILE", "<missing>", 0 },
        // Only the low 32 bits count.
        { "FileSize = 4294967297\n", "VN_TRC_FILESIZE", "1", 0x100 },
        { "ExtendedBits = 0\n", "VN_TRC_EXTENDED_BITS", "0", 0x100 },
        { "ShmBufferSize = -5\n", "VN_TRC_SHM_BUFFER_SIZE", "-5", 0x100 },
    };
    for (const CommonCase& c : cases) {
        SetUp();
        ASSERT_EQ(load(QByteArray("[KeyBitSetCommon]\n") + c.lines), 1);
        EXPECT_EQ(setting(c.entry), c.expected) << c.lines;
        EXPECT_EQ(serverBits(), c.serverBits) << c.lines;
    }
}

TEST_F(Reader, ServerBitIsAddedToTheOthers)
{
    VnAtomic::store(VnTrc_::g_pTrace->uServerBits, 0x3u);
    ASSERT_EQ(load("[KeyBitSetCommon]\nViewQueueSize = 7\n"), 1);
    EXPECT_EQ(serverBits(), 0x103u);
}

// The entries after a section header that cannot be read belong to no module: they
// never land in the module before it. Each such section is named in the debug text file,
// once per read: a hand-edited "[Modul_X]   # comment" does not lose its bits silently.
TEST_F(Reader, EntriesAfterABadHeaderAreSkippedAndNamed)
{
    const QString debugFile = QString::fromLocal8Bit(getenv("TMPDIR")) + "/VnTrcDebug.txt";
    const char* const badHeaders[] = {
        "[Modul_ReaderB]   # comment",
        "[Modul_ReaderB",
        "[Modul_ReaderB] Bit05 = 1",
    };
    for (const char* header : badHeaders) {
        SCOPED_TRACE(header);
        QFile::remove(debugFile);
        setWord("ReaderB", 0x7);
        ASSERT_EQ(load(QByteArray("[Modul_ReaderA]\nBit00 = 1\n") + header
                      + "\nBit01 = 1\nLevel = 8\n[Modul_ReaderCase]\nBit02 = 1\n"),
            1);
        EXPECT_EQ(word("ReaderA"), 0x1u);
        EXPECT_EQ(word("ReaderB"), 0u);
        EXPECT_EQ(word("ReaderCase"), 0x4u);
        const QByteArray debug = readText(debugFile);
        EXPECT_EQ(debug.count("VnTrc::evaluateKeyBitSet "), 1) << debug.constData();
        EXPECT_TRUE(debug.contains(QByteArray(" line 3: section header \"") + header
            + "\" not read (a header is \"[name]\" alone on its line, without a "
              "comment); its 2 entries are skipped\n"))
            << debug.constData();
    }
    // A file of many such headers names the first 16 and counts the others.
    QFile::remove(debugFile);
    QByteArray many;
    for (int i = 0; i < 40; ++i)
        many += "[Modul_Many" + QByteArray::number(i) + "] # off\nBit00 = 1\n";
    ASSERT_EQ(load(many), 1);
    const QByteArray debug = readText(debugFile);
    EXPECT_EQ(debug.count("section header \""), 16) << debug.constData();
    EXPECT_TRUE(debug.contains(": 24 more section headers not read\n")) << debug.constData();
}

TEST_F(Reader, ByteOrderMarkDoesNotHideTheFirstSection)
{
    ASSERT_EQ(load("\xEF\xBB\xBF[Modul_ReaderA]\nBit02 = 1\n"), 1);
    EXPECT_EQ(word("ReaderA"), 0x4u);
}

// A section name that is not valid UTF-8 reads with replacement characters: it is
// another name than the file's, and no module is registered from it.
TEST_F(Reader, NamesThatAreNotUtf8RegisterNothing)
{
    const int before = moduleCount();
    ASSERT_EQ(load("[Modul_Caf\xe9]\nBit00 = 1\n[Modul_ReaderA]\nBit01 = 1\n"), 1);
    EXPECT_EQ(moduleCount(), before) << tableText();
    EXPECT_EQ(word("Caf\xEF\xBF\xBD"), 0xDEADu);
    EXPECT_EQ(word("ReaderA"), 0x2u);
}

TEST_F(Reader, PathRules)
{
    // Empty: the default file in the configuration directory.
    writeText(cfgDir() + "/vntrc_keybitset.ini", "[Modul_ReaderA]\nBit01 = 1\n");
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(QString()), 1);
    EXPECT_EQ(word("ReaderA"), 0x2u);

    // A name alone: looked up in the same default places.
    writeText(cfgDir() + "/other.ini", "[Modul_ReaderA]\nBit02 = 1\n");
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(QStringLiteral("other.ini")), 1);
    EXPECT_EQ(word("ReaderA"), 0x4u);

    // A directory and a name, split at the last "/".
    writeText(workDir() + "/sub/my.ini", "[Modul_ReaderA]\nBit03 = 1\n");
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(workDir() + "/sub/my.ini"), 1);
    EXPECT_EQ(word("ReaderA"), 0x8u);

    // Split at the last "\" when it comes after the last "/".
    writeText(workDir() + "/a\\b/my.ini", "[Modul_ReaderA]\nBit04 = 1\n");
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(workDir() + "/a\\b\\my.ini"), 1);
    EXPECT_EQ(word("ReaderA"), 0x10u);

    // A path that ends in a separator names no file: everything off.
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(workDir() + "/sub/"), 1);
    EXPECT_EQ(word("ReaderA"), 0u);
}

TEST_F(Reader, UnreadableFilesSwitchEverythingOff)
{
    QDir().mkpath(workDir() + "/dir.ini");
    setWord("ReaderA", 0x1);
    EXPECT_EQ(VnTrc::readTraceConfigFromFile(workDir() + "/dir.ini"), 1);
    EXPECT_EQ(word("ReaderA"), 0u);

    // 10 MB: refused or read, but never a crash, and the walk still happened.
    QByteArray big;
    big.reserve(10 * 1024 * 1024 + 64);
    const QByteArray line = "garbage garbage garbage garbage garbage garbage garbage garbage\n";
    while (big.size() < 10 * 1024 * 1024)
        big += line;
    big += "[Modul_ReaderA]\nBit09 = 1\n";
    setWord("ReaderB", 0x1);
    EXPECT_EQ(load(big, QStringLiteral("big.ini")), 1);
    EXPECT_EQ(word("ReaderB"), 0u);
    const unsigned a = word("ReaderA");
    EXPECT_TRUE(a == 0u || a == 0x200u) << std::hex << a;
}

} // namespace
