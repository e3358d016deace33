// Traced settings access: reads with comments and defaults, the ignored-write rules,
// the comment column, the trace lines under bit 24 and what a switched-off bit costs.
#include "area/vntrcatomic_p.h"
#include "helpers/capture_ring.h"
#include "support/testsupport.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vnhub.h"

#include <QDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <thread>

using namespace CaptureTest;

namespace {

// Runs the traced settings wrappers against a real store and checks three things for a call: the
// returned value, what the store holds afterwards and the exact trace lines. The fixture makes a
// store in a directory of its own, switches the settings trace on and empties the capture ring.
// storeRaw() and readRaw() reach the store without the wrappers, so they prepare and inspect
// entries without adding trace lines. Tests empty the ring with takeLines() before the call they
// measure, because the line counts are compared exactly. The last tests cover calls with tracing
// off and the text helpers.
NoTraceServer g_noTraceServer;

constexpr unsigned kSettings = VnTrcFlag::SettingsInterface;
const QString kKey = QStringLiteral("capture/section");

struct SettingsAccess : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(own(), nullptr);
        // The test name is part of the path, for example cfg-TextUtilities, so entries of one test
        // are not seen by another.
        directory = QString::fromLocal8Bit(qgetenv("VNTRC_TEST_WORKDIR")) + "/cfg-"
            + QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        QDir().mkpath(directory);
        store = std::make_unique<VnHmiSettingsQt>(directory);
        // Level field 7: every statement of bit 24 traces; no prefix or suffix.
        setOwnWord(7, kSettings);
        // Drops what was recorded up to here, so that a test's first takeLines() holds its own
        // lines only.
        takeLines();
    }
    void TearDown() override
    {
        // The word is cleared before the ring is emptied, so nothing traced by the settings bit
        // can follow into the next test.
        setOwnWord(0, 0);
        takeLines();
    }
    // Stores a value as it stands, bypassing the wrappers.
    void storeRaw(const QString& entry, const QString& raw)
    {
        // The store reports errors as negative codes. A failed ASSERT leaves just this helper; the
        // calling test goes on.
        ASSERT_GE(store->writeEntry(kKey, entry, QVariant(raw)), 0);
    }
    QString readRaw(const QString& entry)
    {
        QVariant v;
        // A marker text keeps a missing entry apart from one that is stored empty, since both
        // would otherwise read as "".
        return store->readConfigEntry(kKey, entry, v) < 0 ? QStringLiteral("<missing>")
                                                          : v.toString();
    }

    QString directory;
    std::unique_ptr<VnHmiSettingsQt> store;
};

std::string utf8(const QString& s)
{
    return s.toStdString();
}

} // namespace

TEST_F(SettingsAccess, StringReadsDropCommentsAndBlanks)
{
    struct Case {
        const char* raw; // null: entry missing
        const char* expected;
    };
    // The text is cut at the first "#" and then trimmed at both ends: "   abc    # a note" gives
    // "abc", while the blank and tab inside "x y\tz" stay. An entry that exists but holds just
    // blanks or a comment gives "", not the default.
    const Case cases[] = {
        { "   abc    # a note", "abc" },
        { "a#b", "a" },
        { "  ", "" },
        { "#only comment", "" },
        { "x y\tz", "x y\tz" },
        { nullptr, "dflt" },
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        const QString entry = QStringLiteral("e%1").arg(index++);
        if (c.raw)
            storeRaw(entry, QString::fromUtf8(c.raw));
        takeLines();
        EXPECT_EQ(utf8(VnTrc::getSettingsString(*store, kKey, entry, "dflt")), c.expected);
        const auto lines = takeLines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string quoted = "\"" + utf8(entry) + "\"";
        // A present entry is reported as a value. A missing one gives error -2, shown as the
        // 32-bit pattern 0xfffffffe, together with the default.
        if (c.raw)
            EXPECT_EQ(lines[0],
                "VnTrc::getSettingsString key:\"capture/section\" entry:" + quoted
                    + " returned value:\"" + c.expected + "\"");
        else
            EXPECT_EQ(lines[0],
                "VnTrc::getSettingsString ERROR:0xfffffffe key:\"capture/section\" "
                "entry:"
                    + quoted + " returned default:\"dflt\"");
    }
    // A file that does not exist.
    EXPECT_EQ(VnTrc::getSettingsString(*store, "nofile/s", "e", ""), "");
    const auto lines = takeLines();
    ASSERT_EQ(lines.size(), 1u);
    // A missing file has its own code: -1, shown as 0xffffffff, against -2 for a missing entry in
    // an existing file.
    EXPECT_EQ(lines[0],
        "VnTrc::getSettingsString ERROR:0xffffffff key:\"nofile/s\" entry:\"e\" "
        "returned default:\"\"");
}

TEST_F(SettingsAccess, IntegerReadsConvertOnlyDecimalNumbers)
{
    struct Case {
        const char* raw;
        qint64 expected;
        bool converts;
    };
    // The whole text must be a decimal number: "12abc" does not give 12, "0x10" gives neither 16
    // nor 0, and a number beyond 64 bits is refused, not clamped to INT64_MAX.
    const Case cases[] = {
        { "42   # the answer", 42, true },
        { "-7", -7, true },
        { "+5", 5, true },
        { "9223372036854775807", INT64_MAX, true },
        { "0x10", -3, false },
        { "12abc", -3, false },
        { "", -3, false },
        { "# nothing", -3, false },
        { "99999999999999999999", -3, false },
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const QString entry = QStringLiteral("n%1").arg(index++);
        storeRaw(entry, QString::fromUtf8(c.raw));
        takeLines();
        // The default -3 is none of the values that convert, so getting it proves that the
        // conversion failed.
        EXPECT_EQ(VnTrc::getSettingsInt(*store, kKey, entry, -3), c.expected);
        const auto lines = takeLines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string prefix = "VnTrc::getSettingsInt ";
        const std::string where = "key:\"capture/section\" entry:\"" + utf8(entry) + "\" ";
        // The error line shows the conditioned text that the conversion worked on, not the raw
        // entry with its comment.
        const std::string conditioned
            = utf8(VnTrcPrivate::settingsStringConditioning(QString::fromUtf8(c.raw)));
        if (c.converts)
            EXPECT_EQ(lines[0], prefix + where + "returned value:" + std::to_string(c.expected));
        else
            EXPECT_EQ(lines[0],
                prefix + "ERROR:(could not convert) " + where + "value:\"" + conditioned
                    + "\" returned default:-3");
    }
    // The smallest 64-bit number has no positive counterpart, so it checks that the default is
    // returned and printed without negating it. A missing entry shows the store's code, not "could
    // not convert".
    EXPECT_EQ(VnTrc::getSettingsInt(*store, kKey, "missing", INT64_MIN), INT64_MIN);
    const auto lines = takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
        "VnTrc::getSettingsInt ERROR:0xfffffffe key:\"capture/section\" "
        "entry:\"missing\" returned default:-9223372036854775808");
}

TEST_F(SettingsAccess, CombinePutsTheCommentAtAColumnOf25)
{
    struct Case {
        const char* value;
        const char* entry;
        const char* comment;
        int blanks; // -1: value unchanged
    };
    // The case table keeps a c_str() pointer into this string, so it must outlive the loop.
    static const std::string longEntry(48, 'e');
    // The blanks are 25 - (length of value + length of entry) mod 25. For "abc" and "key" that is
    // 25 - 6 = 19. A sum of 25 or 0 gives a full 25 and a sum of 49 gives 1, so at least one blank
    // stands before the "#".
    const Case cases[] = {
        { "abc", "key", "note", 19 }, { "abcdefghij", "klmnopqrstuvwxy", "c", 25 }, // 10 + 15 = 25
        { "", "", "c", 25 }, { "abc", "key", "", -1 },
        { "a", longEntry.c_str(), "c", 1 }, // 49 mod 25 = 24
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << "/" << c.entry << "/" << c.comment);
        const QString combined = VnTrcPrivate::settingsCombine(c.value, c.entry, c.comment);
        // Without a comment there is no padding either; the value stays free of trailing blanks.
        if (c.blanks < 0)
            EXPECT_EQ(utf8(combined), c.value);
        else
            EXPECT_EQ(utf8(combined),
                std::string(c.value) + std::string(size_t(c.blanks), ' ') + "# " + c.comment);
    }
}

TEST_F(SettingsAccess, StringWritesSkipWhatIsStored)
{
    struct Case {
        const char* stored; // null: missing
        const char* value;
        const char* comment;
        bool writes;
    };
    // A write first reads the entry and skips when the result equals the new value. For an empty
    // value the read uses "!" as default, so a missing entry differs from "" and is created. " x"
    // reads back as "x" and "a#b" as "a"; these never match and are written each time.
    const Case cases[] = {
        { "abc                   # old", "abc", "new", false }, // a changed comment alone
        { nullptr, "", "", true }, // the probe "!" differs
        { "", "", "", false },
        { nullptr, "abc", "", true },
        { "abd", "abc", "", true },
        { " x", " x", "", true }, // blanks never read back
        { "a#b", "a#b", "", true }, // nor does "#"
        { "!", "", "", true },
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        const QString entry = QStringLiteral("w%1").arg(index++);
        if (c.stored)
            storeRaw(entry, QString::fromUtf8(c.stored));
        // The raw text is kept with its comment, so an ignored write can be shown to leave even
        // the old comment alone.
        const QString before = readRaw(entry);
        takeLines();
        EXPECT_TRUE(VnTrc::writeSettingsString(*store, kKey, entry, c.value, c.comment));
        const auto lines = takeLines();
        // The first line comes from the comparing read inside the write, the second from the write
        // itself.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("VnTrc::getSettingsString ", 0), 0u);
        const std::string combined = utf8(VnTrcPrivate::settingsCombine(c.value, entry, c.comment));
        const std::string where
            = "key:\"capture/section\" entry:\"" + utf8(entry) + "\" value:\"" + combined + "\"";
        if (c.writes) {
            EXPECT_EQ(lines[1], "VnTrc::writeSettingsString " + where);
            // The raw read gives the text without outer blanks: the combined " x" comes back as
            // "x".
            EXPECT_EQ(readRaw(entry), QString::fromStdString(combined).trimmed());
        } else {
            EXPECT_EQ(lines[1], "VnTrc::writeSettingsString (ignored) " + where);
            EXPECT_EQ(readRaw(entry), before);
        }
    }
}

TEST_F(SettingsAccess, IntegerWritesSkipWhatIsStored)
{
    struct Case {
        const char* stored;
        qint64 value;
        bool writes;
    };
    // The probe is the default of the comparing read and must differ from the new value: 1 when
    // writing 0, otherwise 0. The text "abc" does not convert, so the read returns the probe and
    // the write goes ahead, just as for a missing entry.
    const Case cases[] = {
        { nullptr, 0, true }, // the probe 1 differs
        { nullptr, 1, true }, // the probe 0 differs
        { "5    # older comment", 5, false },
        { "0", 0, false },
        { "abc", 0, true },
        { "abc", 1, true },
        { "6", 5, true },
        { "-9223372036854775808", INT64_MIN, false },
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        const QString entry = QStringLiteral("i%1").arg(index++);
        if (c.stored)
            storeRaw(entry, QString::fromUtf8(c.stored));
        const QString before = readRaw(entry);
        takeLines();
        EXPECT_TRUE(VnTrc::writeSettingsInt(*store, kKey, entry, c.value, "cmt"));
        const auto lines = takeLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("VnTrc::getSettingsInt ", 0), 0u);
        // For the value 5 and the entry "i6" the lengths add up to 3, so 22 blanks stand before "#
        // cmt".
        const QString combined
            = VnTrcPrivate::settingsCombine(QString::number(c.value), entry, "cmt");
        const std::string where = "key:\"capture/section\" entry:\"" + utf8(entry) + "\" value:\""
            + utf8(combined) + "\"";
        if (c.writes) {
            EXPECT_EQ(lines[1], "VnTrc::writeSettingsInt " + where);
            // No trimming is needed here: the text starts with a digit or a sign and ends with the
            // comment.
            EXPECT_EQ(readRaw(entry), combined);
        } else {
            EXPECT_EQ(lines[1], "VnTrc::writeSettingsInt (ignored) " + where);
            // The entry "5    # older comment" must survive as it was; the new comment "cmt" does
            // not get in.
            EXPECT_EQ(readRaw(entry), before);
        }
    }
}

TEST_F(SettingsAccess, FailedWritesAndDeletesStillReturnTrue)
{
    // An entry name with "=" cannot be stored.
    EXPECT_TRUE(VnTrc::writeSettingsString(*store, kKey, "a=b", "v", ""));
    auto lines = takeLines();
    // The comparing read still leaves its line first; the failure shows in the second. Since the
    // wrapper returns true either way, the trace line is the one place where a caller can see the
    // error, here -3 as 0xfffffffd.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
        "VnTrc::writeSettingsString ERROR:0xfffffffd key:\"capture/section\" "
        "entry:\"a=b\" comb:\"v\":");
    // An empty key is refused by the store with the same code as the bad entry name.
    EXPECT_TRUE(VnTrc::writeSettingsInt(*store, "", "e", 3, ""));
    lines = takeLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[1], "VnTrc::writeSettingsInt ERROR:0xfffffffd key:\"\" entry:\"e\" comb:\"3\":");
    EXPECT_TRUE(VnTrc::writeSettingsStringForced(*store, "", "e", "v", "c", 7));
    lines = takeLines();
    // The forced write makes no comparing read, so it leaves a single line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0].rfind("VnTrc::writeSettingsStringForced ERROR:0xfffffffd key:\"\" entry:\"e\" "
                       "comb:\"v",
            0),
        0u);

    // Deleting something that does not exist also returns true. The lines of these two calls are
    // dropped below, before the successful deletes are measured.
    EXPECT_TRUE(VnTrc::deleteSettingsEntry(*store, kKey, "nothing"));
    EXPECT_TRUE(VnTrc::deleteSettingsSection(*store, "nofile/s"));
    storeRaw("gone", "1");
    takeLines();
    EXPECT_TRUE(VnTrc::deleteSettingsEntry(*store, kKey, "gone"));
    // The section delete still succeeds after the entry "gone" has been removed from it.
    EXPECT_TRUE(VnTrc::deleteSettingsSection(*store, kKey));
    lines = takeLines();
    const std::vector<std::string> expected = {
        "VnTrc::deleteSettingsEntry key:\"capture/section\" entry:\"gone\"",
        "VnTrc::deleteSettingsSection key:\"capture/section\"",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(readRaw("gone"), "<missing>");
}

TEST_F(SettingsAccess, DeleteErrorLinesShowTheCode)
{
    // The first part of the key names the file. It is missing here, so both deletes report -1,
    // printed as 0xffffffff.
    EXPECT_TRUE(VnTrc::deleteSettingsEntry(*store, "nofile/s", "e"));
    EXPECT_TRUE(VnTrc::deleteSettingsSection(*store, "nofile/s"));
    const std::vector<std::string> expected = {
        "VnTrc::deleteSettingsEntry ERROR:0xffffffff key:\"nofile/s\" entry:\"e\"",
        "VnTrc::deleteSettingsSection ERROR:0xffffffff key:\"nofile/s\"",
    };
    EXPECT_EQ(takeLines(), expected);
}

TEST_F(SettingsAccess, EntriesAreListedAtLevelSixOnly)
{
    storeRaw("x", "1");
    // The call lists the sections below a key, not the entries in it: "one" and "two" are
    // expected, but not the "x" stored in the section itself.
    ASSERT_GE(store->writeEntry("capture/section/one", "x", QVariant("1")), 0);
    ASSERT_GE(store->writeEntry("capture/section/two", "x", QVariant("1")), 0);
    const QStringList expectedNames = { "one", "two" };

    struct Case {
        unsigned levelField;
        const char* key;
        std::vector<std::string> lines;
    };
    // Field 5 is the lowest in the table that prints; with 3 and 4 the same section leaves no
    // line. An empty result has a line of its own, with the error code added if the file is
    // missing, and at field 3 even that error stays silent.
    const Case cases[] = {
        { 3, "capture/section", {} },
        { 4, "capture/section", {} },
        { 5, "capture/section",
            { "VnTrc::getSettingsEntries[1 of 2] key:\"capture/section\" entry:\"one\"",
                "VnTrc::getSettingsEntries[2 of 2] key:\"capture/section\" entry:\"two\"" } },
        { 7, "capture/section/one",
            { "VnTrc::getSettingsEntries key:\"capture/section/one\" "
              "returned <empty list>" } },
        { 7, "nofile",
            { "VnTrc::getSettingsEntries\" ERROR:0xffffffff\" key:\"nofile\" "
              "returned <empty list>" } },
        { 3, "nofile", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " field " << c.levelField);
        // The level changes the trace only: the names returned for "capture/section" are the same
        // in all three of its cases.
        setOwnWord(c.levelField, kSettings);
        const QStringList names = VnTrc::getSettingsEntries(*store, c.key);
        if (QString(c.key) == "capture/section")
            EXPECT_EQ(names, expectedNames);
        else
            EXPECT_TRUE(names.isEmpty());
        EXPECT_EQ(takeLines(), c.lines);
    }
}

TEST_F(SettingsAccess, LongAndBinaryValues)
{
    // 100 KB: stored and read back whole, cut in the trace line.
    const QString big(100 * 1024, QLatin1Char('v'));
    EXPECT_TRUE(VnTrc::writeSettingsString(*store, kKey, "big", big, ""));
    auto lines = takeLines();
    ASSERT_EQ(lines.size(), 2u);
    // The opening quote and 199 characters make 200; the closing quote falls to the cut.
    EXPECT_EQ(lines[1],
        "VnTrc::writeSettingsString key:\"capture/section\" entry:\"big\" value:\""
            + std::string(199, 'v'));
    EXPECT_EQ(VnTrc::getSettingsString(*store, kKey, "big", ""), big);
    EXPECT_TRUE(VnTrc::writeSettingsString(*store, kKey, "big", big, ""));
    lines = takeLines();
    // One line from the read, one from the comparing read inside the write and one for the ignored
    // write. The comparison uses the full 102400 characters, not the cut text of the trace line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].rfind("VnTrc::writeSettingsString (ignored) ", 0), 0u);

    // Control bytes and non-Latin-1 characters survive the store; the value is unchanged.
    const QString binary = QString::fromUtf8("a\x01\x02\x1b\x7f\xc3\xa4\xe2\x82\xac"
                                             "b");
    // The literal above is split before "b" because a hex escape takes all hex digits that follow;
    // "\xacb" would be read as one number too large for a char.
    EXPECT_TRUE(VnTrc::writeSettingsString(*store, kKey, "bin", binary, ""));
    EXPECT_EQ(VnTrc::getSettingsString(*store, kKey, "bin", ""), binary);
    takeLines();

    // A zero character is shown as a byte list; the store refuses it.
    const QString withZero = QStringLiteral("A") + QChar(0) + QStringLiteral("B");
    // The string is joined from parts because a plain C string would end at the zero. "A" and "B"
    // appear as 41 and 42 in hexadecimal.
    EXPECT_TRUE(VnTrc::writeSettingsStringForced(*store, kKey, "zero", withZero, "", 0));
    lines = takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
        "VnTrc::writeSettingsStringForced ERROR:0xfffffffd key:\"capture/section\" "
        "entry:\"zero\" comb:[41,00,42]:");
}

TEST_F(SettingsAccess, SwitchedOffBitFormatsNothingAndTakesNoBuffer)
{
    storeRaw("s", "abc");
    // Level field 7 but bit 24 off; then bit 24 on but every statement above level 1
    // switched off by the level field.
    for (unsigned word : { 7u << VnTrcCondition::kLevelShift, kSettings }) {
        SCOPED_TRACE(word);
        VnAtomic::store(own()->bits(), word);
        // Notes the buffer that is next in turn and gives it back, for the comparison after the
        // calls.
        QByteArray* first = &VnHub::strWBufs();
        VnHub::strWBufRelease();
        // With tracing off the wrappers must still do their full work. The second pass runs on
        // what the first one left: "u" already holds 3 and is not written again, while "t" was
        // deleted and is created anew.
        EXPECT_EQ(VnTrc::getSettingsString(*store, kKey, "s", ""), "abc");
        EXPECT_EQ(VnTrc::getSettingsString(*store, kKey, "missing", "d"), "d");
        // The entry holds "abc", which does not convert, so the default 4 comes back without an
        // error line.
        EXPECT_EQ(VnTrc::getSettingsInt(*store, kKey, "s", 4), 4);
        EXPECT_TRUE(VnTrc::writeSettingsString(*store, kKey, "s", "abc", ""));
        EXPECT_TRUE(VnTrc::writeSettingsString(*store, kKey, "t", "x", "c"));
        EXPECT_TRUE(VnTrc::writeSettingsInt(*store, kKey, "u", 3, ""));
        EXPECT_TRUE(VnTrc::deleteSettingsEntry(*store, kKey, "t"));
        EXPECT_TRUE(VnTrc::deleteSettingsSection(*store, "nofile/s"));
        // The section holds entries but no sections below it, so the list is empty.
        EXPECT_EQ(VnTrc::getSettingsEntries(*store, kKey), QStringList());
        // The oldest free buffer comes back: no wrapper kept one.
        EXPECT_EQ(&VnHub::strWBufs(), first);
        VnHub::strWBufRelease();
        EXPECT_TRUE(takeLines().empty());
    }
}

TEST_F(SettingsAccess, TextUtilities)
{
    const QString* empties[2] = {};
    // Both threads may ask at the same moment and must get the address of one shared object. Each
    // writes its own array element, and the joins come before the elements are read, so no lock is
    // needed.
    std::thread a([&] { empties[0] = &VnTrc::emptyQString(); });
    std::thread b([&] { empties[1] = &VnTrc::emptyQString(); });
    a.join();
    b.join();
    EXPECT_EQ(empties[0], empties[1]);
    EXPECT_EQ(empties[0], &VnTrc::emptyQString());
    EXPECT_TRUE(VnTrc::emptyQString().isEmpty());

    const char* first = VnTrc::QString2cz(QString::fromUtf8("\xc3\x84pfel"));
    // A second conversion must not overwrite the first; each result has a buffer of its own.
    const char* second = VnTrc::QString2cz(QStringLiteral("two"));
    // Both stay valid until this thread's buffers are released.
    EXPECT_STREQ(first, "\xc3\x84pfel");
    EXPECT_STREQ(second, "two");
    // A null string gives an empty C string, not a null pointer.
    EXPECT_STREQ(VnTrc::QString2cz(QString()), "");
    // Neither pointer may be read after this call.
    VnHub::strWBufRelease();
    VnTrc::enableQString2cz();
}
