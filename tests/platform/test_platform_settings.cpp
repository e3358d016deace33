// VnHmiSettingsQt: keys, round trips, the file format it reads and keeps, damaged files,
// result codes and concurrent writers in several processes.
#include "vntrc/vnhmisettingsqt.h"

#include "support/testsupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <vector>

namespace {

// Each case works in a directory of its own named after the test. The helpers read and sections
// make a new store for each call, so a check does not depend on the object that did the writing.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = QDir::currentPath() + "/settings_" + info->name();
        QDir().mkpath(m_dir);
    }
    QString path(const QString& name) const { return m_dir + "/" + name; }
    QString read(const QString& key, const QString& entry, long* rc = nullptr)
    {
        VnHmiSettingsQt s(m_dir);
        QVariant v;
        const long r = s.readConfigEntry(key, entry, v);
        if (rc)
            *rc = r;
        // A negative code becomes "<missing>", which keeps an absent entry apart from one stored
        // with an empty value. Callers that need the reason pass rc.
        return r < 0 ? QStringLiteral("<missing>") : v.toString();
    }
    QStringList sections(const QString& key, long* rc = nullptr)
    {
        VnHmiSettingsQt s(m_dir);
        QStringList names;
        const long r = s.listSections(key, names);
        if (rc)
            *rc = r;
        return names;
    }

    QString m_dir;
};

TEST_F(SettingsTest, KeysNameFileAndSection)
{
    struct Case {
        const char* key;
        const char* file;
        const char* header; // the section line the write produces
    };
    // The key is cut at its first slash: "vntrccfg/Trace View/Window" gives the file vntrccfg and
    // the section "Trace View/Window", slash included. A file name without a dot gets ".ini", one
    // with a dot stays as it is.
    const Case cases[] = {
        { "vntrccfg/config", "vntrccfg.ini", "[config]" },
        { "vntrccfg/Trace View/Window", "vntrccfg.ini", "[Trace View/Window]" },
        { "vntrc_keybitset.ini/KeyBitSetCommon", "vntrc_keybitset.ini", "[KeyBitSetCommon]" },
        { "other.cfg/a", "other.cfg", "[a]" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        VnHmiSettingsQt s(m_dir);
        EXPECT_EQ(s.filePath(c.key), path(c.file));
        ASSERT_EQ(s.writeEntry(c.key, "E", QVariant(1)), VnHmiSettingsQt::Ok);
        // The line ends on both sides of the entry make the match exact: the entry must follow its
        // header directly and hold nothing else.
        EXPECT_TRUE(VnTest::readFile(path(c.file)).contains(QByteArray(c.header) + "\nE = 1\n"));
        EXPECT_EQ(read(c.key, "E"), "1");
    }
    // "vntrccfg/Trace View" lists the section below it.
    EXPECT_EQ(sections("vntrccfg/Trace View"), QStringList { "Window" });
    // The first two cases wrote to the same file, so both sections are there, in file order. Asked
    // for the file alone, the store gives whole section names; asked for a section, it gives names
    // relative to it.
    EXPECT_EQ(sections("vntrccfg"), (QStringList { "config", "Trace View/Window" }));
}

TEST_F(SettingsTest, ValuesRoundTripAsText)
{
    struct Case {
        QVariant value;
        const char* stored;
    };
    // The values are chosen to upset a parser: "3 # with comment" must not lose its tail, "a=b=c"
    // must be split at the first equals sign only, and 4294967295 does not fit a signed 32-bit
    // number. An empty string must come back as found, with code Ok.
    const Case cases[] = {
        { QVariant(42), "42" },
        { QVariant(-1), "-1" },
        { QVariant(4294967295u), "4294967295" },
        { QVariant(QString("/var/log/trace file.out")), "/var/log/trace file.out" },
        { QVariant(QString("3 # with comment")), "3 # with comment" },
        { QVariant(QString::fromUtf8("Grüße")), "Grüße" },
        { QVariant(QString()), "" },
        { QVariant(QString("a=b=c")), "a=b=c" },
    };
    VnHmiSettingsQt s(m_dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(s.writeEntry("vntrccfg/config", "V", c.value), VnHmiSettingsQt::Ok);
        QVariant back;
        ASSERT_EQ(s.readConfigEntry("vntrccfg/config", "V", back), VnHmiSettingsQt::Ok);
        EXPECT_EQ(back.toString(), QString::fromUtf8(c.stored));
    }
    QVariant n;
    s.writeEntry("vntrccfg/config", "N", QVariant(7u));
    s.readConfigEntry("vntrccfg/config", "N", n);
    EXPECT_EQ(n.toUInt(), 7u);
    EXPECT_EQ(n.toInt(), 7);
}

TEST_F(SettingsTest, WriteKeepsEveryOtherLine)
{
    // The text mixes what a rewrite could easily disturb: an indented comment, an entry without
    // blanks round the equals sign, a line that is no entry, and a last line that ends in CRLF.
    const QByteArray before = "# header comment\n"
                              "top = level\n"
                              "\n"
                              "[config]\n"
                              "  ; indented comment\n"
                              "A = 1   # keep me\n"
                              "B=2\n"
                              "this line is not an entry\n"
                              "\n"
                              "# about the next section\n"
                              "[other]\n"
                              "A = x\r\n";
    VnTest::writeFile(path("f.ini"), before);
    VnHmiSettingsQt s(m_dir);
    // The four writes cover four places. B is replaced on its own line, C goes after the last
    // entry of [config] and before the unreadable line, top2 goes after top and before the blank
    // line, and [new] is added at the end behind a blank line.
    ASSERT_EQ(s.writeEntry("f/config", "B", QVariant(3)), VnHmiSettingsQt::Ok);
    ASSERT_EQ(s.writeEntry("f/config", "C", QVariant(4)), VnHmiSettingsQt::Ok);
    ASSERT_EQ(s.writeEntry("f", "top2", QVariant(5)), VnHmiSettingsQt::Ok);
    ASSERT_EQ(s.writeEntry("f/new", "D", QVariant(6)), VnHmiSettingsQt::Ok);
    EXPECT_EQ(VnTest::readFile(path("f.ini")),
        QByteArray("# header comment\n"
                   "top = level\n"
                   "top2 = 5\n"
                   "\n"
                   "[config]\n"
                   "  ; indented comment\n"
                   "A = 1   # keep me\n"
                   "B = 3\n"
                   "C = 4\n"
                   "this line is not an entry\n"
                   "\n"
                   "# about the next section\n"
                   "[other]\n"
                   "A = x\r\n"
                   "\n"
                   "[new]\n"
                   "D = 6\n"));
    EXPECT_EQ(read("f", "top"), "level");
    // Text after "#" on an entry line is part of the value; only a line that starts with the mark
    // is a comment.
    EXPECT_EQ(read("f/config", "A"), "1   # keep me");
    // The carriage return of the CRLF line stays in the file but is not part of the value.
    EXPECT_EQ(read("f/other", "A"), "x");
    // No temporary file is left beside it.
    EXPECT_EQ(
        QDir(m_dir).entryList(QDir::Files | QDir::Hidden), (QStringList { "f.ini", "f.ini.lock" }));
}

TEST_F(SettingsTest, SectionsAndEntriesAreCaseSensitive)
{
    // The two sections differ only in case, and so do their entries. A lookup that folded case
    // would find Level in the wrong section instead of reporting EntryMissing.
    VnTest::writeFile(path("c.ini"), "[Modul_Abc]\nLevel = 2\n[modul_abc]\nlevel = 3\n");
    EXPECT_EQ(read("c/Modul_Abc", "Level"), "2");
    EXPECT_EQ(read("c/modul_abc", "level"), "3");
    long rc = 0;
    EXPECT_EQ(read("c/Modul_Abc", "level", &rc), "<missing>");
    EXPECT_EQ(rc, VnHmiSettingsQt::EntryMissing);
    EXPECT_EQ(read("c/MODUL_ABC", "Level", &rc), "<missing>");
    EXPECT_EQ(rc, VnHmiSettingsQt::EntryMissing);
    EXPECT_EQ(sections("c"), (QStringList { "Modul_Abc", "modul_abc" }));
    VnHmiSettingsQt s(m_dir);
    QStringList folded;
    // With case ignored the two names count as one, and the spelling that comes first in the file
    // is kept.
    s.listSections("c", folded, HmiVnCaseInsensitive);
    EXPECT_EQ(folded, QStringList { "Modul_Abc" });
}

TEST_F(SettingsTest, ReadsWhatTheKeyBitSetWriterProduces)
{
    // The sample holds marks that must not be taken for syntax: a row of equals signs in a comment
    // line, and a value with "=", "[off]" and "!" in it. One section name has a blank and letters
    // outside ASCII.
    const QByteArray file = "# KeyBitSet for use with VnTrc. " + QByteArray(72, '=')
        + "\n"
          "# Use Shift-Alt-T to enable the KeyBitSet and Ctrl-Alt-T to reset all Bits to 0.\n"
          "# Created at:host 12/22/26 3:04 PM\n\n\n"
          "[KeyBitSetCommon]\n"
          "FileSinkPath = \n"
          "FileSize = 10000000\n"
          "\n\n"
          "[Modul_VNTrc]\n"
          "Level = 1\n"
          "Bit00 = 1               # ! tracing off, all = [off]; x=y\n"
          "Bit01 = 0               # , \n"
          "\n\n"
          "[Modul_Ünïcode mod]\n"
          "Level = 8\n";
    VnTest::writeFile(path("vntrc_keybitset.ini"), file);
    // The name already has a dot, so no extension is added, and without a slash it stands for the
    // file as a whole.
    const QString key = "vntrc_keybitset.ini";
    EXPECT_EQ(sections(key),
        (QStringList { "KeyBitSetCommon", "Modul_VNTrc", QString::fromUtf8("Modul_Ünïcode mod") }));
    EXPECT_EQ(read(key + "/KeyBitSetCommon", "FileSinkPath"), "");
    EXPECT_EQ(read(key + "/KeyBitSetCommon", "FileSize"), "10000000");
    EXPECT_EQ(
        read(key + "/Modul_VNTrc", "Bit00"), "1               # ! tracing off, all = [off]; x=y");
    // Blanks inside the value are kept, but the one after the comma at the end of the line is
    // trimmed.
    EXPECT_EQ(read(key + "/Modul_VNTrc", "Bit01"), "0               # ,");
    EXPECT_EQ(read(key + QString::fromUtf8("/Modul_Ünïcode mod"), "Level"), "8");
    VnHmiSettingsQt s(m_dir);
    QStringList entries;
    EXPECT_EQ(s.listEntries(key + "/Modul_VNTrc", entries), VnHmiSettingsQt::Ok);
    EXPECT_EQ(entries, (QStringList { "Level", "Bit00", "Bit01" }));
}

TEST_F(SettingsTest, DamagedFilesReadWhatTheyCan)
{
    struct Case {
        const char* name;
        QByteArray text;
        const char* entry;
        const char* expected;
    };
    // The array starts with a zero byte, so a QByteArray made from the pointer alone would be
    // empty. The explicit length takes in all bytes and leaves out the terminating zero of the
    // literal.
    const char rawBinary[] = "\x00\xff\xfe\x01[x\x00]\n=\n==\n";
    const QByteArray binary(rawBinary, sizeof rawBinary - 1);
    // In "garbage lines" the entry without a name and the bare "A" are skipped, "[]x" cuts B off
    // from [s], and the second [s] supplies A = 3. Of two equal entries the first wins, so 7 and
    // not 8. A section that occurs twice is searched in both places, which finds A = 9 in the
    // second.
    const Case cases[] = {
        { "no final newline", "[s]\nA = 1\nB = 2", "B", "2" },
        { "binary bytes", binary + "[s]\nA = 1\n\x80\x81 = \xc0\n", "A", "1" },
        { "garbage lines", "[s\n]\n[s]\n= no key\nA\n[]x\nB = 0\n[s]\nA = 3\n", "A", "3" },
        { "overlong line", "[s]\n" + QByteArray(2 * 1024 * 1024, 'x') + "\nA = 4\n", "A", "4" },
        { "CRLF", "[s]\r\nA = 5\r\n", "A", "5" },
        { "blanks and tabs", "\t[ s ]\t\n\t A\t=\t6 \t\n", "A", "6" },
        { "empty file", "", "A", "<missing>" },
        { "repeated entry", "[s]\nA = 7\nA = 8\n", "A", "7" },
        { "repeated section", "[s]\nB = 1\n[t]\n[s]\nA = 9\n", "A", "9" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VnTest::writeFile(path("d.ini"), c.text);
        EXPECT_EQ(read("d/s", c.entry), c.expected);
        // A write keeps the file readable and changes only its entry.
        VnHmiSettingsQt s(m_dir);
        ASSERT_EQ(s.writeEntry("d/s", "W", QVariant(1)), VnHmiSettingsQt::Ok);
        EXPECT_EQ(read("d/s", "W"), "1");
        // The same answer is expected after the write, also for the empty file: it gains a section
        // [s] with W, yet A is still missing.
        EXPECT_EQ(read("d/s", c.entry), c.expected);
    }
}

// Entries after a line that begins with "[" but is no header belong to no section, not
// to the section before it; the store lists such lines.
TEST_F(SettingsTest, EntriesAfterABadHeaderBelongToNoSection)
{
    struct Case {
        const char* name;
        QByteArray text;
        int badLine;
    };
    const Case cases[] = {
        { "comment after the header", "[a]\nA = 1\n[b]   # comment\nB = 2\nLevel = 8\n[c]\nC = 3\n",
            3 },
        { "no closing bracket", "[a]\nA = 1\n[b\nB = 2\nLevel = 8\n[c]\nC = 3\n", 3 },
        { "text after the bracket", "[a]\nA = 1\n[b]x\nB = 2\nLevel = 8\n[c]\nC = 3\n", 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VnTest::writeFile(path("h.ini"), c.text);
        EXPECT_EQ(read("h/a", "A"), "1");
        // If the bad line were just skipped, B and Level would slip into [a] and change the
        // settings of another section.
        EXPECT_EQ(read("h/a", "B"), "<missing>");
        EXPECT_EQ(read("h/a", "Level"), "<missing>");
        EXPECT_EQ(read("h/b", "B"), "<missing>");
        EXPECT_EQ(read("h/c", "C"), "3");
        EXPECT_EQ(sections("h"), (QStringList { "a", "c" }));
        VnHmiSettingsQt s(m_dir);
        QStringList keys;
        ASSERT_EQ(s.listEntries("h/a", keys), VnHmiSettingsQt::Ok);
        EXPECT_EQ(keys, QStringList { "A" });
        QList<VnHmiSettingsQt::UnreadableLine> lines;
        ASSERT_EQ(s.listUnreadableLines("h", lines), VnHmiSettingsQt::Ok);
        ASSERT_EQ(lines.size(), 1);
        // Line numbers count from 1. The two skipped entries are B and Level; C is not counted
        // because the good header [c] ends the stretch.
        EXPECT_EQ(lines[0].number, c.badLine);
        EXPECT_TRUE(lines[0].header);
        EXPECT_EQ(lines[0].skippedEntries, 2);

        // A write to the section before adds its entry there, and removing that section
        // leaves the stretch after the bad header alone.
        ASSERT_EQ(s.writeEntry("h/a", "W", QVariant(1)), VnHmiSettingsQt::Ok);
        // W has to land before the bad header. Put after it, the entry would belong to no section
        // and could not be read back.
        EXPECT_TRUE(VnTest::readFile(path("h.ini")).startsWith("[a]\nA = 1\nW = 1\n"));
        // Removing [a] must stop at the bad header, although no readable section starts there.
        ASSERT_EQ(s.deleteSection("h/a"), VnHmiSettingsQt::Ok);
        EXPECT_TRUE(VnTest::readFile(path("h.ini")).contains("B = 2\nLevel = 8\n[c]\nC = 3\n"));
    }

    // An entry before every header lands before the bad one too.
    VnTest::writeFile(path("first.ini"), "[bad\nB = 1\n[s]\n");
    {
        VnHmiSettingsQt s(m_dir);
        ASSERT_EQ(s.writeEntry("first", "A", QVariant(1)), VnHmiSettingsQt::Ok);
    }
    EXPECT_EQ(read("first", "A"), "1");
    // The new entry becomes the very first line, since anywhere after "[bad" it would be cut off.
    EXPECT_EQ(VnTest::readFile(path("first.ini")), "A = 1\n[bad\nB = 1\n[s]\n");

    // Other lines that cannot be read are listed as such.
    VnTest::writeFile(path("m.ini"), "[a]\nno equals sign\nA = 1\n");
    VnHmiSettingsQt s(m_dir);
    QList<VnHmiSettingsQt::UnreadableLine> lines;
    ASSERT_EQ(s.listUnreadableLines("m", lines), VnHmiSettingsQt::Ok);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].number, 2);
    EXPECT_EQ(lines[0].text, "no equals sign");
    EXPECT_FALSE(lines[0].header);
    EXPECT_EQ(read("m/a", "A"), "1");
}

// A UTF-8 byte-order mark does not hide the first section and survives a write.
TEST_F(SettingsTest, ByteOrderMarkIsNotPartOfTheFirstLine)
{
    // The three bytes stand directly before "[s]". Taken as text they would keep the line from
    // starting with a bracket, and the section would not be found.
    VnTest::writeFile(path("bom.ini"), "\xEF\xBB\xBF[s]\nA = 1\n");
    EXPECT_EQ(read("bom/s", "A"), "1");
    EXPECT_EQ(sections("bom"), QStringList { "s" });
    VnHmiSettingsQt s(m_dir);
    ASSERT_EQ(s.writeEntry("bom/s", "B", QVariant(2)), VnHmiSettingsQt::Ok);
    EXPECT_EQ(VnTest::readFile(path("bom.ini")), "\xEF\xBB\xBF[s]\nA = 1\nB = 2\n");

    // A file that holds the mark alone.
    VnTest::writeFile(path("mark.ini"), "\xEF\xBB\xBF");
    ASSERT_EQ(s.writeEntry("mark/s", "A", QVariant(3)), VnHmiSettingsQt::Ok);
    EXPECT_EQ(read("mark/s", "A"), "3");
    // The mark has no line end of its own, so one is added before the header; [s] must not share a
    // line with it here.
    EXPECT_EQ(VnTest::readFile(path("mark.ini")), "\xEF\xBB\xBF\n[s]\nA = 3\n");
}

// Told so, the store takes a file name as it stands; otherwise it adds ".ini" to a
// name without a dot.
TEST_F(SettingsTest, ExactFileNamesAddNoExtension)
{
    // Two files differ only in the extension and hold different values, so the value read shows
    // which one was opened.
    VnTest::writeFile(path("mine"), "[s]\nA = exact\n");
    VnTest::writeFile(path("mine.ini"), "[s]\nA = with extension\n");
    VnHmiSettingsQt exact(m_dir);
    exact.setExactFileNames(true);
    QVariant v;
    ASSERT_EQ(exact.readConfigEntry("mine/s", "A", v), VnHmiSettingsQt::Ok);
    EXPECT_EQ(v.toString(), "exact");
    EXPECT_EQ(exact.filePath("mine/s"), path("mine"));
    EXPECT_EQ(exact.filePath("other.ini/s"), path("other.ini"));
    // The helper makes a store with the default setting, which turns the same key into mine.ini.
    EXPECT_EQ(read("mine/s", "A"), "with extension");
}

TEST_F(SettingsTest, FilesThatCannotBeReadAreMissing)
{
    QDir().mkpath(path("dir.ini"));
    // Opening a FIFO for reading normally waits for a writer, and none comes here. A store that
    // simply opened the path would hang this test instead of reporting FileMissing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo.ini")).constData(), 0600), 0);
    // The wanted entry stands at the top of a file of more than 17 MiB, so a store that read only
    // a first part would find it. The expected FileMissing shows that such a file is refused as a
    // whole.
    QByteArray big(17 * 1024 * 1024, 'x');
    big.prepend("[s]\nA = 1\n");
    VnTest::writeFile(path("big.ini"), big);
    // A file of just over 10 MiB is still accepted, so the size limit lies between the two. Its
    // entry comes after the long blank line, which means the file must be read to the end.
    QByteArray large(10 * 1024 * 1024, ' ');
    large.append("\n[s]\nA = 2\n");
    VnTest::writeFile(path("large.ini"), large);

    long rc = 0;
    EXPECT_EQ(read("dir/s", "A", &rc), "<missing>");
    EXPECT_EQ(rc, VnHmiSettingsQt::FileMissing);
    EXPECT_EQ(read("fifo/s", "A", &rc), "<missing>");
    EXPECT_EQ(rc, VnHmiSettingsQt::FileMissing);
    EXPECT_EQ(read("big/s", "A", &rc), "<missing>");
    EXPECT_EQ(rc, VnHmiSettingsQt::FileMissing);
    EXPECT_EQ(read("large/s", "A"), "2");
    EXPECT_EQ(read("absent/s", "A", &rc), "<missing>");
    EXPECT_EQ(rc, VnHmiSettingsQt::FileMissing);

    VnHmiSettingsQt s(m_dir);
    EXPECT_EQ(s.writeEntry("dir/s", "A", QVariant(1)), VnHmiSettingsQt::WriteFailed);
    // A file the store will not read it must not rewrite either: a new version made from partial
    // contents would lose the rest. The size check below confirms that nothing was cut.
    EXPECT_EQ(s.writeEntry("big/s", "A", QVariant(1)), VnHmiSettingsQt::WriteFailed);
    EXPECT_EQ(VnTest::readFile(path("big.ini")).size(), big.size()) << "never cut";
    QStringList names;
    EXPECT_EQ(s.listSections("absent", names), VnHmiSettingsQt::FileMissing);
    EXPECT_EQ(s.listEntries("absent/s", names), VnHmiSettingsQt::FileMissing);
    EXPECT_EQ(s.deleteEntry("absent/s", "A"), VnHmiSettingsQt::FileMissing);
    EXPECT_EQ(s.deleteSection("absent/s"), VnHmiSettingsQt::FileMissing);
    // Deleting from an absent file must not create anything, not even the lock file.
    EXPECT_FALSE(QFile::exists(path("absent.ini.lock")));
}

TEST_F(SettingsTest, WritesThatCannotReadBackAreRefused)
{
    struct Case {
        const char* key;
        QString entry;
        QString value;
    };
    // Each of these would read back as something else or not at all. A line end would start a new
    // line, "a=b" would be split into entry "a", "#A" would be a comment, "[A]" a header, and the
    // blank before " A" would be trimmed. U+FEFF at the start of the file would pass for a
    // byte-order mark. The last two keys give an empty file name and "..".
    const Case cases[] = {
        { "w/s", "A", "two\nlines" },
        { "w/s", "A", "cr\rhere" },
        { "w/s", "", "1" },
        { "w/s", "a=b", "1" },
        { "w/s", "#A", "1" },
        { "w/s", "[A]", "1" },
        { "w/s", " A", "1" },
        { "w", QString(QChar(0xFEFF)) + "A", "1" },
        { "w/s\nx", "A", "1" },
        { "/s", "A", "1" },
        { "../s", "A", "1" },
    };
    VnHmiSettingsQt s(m_dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + (" " + c.entry.toStdString()));
        EXPECT_EQ(s.writeEntry(c.key, c.entry, QVariant(c.value)), VnHmiSettingsQt::WriteFailed);
    }
    // A refusal comes before anything is created, so none of the cases for this file leaves a
    // w.ini behind.
    EXPECT_FALSE(QFile::exists(path("w.ini")));
}

TEST_F(SettingsTest, UnwritableDirectoryFailsTheWrite)
{
    // A directory that cannot be made because a file is in the way.
    VnTest::writeFile(path("afile"), "x");
    // The path needs a directory below a regular file, which cannot be made whatever rights the
    // process has.
    VnHmiSettingsQt blocked(path("afile/sub"));
    EXPECT_EQ(blocked.writeEntry("x/s", "A", QVariant(1)), VnHmiSettingsQt::WriteFailed);

    const QString ro = path("ro");
    QDir().mkpath(ro);
    ::chmod(QFile::encodeName(ro).constData(), 0555);
    // For a process such as one run by root, mode 0555 does not prevent writing, and the check
    // below would fail for no fault of the store. The case is then skipped.
    if (::access(QFile::encodeName(ro).constData(), W_OK) == 0)
        GTEST_SKIP() << "running with rights that ignore file modes";
    VnHmiSettingsQt readOnly(ro);
    EXPECT_EQ(readOnly.writeEntry("x/s", "A", QVariant(1)), VnHmiSettingsQt::WriteFailed);
}

TEST_F(SettingsTest, ListAndDelete)
{
    // The sections nest through slashes in their names, while [winner] only shares its first
    // letters with [win]. A plain prefix comparison would wrongly take it for a section below.
    VnTest::writeFile(path("l.ini"),
        "a = 0\n"
        "[win]\nX = 1\nY = 2\n# trailing comment\n"
        "[win/Window]\nW = 3\n"
        "[win/Window/Inner]\nI = 4\n"
        "[winner]\nZ = 5\n");
    VnHmiSettingsQt s(m_dir);
    QStringList names;
    EXPECT_EQ(s.listSections("l/win", names), VnHmiSettingsQt::Ok);
    EXPECT_EQ(names, (QStringList { "Window", "Window/Inner" }));
    // The list still holds the two names from the call before. The check for "a" alone shows that
    // the store replaces the contents and does not append.
    EXPECT_EQ(s.listEntries("l", names), VnHmiSettingsQt::Ok);
    EXPECT_EQ(names, QStringList { "a" });
    // The file exists and only the section does not, so the code is EntryMissing and not
    // FileMissing.
    EXPECT_EQ(s.listEntries("l/nope", names), VnHmiSettingsQt::EntryMissing);

    EXPECT_EQ(s.deleteEntry("l/win", "X"), VnHmiSettingsQt::Ok);
    EXPECT_EQ(s.deleteEntry("l/win", "X"), VnHmiSettingsQt::EntryMissing);
    EXPECT_EQ(read("l/win", "Y"), "2");

    // A section goes with the sections below it, not with its namesakes.
    EXPECT_EQ(s.deleteSection("l/win"), VnHmiSettingsQt::Ok);
    EXPECT_EQ(s.deleteSection("l/win"), VnHmiSettingsQt::EntryMissing);
    // The comment at the end of [win] outlives the section, as it may belong to what follows. Both
    // nested sections are gone with their entries.
    EXPECT_EQ(VnTest::readFile(path("l.ini")),
        QByteArray("a = 0\n# trailing comment\n[winner]\nZ = 5\n"));
    // The key without a section stands for the entries before the first section.
    EXPECT_EQ(s.deleteSection("l"), VnHmiSettingsQt::Ok);
    // Only "a = 0" goes; the comment and [winner] stay, so the bare file key does not empty the
    // file.
    EXPECT_EQ(VnTest::readFile(path("l.ini")), QByteArray("# trailing comment\n[winner]\nZ = 5\n"));
}

TEST_F(SettingsTest, NewFilesInASharedDirectoryAreOpenToAll)
{
    // The mode is set with chmod because the rights given by mkpath are subject to the umask.
    const QString shared = path("trace");
    QDir().mkpath(shared);
    ::chmod(QFile::encodeName(shared).constData(), 0777);
    VnHmiSettingsQt s(shared);
    ASSERT_EQ(s.writeEntry("vntrccfg/config", "A", QVariant(1)), VnHmiSettingsQt::Ok);
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(shared + "/vntrccfg.ini").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // The lock file needs the open mode as well: a second user who could not open it could not
    // take part in the locking.
    ASSERT_EQ(::stat(QFile::encodeName(shared + "/vntrccfg.ini.lock").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    // An existing file keeps its mode across the replacement.
    ::chmod(QFile::encodeName(shared + "/vntrccfg.ini").constData(), 0640);
    // The file now has 0640, unlike the 0777 of a new one, so a replacement that did not carry the
    // mode over would show.
    ASSERT_EQ(s.writeEntry("vntrccfg/config", "A", QVariant(2)), VnHmiSettingsQt::Ok);
    ASSERT_EQ(::stat(QFile::encodeName(shared + "/vntrccfg.ini").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SettingsTest, DirectoriesOfTheDefaultStore)
{
    // isolate.sh gives this process one HMI directory; the store looks in its "cfg".
    const QString hmi = QString::fromLocal8Bit(qgetenv("VN_HMI_DIRS"));
    ASSERT_FALSE(hmi.isEmpty());
    VnHmiSettingsQt byDefault;
    EXPECT_EQ(byDefault.filePath("vntrc_keybitset.ini"), hmi + "/cfg/vntrc_keybitset.ini");
    ASSERT_EQ(byDefault.writeEntry("d/s", "A", QVariant(1)), VnHmiSettingsQt::Ok);
    EXPECT_TRUE(QFile::exists(hmi + "/cfg/d.ini")) << "the directory is created";

    // Defined directories: the first that holds the file, else the first of them.
    const QString one = path("one"), two = path("two");
    QDir().mkpath(two);
    VnTest::writeFile(two + "/k.ini", "[s]\nA = two\n");
    VnHmiSettingsQt defined;
    defined.defineConfigDirectories({ one, two });
    EXPECT_EQ(defined.filePath("k"), two + "/k.ini");
    EXPECT_EQ(defined.filePath("new"), one + "/new.ini");
    QVariant v;
    EXPECT_EQ(defined.readConfigEntry("k/s", "A", v), VnHmiSettingsQt::Ok);
    EXPECT_EQ(v.toString(), "two");
    // An empty list does not leave the store without directories; it returns to the default one.
    defined.defineConfigDirectories({});
    EXPECT_EQ(defined.filePath("k"), hmi + "/cfg/k.ini");
}

TEST_F(SettingsTest, ConcurrentWritersInSeveralProcessesLoseNothing)
{
    // Every process adds its own 50 entries to one section, told apart by the prefixes P0_ to P7_.
    // Two writers that started from the same old contents would drop each other's entries, so the
    // final count must be 8 * 50 = 400.
    constexpr int kProcesses = 8;
    constexpr int kKeys = 50;
    VnTest::writeFile(path("shared.ini"), "# kept\n[other]\nX = 1\n");
    std::vector<VnTest::Child> children;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(
            VnTest::spawn({ VnTest::helper("lock_helper"), "write", m_dir.toStdString(), "shared/s",
                "P" + std::to_string(p) + "_", std::to_string(kKeys) }));
    // Meanwhile every read sees a whole file.
    VnHmiSettingsQt reader(m_dir);
    // The entry X is there before the writers start and none of them touches it. A read that fails
    // would mean the reader saw a file that was missing or half written.
    for (int i = 0; i < 200; ++i) {
        QVariant v;
        ASSERT_EQ(reader.readConfigEntry("shared/other", "X", v), VnHmiSettingsQt::Ok);
    }
    for (auto& c : children)
        EXPECT_EQ(c.wait(), 0);

    QStringList entries;
    ASSERT_EQ(reader.listEntries("shared/s", entries), VnHmiSettingsQt::Ok);
    EXPECT_EQ(entries.size(), kProcesses * kKeys);
    for (int p = 0; p < kProcesses; ++p)
        for (int k = 0; k < kKeys; ++k) {
            QVariant v;
            ASSERT_EQ(reader.readConfigEntry("shared/s", QString("P%1_%2").arg(p).arg(k), v),
                VnHmiSettingsQt::Ok);
            // The value must equal the index in the name, so P3_7 holds 7; this catches mixed-up
            // entries that the count alone would miss.
            EXPECT_EQ(v.toInt(), k);
        }
    EXPECT_TRUE(VnTest::readFile(path("shared.ini")).startsWith("# kept\n[other]\nX = 1\n"));
    // After several hundred writes no file with ".tmp." in its name may remain, hidden ones
    // included.
    EXPECT_EQ(QDir(m_dir).entryList(QStringList { "*.tmp.*" }, QDir::Files | QDir::Hidden),
        QStringList {});
}

} // namespace
