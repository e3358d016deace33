// Statement formatting: message cuts, the line prefix and suffix items chosen by the
// common flags, the hex dump, and the four trace-point slots.
#include "area/vntrcstate_p.h"
#include "frontend/vntrcidentity_p.h"
#include "helpers/ring_common.h"

#include "vntrc/vntrcpoint.h"

#include <gtest/gtest.h>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace RingTest;

namespace {

// Compares the exact text of trace lines with what the flags, the message and the source position
// call for. The helper lineOf() sets the common and extended flags, runs one statement, clears the
// flags and takes the finished line out of the ring. Tests that write several lines or none drain
// the ring themselves. Both the ring and the flags are shared state, so the fixture empties the
// one and zeroes the other before a test. The last tests deal with the slots that a statement
// holds between setLineFile() and the call of the function it returns.
const char* const kNames[VnTrcCondition::kBitCount] = { "b0", "b1", "b2", "b3", "b4", "b5", "b6",
    "b7", "b8", "b9", "b10", "b11", "b12", "b13", "b14", "b15", "b16", "b17", "b18", "b19", "b20",
    "b21", "b22", "b23", "b24", "b25", "b26", "b27" };
VNTRC_DEFINE_MODULE(myModObj, "MyMod", kNames, kNames, 0, 0)

class Format : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VnTrcInternal::attached());
        // Pieces left in the ring by earlier statements would otherwise be counted among the lines
        // of this test.
        drainPieces();
        setFlags(0, 0);
    }
    void TearDown() override { setFlags(0, 0); }
    static void setFlags(unsigned common, unsigned extended)
    {
        VnAtomic::store(*VnTrc_::g_puTrcFlags, common);
        VnAtomic::store(VnTrc_::g_pTrace->uExtendedBits, extended);
    }
    // The one line that `statement` writes with these flags.
    template <class F> static std::string lineOf(unsigned common, unsigned extended, F statement)
    {
        setFlags(common, extended);
        statement();
        // The flags matter only while the statement formats its line, so they can be cleared
        // before the line is read.
        setFlags(0, 0);
        const std::vector<std::string> lines = drainLines();
        // Not an ASSERT, which cannot be used in a function that returns a value; hence the check
        // for an empty list below.
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? std::string() : lines.front();
    }
};

TEST_F(Format, MessageIsCutAt4096WithMarkAndKeepsOneFinalNewline)
{
    struct Case {
        std::string message, line;
    };
    const std::string x4095(4095, 'x'), x4096(4096, 'x');
    // A newline is added only where the message does not end in one, so "two\n\n" stays as it is.
    // The mark appears as soon as the message reaches 4096 characters, even when nothing is lost:
    // 4095 characters stay whole, 4096 are all kept but followed by ">>>".
    const Case cases[] = {
        { "", "\n" },
        { "plain", "plain\n" },
        { "one\n", "one\n" },
        { "two\n\n", "two\n\n" },
        { x4095, x4095 + "\n" },
        { x4096, x4096 + ">>>\n" },
        { std::string(9000, 'x'), x4096 + ">>>\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(lineOf(0, 0, [&] { own()->trace("%s", c.message.c_str()); }), c.line);
    }
    EXPECT_EQ(
        lineOf(0, 0, [] { own()->trace("value %d text %s", 42, "abc"); }), "value 42 text abc\n");
}

TEST_F(Format, PrefixItemsEachAloneThenTwoBlanksBeforeTheMessage)
{
    using namespace VnTrcFlag;
    char pid[32];
    snprintf(pid, sizeof pid, "pid:%03u  m\n", unsigned(getpid()));
    char tid[32];
    // The second number is the address of the QThread object cut to its low 32 bits. It has to be
    // taken in the thread that runs the statement.
    snprintf(tid, sizeof tid, "tid:%d/%x  m\n", int(gettid()),
        unsigned(reinterpret_cast<uintptr_t>(QThread::currentThread())));
    struct Case {
        unsigned common, extended;
        std::string expected; // exact, or a regular expression when it starts with "^"
    };
    // Extended bit 1 adds the date to the time, and bit 2 puts the process name in place of the
    // id. A statement made with trace() has no stack mark, so the ten columns for "0x" and eight
    // digits stay blank. In the combined case the items come in a fixed order: host, module, time,
    // stack, thread, process.
    const Case cases[] = {
        { AddModuleName, 0, "       VNTrc  m\n" },
        { AddHostName, 0, "localhost  m\n" },
        { AddStackPointer, 0, "stack:            m\n" },
        { AddProcessId, 0, pid },
        { AddProcessId, 2, "test_format  m\n" },
        { AddThreadId, 0, tid },
        { AddTimestamp, 0, R"(^at:\d\d:\d\d:\d\d\.\d{3}  m\n$)" },
        { AddTimestamp, 1, R"(^at:\d{4}/\d\d/\d\d-\d\d:\d\d:\d\d\.\d{3}  m\n$)" },
        { AddHostName | AddModuleName | AddTimestamp | AddStackPointer | AddThreadId | AddProcessId,
            0,
            R"(^localhost        VNTrc at:[0-9:.]{12} stack: {11}tid:\d+/[0-9a-f]+ pid:\d{3,}  m\n$)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string line = lineOf(c.common, c.extended, [] { own()->trace("m"); });
        if (c.expected[0] == '^')
            EXPECT_TRUE(std::regex_match(line, std::regex(c.expected))) << line;
        else
            EXPECT_EQ(line, c.expected);
    }
}

TEST_F(Format, ModuleNameIsRightAlignedInTwelveColumnsAndCut)
{
    const std::string longName(200, 'n');
    EXPECT_EQ(lineOf(VnTrcFlag::AddModuleName, 0, [] { own()->traceModule("ab", "m"); }),
        "          ab  m\n");
    EXPECT_EQ(
        lineOf(VnTrcFlag::AddModuleName, 0, [&] { own()->traceModule(longName.c_str(), "m"); }),
        std::string(12, 'n') + "  m\n");
    // Without a name the object's own module name is used.
    EXPECT_EQ(lineOf(VnTrcFlag::AddModuleName, 0, [] { own()->traceModule(nullptr, "m"); }),
        "       VNTrc  m\n");
}

// The prefix is cut at 99 bytes, like the formatted items it replaces were, and the
// blank before the message still follows.
TEST_F(Format, PrefixIsCutAtNinetyNineBytes)
{
    using namespace VnTrcFlag;
    char* saved = VnTrcInternal::g_pcProcessName;
    std::string name(150, 'p');
    // The global now points into the local string, so it must be set back before that string goes
    // out of scope.
    VnTrcInternal::g_pcProcessName = name.data();
    const std::string line
        = lineOf(AddModuleName | AddProcessId | AddThreadId, 2, [] { own()->trace("m"); });
    VnTrcInternal::g_pcProcessName = saved;
    char tid[64];
    snprintf(tid, sizeof tid, "tid:%d/%x ", int(gettid()),
        unsigned(reinterpret_cast<uintptr_t>(QThread::currentThread())));
    const std::string head = "       VNTrc " + std::string(tid);
    // The process name is the last item and takes the cut. With "tid:1234/5678abcd " the head has
    // 13 + 18 = 31 bytes, which leaves room for 68 of the 150 letters. The item's own trailing
    // blank is cut off too, so one blank, not two, stands before the message.
    EXPECT_EQ(line, head + std::string(99 - head.size(), 'p') + " m\n");
}

TEST_F(Format, StackMarkOfAStatementIsEightHexDigits)
{
    // Unlike trace(), a statement that goes through setLineFile() has a stack mark, so the ten
    // columns are filled.
    const std::string line = lineOf(
        VnTrcFlag::AddStackPointer, 0, [] { own()->setLineFile(7, "f.cpp", 0x1, false)("m"); });
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(^stack:0x[0-9a-f]{8}  m\n$)"))) << line;
}

TEST_F(Format, SuffixFileLineAndBitLevelForms)
{
    using namespace VnTrcFlag;
    struct Case {
        unsigned flags;
        const char* file;
        unsigned condition;
        bool markD;
        const char* message;
        std::string line;
    };
    const char* win = "C:\\src\\dir\\file.cpp";
    // The condition word holds the level less one in bits 28 to 30: 0x31000000 gives level 4 and
    // bit 24. One set bit is shown by number, several as a mask, and the top bit means "anybit"
    // and hides the others; with no bit at all the text says 31. The file name loses what precedes
    // its last backslash, while forward slashes stay. A null file drops the whole suffix, the bit
    // and level part included.
    const Case cases[] = {
        { AddFileLine, win, 0x10000008, false, "m", "m  file.cpp/42\n" },
        { AddFileLine, "src/dir/file.cpp", 0x10000008, false, "m", "m  src/dir/file.cpp/42\n" },
        { AddFileLine, win, 0x10000008, false, "m\n", "m  file.cpp/42\n" },
        { AddBitLevel, win, 0x31000000, false, "m", "m (bit:24 lev:4) \n" },
        { AddBitLevel, win, 0x10000006, false, "m", "m (bitmask:0x6 lev:2) \n" },
        { AddBitLevel, win, 0x80000000, false, "m", "m (anybit lev:1) \n" },
        { AddBitLevel, win, 0x10000008, true, "m", "m (bit:03 lev:2 D) \n" },
        { AddBitLevel, win, 0x80000000 | 0x70000003, true, "m", "m (anybit lev:8 D) \n" },
        { AddBitLevel, win, 0x00000000, false, "m", "m (bit:31 lev:1) \n" },
        { AddFileLine | AddBitLevel, win, 0x10000008, false, "m",
            "m  file.cpp/42 (bit:03 lev:2) \n" },
        { AddFileLine | AddBitLevel, nullptr, 0x10000008, false, "m", "m\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(lineOf(c.flags, 0,
                      [&] {
                          own()->setLineFile(42, c.file, int(c.condition), c.markD)(
                              "%s", c.message);
                      }),
            c.line);
    }
    // Statements without a source position get no suffix.
    EXPECT_EQ(lineOf(AddFileLine | AddBitLevel, 0, [] { own()->trace("m"); }), "m\n");
    EXPECT_EQ(lineOf(AddFileLine | AddBitLevel, 0, [] { own()->traceModule("x", "m"); }), "m\n");
}

// A cut message leaves 101 bytes for the suffix and its terminator: the message area
// never grows beyond 4200 bytes, whatever the file name.
TEST_F(Format, SuffixOfALongMessageIsCutToTheMessageArea)
{
    const std::string message(5000, 'x');
    const std::string file(300, 'f');
    const std::string line = lineOf(VnTrcFlag::AddFileLine | VnTrcFlag::AddBitLevel, 0,
        [&] { own()->setLineFile(1, file.c_str(), 0x1, false)("%s", message.c_str()); });
    // 4096 characters, the mark of 3, two blanks, 98 letters of the file name and the newline make
    // 4200. The line number and the bit and level part no longer fit.
    ASSERT_EQ(line.size(), 4200u);
    EXPECT_EQ(line.substr(4096, 5), ">>>  ");
    EXPECT_EQ(line.substr(4101, 98), std::string(98, 'f'));
    EXPECT_EQ(line.back(), '\n');
}

TEST_F(Format, WorkedExampleWithModuleTimeThreadAndSuffix)
{
    using namespace VnTrcFlag;
    const unsigned flags = AddModuleName | AddTimestamp | AddThreadId | AddFileLine | AddBitLevel;
    // The flags set in VNTrc's word also shape the lines of other modules: here the prefix names
    // MyMod.
    const std::string line = lineOf(flags, 1,
        [] { myModObj()->setLineFile(17, "C:\\work\\mymod.cpp", 0x10000008, false)("Hello"); });
    EXPECT_TRUE(std::regex_match(line,
        std::regex(
            R"(^       MyMod at:\d{4}/\d\d/\d\d-\d\d:\d\d:\d\d\.\d{3} tid:\d+/[0-9a-f]+  Hello  mymod\.cpp/17 \(bit:03 lev:2\) \n$)")))
        << line;
}

TEST_F(Format, HexDumpRowsShowWordsAndCharacters)
{
    // Builds the expected row by laying texts over 84 blanks. The characters start at column 63
    // and fill the row to its end: two groups of ten with a blank between them.
    auto row = [](std::initializer_list<std::pair<int, const char*>> parts) {
        std::string r(84, ' ');
        for (auto [column, text] : parts)
            r.replace(size_t(column), strlen(text), text);
        return r;
    };
    // Bytes are shown in pairs as words with the second byte first, so 41 42 becomes "4241". The
    // odd last byte stands alone, while the character column keeps the order in memory.
    EXPECT_EQ(lineOf(0, 0, [] { own()->trcHex(nullptr, "abc", "ABC", 3); }),
        "abc 000:" + row({ { 0, "4241" }, { 5, "43" }, { 63, "ABC" } }) + "\n");
    EXPECT_EQ(lineOf(0, 0, [] { own()->trcHex(nullptr, "t", "ABCDEFGHIJKLMNOPQRST", 20); }),
        "t 000:"
            + row({ { 0, "4241 4443 4645 4847  4A49 4C4B 4E4D 504F  5251 5453" },
                { 63, "ABCDEFGHIJ KLMNOPQRST" } })
            + "\n");
    // Values on the edges of the character column: 0x00, 0x1F and 0x80 become dots, 0x7F is passed
    // on as it is.
    const unsigned char odd[4] = { 0x00, 0x1F, 0x7F, 0x80 };
    EXPECT_EQ(lineOf(0, 0, [&] { own()->trcHex(nullptr, "o", odd, 4); }),
        "o 000:" + row({ { 0, "1F00 807F" }, { 63, "..\x7f." } }) + "\n");

    // Called outside lineOf(), which expects exactly one line; a length of zero writes none.
    own()->trcHex(nullptr, "none", "x", 0);
    EXPECT_TRUE(drainLines().empty());
}

TEST_F(Format, LongHexDumpShowsHeadMarkerAndTail)
{
    std::vector<unsigned char> data(2000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i);
    own()->trcHex("Dump", "d", data.data(), int(data.size()));
    const std::vector<std::string> lines = drainLines();
    std::vector<std::string> expected;
    char head[16];
    // The first 1000 bytes give 50 rows, then come the marker and 20 rows for the last 400 bytes:
    // 71 lines. Bytes 1000 to 1599 are left out.
    for (int o = 0; o < 1000; o += 20) {
        snprintf(head, sizeof head, "d %03d:", o);
        expected.push_back(head);
    }
    expected.push_back("d ...: ...\n");
    for (int o = 1600; o < 2000; o += 20) {
        snprintf(head, sizeof head, "d %03d:", o);
        expected.push_back(head);
    }
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << i;
}

TEST_F(Format, HexWordOfOneOrTwoBytes)
{
    const unsigned char data[3] = { 0xAB, 0x41, 0x0A };
    struct Case {
        int position;
        const char* hex;
        const char* chars;
    };
    const Case cases[]
        = { { 0, "41AB", ".A" }, { 1, "0A41", "A." }, { 2, "0A  ", ". " }, { 3, "    ", "  " } };
    for (const Case& c : cases) {
        // Filled with blanks afresh for each case: position 3 is past the end of the data and must
        // leave blanks, and at position 2 only the first half is used.
        unsigned char hex[5] = "    ", chars[3] = "  ";
        VnTrcPrivate::trcHexWord(data, 3, c.position, hex, chars);
        EXPECT_STREQ(reinterpret_cast<char*>(hex), c.hex) << c.position;
        EXPECT_STREQ(reinterpret_cast<char*>(chars), c.chars) << c.position;
    }
}

// Four statements may sit between setLineFile and their trace function; a fifth waits
// until one of them has written its line.
TEST_F(Format, FifthStatementWaitsForAFreeSlot)
{
    VnTrc::TraceFunction held[4];
    for (int i = 0; i < 4; ++i)
        held[i] = own()->setLineFile(i, "f", 0x1, false);
    std::atomic<bool> fifthDone { false };
    std::thread fifth([&] {
        own()->setLineFile(5, "f", 0x1, false)("fifth");
        fifthDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fifthDone.load());
    // Any of the held statements will do, not just the oldest: this one is the third of four.
    held[2]("third");
    fifth.join();
    EXPECT_TRUE(fifthDone.load());
    // The other three must be called as well, or their slots would stay taken for the tests that
    // follow.
    held[0]("first");
    held[1]("second");
    held[3]("fourth");
    std::vector<std::string> lines = drainLines();
    // The third statement frees its slot as it starts formatting, so the fifth may store
    // its line before the third does.
    ASSERT_EQ(lines.size(), 5u);
    // Only the first two lines can change places; the others were written one after the other once
    // the fifth thread had ended.
    std::sort(lines.begin(), lines.begin() + 2);
    EXPECT_EQ(lines,
        (std::vector<std::string> { "fifth\n", "third\n", "first\n", "second\n", "fourth\n" }));
}

// A statement through a missing object frees its slot and writes nothing.
__attribute__((no_sanitize("null", "alignment", "vptr"))) void traceThrough(VnTrc* t)
{
    t->setLineFile(1, "f", 0x1, false)("nothing");
}
VnTrc* volatile g_failedHandle = reinterpret_cast<VnTrc*>(1);

TEST_F(Format, MissingObjectReleasesItsSlot)
{
    // Twice the number of slots: if a statement through a missing object kept its slot, the fifth
    // round would wait forever.
    for (int i = 0; i < 8; ++i)
        traceThrough(g_failedHandle);
    EXPECT_TRUE(drainLines().empty());
    own()->setLineFile(1, "f", 0x1, false)("still works");
    EXPECT_EQ(drainLines(), std::vector<std::string> { "still works\n" });
}

} // namespace
