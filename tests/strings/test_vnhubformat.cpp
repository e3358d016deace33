// Bounded formatting, value converters and case conversion of VnHub.
#include "vntrc/vnhub.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// Built from pointer and size, so zero bytes inside the array take part in the comparison; from
// the pointer alone the text would end at the first zero.
std::string text(const QByteArray& a)
{
    return std::string(a.constData(), size_t(a.size()));
}

// A converter result must be the array's own data, with the array sized to the text.
void expectStored(const char* result, const QByteArray& buffer, const std::string& expected)
{
    // Pointer equality rules out a result in static storage or in another array. The buffer comes
    // by reference, so these checks see it as the conversion left it.
    EXPECT_EQ(result, buffer.constData());
    EXPECT_EQ(text(buffer), expected);
    EXPECT_EQ(std::string(result), expected) << "not terminated at the text's end";
}

struct UnsignedCase {
    uint64_t value;
    const char* expected;
};

TEST(VnHubConvert, UnsignedGroupsKeepTheirZeros)
{
    // The groups have eight decimal digits, and those below the leading one must be padded with
    // zeros: 100000000000000001 splits into 10, 00000000 and 00000001, UINT64_MAX into 1844,
    // 67440737 and 09551615.
    const UnsignedCase cases[] = {
        { 0, "0" },
        { 7, "7" },
        { 99999999, "99999999" },
        { 100000000, "100000000" }, // middle group 1, low group all zeros
        { 100000000000000001ull, "100000000000000001" }, // high group 10, middle group zeros
        { 12345678901234567ull, "12345678901234567" }, // all three groups, padded middle
        { 10000000000000000ull, "10000000000000000" }, // high group 1, both others zero
        { UINT64_MAX, "18446744073709551615" },
    };
    for (const auto& c : cases) {
        // Starts longer than the 20 digits of UINT64_MAX, so a size left over from the old content
        // would fail the comparison.
        QByteArray buffer("previous content that is longer than any number");
        expectStored(VnHub::trc(c.value, buffer), buffer, c.expected);
    }
}

struct SignedCase {
    int64_t value;
    const char* expected;
};

TEST(VnHubConvert, SignedNumbers)
{
    // INT64_MIN is the edge case: its magnitude, 9223372036854775808, does not fit into int64_t,
    // so it cannot be negated there first.
    const SignedCase cases[] = {
        { 0, "0" },
        { -1, "-1" },
        { -100000000, "-100000000" },
        { INT64_MAX, "9223372036854775807" },
        { INT64_MIN, "-9223372036854775808" },
    };
    for (const auto& c : cases) {
        QByteArray buffer;
        expectStored(VnHub::trc(c.value, buffer), buffer, c.expected);
    }
}

TEST(VnHubConvert, OtherIntegerTypesUseThe64BitForms)
{
    // One buffer serves all calls, with texts growing from 2 to 20 characters and shrinking to 4,
    // so each call must replace the previous text completely.
    QByteArray buffer;
    expectStored(VnHub::trc(-5, buffer), buffer, "-5");
    // Above INT_MAX: taken as a signed 32-bit value it would come out as -294967296.
    expectStored(VnHub::trc(4000000000u, buffer), buffer, "4000000000");
    expectStored(
        VnHub::trc(std::numeric_limits<qint64>::min(), buffer), buffer, "-9223372036854775808");
    expectStored(
        VnHub::trc(std::numeric_limits<quint64>::max(), buffer), buffer, "18446744073709551615");
    expectStored(VnHub::trc(short(-300), buffer), buffer, "-300");
}

TEST(VnHubConvert, GroupedFormPicksTheGroupsThatAreSet)
{
    QByteArray buffer;
    // The arguments are sign, high, middle and low group: 5 * 10^8 + 7 here, and 3 * 10^16 + 42
    // with a minus in the next case.
    expectStored(VnHub::trc(false, 0, 5, 7, buffer), buffer, "500000007");
    expectStored(VnHub::trc(true, 3, 0, 42, buffer), buffer, "-30000000000000042");
    // The minus follows the flag alone, even when all groups are zero.
    expectStored(VnHub::trc(true, 0, 0, 0, buffer), buffer, "-0");
}

TEST(VnHubConvert, HexAndPointers)
{
    const UnsignedCase cases[] = {
        { 0, "0x0" },
        { 1ull << 32, "0x100000000" },
        { 0x100000005ull, "0x100000005" }, // low word padded to eight digits
        { 0xDEADBEEF, "0xdeadbeef" },
        { 0xABCDEF0012345678ull, "0xabcdef0012345678" },
        { UINT64_MAX, "0xffffffffffffffff" },
    };
    for (const auto& c : cases) {
        QByteArray buffer;
        expectStored(VnHub::trcHex(c.value, buffer), buffer, c.expected);
    }
    QByteArray buffer;
    // The cast selects the pointer form; null is written as a number, not as a word such as
    // "(nil)".
    expectStored(VnHub::trc(static_cast<const void*>(nullptr), buffer), buffer, "0x0");
    expectStored(
        VnHub::trc(reinterpret_cast<const void*>(uintptr_t(0x7fab12)), buffer), buffer, "0x7fab12");
}

struct BytesCase {
    QByteArray value;
    const char* expected;
};

TEST(VnHubConvert, ByteArraysQuotedOrAsHexList)
{
    // A single zero byte switches the whole value from quotes to the hex list, while 0xff alone
    // does not, as the Latin-1 case below shows. Arrays holding zeros need an explicit length,
    // because the constructor would otherwise stop at the first one.
    const BytesCase cases[] = {
        { QByteArray("abc"), "\"abc\"" },
        { QByteArray(), "\"\"" },
        { QByteArray(""), "\"\"" },
        { QByteArray("A\0B", 3), "[41,00,42]" },
        { QByteArray("\0", 1), "[00]" },
        { QByteArray("\xff\x0a\0", 3), "[ff,0a,00]" },
    };
    for (const auto& c : cases) {
        QByteArray buffer("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        expectStored(VnHub::trc(c.value, buffer), buffer, c.expected);
    }
}

TEST(VnHubConvert, ByteArrayIntoItself)
{
    // Source and destination are the same object, and the result is longer than the input: 5 bytes
    // become 7, and the 3 bytes below become 10. Input overwritten before it is read would show up
    // in the text.
    QByteArray a("hello");
    expectStored(VnHub::trc(a, a), a, "\"hello\"");
    QByteArray z("A\0B", 3);
    expectStored(VnHub::trc(z, z), z, "[41,00,42]");
}

TEST(VnHubConvert, TextsGoThroughLatin1)
{
    QByteArray buffer;
    expectStored(VnHub::trc(QString("abc"), buffer), buffer, "\"abc\"");
    expectStored(VnHub::trc(QString(), buffer), buffer, "\"\"");
    // U+00E9 becomes the single byte E9; UTF-8 would give the two bytes C3 A9.
    expectStored(VnHub::trc(QString(QChar(0xE9)), buffer), buffer, "\"\xe9\"");
    // The zero is appended as a character, since a literal would end there.
    QString withZero("a");
    withZero.append(QChar(0));
    expectStored(VnHub::trc(withZero, buffer), buffer, "[61,00]");
}

// ---------------------------------------------------------------------------------------

TEST(VnHubFormat, SprintCutsAndTerminates)
{
    // "0a," needs four bytes with its terminator, so a size of 3 keeps two characters and drops
    // the comma.
    char b[3] = { 'x', 'x', 'x' };
    EXPECT_EQ(VnHub::sprint(b, 3, "%02x,", 0x0A), b);
    EXPECT_STREQ(b, "0a");

    char one[1] = { 'x' };
    VnHub::sprint(one, 1, "%s", "long");
    EXPECT_EQ(one[0], 0);

    // Five characters and the terminator fill the array exactly, so nothing may be cut.
    char exact[6];
    EXPECT_STREQ(VnHub::sprint(exact, 6, "%d-%s", 12, "ab"), "12-ab");
}

TEST(VnHubFormat, LongResultsAreCutAt1999Characters)
{
    // The 1999 characters kept and their terminating zero make 2000 bytes.
    const std::string long2500(2500, 'q');
    const std::string cut(1999, 'q');

    EXPECT_EQ(text(VnHub::sprintf2QByteArray("%s", long2500.c_str())), cut);

    QByteArray outArray("old");
    const QByteArray copy = VnHub::sprintf2QByteArray(outArray, "%s", long2500.c_str());
    EXPECT_EQ(text(outArray), cut);
    EXPECT_EQ(copy, outArray);

    EXPECT_EQ(VnHub::sprintf2QString("%s", long2500.c_str()).toStdString(), cut);

    QString outString("old");
    const QString copyString = VnHub::sprintf2QByteArray(outString, "%s", long2500.c_str());
    EXPECT_EQ(outString.toStdString(), cut);
    EXPECT_EQ(copyString, outString);

    // The text is copied into a std::string before the release, after which the pool may hand the
    // buffer out again.
    EXPECT_EQ(std::string(VnHub::trcSprint("%s", long2500.c_str())), cut);
    VnHub::strWBufRelease();
}

TEST(VnHubFormat, FormsFormatTheirArguments)
{
    EXPECT_EQ(text(VnHub::sprintf2QByteArray("%d:%s:%llu", -3, "x", 18446744073709551615ull)),
        "-3:x:18446744073709551615");
    EXPECT_EQ(VnHub::sprintf2QString("%s=%.2f", "pi", 3.14159), QString("pi=3.14"));
    // 8-bit text is read as Latin-1.
    EXPECT_EQ(VnHub::sprintf2QString("%s", "\xe9"), QString(QChar(0xE9)));
    EXPECT_TRUE(VnHub::sprintf2QByteArray("%s", "").isEmpty());

    const char* t = VnHub::trcSprint("%s/%d", "file", 42);
    EXPECT_STREQ(t, "file/42");
    VnHub::strWBufRelease();
}

// ---------------------------------------------------------------------------------------

struct CaseCase {
    const char* input;
    // -1 means up to the terminating zero; 0 is a real count and gives an empty result.
    int length;
    bool upper;
    const char* expected;
};

TEST(VnHubCase, ZeroTerminatedAndCounted)
{
    // The literals are split after the hex escapes because B and C are hex digits too and would be
    // read as part of the escape. Only the second byte of the letter changes, 84 to a4 or back.
    const CaseCase cases[] = {
        { "\xc3\x84"
          "BC",
            -1, false,
            "\xc3\xa4"
            "bc" }, // ÄBC -> äbc
        { "\xc3\xa4"
          "bc",
            -1, true,
            "\xc3\x84"
            "BC" }, // äbc -> ÄBC
        { "ABC", 2, false, "ab" },
        { "abc", 0, true, "" },
        { "", -1, true, "" },
        { "MiXeD 1!", -1, false, "mixed 1!" },
    };
    for (const auto& c : cases) {
        QByteArray out("stale");
        const char* r = c.upper ? VnHub::cz2upper(c.input, out, c.length)
                                : VnHub::cz2lower(c.input, out, c.length);
        EXPECT_EQ(r, out.constData());
        EXPECT_EQ(text(out), c.expected) << c.input;
    }
}

TEST(VnHubCase, ByteArraysInPlaceIncludingZeroBytes)
{
    QByteArray a("abc");
    VnHub::QByteArray2upper(a);
    EXPECT_EQ(text(a), "ABC");

    // The size, not a zero, ends the conversion: the two-byte letter behind the zero must still
    // change.
    QByteArray z("A\0\xc3\x84", 4);
    VnHub::QByteArray2lower(z);
    EXPECT_EQ(text(z), std::string("a\0\xc3\xa4", 4));
    VnHub::QByteArray2upper(z);
    EXPECT_EQ(text(z), std::string("A\0\xc3\x84", 4));
}

} // namespace
