// The line reader against lines from the library's own formatter: every combination of
// the prefix and suffix add-ons and their extended forms, statements with and without
// a trace point, long messages, messages with line ends of their own, the server's
// markers, and lines that do not split.
#include "area/vntrcstate_p.h"
#include "helpers/ring_common.h"
#include "support/referencetracelines.h"

#include "vntrc/vntrcpoint.h"
#include "vntrctracelines.h"

#include <gtest/gtest.h>

#include <QThread>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using namespace RingTest;
using VnTrcLines::Kind;
using VnTrcLines::TraceRecord;

namespace {

// The array index is the bit number, b0 to b27. The same table serves as names and as
// descriptions, since these tests look at the text of trace lines and not at what a bit is called.
const char* const kNames[VnTrcCondition::kBitCount] = { "b0", "b1", "b2", "b3", "b4", "b5", "b6",
    "b7", "b8", "b9", "b10", "b11", "b12", "b13", "b14", "b15", "b16", "b17", "b18", "b19", "b20",
    "b21", "b22", "b23", "b24", "b25", "b26", "b27" };
// The module name is shorter than the twelve columns the module item takes in a prefix. The
// expected text is therefore the plain name, while the cut to twelve columns is tried with the
// long name given to traceModule.
VNTRC_DEFINE_MODULE(lineModObj, "LineMod", kNames, kNames, 0, 0)

// A message that looks like items: two blanks, a slash and digits, parentheses.
const std::string kMessage = "Hello  world (bit:01 lev:1) x/5";

// Both words are overwritten, not merged, so a test states the complete set of add-ons it wants
// and nothing is left over from an earlier one. The prefix and suffix items are bits of the common
// word; the long date (1) and the process name (2) are bits of the extended word.
void setFlags(unsigned common, unsigned extended)
{
    VnAtomic::store(*VnTrc_::g_puTrcFlags, common);
    VnAtomic::store(VnTrc_::g_pTrace->uExtendedBits, extended);
}

// The lines one statement makes with these flags, without their "\n".
template <class F> std::vector<std::string> linesOf(unsigned common, unsigned extended, F statement)
{
    // The order matters. What earlier statements left behind is taken out first, so the lines read
    // below belong to this statement alone. The flags have to be set before the statement runs,
    // because the line is built with the flags of that moment, and they return to 0 so that later
    // statements start plain.
    drainPieces();
    setFlags(common, extended);
    statement();
    setFlags(0, 0);
    std::vector<std::string> lines;
    for (std::string& l : drainLines()) {
        // Drops the "\n" that ends the line. Callers that feed the joiner put it back, and the
        // single-line tests compare the text without it.
        l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

// For statements that must give a single line. The count is a non-fatal check, so with no line the
// caller goes on with an empty string and with several lines it gets the first; the failure is
// recorded in both cases.
std::string oneLine(unsigned common, unsigned extended, const std::function<void()>& statement)
{
    const std::vector<std::string> lines = linesOf(common, extended, statement);
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.front();
}

// Joins the pieces of lines that contain line ends of their own into records.
std::vector<TraceRecord> join(const std::string& text)
{
    // Feeds the joiner one line at a time and collects what it hands out. The joiner holds a
    // record back while a continuation may still follow, so a record can come out during the push
    // of a later line. The records are copied into the result.
    std::vector<TraceRecord> out;
    VnTrcLines::LineJoiner joiner;
    const auto keep = [&out](const TraceRecord& r) { out.push_back(r); };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Text after the last "\n" counts as a line too. "a\n\nb" gives the pieces "a", "" and
        // "b", while "a\n" gives just "a", because the loop ends once start reaches the size.
        // Empty lines inside a message must reach the joiner, or its line ends would be lost.
        if (end == std::string::npos)
            end = text.size();
        joiner.push(std::string_view(text).substr(start, end - start), keep);
        start = end + 1;
    }
    // The end of input also ends a record. Without this call the last record would be missing
    // whenever it still waits for a continuation.
    joiner.flush(keep);
    return out;
}

// An independent reading of the time item to compare the parser with. It returns milliseconds
// since midnight and sets the date as one number, or 0 when the text has none:
// "2026/12/25-18:00:00.000" gives 64800000 and 20261225. Text of neither form returns -2, which no
// time of day can equal.
int32_t timeOfText(std::string_view t, int32_t* date)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    *date = 0;
    // sscanf needs a terminated string, which a string_view does not promise. The dated form is
    // tried first: on "12:34:56.789" it reads 12 as the year and stops at the missing slash, so it
    // counts one field instead of seven and the short form gets its turn.
    const std::string text(t);
    if (std::sscanf(text.c_str(), "%4d/%2d/%2d-%2d:%2d:%2d.%3d", &y, &mo, &d, &h, &mi, &s, &ms)
        == 7)
        *date = y * 10000 + mo * 100 + d;
    else if (std::sscanf(text.c_str(), "%2d:%2d:%2d.%3d", &h, &mi, &s, &ms) != 4)
        return -2;
    return ((h * 60 + mi) * 60 + s) * 1000 + ms;
}

// One kind of trace call. A trace point carries a condition word and the D mark and can have a
// suffix; the other two kinds leave condition at 0 and differ by whether module is set.
struct Statement {
    const char* what;
    bool tracePoint;
    // The three bits from bit 28 up hold the level minus one, and the 28 bits below are the mask.
    // 0x31000000 is bit 24 at level 4, and 0x10000006 is bits 1 and 2 at level 2.
    unsigned condition;
    bool markD;
    const char* module; // traceModule's name, or null
};

// The cut-prefix test uses entry 0 and relies on it being the plain trace call. The number of
// entries is also the factor 5 in the count of checked lines, so a new entry changes that sum.
const Statement kStatements[] = {
    { "trace", false, 0, false, nullptr },
    { "traceModule long name", false, 0, false, "AVeryLongModuleName" },
    { "single bit", true, 0x31000000u, false, nullptr },
    { "bit mask with D", true, 0x10000006u, true, nullptr },
    { "any bit", true, 0x80000003u, false, nullptr },
};

// Runs one table entry and returns its line. The line pointer is written for trace points alone,
// so for the other kinds the caller's value stays.
std::string run(const Statement& s, unsigned common, unsigned extended, int* line)
{
    return oneLine(common, extended, [&] {
        // The first statement of this branch stores __LINE__ + 1, which has to be the line that
        // holds setLineFile. The two must stay directly below each other: even a comment between
        // them would make the expected line number wrong.
        if (s.tracePoint) {
            *line = __LINE__ + 1;
            lineModObj()->setLineFile(__LINE__, __FILE__, int(s.condition), s.markD)(
                "%s", kMessage.c_str());
        } else if (s.module) {
            lineModObj()->traceModule(s.module, "%s", kMessage.c_str());
        } else {
            lineModObj()->trace("%s", kMessage.c_str());
        }
    });
}

} // namespace

TEST(TraceLines, EveryAddOnCombinationSplitsIntoItsItems)
{
    using namespace VnTrcLines;
    // A fatal check, because setFlags writes through the pointers to the shared area and the loops
    // below would run on them without one.
    ASSERT_TRUE(VnTrcInternal::attached());
    // Bit i of combo selects entry i, so the values 0 to 63 go through each subset of the six
    // items once. Combo 5, for example, is Host and Time.
    const unsigned prefixBits[] = { Host, Module, Time, Stack, Thread, Process };
    const int pid = int(getpid());
    const int tid = int(gettid());
    // The line carries the low 32 bits of the thread object's address, so the expected value is
    // cut to the same width. This thread runs the statements itself, so its ids are the ones to
    // expect.
    const uint64_t threadObject
        = uint64_t(reinterpret_cast<uintptr_t>(QThread::currentThread())) & 0xFFFFFFFFu;
    int checked = 0, cut = 0, freeOnly = 0;
    for (unsigned combo = 0; combo < 64; ++combo) {
        unsigned prefix = 0;
        for (int i = 0; i < 6; ++i)
            if (combo & (1u << i))
                prefix |= prefixBits[i];
        for (unsigned suffix :
            { 0u, unsigned(FileLine), unsigned(BitLevel), unsigned(FileLine | BitLevel) })
            for (unsigned extended = 0; extended < 4; ++extended)
                for (const Statement& s : kStatements) {
                    int sourceLine = 0;
                    const std::string text = run(s, prefix | suffix, extended, &sourceLine);
                    // The trace names the statement, the flags and the line itself. With thousands
                    // of combinations in one test, a failure could not be assigned to its case
                    // without it.
                    SCOPED_TRACE(testing::Message()
                        << s.what << " flags 0x" << std::hex << (prefix | suffix) << " ext "
                        << extended << ": [" << text << "]");
                    const TraceRecord r = parseLine(text);
                    ++checked;
                    ASSERT_EQ(r.kind, Kind::Line);
                    ASSERT_EQ(r.raw, text);
                    // trace and traceModule pass no file, line or condition, so their lines have
                    // no suffix even when the suffix flags are set.
                    const unsigned wantSuffix = s.tracePoint ? suffix : 0;
                    EXPECT_EQ(r.items & kSuffixItems, wantSuffix);
                    // Host and process name alone are free words: the line stays whole.
                    const unsigned anchored = prefix & ~(Host | ((extended & 2) ? Process : 0u));
                    // The position of the message is the length of the prefix. It is found by
                    // searching for the known text, independently of the parser under test.
                    const size_t at = text.find(kMessage);
                    ASSERT_NE(at, std::string::npos);
                    // With nothing but free words in front, the parser cannot tell them from the
                    // message. The expected message then starts at the beginning of the line, but
                    // a suffix is still split off. A prefix of 0 does not come here, as its
                    // message is already exact.
                    if (prefix && !anchored) {
                        ++freeOnly;
                        EXPECT_EQ(r.items & kPrefixItems, 0u);
                        EXPECT_EQ(r.message(), text.substr(0, at + kMessage.size()));
                        continue;
                    }
                    EXPECT_EQ(r.message(), kMessage);
                    // A cut prefix must not report an item that was not asked for, and at least
                    // one of those asked for must be missing. If it reported the full set, the cut
                    // mark would be wrong.
                    if (r.prefixCut) {
                        ++cut;
                        EXPECT_EQ(at, 100u) << "a cut prefix fills its 100 bytes";
                        EXPECT_EQ(r.items & ~prefix & kPrefixItems, 0u);
                        EXPECT_NE(r.items & kPrefixItems, prefix);
                    } else {
                        EXPECT_EQ(r.items & kPrefixItems, prefix);
                    }
                    if (r.has(Host)) {
                        EXPECT_EQ(r.host(), VnTrc::hostName());
                    }
                    if (r.has(Module)) {
                        // The module column holds twelve characters, so "AVeryLongModuleName"
                        // arrives as "AVeryLongMod", while "LineMod" is padded and comes back
                        // without its blanks.
                        EXPECT_EQ(r.module(), s.module ? "AVeryLongMod" : "LineMod");
                    }
                    if (r.has(Time)) {
                        int32_t date = 0;
                        EXPECT_EQ(r.timeMs, timeOfText(r.time(), &date));
                        EXPECT_EQ(r.date, date);
                        EXPECT_EQ(date != 0, (extended & 1) != 0);
                        EXPECT_EQ(r.has(Time) && (r.extended & ExtendedDate), (extended & 1) != 0);
                    }
                    if (r.has(Stack)) {
                        // The stack item is present for each statement when its flag is set, but
                        // its value is blank for calls without a trace point. The item bit and an
                        // empty value are therefore checked separately.
                        EXPECT_EQ(r.stack().empty(), !s.tracePoint) << r.stack();
                    }
                    if (r.has(Thread)) {
                        EXPECT_EQ(r.threadId, tid);
                        EXPECT_EQ(r.threadObject & 0xFFFFFFFFu, threadObject);
                    }
                    if (r.has(Process)) {
                        if (extended & 2) {
                            // This is the name of the test program itself, so renaming the
                            // executable means changing the text here.
                            EXPECT_EQ(r.process(), "test_tracelines");
                            EXPECT_TRUE(r.extended & ExtendedName);
                        } else {
                            EXPECT_EQ(int(r.pid), pid);
                        }
                    }
                    if (r.has(FileLine)) {
                        EXPECT_EQ(r.file(), __FILE__);
                        EXPECT_EQ(r.line, sourceLine);
                    }
                    if (r.has(BitLevel)) {
                        EXPECT_EQ(r.level, int(VnTrcCondition::levelOf(s.condition)));
                        EXPECT_EQ(r.markD, s.markD);
                        EXPECT_EQ(r.anyBit, (s.condition & VnTrcCondition::kAnyBitMark) != 0);
                        // An any-bit condition prints no bit numbers, so there is no mask to
                        // compare. For the other conditions the mask must match, and a single bit
                        // number is given just for a mask with one bit; otherwise it is -1.
                        if (!r.anyBit) {
                            EXPECT_EQ(r.bitMask, VnTrcCondition::bitsOf(s.condition));
                        }
                        EXPECT_EQ(r.bit, s.condition == 0x31000000u ? 24 : -1);
                    }
                }
    }
    // 64 prefixes, 4 suffixes, 4 extended forms and 5 statements make 5120 lines. The count is
    // raised before the early continue, so the lines with free words are in it too.
    EXPECT_EQ(checked, 64 * 4 * 4 * 5);
    // Whether every add-on cuts the prefix depends on the host name and the thread
    // object's address; the next test makes a cut prefix on purpose.
    EXPECT_GT(freeOnly, 0);
}

TEST(TraceLines, APrefixCutAtItsHundredBytesKeepsTheItemsBeforeTheCut)
{
    using namespace VnTrcLines;
    // A real line with every prefix item, its host name made long enough to cut the
    // prefix the way the formatter cuts it: 99 bytes of items, then one blank.
    int sourceLine = 0;
    const std::string text = run(kStatements[0], kPrefixItems, 0, &sourceLine);
    const size_t at = text.find(kMessage);
    ASSERT_NE(at, std::string::npos);
    const std::string host = VnTrc::hostName();
    // The host is the first item and one blank follows it. The replacement below depends on that:
    // it takes off exactly the host's length and keeps the blank and the items behind it.
    ASSERT_EQ(text.rfind(host + " ", 0), 0u) << text;
    const std::string longPrefix
        = std::string(48, 'h') + text.substr(host.size(), at - host.size());
    // Below this length the cut at 99 bytes would fall into the message or behind the items, and
    // the line would not show a cut prefix at all.
    ASSERT_GT(longPrefix.size(), 100u);
    const std::string cutLine = longPrefix.substr(0, 99) + " " + kMessage;
    const TraceRecord r = parseLine(cutLine);
    SCOPED_TRACE(cutLine);
    ASSERT_EQ(r.kind, Kind::Line);
    EXPECT_TRUE(r.prefixCut);
    EXPECT_EQ(r.message(), kMessage);
    // These two lie before the cut whatever the real host is called: 48 for the host, a blank, 12
    // for the module, a blank and 15 for "at:" with a short time come to 77 bytes, less than 99.
    EXPECT_TRUE(r.has(Module));
    EXPECT_TRUE(r.has(Time));
    EXPECT_NE(r.items & kPrefixItems, kPrefixItems)
        << "the cut item and the ones after it are missing";
}

TEST(TraceLines, LongMessagesAndMessagesWithLineEndsJoinIntoOneRecord)
{
    using namespace VnTrcLines;
    // With suffix items in the flags, the suffix at the end of the last piece closes the record,
    // so the number of pieces is known without looking at a following line.
    const unsigned flags = Module | Time | Thread | FileLine | BitLevel;
    struct Case {
        std::string message;
        std::string expected; // the record's message
        uint32_t pieces;
    };
    const std::string x5000(5000, 'x');
    // One line end at the very end of a message is dropped, so "ends in two\n\n" keeps one of its
    // two. The message is cut at 4096 bytes with ">>>" put behind it, and its line ends count:
    // "head\n" takes 5 bytes and leaves 4091 for the x.
    const Case cases[] = {
        { "first\nsecond", "first\nsecond", 2 },
        { "a\n\nb\nc", "a\n\nb\nc", 4 },
        { "ends in two\n\n", "ends in two\n", 2 },
        { x5000, std::string(4096, 'x') + ">>>", 1 },
        { "head\n" + x5000, "head\n" + std::string(4091, 'x') + ">>>", 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 40));
        int sourceLine = 0;
        std::string text;
        // The assignment of sourceLine and the call of setLineFile must stay on neighbouring
        // lines, as in run(). linesOf takes the line ends off, so they are added again to give the
        // joiner the stream as it was written.
        for (const std::string& l : linesOf(flags, 0, [&] {
                 sourceLine = __LINE__ + 1;
                 lineModObj()->setLineFile(__LINE__, __FILE__, 0x20000008, false)(
                     "%s", c.message.c_str());
             }))
            text += l + "\n";
        const std::vector<TraceRecord> records = join(text);
        ASSERT_EQ(records.size(), 1u) << text;
        const TraceRecord& r = records.front();
        EXPECT_EQ(r.pieces, c.pieces);
        EXPECT_EQ(r.items, flags);
        EXPECT_EQ(r.module(), "LineMod");
        EXPECT_EQ(r.message(), c.expected);
        EXPECT_EQ(r.line, sourceLine);
        // In 0x20000008 the mask has bit 3 alone and the level field holds 2, which means level 3.
        EXPECT_EQ(r.bit, 3);
        EXPECT_EQ(r.level, 3);
    }

    // Without the suffix a line with a prefix waits for a continuation; the next line
    // with a prefix, a marker or the end of input hands it out.
    std::string text;
    // The second piece, "two", has no prefix of its own and so joins the record of "one". "three"
    // and "four" have the module item, which closes the record before them.
    for (const char* m : { "one\ntwo", "three", "four" })
        for (const std::string& l : linesOf(Module, 0, [&] { lineModObj()->trace("%s", m); }))
            text += l + "\n";
    // The marker closes the record of "four" and stands alone. The line behind it has no items,
    // but a marker takes no continuation, so it becomes a record of its own. That makes five
    // records.
    text += ">>>> TRACE DATA LOST HERE <<<<\nafter the marker\n";
    const std::vector<TraceRecord> records = join(text);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].message(), "one\ntwo");
    EXPECT_EQ(records[1].message(), "three");
    EXPECT_EQ(records[2].message(), "four");
    EXPECT_EQ(records[3].kind, Kind::Lost);
    EXPECT_EQ(records[4].message(), "after the marker");
    EXPECT_EQ(records[4].items, 0u);

    // Continuations never make a record bigger than the bound.
    std::string flood = "       VNTrc  start\n";
    // 2000 continuations of 100 bytes each make about 200000 bytes. The pieces of the resulting
    // records must add up to 2001, the first line included, which shows that the bound drops no
    // line.
    for (int i = 0; i < 2000; ++i)
        flood += std::string(100, 'c') + "\n";
    size_t total = 0;
    for (const TraceRecord& r : join(flood)) {
        EXPECT_LE(r.raw.size(), LineJoiner::kMaxRecordBytes);
        total += r.pieces;
    }
    EXPECT_EQ(total, 2001u);
}

TEST(TraceLines, MarkersAreRecordsOfTheirOwnAndNearMissesAreLines)
{
    struct Case {
        const char* text;
        Kind kind;
        uint64_t count;
        const char* sink;
    };
    // The near misses differ from a marker in one place each: a blank at the end, a count that is
    // no number, an empty sink name, and a prefix in front. They must stay ordinary lines with a
    // count of 0 and no sink.
    const Case cases[] = {
        { ">>>> TRACE DATA LOST HERE <<<<", Kind::Lost, 0, "" },
        { " >>> INCOMPLETE TRACE HERE <<<", Kind::Incomplete, 0, "" },
        { ">>>> TRACE SERVER RESTARTED, LINES MAY BE LOST HERE <<<<", Kind::Restart, 0, "" },
        { ">>>> 1234 LINES DROPPED BY THE file SINK <<<<", Kind::Dropped, 1234, "file" },
        { ">>>> 7 LINES DROPPED BY THE view SINK <<<<", Kind::Dropped, 7, "view" },
        { ">>>> TRACE DATA LOST HERE <<<< ", Kind::Line, 0, "" },
        { ">>>> x LINES DROPPED BY THE file SINK <<<<", Kind::Line, 0, "" },
        { ">>>> 5 LINES DROPPED BY THE  SINK <<<<", Kind::Line, 0, "" },
        { "       VNTrc  >>>> TRACE DATA LOST HERE <<<<", Kind::Line, 0, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The line is passed with its "\n" here, and raw must come back without it. The other
        // tests pass lines without a line end.
        const TraceRecord r = VnTrcLines::parseLine(std::string(c.text) + "\n");
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.droppedCount, c.count);
        EXPECT_EQ(r.sink(), c.sink);
        EXPECT_EQ(r.raw, c.text);
    }
    EXPECT_STREQ(VnTrcLines::kindName(Kind::Incomplete), "incomplete");
}

TEST(TraceLines, LinesThatDoNotSplitStayWholeAsMessage)
{
    // Ten bytes with two blanks in a row near the end, the same gap that ends a prefix, so bytes
    // outside plain text are tried at the place where the parser looks for items.
    const std::string binary("\x01\x02\xff\x1b[2J  \x7f", 10);
    const std::string cases[] = {
        "", "  ", "plain text without items",
        "Result  ok", // a word and two blanks: host, process name or text? text.
        "at:12:00  no full time", "tid:x/y  no number", "    MyModule is not twelve columns  m",
        "Hello world!  a module name has no blank", binary, std::string(70000, 'z'), "  /x/5",
        "message  file/12", // no extension: not a source file
        "message (bit:99 lev:1) ", // no such bit
        "message (bit:01 lev:9) ", // no such level
        "message (bitmask:0x lev:1) ", // no mask
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        const TraceRecord r = VnTrcLines::parseLine(text);
        EXPECT_EQ(r.kind, Kind::Line);
        EXPECT_EQ(r.items, 0u);
        EXPECT_EQ(r.message(), text);
    }
}

TEST(TraceLines, AThreadItemOfTwelveColumnsIsNoModuleName)
{
    // A thread object whose low 32 bits are short makes "tid:N/HEX" exactly as wide as
    // the module column.
    const VnTrcLines::TraceRecord r = VnTrcLines::parseLine("tid:21040/90  Hello");
    // "tid:" takes 4 columns, 21040 takes 5, the slash 1 and "90" 2, which makes the 12 of a
    // module item. The form of the item must decide before its width does.
    EXPECT_TRUE(r.has(VnTrcLines::Thread));
    EXPECT_FALSE(r.has(VnTrcLines::Module));
    EXPECT_EQ(r.threadId, 21040);
    EXPECT_EQ(r.message(), "Hello");
}

namespace {

// Whether the parser splits text as the search of the prefix did (the reference keeps
// that parser); the first difference is the failure's message.
testing::AssertionResult splitsAsTheSearch(const std::string& text)
{
    // The two parsers fill separate new records, so nothing from an earlier line can hide a field
    // that one of them leaves unset.
    TraceRecord walked, searched;
    VnTrcLines::parseLine(text, walked);
    VnTrcLinesReference::parseLine(text, searched);
    const std::string field = VnTrcLinesReference::difference(walked, searched);
    if (field.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << field << " differs for [" << text << "]";
}

// The lines of every add-on combination and form, as the library writes them.
std::vector<std::string> libraryLines()
{
    using namespace VnTrcLines;
    const unsigned prefixBits[] = { Host, Module, Time, Stack, Thread, Process };
    std::vector<std::string> lines;
    for (unsigned combo = 0; combo < 64; ++combo) {
        unsigned prefix = 0;
        for (int i = 0; i < 6; ++i)
            if (combo & (1u << i))
                prefix |= prefixBits[i];
        for (unsigned suffix :
            { 0u, unsigned(FileLine), unsigned(BitLevel), unsigned(FileLine | BitLevel) })
            for (unsigned extended = 0; extended < 4; ++extended)
                for (const Statement& s : kStatements) {
                    // The source line is not needed here, as the two parsers are compared with
                    // each other and not with an expected value.
                    int sourceLine = 0;
                    lines.push_back(run(s, prefix | suffix, extended, &sourceLine));
                }
    }
    return lines;
}

} // namespace

TEST(TraceLines, ThePrefixWalkSplitsEveryLineAsTheSearchDid)
{
    ASSERT_TRUE(VnTrcInternal::attached());
    const std::vector<std::string> lines = libraryLines();
    const std::string host = VnTrc::hostName();
    for (const std::string& line : lines) {
        // The library line is compared whole first and then as each of its beginnings, from the
        // empty text up to 139 bytes. That goes past the 100 bytes a prefix can fill and so covers
        // cuts inside each item.
        ASSERT_TRUE(splitsAsTheSearch(line));
        // Cut anywhere (lines cut by a short read, items running into the end).
        for (size_t n = 0; n < std::min<size_t>(line.size(), 140); ++n)
            ASSERT_TRUE(splitsAsTheSearch(line.substr(0, n)));
        // Long hosts bring the prefix to and past its cut at 100 bytes; hosts of twelve
        // columns read like a module name.
        if (line.rfind(host + " ", 0) == 0)
            for (size_t length : { 1, 11, 12, 13, 30, 40, 48, 60, 85, 99 }) {
                const std::string longer = std::string(length, 'h') + line.substr(host.size());
                ASSERT_TRUE(splitsAsTheSearch(longer));
                // Does what the formatter does to a long prefix: the byte at index 99 becomes a
                // blank and the rest stays, so the length does not change and the text goes on at
                // index 100.
                if (longer.size() > 100) {
                    ASSERT_TRUE(splitsAsTheSearch(longer.substr(0, 99) + " " + longer.substr(100)));
                }
            }
        // A message with line ends of its own, joined.
        ASSERT_TRUE(splitsAsTheSearch(line + "\nsecond piece  x.cpp/5"));
    }

    // The odd lines of the other tests, and lines whose text looks like items.
    const std::string cases[] = {
        "",
        " ",
        "  ",
        "plain text without items",
        "Result  ok",
        "at:12:00  no full time",
        "tid:x/y  no number",
        "    MyModule is not twelve columns  m",
        "Hello world!  a module name has no blank",
        std::string("\x01\x02\xff\x1b[2J  \x7f", 10),
        std::string(70000, 'z'),
        "  /x/5",
        "message  file/12",
        "message (bit:99 lev:1) ",
        "tid:21040/90  Hello",
        ">>>> TRACE DATA LOST HERE <<<<",
        ">>>> TRACE DATA LOST HERE <<<< ",
        " >>> INCOMPLETE TRACE HERE <<<",
        ">>>> 1234 LINES DROPPED BY THE file SINK <<<<",
        "       VNTrc  >>>> TRACE DATA LOST HERE <<<<",
        "workstation1 tid:1/a  twelve-column host",
        "workstation1       VNTrc  host and module",
        "ABCDEFGHIJKL  module or host alone",
        "       VNTrc pid:-5  negative pid",
        "       VNTrc pid:5 name  both forms",
        "       VNTrc tid:-3/ff pid:7  negative thread",
        "host      at:x tid:1/2  cut time",
        "       VNTrc at:12:34:56.789 at:12:34:56.789  two times",
        "       VNTrc stack:            tid:1/a  blank stack",
        "h\r       VNTrc  carriage return",
        "       VNTrc proc\r  name with a return",
        "       VNTrc tid:1/a   three blanks",
        "       VNTrc  at:12:34:56.789 tid:1/a pid:2  the message looks like a prefix",
        "       VNTrc  (bit:01 lev:1)  a.cpp/1 (bit:02 lev:2) ",
        "       VNTrc pid:1  msg  a.cpp/-1 (bitmask:0xff lev:8 D) ",
        "       VNTrc pid:1  msg (anybit lev:3) ",
        "at:2026/12/25-18:00:00.000  date only",
        "pid:12  pid only",
        "name pid:12  host and pid",
        "stack:0x0000abcd  stack only",
        "h        VNTrc at:2026/12/25-18:00:00.000 stack:0x0000abcd tid:1/ab pid:99 proc  x",
        // Numbers longer than their fields.
        "       VNTrc tid:123456789012345678901234/fedcba9876543210fedc pid:99999999999  x",
        "       VNTrc tid:-9223372036854775808/0 pid:4294967296  x.cpp/99999999999999999999",
        "       VNTrc tid:18446744073709551616/1  x.cpp/-18446744073709551617",
    };
    // These checks are not fatal, so one run reports each odd line that differs. The loops over
    // library lines stop at the first difference instead, as they would repeat it many times.
    for (const std::string& text : cases)
        EXPECT_TRUE(splitsAsTheSearch(text));

    // Random edits of real lines, with the bytes items are made of.
    const std::string alphabet = " atcksidp:/.-0123456789abfx\r\n";
    // A fixed start value makes the edits the same in each run, so a failure can be repeated. The
    // shifts below never turn a value other than 0 into 0, while a start value of 0 would give 0
    // for ever.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    const auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int i = 0; i < 200000; ++i) {
        std::string text = lines[next() % lines.size()];
        // One to four edits per line. The check for empty text is needed because an edit may erase
        // the last byte, and the position below is a remainder by the text's size.
        for (int edits = 1 + int(next() % 4); edits > 0 && !text.empty(); --edits) {
            // Mostly in the prefix, else anywhere (the suffix).
            const size_t at
                = next() % (next() % 2 ? std::min<size_t>(text.size(), 110) : text.size());
            const char c = alphabet[next() % alphabet.size()];
            // Replace, insert or erase at one position. The position is always below the size, so
            // an insertion goes in front of an existing byte and never behind the last one.
            switch (next() % 3) {
            case 0:
                text[at] = c;
                break;
            case 1:
                text.insert(text.begin() + ptrdiff_t(at), c);
                break;
            default:
                text.erase(at, 1);
            }
        }
        ASSERT_TRUE(splitsAsTheSearch(text));
    }
}
