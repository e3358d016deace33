// The window's table: which rows a filter shows, for what is held and for what arrives;
// the bound on held lines; search; copy and save of lines; follow in a shown window.
#include "viewtest.h"

#include "support/testsupport.h"
#include "tracemodel.h"
#include "tracewindow.h"
#include "vntrc/vntrcconfig.h"

#include <QAbstractItemDelegate>
#include <QDir>
#include <QLabel>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyleOptionViewItem>
#include <QTableView>

#include <algorithm>

using namespace VnTrcView;
using ViewTest::line;

namespace {

// Stands for a line that carries none of the usual items yet is no ordinary unsplittable line: the
// model gives it the kind Marker, and each filter case below expects it to stay visible.
const QByteArray kLost = ">>>> TRACE DATA LOST HERE <<<<";

// Rows 0..6 of the fixture, by their message.
QList<QByteArray> fixture()
{
    // The order matters: the tests below refer to these lines by position, as row 0 to 6 or as
    // number 1 to 7. The arguments of line() run module, process, thread, bit, level, message, so
    // the third line is process 100, thread 102, bit 1, level 3. A line put in the middle shifts
    // the expected values of all tests that use the fixture.
    return {
        line("Alarms", 100, 101, 0, 1, "alarm 1 raised"),
        line("Screens", 200, 201, 1, 2, "screen 2 shown"),
        line("Alarms", 100, 102, 1, 3, "alarm 3 WARNING pressure"),
        kLost,
        line("Screens", 200, 201, 0, 1, "screen 4 ERROR:0x80 missing"),
        line("VNTrc", 300, 301, 24, 8, "VnTrc::getSettingsInt key:x"),
        "a line the reader cannot split",
    };
}

QList<int> shownNumbers(const TraceModel& m)
{
    QList<int> out;
    for (int r = 0; r < m.rowCount(); ++r)
        out.append(m.index(r, TraceModel::Number).data().toInt());
    return out;
}

// Shows a window for a test of its layout and scroll bars.
void show(TraceWindow& w)
{
    w.show();
    // A failed ASSERT returns from this helper only. The calling test records the failure but
    // carries on with its next statement.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
}

// Like the three helpers after it, sets just its own criteria and leaves the rest at their
// defaults, so each case tests one kind of filter alone.
FilterSettings modules(QList<QByteArray> names)
{
    FilterSettings s;
    s.modules = names;
    return s;
}
// Both ends belong to the range: levels(2, 3) shows the fixture's lines of level 2 and of level 3.
FilterSettings levels(int min, int max)
{
    FilterSettings s;
    s.levelMin = min;
    s.levelMax = max;
    return s;
}
FilterSettings ids(unsigned pid, unsigned tid)
{
    FilterSettings s;
    s.pid = pid;
    s.tid = tid;
    return s;
}
FilterSettings text(const char* t, bool regex, bool ignoreCase = false)
{
    FilterSettings s;
    s.text = QString::fromUtf8(t);
    s.regex = regex;
    s.ignoreCase = ignoreCase;
    return s;
}

struct FilterCase {
    const char* name;
    FilterSettings settings;
    QList<int> numbers; // line numbers (1-based) shown
    // What setFilter must return for these settings. False also means that an error text is
    // expected.
    bool valid = true;
};

const FilterCase kCases[] = {
    // The marker (line 4) passes every filter; the line without items (7) passes none.
    { "everything", FilterSettings(), { 1, 2, 3, 4, 5, 6, 7 } },
    { "one module, other case", modules({ "alarms" }), { 1, 3, 4 } },
    { "two modules", modules({ "ALARMS", "vntrc" }), { 1, 3, 4, 6 } },
    { "no such module", modules({ "Nobody" }), { 4 } },
    { "most important only", levels(1, 1), { 1, 4, 5 } },
    { "level range", levels(2, 3), { 2, 3, 4 } },
    { "process", ids(200, 0), { 2, 4, 5 } },
    { "thread", ids(0, 102), { 3, 4 } },
    { "process and thread", ids(100, 101), { 1, 4 } },
    { "text", text("screen", false), { 2, 4, 5 } },
    { "text is case-sensitive", text("SCREEN", false), { 4 } },
    { "text ignoring case", text("SCREEN", false, true), { 2, 4, 5 } },
    { "text is searched in the message only", text("Screens", false), { 4 } },
    { "regular expression", text("(alarm|screen) [13] ", true), { 1, 3, 4 } },
    { "regular expression anchored at the message", text("^screen", true), { 2, 4, 5 } },
    { "regular expression ignoring case", text("^SCREEN [4]", true, true), { 4, 5 } },
    { "invalid regular expression shows markers only", text("(unclosed", true), { 4 }, false },
};

class FilterTable : public ::testing::TestWithParam<FilterCase> { };

// Runs each case along two paths that must agree: setFilter going over lines already held, and
// appendLines checking each line against a filter already set.
TEST_P(FilterTable, HeldAndArrivingLinesAreFilteredAlike)
{
    const FilterCase& c = GetParam();
    const bool valid = c.valid;

    // Filter applied to lines already held.
    TraceModel held;
    held.appendLines(ViewTest::batch(fixture()));
    ASSERT_EQ(held.rowCount(), 7);
    QString error;
    EXPECT_EQ(held.setFilter(c.settings, &error), valid) << error.toStdString();
    // The error text is filled exactly when the filter is refused; an accepted filter must leave
    // it empty.
    EXPECT_EQ(error.isEmpty(), valid);
    // Checked for the refused filter too: it does not leave the former rows standing but takes
    // effect as one that only markers pass.
    EXPECT_EQ(shownNumbers(held), c.numbers);

    // The same filter applied to lines as they arrive, one batch per line.
    TraceModel arriving;
    arriving.setFilter(c.settings);
    for (const QByteArray& l : fixture())
        arriving.appendLines(ViewTest::batch({ l }));
    EXPECT_EQ(shownNumbers(arriving), c.numbers);
    // Lines the filter hides are still held, so the count is 7 however few rows are shown.
    EXPECT_EQ(arriving.heldLines(), 7);

    // Taking the filter away shows every line again.
    held.setFilter(FilterSettings());
    EXPECT_EQ(held.rowCount(), 7);
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterTable, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<FilterCase>& info) {
        // GoogleTest wants test names of letters, digits and underscores, so all else becomes an
        // underscore: "one module, other case" turns into "one_module__other_case". Two case names
        // that differ only in punctuation would collide.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(TraceModel, ColumnsKindsAndHiddenRows)
{
    TraceModel m;
    m.appendLines(ViewTest::batch(fixture()));
    EXPECT_EQ(m.index(0, TraceModel::Module).data().toString(), QStringLiteral("Alarms"));
    EXPECT_EQ(m.index(0, TraceModel::Process).data().toString(), QStringLiteral("100"));
    // The fixture passes neither a time nor a source position, so this value and the source below
    // depend on what ViewTest::line() writes into a line.
    EXPECT_EQ(m.index(0, TraceModel::Time).data().toString(), QStringLiteral("02:01:09.947"));
    EXPECT_EQ(m.index(0, TraceModel::Message).data().toString(), QStringLiteral("alarm 1 raised"));
    EXPECT_EQ(m.index(0, TraceModel::Source).data().toString(), QStringLiteral("alarms.cpp:50"));
    EXPECT_EQ(m.index(0, TraceModel::BitLevel).data().toString(), QStringLiteral("bit 0 lev 1"));
    // The kinds checked here go with the message text: row 2 contains WARNING, row 4 contains
    // ERROR:0x80, and row 1 has neither and stays Normal.
    EXPECT_EQ(
        m.index(2, TraceModel::Message).data(TraceModel::KindRole).toInt(), int(LineKind::Warning));
    EXPECT_EQ(
        m.index(3, TraceModel::Message).data(TraceModel::KindRole).toInt(), int(LineKind::Marker));
    EXPECT_EQ(
        m.index(4, TraceModel::Message).data(TraceModel::KindRole).toInt(), int(LineKind::Error));
    EXPECT_EQ(
        m.index(1, TraceModel::Message).data(TraceModel::KindRole).toInt(), int(LineKind::Normal));
    // Markers and coloured lines have a background of their own.
    EXPECT_TRUE(m.index(3, 1).data(Qt::BackgroundRole).isValid());
    EXPECT_TRUE(m.index(4, 1).data(Qt::BackgroundRole).isValid());
    // An invalid value leaves the cell to the view's own background, so ordinary rows keep the
    // table's normal look.
    EXPECT_FALSE(m.index(1, 1).data(Qt::BackgroundRole).isValid());
    // A line the reader cannot split is kept whole as its message.
    EXPECT_EQ(m.index(6, TraceModel::Message).data().toString(),
        QStringLiteral("a line the reader cannot split"));
}

TEST(TraceModel, ControlBytesOfALineNeverReachACell)
{
    TraceModel m;
    m.appendLines(ViewTest::batch({ line("Alarms", 1, 1, 0, 1, "bell\x07 escape\x1b[2J end") }));
    const QString shown = m.index(0, TraceModel::Message).data().toString();
    EXPECT_FALSE(shown.contains(QChar(0x07)));
    EXPECT_FALSE(shown.contains(QChar(0x1b)));
    // The text behind the control bytes must survive; cutting the message at the first one would
    // pass the two checks above.
    EXPECT_TRUE(shown.endsWith(QStringLiteral(" end")));
    // The line itself is kept as it was, for copy and save.
    EXPECT_TRUE(m.lineText(0).contains("\x1b[2J"));
}

// Sends three times as many lines as the model may hold, with a filter that hides every second
// one, so that lines with and without a row leave together and the row signals must still add up.
TEST(TraceModel, OldestLinesLeaveWhenTheBoundIsReached)
{
    constexpr int kMax = 1000;
    TraceModel m(kMax);
    FilterSettings odd;
    odd.text = QStringLiteral("odd");
    m.setFilter(odd);
    int removed = 0;
    // Views follow the model through this signal alone, so the test counts the rows it reports. As
    // the oldest lines go first, each removed range must begin at row 0.
    QObject::connect(
        &m, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
            EXPECT_EQ(first, 0);
            removed += last - first + 1;
        });
    // Long lines, so that several chunks of text fill up.
    const QByteArray pad(8000, 'x');
    for (int i = 0; i < 3 * kMax; ++i)
        m.appendLines(ViewTest::batch({ line("Alarms", 1, 1, 0, 1,
            (QByteArray(i % 2 ? "odd " : "even ") + QByteArray::number(i) + " " + pad)
                .constData()) }));
    EXPECT_LE(m.heldLines(), kMax);
    EXPECT_GT(m.heldLines(), 0);
    EXPECT_EQ(m.rowCount(), int(m.shownLines()));
    // Of 3000 lines the 1500 odd ones got a row. Each is either still shown or was reported as
    // removed, so a removal without its signal, or one reported twice, breaks the sum.
    EXPECT_EQ(removed + m.rowCount(), 3 * kMax / 2);
    // The rows left are the newest odd lines, numbered as they arrived.
    const int last = m.rowCount() - 1;
    // The last line has i = 2999, which is odd and therefore shown, and its number is 3000 because
    // numbering starts at 1. Numbers are not reassigned when older lines leave.
    EXPECT_EQ(m.index(last, TraceModel::Number).data().toInt(), 3 * kMax);
    EXPECT_TRUE(m.lineText(last).contains("odd 2999 "));
    for (int r = 0; r < m.rowCount(); ++r)
        ASSERT_TRUE(m.lineText(r).contains("odd ")) << r;
}

// The byte bound holds whatever the line bound allows, for empty lines as for long
// ones: the chunks and every line's entry count against it.
struct BoundCase {
    const char* name;
    qsizetype lineBytes;
    qsizetype lines;
};
class StoreBound : public ::testing::TestWithParam<BoundCase> { };

TEST_P(StoreBound, TheBytesHeldStayWithinTheBoundAndTheNewestLineIsKept)
{
    const BoundCase& c = GetParam();
    constexpr qsizetype kBytes = qsizetype(10) << 20;
    // Extra bytes charged to each held line on top of its entry, handed to the store as its third
    // argument.
    constexpr qsizetype kPerLine = 4;
    // The line bound of 100 million is far above the largest case of 1,000,000 lines, so only the
    // byte bound of 10 MiB can cause drops.
    LineStore store(100000000, kBytes, kPerLine);
    const QByteArray text(c.lineBytes, 'x');
    qsizetype dropped = 0;
    qsizetype peak = 0;
    for (qsizetype i = 0; i < c.lines; ++i) {
        // append returns how many old lines it dropped to make room; the balance check further
        // down relies on that count.
        dropped += store.append(text, LineKeys());
        // Measured after each append, since a check at the end alone would miss a bound exceeded
        // for a while in between.
        peak = std::max(peak, store.heldBytes());
    }
    EXPECT_LE(peak, kBytes);
    EXPECT_EQ(store.heldBytes(),
        store.chunkBytes() + store.size() * qsizetype(sizeof(LineStore::Entry) + kPerLine));
    // Every case has to overflow the bound or it proves nothing. "trace line" brings 150 * 200000
    // = 30,000,000 bytes of text against 10,485,760. "empty" brings no text at all, so a million
    // entries must exceed the bound by themselves, which takes about 10.5 bytes per line.
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(store.size() + dropped, c.lines);
    // Dropping takes the oldest lines only: the store still uses most of its bound.
    EXPECT_GT(store.heldBytes(), kBytes / 3);
    // Also holds for a line of kMaxLineBytes: a line of the greatest length is stored uncut.
    EXPECT_EQ(store.text(store.size() - 1), text);
}

INSTANTIATE_TEST_SUITE_P(Lines, StoreBound,
    ::testing::Values(BoundCase { "empty", 0, 1000000 }, BoundCase { "one byte", 1, 1000000 },
        BoundCase { "trace line", 150, 200000 }, BoundCase { "long", 100000, 400 },
        BoundCase { "longest", LineStore::kMaxLineBytes, 40 }),
    [](const ::testing::TestParamInfo<BoundCase>& info) {
        // Only spaces are replaced here, which is enough for the names above; a case name with
        // other punctuation would not be a valid test name.
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST(TraceModel, AWindowSaysWhenItDropsItsOldestLinesAndShowsWholeNumbers)
{
    TraceWindow w(1000);
    show(w);
    auto* counts = w.findChild<QLabel*>(QStringLiteral("lineCounts"));
    ASSERT_NE(counts, nullptr);
    w.model()->appendLines(ViewTest::batch({ line("Alarms", 1, 1, 0, 1, "first") }));
    EXPECT_FALSE(counts->text().contains(QStringLiteral("dropped")))
        << counts->text().toStdString();
    QList<QByteArray> many;
    // With the first line this makes 1501 lines against a bound of 1000, hence the 501 dropped
    // lines expected below. The batch alone is larger than the bound.
    for (int i = 0; i < 1500; ++i)
        many.append(line("Alarms", 1, 1, 0, 1, "more"));
    w.model()->appendLines(ViewTest::batch(many));
    EXPECT_TRUE(counts->text().contains(QStringLiteral("501 oldest dropped")))
        << counts->text().toStdString();
    EXPECT_TRUE(w.statusBar()->currentMessage().contains(QStringLiteral("holds at most")))
        << w.statusBar()->currentMessage().toStdString();

    // Numbers of six digits and more are shown whole: the column grows with them.
    QList<QByteArray> block;
    for (int i = 0; i < 1000; ++i)
        block.append(line("Alarms", 1, 1, 0, 1, "x"));
    // Adds 200 * 1000 lines to the 1501 before, so the newest line has number 201501, although the
    // window holds at most 1000 lines.
    for (int round = 0; round < 200; ++round)
        w.model()->appendLines(ViewTest::batch(block));
    QTest::qWait(50);
    const TraceModel* m = w.model();
    EXPECT_EQ(m->index(m->rowCount() - 1, TraceModel::Number).data().toString(),
        QStringLiteral("201501"));
    // Asks the table's own delegate how much room the longest number needs in the table's font and
    // style, so the check does not depend on a fixed pixel width.
    QStyleOptionViewItem option;
    option.initFrom(w.table());
    const QSize needed = w.table()->itemDelegate()->sizeHint(
        option, m->index(m->rowCount() - 1, TraceModel::Number));
    EXPECT_GE(w.table()->columnWidth(TraceModel::Number), needed.width());
}

TEST(TraceModel, SearchFindsNextAndPreviousAndWraps)
{
    TraceModel m;
    m.appendLines(ViewTest::batch(fixture()));
    EXPECT_EQ(m.findRow(-1, true), -1); // nothing searched yet
    ASSERT_TRUE(m.setSearch(QStringLiteral("screen"), false));
    // The search begins beyond the given row, so -1 going forward includes row 0, and passing the
    // current hit moves on to the next one instead of finding it again.
    EXPECT_EQ(m.findRow(-1, true), 1);
    EXPECT_EQ(m.findRow(1, true), 4);
    EXPECT_EQ(m.findRow(4, true), 1); // wraps to the start
    EXPECT_EQ(m.findRow(1, false), 4); // and backwards to the end
    EXPECT_TRUE(m.index(1, 0).data(TraceModel::SearchHitRole).toBool());
    EXPECT_FALSE(m.index(0, 0).data(TraceModel::SearchHitRole).toBool());
    ASSERT_TRUE(m.setSearch(QStringLiteral("alarm [0-9]"), true));
    EXPECT_EQ(m.findRow(0, true), 2);
    EXPECT_FALSE(m.setSearch(QStringLiteral("[unclosed"), true));
    // A refused pattern also clears the search before it: "alarm [0-9]" would still have found row
    // 0.
    EXPECT_EQ(m.findRow(-1, true), -1);
    // The search runs over the shown rows only.
    m.setSearch(QStringLiteral("screen"), false);
    // Leaves the two alarm lines and the marker, none of which contains "screen", though the
    // hidden lines that do are still held.
    m.setFilter(modules({ "Alarms" }));
    EXPECT_EQ(m.findRow(-1, true), -1);
}

TEST(TraceModel, SavesAndCopiesTheShownLines)
{
    TraceWindow w(TraceModel::kDefaultMaxLines);
    TraceModel* m = w.model();
    m->appendLines(ViewTest::batch(fixture()));
    m->setFilter(modules({ "Screens" }));
    const QString path = QDir::tempPath() + QStringLiteral("/shown.out");
    QString error;
    ASSERT_TRUE(m->saveShown(path, &error)) << error.toStdString();
    const QList<QByteArray> f = fixture();
    EXPECT_EQ(VnTest::readFile(path), f[1] + '\n' + f[3] + '\n' + f[4] + '\n');
    EXPECT_FALSE(m->saveShown(QStringLiteral("/nonexistent-dir/x.out"), &error));
    EXPECT_FALSE(error.isEmpty());

    w.table()->selectRow(2);
    // Adds row 0 to the selection after row 2, so the order of selecting differs from the order of
    // the rows.
    w.table()->selectionModel()->select(
        m->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(w.selectedText(), f[1] + '\n' + f[4] + '\n'); // in row order
}

TEST(TraceWindow, FollowStopsWhileScrolledBackAndResumesAtTheEnd)
{
    TraceWindow w(TraceModel::kDefaultMaxLines);
    show(w);
    QScrollBar* bar = w.table()->verticalScrollBar();
    // Handles pending events after each batch, so that the table can lay out the new rows and
    // update its scroll bar.
    auto add = [&](int n) {
        QList<QByteArray> lines;
        for (int i = 0; i < n; ++i)
            lines.append(line("Alarms", 1, 1, 0, 1, "follow me"));
        w.model()->appendLines(ViewTest::batch(lines));
        QCoreApplication::processEvents();
    };
    add(500);
    ASSERT_TRUE(
        ViewTest::waitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
    EXPECT_TRUE(w.isFollowing());

    bar->setValue(bar->maximum() / 2); // the user scrolls back
    const int kept = bar->value();
    add(500);
    ASSERT_TRUE(ViewTest::waitFor([&] { return bar->maximum() > 2 * kept; }));
    // Leaves time for a late jump to the end, which an immediate check would miss.
    QTest::qWait(50);
    EXPECT_EQ(bar->value(), kept);
    EXPECT_FALSE(w.isFollowing());

    bar->setValue(bar->maximum()); // back at the end
    // No events run between the move and this check: reaching the end has to switch following on
    // at once.
    EXPECT_TRUE(w.isFollowing());
    const int before = bar->maximum();
    add(500);
    ASSERT_TRUE(ViewTest::waitFor(
        [&] { return bar->maximum() > before && bar->value() == bar->maximum(); }));

    // A new filter keeps a following view at the end.
    FilterSettings s;
    // Matches every line added above, so the rows still overflow the view after filtering and
    // there is an end to stay at.
    s.text = QStringLiteral("follow");
    w.model()->setFilter(s);
    ASSERT_TRUE(
        ViewTest::waitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
}

TEST(TraceWindow, GeometryIsStoredUnderTheWindowName)
{
    QRect stored;
    {
        // The inner block destroys the first window before the second one is made, so the second
        // can get the size only from what was stored.
        TraceWindow w(TraceModel::kDefaultMaxLines);
        w.setGeometry(40, 50, 910, 530);
        show(w);
        w.close(); // stores the geometry
        // Taken from the window rather than from the numbers above, because a window system may
        // not grant exactly the size asked for.
        stored = w.geometry();
    }
    QByteArray raw;
    ASSERT_GE(VnTrcConfig::readGeometry(raw, QStringLiteral("vntrcview")), 0);
    EXPECT_FALSE(raw.isEmpty());
    TraceWindow again(TraceModel::kDefaultMaxLines);
    ASSERT_TRUE(again.restoreStoredGeometry());
    // Compares the size only, as the position of a window may be up to the window system.
    EXPECT_EQ(again.geometry().size(), stored.size());
}

} // namespace
