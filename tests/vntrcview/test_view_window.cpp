// The window as a person uses it: the Bit/Level column with the D mark, marker rows read
// whole, an invalid filter that keeps the rows of the last valid one, the time filter,
// the row menu, columns that follow the items the lines carry (and the user's choice),
// and bits without a name switched by number.
#include "viewtest.h"

#include "area/vntrcatomic_p.h"
#include "filterbar.h"
#include "modulepanel.h"
#include "support/testsupport.h"
#include "tracemodel.h"
#include "tracewindow.h"
#include "vntrc/vntrcpoint.h"

#include <QAction>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QTreeWidgetItem>

using namespace VnTrcView;
using ViewTest::line;

namespace {

// Bits 0 and 1 have names here and the entries written "?" stand for bits without one. The last
// test needs both kinds, as it switches "io" by name and the others by number.
const char* const kNames[VnTrcCondition::kBitCount]
    = { "init", "io", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
// The empty initializer makes each description a null pointer, so the module is defined without a
// text for any bit.
const char* const kDescs[VnTrcCondition::kBitCount] = {};
VNTRC_DEFINE_MODULE(windowModObj, "WindowMod", kNames, kDescs, 0, 0)

// A line of module Alarms at a time of day ("10:15:00.000") or with a date
// ("2026/03/09-10:15:00.000").
QByteArray timed(const char* at, const char* message)
{
    // Thread and process are the same in each line built here, so in the time tests the lines
    // differ in nothing but their time and message.
    return QByteArray("      Alarms at:") + at + " tid:1/51e43020 pid:7  " + message;
}

// ASSERT_TRUE returns from the function it stands in, which must return void. A window that is
// never exposed is therefore recorded as a failure, but the calling test still runs on after
// show().
void show(TraceWindow& w)
{
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
}

// Reads the rows the model offers after filtering, top to bottom, so one comparison with a list
// checks both which lines are shown and their order.
QList<QByteArray> shownMessages(const TraceModel& m)
{
    QList<QByteArray> out;
    for (int r = 0; r < m.rowCount(); ++r)
        out.append(m.index(r, TraceModel::Message).data().toString().toUtf8());
    return out;
}

struct BitLevelCase {
    const char* suffix;
    const char* shown;
};

TEST(Window, BitLevelShowsTheDMarkAsTheLineHasIt)
{
    const BitLevelCase cases[] = {
        { "(bit:02 lev:5 D) ", "bit 2 lev 5 D" },
        { "(bit:02 lev:5) ", "bit 2 lev 5" },
        { "(anybit lev:3 D) ", "any bit lev 3 D" },
    };
    for (const BitLevelCase& c : cases) {
        // Each case gets its own model, so the line under test is row 0 and rowCount() must be 1.
        TraceModel m;
        m.appendLines(
            ViewTest::batch({ QByteArray("      Alarms pid:7  a message  /a.cpp/3 ") + c.suffix }));
        ASSERT_EQ(m.rowCount(), 1);
        EXPECT_EQ(m.index(0, TraceModel::BitLevel).data().toString(), QString::fromUtf8(c.shown))
            << c.suffix;
    }
}

TEST(Window, AMarkerRowIsShownWholeAcrossTheRow)
{
    TraceWindow w(TraceModel::kDefaultMaxLines);
    show(w);
    // The marker goes between two ordinary lines and so becomes row 1. Row 0 then serves as the
    // counterexample, whose cells must not be merged.
    const QByteArray marker = ">>>> 1234567 LINES DROPPED BY THE view SINK <<<<";
    w.model()->appendLines(ViewTest::batch(
        { line("Alarms", 1, 2, 0, 1, "before"), marker, line("Alarms", 1, 2, 0, 1, "after") }));
    QTableView* t = w.table();
    const int first = TraceModel::Time;
    ASSERT_FALSE(t->isColumnHidden(first));
    // The span is polled with the event loop running, so the test does not depend on it being set
    // before appendLines() returns.
    ASSERT_TRUE(ViewTest::waitFor([&] { return t->columnSpan(1, first) > 1; }));
    // A span starting at Time has to reach the last column, hence ColumnCount minus the index of
    // the starting column, whichever columns are hidden at the moment.
    EXPECT_EQ(t->columnSpan(1, first), TraceModel::ColumnCount - first);
    EXPECT_EQ(t->columnSpan(0, first), 1); // ordinary rows keep their cells
    const QModelIndex cell = w.model()->index(1, first);
    EXPECT_EQ(cell.data().toString(), QString::fromUtf8(marker));
    EXPECT_EQ(cell.data(Qt::ToolTipRole).toString(), QString::fromUtf8(marker));
    // For a spanned cell visualRect() gives the whole merged area. It has to be at least as wide
    // as the text in the table's font, or the end of the marker would be cut off.
    EXPECT_GE(
        t->visualRect(cell).width(), t->fontMetrics().horizontalAdvance(QString::fromUtf8(marker)));
}

TEST(Window, AnInvalidRegularExpressionSaysWhyAndKeepsTheLastValidFilter)
{
    TraceWindow w(TraceModel::kDefaultMaxLines);
    show(w);
    // Two of the three messages start with "screen", so the row count tells the outcomes apart: 2
    // means that the valid filter holds, 3 that no filter is applied and 0 that nothing matches.
    w.model()->appendLines(ViewTest::batch({ line("Alarms", 1, 2, 0, 1, "screen one"),
        line("Alarms", 1, 2, 0, 1, "alarm two"), line("Alarms", 1, 2, 0, 1, "screen three") }));
    auto* bar = w.findChild<FilterBar*>();
    ASSERT_NE(bar, nullptr);
    FilterSettings s;
    s.text = QStringLiteral("^screen");
    s.regex = true;
    bar->setSettings(s);
    ASSERT_TRUE(ViewTest::waitFor([&] { return w.model()->rowCount() == 2; }));

    // The open parenthesis is never closed, so the pattern cannot compile. s.regex is still true
    // from the settings above.
    s.text = QStringLiteral("(unclosed");
    bar->setSettings(s);
    auto errorShown = [&] {
        for (QLabel* l : bar->findChildren<QLabel*>())
            if (l->text().contains(QStringLiteral("Not a valid regular expression")))
                return true;
        return false;
    };
    // Waiting for the message first makes sure that the bad pattern has been dealt with. Only then
    // do the two checks below prove that rows and filter were left alone.
    ASSERT_TRUE(ViewTest::waitFor(errorShown));
    EXPECT_EQ(w.model()->rowCount(), 2);
    EXPECT_EQ(w.model()->filter().text, QStringLiteral("^screen"));

    // A time that is not one is refused alike.
    s.text.clear();
    // Clearing the text gives a valid filter that matches all lines again. The 3 rows are the
    // starting point for the bad time below and show that a refused filter does not block the next
    // one.
    bar->setSettings(s);
    ASSERT_TRUE(ViewTest::waitFor([&] { return w.model()->rowCount() == 3; }));
    // The first edit is just a starting value that keeps the pointer set. The loop moves on to the
    // last edit whose placeholder mentions hh:mm, so the test needs no object name for the field.
    auto* from = bar->findChildren<QLineEdit*>().at(0);
    for (QLineEdit* e : bar->findChildren<QLineEdit*>())
        if (e->placeholderText().contains(QStringLiteral("hh:mm")))
            from = e;
    // Neither 25 as an hour nor 99 as a minute exists. If the text were taken for a limit after
    // all, the row count of 3 checked below could change.
    from->setText(QStringLiteral("25:99"));
    ASSERT_TRUE(ViewTest::waitFor([&] {
        for (QLabel* l : bar->findChildren<QLabel*>())
            if (l->text().contains(QStringLiteral("is not a time")))
                return true;
        return false;
    }));
    EXPECT_EQ(w.model()->rowCount(), 3);
}

struct TimeCase {
    const char* name;
    const char* from;
    const char* to;
    QList<QByteArray> shown;
};

TEST(Window, TheTimeFilterTakesFromAndToWithOrWithoutADate)
{
    // The lines are not in time order, and the expected lists keep the order given here: the
    // filter leaves lines out but does not sort them. The marker has no time and passes in each
    // case, while the ordinary line without a time passes in none.
    const QList<QByteArray> lines = {
        timed("09:59:59.999", "early"),
        timed("10:15:00.000", "quarter past ten"),
        timed("11:00:00.000", "eleven"),
        timed("23:30:00.000", "late"),
        ">>>> TRACE DATA LOST HERE <<<<",
        timed("2026/03/08-10:30:00.000", "dated yesterday"),
        timed("2026/03/09-10:30:00.000", "dated today"),
        "a line without a time",
    };
    const QByteArray lost = ">>>> TRACE DATA LOST HERE <<<<";
    // Both ends belong to the range: with 10:00 to 11:00 the line at exactly 11:00:00.000 is
    // shown. When from is later than to, the range runs over midnight: 23:00 to 10:00 takes 23:30
    // and 09:59:59.999 but not 10:15. A limit without a date applies to dated lines by their time
    // of day, so 10:30 of either day lies within 10:00 to 11:00.
    const TimeCase cases[] = {
        { "from and to", "10:00", "11:00",
            { "quarter past ten", "eleven", lost, "dated yesterday", "dated today" } },
        { "from only, seconds", "10:15:00", "",
            { "quarter past ten", "eleven", "late", lost, "dated yesterday", "dated today" } },
        { "to only", "", "10:00", { "early", lost } },
        { "across midnight", "23:00", "10:00", { "early", "late", lost } },
        // Lines without a date are compared by their time of day.
        { "dated from", "2026-03-09 00:00", "",
            { "early", "quarter past ten", "eleven", "late", lost, "dated today" } },
        { "dated both", "2026-03-08 10:00", "2026-03-08 23:00",
            { "quarter past ten", "eleven", lost, "dated yesterday" } },
    };
    for (const TimeCase& c : cases) {
        TraceModel m;
        m.appendLines(ViewTest::batch(lines));
        FilterSettings s;
        // The limits take the same way from text to settings as typed ones. Asserting the result
        // keeps a text that failed to parse from passing for a filter without that limit, and
        // cases with one end open must parse as well.
        ASSERT_TRUE(FilterBar::parseMoment(QString::fromUtf8(c.from), s.fromDate, s.fromTime))
            << c.name;
        ASSERT_TRUE(FilterBar::parseMoment(QString::fromUtf8(c.to), s.toDate, s.toTime)) << c.name;
        m.setFilter(s);
        EXPECT_EQ(shownMessages(m), c.shown) << c.name;
    }
}

TEST(Window, TheTimeFilterShowsTheLastMinutes)
{
    // The clock is read once, so all four lines are set off from the same moment. With a limit of
    // 10 minutes, the distances of 2 and 30 minutes leave ample room for a slow run.
    const QDateTime now = QDateTime::currentDateTime();
    const auto at = [](const QDateTime& t, bool dated) {
        return t
            .toString(
                dated ? QStringLiteral("yyyy/MM/dd-HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss.zzz"))
            .toUtf8();
    };
    // The line dated yesterday is one day and one minute old. By its time of day alone it would
    // fall within the last 10 minutes, so it is hidden only if the date counts.
    TraceModel m;
    m.appendLines(ViewTest::batch({
        timed(at(now.addSecs(-30 * 60), false), "half an hour ago"),
        timed(at(now.addSecs(-2 * 60), false), "two minutes ago"),
        timed(at(now.addDays(-1).addSecs(-60), true), "yesterday, dated"),
        timed(at(now.addSecs(-60), true), "a minute ago, dated"),
    }));
    FilterSettings s;
    s.lastMinutes = 10;
    m.setFilter(s);
    EXPECT_EQ(shownMessages(m), (QList<QByteArray> { "two minutes ago", "a minute ago, dated" }));
}

TEST(Window, TheRowMenuShowsOnlyThisModuleThreadOrProcessAndCopiesTheLine)
{
    TraceWindow w(TraceModel::kDefaultMaxLines);
    show(w);
    // The numbers overlap on purpose: thread 101 occurs in processes 100 and 300, and process 100
    // has threads 101 and 102. Filtering by thread must therefore give a and d, filtering by
    // process a and c.
    const QList<QByteArray> lines
        = { line("Alarms", 100, 101, 0, 1, "a"), line("Screens", 200, 201, 0, 1, "b"),
              line("Alarms", 100, 102, 0, 1, "c"), line("Alarms", 300, 101, 0, 1, "d") };
    w.model()->appendLines(ViewTest::batch(lines));
    struct Case {
        const char* action;
        int row;
        QList<QByteArray> shown;
    };
    const Case cases[] = {
        { "Show only module Screens", 1, { "b" } },
        { "Show only thread 101", 0, { "a", "d" } },
        { "Show only process 100", 2, { "a", "c" } },
    };
    QString wanted;
    QStringList offered;
    // Stands in for the user. The handler gets the menu just before it is shown, notes its entries
    // and triggers the one named in wanted, which is captured by reference and must be set before
    // the menu is opened.
    QObject::connect(&w, &TraceWindow::rowMenuAboutToShow, &w, [&](QMenu* menu) {
        offered.clear();
        for (QAction* a : menu->actions())
            offered.append(a->text());
        for (QAction* a : menu->actions())
            if (a->text() == wanted)
                a->trigger();
        // The zero timer fires once the event loop runs again, after this handler has returned,
        // and closes the menu so that the test does not wait for a person. With the menu as
        // context object, the timer is dropped if the menu is destroyed first.
        QTimer::singleShot(0, menu, &QMenu::close);
    });
    // Emits the table's signal directly instead of sending a mouse event. The position is the
    // middle of the row's Message cell, which tells the window the row that is meant.
    const auto openMenuOn = [&](int row) {
        const QRect cell = w.table()->visualRect(w.model()->index(row, TraceModel::Message));
        emit w.table()->customContextMenuRequested(cell.center());
    };
    for (const Case& c : cases) {
        // Takes away the filter of the previous case. The row numbers in the cases count within
        // the four unfiltered lines and would otherwise point at other lines or at none.
        w.showOnly(FilterSettings());
        wanted = QString::fromUtf8(c.action);
        openMenuOn(c.row);
        EXPECT_TRUE(offered.contains(wanted))
            << c.action << ": " << offered.join('|').toStdString();
        EXPECT_EQ(shownMessages(*w.model()), c.shown) << c.action;
    }
    // The filter bar shows what the menu chose, and the menu offers the way back.
    w.showOnly(FilterSettings());
    wanted = QStringLiteral("Copy line");
    openMenuOn(3);
    // The clipboard must hold the line exactly as it was appended, with all its items and the
    // blank at its end, not just the message column.
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8(lines[3]));
}

TEST(Window, ColumnsFollowTheItemsTheLinesCarryAndTheUsersChoiceIsKept)
{
    // Clears the stored column choices, so that a run or test before this one cannot decide which
    // columns are hidden here.
    QSettings(QStringLiteral("vntrc"), QStringLiteral("vntrcview")).clear();
    {
        // This window lives in its own block and is destroyed before the next one is made. The
        // second window can therefore know the user's choice only from what was stored.
        TraceWindow w(TraceModel::kDefaultMaxLines);
        show(w);
        QTableView* t = w.table();
        // Lines with module and process only.
        w.model()->appendLines(ViewTest::batch({ "      Alarms pid:7  only two items" }));
        EXPECT_FALSE(t->isColumnHidden(TraceModel::Module));
        EXPECT_FALSE(t->isColumnHidden(TraceModel::Process));
        EXPECT_FALSE(t->isColumnHidden(TraceModel::Message));
        // None of these items occurs in the line above, so their columns must be hidden although
        // the model has them.
        for (int c : { TraceModel::Time, TraceModel::Host, TraceModel::Thread, TraceModel::Stack,
                 TraceModel::BitLevel, TraceModel::Source })
            EXPECT_TRUE(t->isColumnHidden(c)) << c;
        // A line with more items brings their columns.
        w.model()->appendLines(ViewTest::batch({ line("Alarms", 1, 2, 0, 1, "all") }));
        for (int c :
            { TraceModel::Time, TraceModel::Thread, TraceModel::BitLevel, TraceModel::Source })
            EXPECT_FALSE(t->isColumnHidden(c)) << c;
        // The user hides one: it stays hidden, in this window and the next.
        QAction* thread = nullptr;
        // The exact text together with being checkable picks out the switch of the column from
        // other actions that mention threads.
        for (QAction* a : w.findChildren<QAction*>())
            if (a->text() == QStringLiteral("Thread") && a->isCheckable())
                thread = a;
        ASSERT_NE(thread, nullptr);
        // setChecked() emits toggled() but not triggered(), so hiding the column has to hang on
        // the check state and not on a click.
        thread->setChecked(false);
        EXPECT_TRUE(t->isColumnHidden(TraceModel::Thread));
    }
    TraceWindow again(TraceModel::kDefaultMaxLines);
    show(again);
    // This line carries a thread, so the column would be shown if the items alone decided. Time is
    // checked as well, to show that the stored choice holds back that one column and not the rest.
    again.model()->appendLines(ViewTest::batch({ line("Alarms", 1, 2, 0, 1, "all") }));
    EXPECT_TRUE(again.table()->isColumnHidden(TraceModel::Thread));
    EXPECT_FALSE(again.table()->isColumnHidden(TraceModel::Time));
    // Triggering the automatic choice gives up the stored one: Thread follows the items of the
    // lines again and comes back without a new line arriving.
    for (QAction* a : again.findChildren<QAction*>())
        if (a->text().contains(QStringLiteral("Automatic")))
            a->trigger();
    EXPECT_FALSE(again.table()->isColumnHidden(TraceModel::Thread));
}

// Two stations' syslog stores (RFC 5424, as the central collector writes them), given
// to the window together: one time order by the times with their offsets, a host column,
// the host filter (markers of another host hidden too), the items in their columns;
// new lines of either file follow.
TEST(Window, SyslogStoresOfTwoStationsMergeWithAHostColumnAndFilter)
{
    QSettings(QStringLiteral("vntrc"), QStringLiteral("vntrcview")).clear();
    const QString dir = QDir::tempPath() + QStringLiteral("/stores");
    QDir().mkpath(dir);
    const QString a = dir + QStringLiteral("/a.log"), b = dir + QStringLiteral("/b.log");
    // In UTC the lines are at 13:00:00 (a one), 13:00:01 (b one), 13:00:01.5 (the marker) and
    // 13:00:02 (a two). Compared as text, the 08:00 times of station-b would come before all of
    // station-a, so only an order that uses the offsets gives the expected mix.
    VnTest::writeFile(a,
        "<13>1 2026-12-24T14:00:00.000+01:00 station-a pumpctl 500 Alarms [vntrc@32473 "
        "module=\"Alarms\" level=\"1\" bits=\"0x2\" tid=\"501\" file=\"src/a.cpp\" "
        "line=\"10\"][meta sequenceId=\"1\"] a one\n"
        "<14>1 2026-12-24T14:00:02.000+01:00 station-a pumpctl 500 Pumps [vntrc@32473 "
        "module=\"Pumps\" level=\"4\" bits=\"any\" tid=\"502\"][meta sequenceId=\"2\"] a two\n");
    VnTest::writeFile(b,
        "<14>1 2026-12-24T08:00:01.000-05:00 station-b valve 700 Alarms [vntrc@32473 "
        "module=\"Alarms\" level=\"3\" bits=\"0x1\" tid=\"701\"][meta sequenceId=\"1\"] b one\n"
        "<12>1 2026-12-24T08:00:01.500-05:00 station-b vntrcsvc 699 VNTrc [vntrc@32473 "
        "marker=\"1\" dropped=\"4\"][meta sequenceId=\"2\"] >>>> 4 LINES DROPPED BY THE syslog "
        "SINK <<<<\n");
    TraceWindow w(TraceModel::kDefaultMaxLines);
    show(w);
    w.openTraceFiles({ a, b });
    TraceModel* m = w.model();
    ASSERT_TRUE(ViewTest::waitFor([&] { return m->rowCount() == 4; })) << m->rowCount();
    const QByteArray marker = ">>>> 4 LINES DROPPED BY THE syslog SINK <<<<";
    EXPECT_EQ(shownMessages(*m), (QList<QByteArray> { "a one", "b one", marker, "a two" }));
    QTableView* t = w.table();
    for (int c : { TraceModel::Time, TraceModel::Host, TraceModel::Module, TraceModel::Process,
             TraceModel::Thread, TraceModel::BitLevel, TraceModel::Source })
        EXPECT_FALSE(t->isColumnHidden(c)) << c;
    const auto cell = [&](int row, int column) { return m->index(row, column).data().toString(); };
    EXPECT_EQ(cell(0, TraceModel::Host), QStringLiteral("station-a"));
    EXPECT_EQ(cell(1, TraceModel::Host), QStringLiteral("station-b"));
    // The time stays as the store wrote it, with its offset. The conversion serves the order and
    // not the display.
    EXPECT_EQ(cell(0, TraceModel::Time), QStringLiteral("2026-12-24T14:00:00.000+01:00"));
    EXPECT_EQ(cell(0, TraceModel::Module), QStringLiteral("Alarms"));
    EXPECT_EQ(cell(0, TraceModel::Process), QStringLiteral("500 pumpctl"));
    EXPECT_EQ(cell(0, TraceModel::Thread), QStringLiteral("501"));
    // The store gives a mask and the column a bit number: 0x2 has just bit 1 set, which reads "bit
    // 1".
    EXPECT_EQ(cell(0, TraceModel::BitLevel), QStringLiteral("bit 1 lev 1"));
    EXPECT_EQ(cell(0, TraceModel::Source), QStringLiteral("a.cpp:10"));

    // The host filter, typed as a user does: station-b's lines and its marker go.
    auto* bar = w.findChild<FilterBar*>();
    ASSERT_NE(bar, nullptr);
    QLineEdit* hosts = bar->findChild<QLineEdit*>(QStringLiteral("hostFilter"));
    ASSERT_NE(hosts, nullptr);
    // Typed with capitals although the store says station-a, so the comparison has to ignore case.
    hosts->setText(QStringLiteral("Station-A"));
    ASSERT_TRUE(ViewTest::waitFor([&] { return m->rowCount() == 2; })) << m->rowCount();
    EXPECT_EQ(shownMessages(*m), (QList<QByteArray> { "a one", "a two" }));
    // Several hosts are separated by commas, and a name that no line carries does no harm.
    hosts->setText(QStringLiteral("station-b, nowhere"));
    const QList<QByteArray> stationB { "b one", marker };
    // Waits for the messages and not for the count, because the previous filter also left 2 rows
    // and a count would be met before the new filter applies.
    ASSERT_TRUE(ViewTest::waitFor([&] { return shownMessages(*m) == stationB; }))
        << shownMessages(*m).join(" | ").constData();
    hosts->clear();
    ASSERT_TRUE(ViewTest::waitFor([&] { return m->rowCount() == 4; })) << m->rowCount();

    // Both files are followed.
    {
        // The block closes the file and with that flushes what QFile has buffered. Without it the
        // wait below could run out before the line reaches the disk.
        QFile f(b);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("<14>1 2026-12-24T08:00:05.000-05:00 station-b valve 700 Alarms - b two\n");
    }
    ASSERT_TRUE(ViewTest::waitFor([&] { return m->rowCount() == 5; })) << m->rowCount();
    // 08:00:05 at -05:00 is 13:00:05 in UTC, later than the four lines before it, so the new line
    // belongs at the end.
    EXPECT_EQ(shownMessages(*m).last(), "b two");
}

// A trace file without hosts keeps the host column hidden, and its lines pass a host
// filter only as markers do not: a host filter shows none of them.
TEST(Window, LinesWithoutAHostDoNotPassAHostFilter)
{
    TraceWindow w(TraceModel::kDefaultMaxLines);
    show(w);
    w.model()->appendLines(ViewTest::batch(
        { line("Alarms", 1, 2, 0, 1, "no host"), ">>>> TRACE DATA LOST HERE <<<<" }));
    EXPECT_TRUE(w.table()->isColumnHidden(TraceModel::Host));
    FilterSettings s;
    // The marker here carries no host and stays, unlike the one of station-b in the test before,
    // which is hidden along with its host.
    s.hosts = { "station-a" };
    w.findChild<FilterBar*>()->setSettings(s);
    ASSERT_TRUE(ViewTest::waitFor([&] { return w.model()->rowCount() == 1; }));
    EXPECT_EQ(shownMessages(*w.model()), (QList<QByteArray> { ">>>> TRACE DATA LOST HERE <<<<" }));
}

TEST(Window, BitsWithoutANameAreSwitchedByNumberAsVntrcctlDoes)
{
    ASSERT_NE(windowModObj(), nullptr);
    // The mask starts at zero, so the values compared below consist of nothing but the bits this
    // test switches.
    VnAtomic::store(windowModObj()->bits(), 0u);
    TraceWindow w(TraceModel::kDefaultMaxLines);
    show(w);
    auto* panel = w.findChild<ModulePanel*>();
    ASSERT_NE(panel, nullptr);
    panel->refresh();
    ASSERT_NE(panel->itemFor("WindowMod"), nullptr);
    // The current item only picks the module. Bit 5 itself is not switched, as the masks below
    // show: 0x20 is in none of them.
    panel->setCurrentItem(panel->itemFor("WindowMod", 5)); // any item of the module
    auto* edit = w.findChild<QLineEdit*>(QStringLiteral("bitsEdit"));
    auto* on = w.findChild<QPushButton*>(QStringLiteral("bitsOn"));
    auto* off = w.findChild<QPushButton*>(QStringLiteral("bitsOff"));
    ASSERT_TRUE(edit && on && off);

    edit->setText(QStringLiteral("4, 20-22,io"));
    // The list mixes numbers, a range and a name: bit 4 is 0x10, bits 20 to 22 are 0x700000 and
    // "io" is bit 1, 0x2, which makes 0x00700012 together.
    on->click();
    EXPECT_EQ(VnAtomic::load(windowModObj()->bits()), 0x00700012u)
        << w.statusBar()->currentMessage().toStdString();
    EXPECT_EQ(panel->itemFor("WindowMod", 21)->checkState(0), Qt::Checked);
    std::string out;
    // The tool runs as a process of its own and reports the same mask, so the switch took effect
    // outside the window's process too.
    ASSERT_EQ(VnTest::run({ VnTest::tool("vntrcctl"), "modules" }, &out), 0);
    EXPECT_NE(out.find("0x00700012"), std::string::npos) << out;

    edit->setText(QStringLiteral("21"));
    // Switching off clears just the bits named: taking bit 21, 0x200000, out of 0x00700012 leaves
    // 0x00500012.
    off->click();
    EXPECT_EQ(VnAtomic::load(windowModObj()->bits()), 0x00500012u);

    // What vntrcctl refuses is refused with its reason.
    edit->setText(QString::number(VnTrcCondition::kBitCount));
    // kBitCount is one past the highest bit, the smallest number that must be refused. The message
    // names the allowed range, and the mask below stays as it was.
    on->click();
    EXPECT_TRUE(w.statusBar()->currentMessage().contains(
        QStringLiteral("0 to %1").arg(VnTrcCondition::kBitCount - 1)))
        << w.statusBar()->currentMessage().toStdString();
    EXPECT_EQ(VnAtomic::load(windowModObj()->bits()), 0x00500012u);
}

} // namespace
