// The trace-view window: layout, menus, follow, search, copy and save, key-bit-set files.
#include "tracewindow.h"

#include "filesource.h"
#include "filterbar.h"
#include "linesource.h"
#include "livesource.h"
#include "modulepanel.h"
#include "tracemodel.h"

#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcconfig.h"
#include "vntrc/vntrckeybitset.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <algorithm>

namespace VnTrcView {
namespace {

// Builds the trace window around a table view on a TraceModel and ties its parts together with
// signals. A line source installed by setSource feeds the model; the model's signals then refresh
// the counts, the column choice and the marker spans, while scroll bar signals keep the view at
// its end. Filter and search input is checked first and passed to the model, which decides the
// rows shown. The pinned and resetting flags are shared by the scroll handlers, setSource and the
// Follow action. The constructor has to build the menus before it first updates columns and
// counts, since those updates use the menu actions.
constexpr int kStatusMs = 5000;
// Pixels added to the font height to give the fixed row height.
constexpr int kRowHeightPadding = 4;
// Counted in widths of the digit 0: with a digit 7 pixels wide, the panel is at least 280 pixels
// wide.
constexpr int kPanelMinChars = 40;
// The number column has room for at least this many digits, so it does not start narrow and widen
// with the first few lines.
constexpr int kMinNumberDigits = 5;

// One menu entry; the same call on Qt 5 and Qt 6.
template <class Receiver, class Slot>
QAction* addEntry(
    QMenu* menu, const QString& text, const QKeySequence& keys, Receiver* receiver, Slot slot)
{
    // The entry is made in three steps because the addAction overloads that take a shortcut differ
    // between the Qt versions. The receiver is also the context of the connection, so a lambda
    // passed as slot is disconnected when the receiver is destroyed. An empty key sequence leaves
    // the entry without a shortcut.
    QAction* action = menu->addAction(text);
    action->setShortcut(keys);
    QObject::connect(action, &QAction::triggered, receiver, slot);
    return action;
}

QString backupPath()
{
    // configBackup and configRestore judge success by whether this file exists, so the path has to
    // name the same file that VnTrcKeyBitSet writes and reads as its backup.
    return VnHmiFileAccessQt().hmiSaveFileName(
        QStringLiteral("vntrc_keybitset.bak"), QStringLiteral("cfg"));
}

} // namespace

const QString& TraceWindow::windowName()
{
    // Serves both as the object name and as the key of the stored geometry; a changed name would
    // no longer find the geometry saved before. The static lives until the program ends, so the
    // returned reference stays valid.
    static const QString name = QStringLiteral("vntrcview");
    return name;
}

TraceWindow::TraceWindow(qsizetype maxLines, QWidget* parent)
    : QMainWindow(parent)
    , m_model(new TraceModel(maxLines, TraceModel::kDefaultMaxBytes, this))
    , m_table(new QTableView(this))
    , m_filterBar(new FilterBar(this))
    , m_panel(new ModulePanel(this))
    , m_countLabel(new QLabel(this))
    , m_sourceLabel(new QLabel(this))
{
    setObjectName(windowName());
    m_sourceLabel->setObjectName(QStringLiteral("sourceStatus"));
    m_countLabel->setObjectName(QStringLiteral("lineCounts"));
    setWindowTitle(tr("VnTrc trace view"));

    // The model has to be set before the columns are sized and hidden below: until then the header
    // has no sections to act on.
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setWordWrap(false);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    m_table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_table->verticalHeader()->hide();
    // Fixed rows of one height spare the view from measuring contents, which matters with many
    // lines arriving.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(
        m_table->fontMetrics().height() + kRowHeightPadding);
    QHeaderView* columns = m_table->horizontalHeader();
    columns->setHighlightSections(false);
    columns->setStretchLastSection(true); // the message takes the rest
    const int digit = m_table->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    // Widths in digits, one entry per column in the order of the model's column enum. With a digit
    // 7 pixels wide the first column starts at 42 pixels. A new column needs its entry at the same
    // position, or it starts with the width 0 or that of its neighbour.
    const int widths[TraceModel::ColumnCount] = { 6, 12, 12, 10, 7, 16, 12, 12, 15, 30 };
    for (int c = 0; c < TraceModel::ColumnCount; ++c)
        columns->resizeSection(c, widths[c] * digit);
    // Items the lines do not carry stay out of the way (updateColumns).
    for (int c = TraceModel::Number + 1; c < TraceModel::Message; ++c)
        m_table->setColumnHidden(c, true);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_table, &QWidget::customContextMenuRequested, this, &TraceWindow::showRowMenu);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_filterBar);
    layout->addWidget(m_table, 1);
    buildSearchBar();
    layout->addWidget(m_searchBar);
    setCentralWidget(central);

    auto* dock = new QDockWidget(tr("Modules"), this);
    dock->setObjectName(QStringLiteral("modules"));
    // Adding m_panel to the side widget's layout moves it from the window, its first parent, to
    // that widget.
    dock->setWidget(buildModuleSide());
    m_panel->setMinimumWidth(kPanelMinChars * digit);
    dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetClosable
        | QDockWidget::DockWidgetFloatable);
    addDockWidget(Qt::LeftDockWidgetArea, dock);

    statusBar()->addWidget(m_sourceLabel, 1);
    statusBar()->addPermanentWidget(m_countLabel);
    // Comes after the columns were hidden, because the entries of the Columns menu take their
    // first check marks from the table.
    buildMenus();
    // The View menu is found by the object name that buildMenus gives it. If the two names differ,
    // the entry that brings back a closed dock is silently left out.
    if (QMenu* view = menuBar()->findChild<QMenu*>(QStringLiteral("viewMenu")))
        view->addAction(dock->toggleViewAction());

    connect(m_filterBar, &FilterBar::changed, this, &TraceWindow::applyFilter);
    connect(m_model, &TraceModel::countsChanged, this, &TraceWindow::updateCounts);
    connect(m_model, &TraceModel::itemsSeenChanged, this, &TraceWindow::updateColumns);
    // A reset can change which items the held lines carry, so the automatic columns are worked out
    // again.
    connect(m_model, &QAbstractItemModel::modelReset, this, &TraceWindow::updateColumns);
    // The marker spans follow the rows in sight.
    m_spanTimer = new QTimer(this);
    // A single shot with interval 0 fires when control is back in the event loop. However many
    // scroll and row signals come before that, each start only rearms the timer, so a burst of
    // lines costs one pass over the spans.
    m_spanTimer->setSingleShot(true);
    m_spanTimer->setInterval(0);
    connect(m_spanTimer, &QTimer::timeout, this, &TraceWindow::updateMarkerSpans);
    const auto spansDue = [this] { m_spanTimer->start(); };
    connect(m_table->verticalScrollBar(), &QScrollBar::valueChanged, this, spansDue);
    connect(m_table->verticalScrollBar(), &QScrollBar::rangeChanged, this, spansDue);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, spansDue);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, spansDue);
    connect(m_model, &QAbstractItemModel::modelReset, this, spansDue);
    connect(m_panel, &ModulePanel::switched, this,
        [this](const QString& what) { statusBar()->showMessage(what, kStatusMs); });
    watchScrolling();
    // These first updates need buildMenus to have run: updateCounts dereferences m_followAction
    // without a null check.
    updateColumns();
    updateCounts();
    resize(1320, 720);
}

void TraceWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // A taller window brings more rows into sight, whose markers need spans. The timer is tested
    // because a resize event can be handled before the constructor has created it.
    if (m_spanTimer)
        m_spanTimer->start();
}

// Defined here, where LineSource is a complete type, as the unique_ptr needs it to delete the
// source. Members go before the base class deletes the child widgets, so the source ends while the
// model and the status label still exist.
TraceWindow::~TraceWindow() = default;

void TraceWindow::buildMenus()
{
    QMenu* file = menuBar()->addMenu(tr("&File"));
    addEntry(
        file, tr("&Open trace files…"), QKeySequence::Open, this, &TraceWindow::openFileDialog);
    addEntry(
        file, tr("&Live from the trace server"), QKeySequence(), this, &TraceWindow::connectLive);
    file->addSeparator();
    addEntry(file, tr("&Save shown lines…"), QKeySequence::Save, this, &TraceWindow::saveShown);
    addEntry(file, tr("C&lear"), QKeySequence(), this, [this] { m_model->clear(); });
    file->addSeparator();
    addEntry(file, tr("&Quit"), QKeySequence::Quit, this, &QWidget::close);

    QMenu* edit = menuBar()->addMenu(tr("&Edit"));
    addEntry(edit, tr("&Copy lines"), QKeySequence::Copy, this, &TraceWindow::copySelection);
    addEntry(edit, tr("Select &all"), QKeySequence::SelectAll, m_table, &QTableView::selectAll);
    edit->addSeparator();
    // Only moves the focus and selects the old text, so that typing replaces it; the search itself
    // starts from the signals of the edit field.
    addEntry(edit, tr("&Find…"), QKeySequence::Find, this, [this] {
        m_searchEdit->setFocus();
        m_searchEdit->selectAll();
    });
    addEntry(edit, tr("Find &next"), QKeySequence::FindNext, this, [this] { find(true); });
    addEntry(edit, tr("Find &previous"), QKeySequence::FindPrevious, this, [this] { find(false); });

    QMenu* view = menuBar()->addMenu(tr("&View"));
    view->setObjectName(QStringLiteral("viewMenu"));
    m_followAction = view->addAction(tr("&Follow new lines"));
    m_followAction->setCheckable(true);
    // Checked before the connection below is made, so this first change does not run the handler.
    m_followAction->setChecked(true);
    connect(m_followAction, &QAction::toggled, this, [this](bool on) {
        if (on) {
            // Set before the scroll, so that a range change on the way already counts as following
            // and is answered by a jump to the new end.
            m_pinned = true;
            m_table->scrollToBottom();
        }
        updateCounts();
    });
    QMenu* columnsMenu = view->addMenu(tr("&Columns"));
    // Starts at 1: column 0 gets no entry, and its slot in m_columnActions stays null. The array
    // has 16 slots, which bounds the number of columns.
    for (int c = 1; c < TraceModel::ColumnCount; ++c) {
        QAction* a = columnsMenu->addAction(m_model->headerData(c, Qt::Horizontal).toString());
        a->setCheckable(true);
        a->setChecked(!m_table->isColumnHidden(c));
        // A click arrives here as a choice of the user and is stored. Changes made by the program
        // must therefore not emit toggled; updateColumns blocks the signal for that reason.
        connect(a, &QAction::toggled, this, [this, c](bool on) { chooseColumn(c, on); });
        m_columnActions[c] = a;
    }
    columnsMenu->addSeparator();
    addEntry(columnsMenu, tr("&Automatic: the items the lines carry"), QKeySequence(), this,
        &TraceWindow::columnsAutomatic);

    QMenu* config = menuBar()->addMenu(tr("&Configuration"));
    addEntry(config, tr("&Load key bit set…"), QKeySequence(), this, &TraceWindow::configLoad);
    addEntry(config, tr("&Save key bit set…"), QKeySequence(), this, &TraceWindow::configSave);
    config->addSeparator();
    addEntry(config, tr("&Activate"), QKeySequence(), this, &TraceWindow::configActivate);
    addEntry(config, tr("&Deactivate"), QKeySequence(), this, &TraceWindow::configDeactivate);
    config->addSeparator();
    addEntry(config, tr("&Backup"), QKeySequence(), this, &TraceWindow::configBackup);
    addEntry(config, tr("&Restore backup"), QKeySequence(), this, &TraceWindow::configRestore);
}

QWidget* TraceWindow::buildModuleSide()
{
    // Below the panel: bits of the selected module by number, range or name, as
    // `vntrcctl set` takes them (the bits without a name have only their number).
    auto* side = new QWidget(this);
    auto* layout = new QVBoxLayout(side);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_panel, 1);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(4, 0, 4, 2);
    m_bitsEdit = new QLineEdit(side);
    m_bitsEdit->setObjectName(QStringLiteral("bitsEdit"));
    m_bitsEdit->setPlaceholderText(tr("bits: 4, 0-3, io"));
    m_bitsEdit->setToolTip(tr("Bits of the module selected above, switched as 'vntrcctl set "
                              "MODULE BITS on|off' does: numbers, ranges and names, "
                              "comma-separated"));
    auto* on = new QPushButton(tr("On"), side);
    auto* off = new QPushButton(tr("Off"), side);
    on->setObjectName(QStringLiteral("bitsOn"));
    off->setObjectName(QStringLiteral("bitsOff"));
    row->addWidget(new QLabel(tr("Set"), side));
    row->addWidget(m_bitsEdit, 1);
    row->addWidget(on);
    row->addWidget(off);
    layout->addLayout(row);
    // Checks the module first and the text second, so that switchBits is called only with both
    // present. Success returns at once; the three failures share the message at the end, which
    // stays twice the usual time, 10 seconds. The lambda is captured by value below because this
    // local copy is gone when the method returns.
    const auto apply = [this](bool state) {
        const QByteArray module = m_panel->currentModule();
        QString error;
        if (module.isEmpty())
            error = tr("select a module in the panel first");
        else if (m_bitsEdit->text().trimmed().isEmpty())
            error = tr("give the bits to switch");
        else if (m_panel->switchBits(module, m_bitsEdit->text().toUtf8(), state, &error))
            return;
        statusBar()->showMessage(tr("Cannot switch: %1").arg(error), kStatusMs * 2);
    };
    connect(on, &QPushButton::clicked, this, [apply] { apply(true); });
    connect(off, &QPushButton::clicked, this, [apply] { apply(false); });
    // Enter in the field switches the bits on; switching off takes the button.
    connect(m_bitsEdit, &QLineEdit::returnPressed, this, [apply] { apply(true); });
    return side;
}

void TraceWindow::buildSearchBar()
{
    m_searchBar = new QWidget(this);
    auto* layout = new QHBoxLayout(m_searchBar);
    layout->setContentsMargins(4, 2, 4, 2);
    m_searchEdit = new QLineEdit(m_searchBar);
    m_searchEdit->setPlaceholderText(tr("find in the shown lines"));
    m_searchEdit->setClearButtonEnabled(true);
    m_searchRegex = new QCheckBox(tr("Regex"), m_searchBar);
    auto* previous = new QPushButton(tr("Previous"), m_searchBar);
    auto* next = new QPushButton(tr("Next"), m_searchBar);
    layout->addWidget(new QLabel(tr("Find:"), m_searchBar));
    layout->addWidget(m_searchEdit, 1);
    layout->addWidget(m_searchRegex);
    layout->addWidget(previous);
    layout->addWidget(next);
    // Runs on each change of the text or the box, so the model's search is up to date before find
    // is called. When setSearch refuses the expression, the field turns red and its tooltip gives
    // the reason; the next accepted text clears both.
    auto update = [this] {
        QString error;
        const bool ok
            = m_model->setSearch(m_searchEdit->text(), m_searchRegex->isChecked(), &error);
        m_searchEdit->setStyleSheet(
            ok ? QString() : QStringLiteral("QLineEdit { background: #ffd0d0; }"));
        m_searchEdit->setToolTip(
            ok ? QString() : tr("Not a valid regular expression: %1").arg(error));
    };
    connect(m_searchEdit, &QLineEdit::textChanged, this, update);
    connect(m_searchRegex, &QCheckBox::toggled, this, update);
    connect(m_searchEdit, &QLineEdit::returnPressed, this, [this] { find(true); });
    connect(next, &QPushButton::clicked, this, [this] { find(true); });
    connect(previous, &QPushButton::clicked, this, [this] { find(false); });
}

void TraceWindow::watchScrolling()
{
    // Follow: while the view sits at the end it stays there as lines arrive; a user who
    // scrolls back stops it, and scrolling to the end again resumes it.
    QScrollBar* bar = m_table->verticalScrollBar();
    // New rows raise the maximum while the value stays, which alone would leave the view short of
    // the end. The jump to the new maximum happens here, before valueChanged could report a
    // position off the end, so m_pinned survives the arrival of lines.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
        if (m_pinned && m_followAction->isChecked())
            bar->setValue(max);
    });
    // Takes the position as the user's wish. With a maximum of 500, a scroll to 480 clears
    // m_pinned and the label says that following is paused; back at 500 it is set again. The label
    // is rebuilt only when the state flips, not at each scroll step.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        // During a reset the view moves the bar by itself. Without this test that movement would
        // be read as the user scrolling back, and following would stop.
        if (m_resetting)
            return;
        const bool atEnd = value >= bar->maximum();
        if (atEnd != m_pinned) {
            m_pinned = atEnd;
            updateCounts();
        }
    });
    connect(
        m_model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { m_resetting = true; });
    // The flag is dropped before the scroll, so the handler above sees the final position. A view
    // that was pinned before the reset is put back at the end.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        m_resetting = false;
        if (m_pinned && m_followAction->isChecked())
            m_table->scrollToBottom();
    });
}

bool TraceWindow::isFollowing() const
{
    // Two independent conditions: the action is the user's standing wish, m_pinned the present
    // position. Scrolling back pauses following without unchecking the action.
    return m_pinned && m_followAction->isChecked();
}

void TraceWindow::updateCounts()
{
    QString text
        = tr("%L1 of %L2 lines shown").arg(m_model->shownLines()).arg(m_model->heldLines());
    // The shift by 20 turns bytes into MiB, rounded down: 268435456 bytes read as 256.
    const QString bounds = tr("The window holds at most %L1 lines and %L2 MiB; past that the "
                              "oldest lines leave as new ones arrive.")
                               .arg(m_model->store().maxLines())
                               .arg(m_model->store().maxBytes() >> 20);
    if (m_model->droppedLines() > 0) {
        text += tr(" · %L1 oldest dropped").arg(m_model->droppedLines());
        // The limits are announced once, when lines first drop, and not with each further batch. A
        // dropped count back at 0 rearms the message; the tooltip keeps the limits readable in
        // between.
        if (!m_droppingTold) {
            m_droppingTold = true;
            statusBar()->showMessage(bounds, kStatusMs);
        }
    } else {
        m_droppingTold = false;
    }
    if (m_followAction->isChecked())
        text += isFollowing() ? tr(" · following")
                              : tr(" · follow paused (scroll to the end to resume)");
    m_countLabel->setText(text);
    m_countLabel->setToolTip(bounds);
    fitNumberColumn();
}

void TraceWindow::fitNumberColumn()
{
    // Line numbers are shown whole: the column grows with their digits.
    const qint64 last = m_model->droppedLines() + m_model->heldLines();
    const int digits = std::max(kMinNumberDigits, int(QString::number(last).size()));
    const int width
        = m_table->fontMetrics().horizontalAdvance(QString(digits + 1, QLatin1Char('0')))
        + 2 * m_table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_table) + 8;
    QHeaderView* columns = m_table->horizontalHeader();
    // The column is only widened, never narrowed, so a larger width set by the user stays and the
    // column does not jump back after a clear.
    if (columns->sectionSize(TraceModel::Number) < width)
        columns->resizeSection(TraceModel::Number, width);
}

void TraceWindow::applyFilter(const FilterSettings& settings)
{
    // A filter that is not valid changes nothing: the rows of the last valid one stay,
    // and the bar says why.
    QString error = m_filterBar->timeError();
    if (error.isEmpty()) {
        // The expression is tried on a separate LineFilter, so the model is not touched until the
        // settings are known to be valid. A time error is reported first, and the probe is then
        // skipped.
        const LineFilter probe(settings);
        if (!probe.isValid())
            error = tr("Not a valid regular expression: %1").arg(probe.errorString());
    }
    if (!error.isEmpty()) {
        m_filterBar->setError(error + tr(" (the filter before stays)"));
        return;
    }
    m_model->setFilter(settings);
    m_filterBar->setError(QString());
}

void TraceWindow::showOnly(const FilterSettings& settings)
{
    // The bar is set first, so that what it shows agrees with the filter applied next and with the
    // error text applyFilter may put there.
    m_filterBar->setSettings(settings);
    applyFilter(settings);
}

void TraceWindow::showRowMenu(const QPoint& at)
{
    const QModelIndex index = m_table->indexAt(at);
    // Below the last row there is no line to act on, so no menu opens.
    if (!index.isValid())
        return;
    const int row = index.row();
    // Keys and filter are copied into the actions, because lines can arrive and rows can move
    // while the menu is open.
    const LineKeys keys = m_model->keysOf(row);
    QMenu menu(this);
    const FilterSettings current = m_model->filter();
    // Only the label is cut to 40 characters; the filter gets the full name. The entry replaces
    // the module list and keeps the other conditions, so a thread already chosen still narrows the
    // lines.
    if (!keys.module.isEmpty())
        menu.addAction(tr("Show only module %1").arg(QString::fromUtf8(keys.module).left(40)), this,
            [this, current, keys] {
                FilterSettings s = current;
                s.modules = { keys.module };
                showOnly(s);
            });
    // A thread or process number of 0 is taken as not given, and its entry is left out.
    if (keys.tid != 0)
        menu.addAction(tr("Show only thread %1").arg(keys.tid), this, [this, current, keys] {
            FilterSettings s = current;
            s.tid = keys.tid;
            showOnly(s);
        });
    if (keys.pid != 0)
        menu.addAction(tr("Show only process %1").arg(keys.pid), this, [this, current, keys] {
            FilterSettings s = current;
            s.pid = keys.pid;
            showOnly(s);
        });
    if (!current.passesAll())
        menu.addAction(tr("Show all lines"), this, [this] { showOnly(FilterSettings()); });
    menu.addSeparator();
    menu.addAction(tr("Copy line"), this, [this, row] {
        QApplication::clipboard()->setText(QString::fromUtf8(m_model->lineText(row)));
        statusBar()->showMessage(tr("Copied 1 line"), kStatusMs);
    });
    // Has to come before exec, which does not return until the menu is closed. The menu lives on
    // the stack, so receivers must not keep the pointer.
    emit rowMenuAboutToShow(&menu);
    menu.exec(m_table->viewport()->mapToGlobal(at));
}

void TraceWindow::updateMarkerSpans()
{
    // A marker's text runs across the row from the first shown column after the
    // number, so that it is read whole. Only the rows in sight carry a span: spans are
    // costly for the view, and the rows change all the time.
    m_table->clearSpans();
    const int rows = m_model->rowCount();
    if (rows == 0)
        return;
    // rowAt gives -1 where there is no row. If 10 rows leave the lower part of the viewport empty,
    // the bottom lookup fails and last becomes 9, the last row.
    int first = m_table->rowAt(0);
    int last = m_table->rowAt(m_table->viewport()->height() - 1);
    if (first < 0)
        first = 0;
    if (last < 0)
        last = rows - 1;
    int from = -1;
    int shown = 0;
    // Finds the first shown column after the number and counts the shown ones. The span has to
    // begin at a visible cell, and with fewer than two columns there is nothing to join.
    for (int c = TraceModel::Number + 1; c < TraceModel::ColumnCount; ++c)
        if (!m_table->isColumnHidden(c)) {
            if (from < 0)
                from = c;
            ++shown;
        }
    if (from < 0 || shown < 2)
        return;
    for (int r = first; r <= last && r < rows; ++r)
        if (m_model->index(r, 0).data(TraceModel::KindRole).toInt() == int(LineKind::Marker))
            m_table->setSpan(r, from, 1, TraceModel::ColumnCount - from);
}

QString TraceWindow::columnKey(int column)
{
    // These words are part of the stored settings, so a renamed one loses the user's choice for
    // that column. The order has to match the model's column enum, since the column number is the
    // index.
    static const char* const keys[TraceModel::ColumnCount] = { "number", "time", "host", "module",
        "process", "thread", "stack", "bitLevel", "source", "message" };
    return QStringLiteral("columns/") + QLatin1String(keys[column]);
}

void TraceWindow::updateColumns()
{
    // A column the user chose is shown or hidden as chosen (kept in the user's
    // settings); the others are shown when the lines carry their item.
    QSettings settings(QStringLiteral("vntrc"), QStringLiteral("vntrcview"));
    const unsigned seen = m_model->itemsSeen();
    for (int c = TraceModel::Number + 1; c < TraceModel::ColumnCount; ++c) {
        const QString choice = settings.value(columnKey(c)).toString();
        const unsigned item = TraceModel::itemOf(c);
        // An item of 0 means that the column depends on no item and is shown by default. Otherwise
        // its bit is tested: seen 5 and item 4 give 4, so the column is shown; seen 5 and item 2
        // give 0, so it is hidden. A stored choice overrides either result.
        bool show = item == 0 || (seen & item) != 0;
        if (choice == QLatin1String("shown"))
            show = true;
        else if (choice == QLatin1String("hidden"))
            show = false;
        // Equal values mean disagreement, as one side says hidden and the other shown: hidden true
        // and show true is a column still to be revealed. Columns already right are left alone,
        // along with their check marks.
        if (m_table->isColumnHidden(c) == show) {
            m_table->setColumnHidden(c, !show);
            if (m_columnActions[c]) {
                // Without the blocker, setChecked would emit toggled, chooseColumn would store
                // this automatic result as the user's choice, and the column would no longer
                // follow the lines.
                const QSignalBlocker block(m_columnActions[c]);
                m_columnActions[c]->setChecked(show);
            }
        }
    }
}

void TraceWindow::chooseColumn(int column, bool shown)
{
    // Stored first, because updateColumns reads the choice back from the settings. The spans are
    // redone directly, as hiding a column need not cause a scroll or row signal, and the first
    // shown column may have changed.
    QSettings(QStringLiteral("vntrc"), QStringLiteral("vntrcview"))
        .setValue(columnKey(column), shown ? QStringLiteral("shown") : QStringLiteral("hidden"));
    updateColumns();
    updateMarkerSpans();
}

void TraceWindow::columnsAutomatic()
{
    // Removing the keys is what makes a column automatic again. QSettings objects for the same
    // store in one process see each other's changes at once, so updateColumns already finds them
    // gone.
    QSettings settings(QStringLiteral("vntrc"), QStringLiteral("vntrcview"));
    for (int c = TraceModel::Number + 1; c < TraceModel::ColumnCount; ++c)
        settings.remove(columnKey(c));
    updateColumns();
    updateMarkerSpans();
}

void TraceWindow::find(bool forward)
{
    if (m_searchEdit->text().isEmpty())
        return;
    const QModelIndex current = m_table->currentIndex();
    // Searches from the current row, so repeated calls walk from hit to hit; -1 stands for no
    // current row. A negative result means no hit, and the selection then stays as it was.
    const int row = m_model->findRow(current.isValid() ? current.row() : -1, forward);
    if (row < 0) {
        statusBar()->showMessage(
            tr("Not found in the shown lines: %1").arg(m_searchEdit->text()), kStatusMs);
        return;
    }
    const QModelIndex target = m_model->index(row, TraceModel::Message);
    m_table->setCurrentIndex(target);
    // The selection becomes exactly the found row, so Copy lines takes that line alone. If the
    // scroll below leaves the end, the valueChanged handler pauses following and the hit stays in
    // sight as lines arrive.
    m_table->selectionModel()->select(
        target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_table->scrollTo(target, QAbstractItemView::PositionAtCenter);
}

QByteArray TraceWindow::selectedText() const
{
    QList<int> rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        rows.append(index.row());
    // The selection model lists rows by how they were selected, not from top to bottom; sorting
    // restores the order on the screen. Rows picked as 7, 2, 5 are written as 2, 5, 7.
    std::sort(rows.begin(), rows.end());
    QByteArray text;
    for (int row : rows)
        text += m_model->lineText(row) + '\n';
    return text;
}

void TraceWindow::copySelection()
{
    const QByteArray text = selectedText();
    // With nothing selected the clipboard keeps its contents.
    if (text.isEmpty())
        return;
    QApplication::clipboard()->setText(QString::fromUtf8(text));
    // selectedText ends each row with a newline, so three rows count as 3, as long as the lines
    // themselves contain none.
    statusBar()->showMessage(tr("Copied %L1 lines").arg(text.count('\n')), kStatusMs);
}

void TraceWindow::saveShown()
{
    const QString path = QFileDialog::getSaveFileName(this, tr("Save the shown lines"), QString(),
        tr("Trace files (*.out *.txt *.log);;All files (*)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!m_model->saveShown(path, &error))
        QMessageBox::warning(
            this, tr("Save the shown lines"), tr("Cannot write %1: %2").arg(path, error));
    else
        statusBar()->showMessage(
            tr("Saved %L1 lines to %2").arg(m_model->shownLines()).arg(path), kStatusMs);
}

void TraceWindow::setSource(std::unique_ptr<LineSource> source)
{
    // Takes ownership and destroys the old source, which ends its connections, before the model is
    // emptied; so it cannot add lines to the cleared model. Setting m_pinned lets the new source
    // start at the end even if the user had scrolled back. A null source is accepted and leaves
    // the window without one.
    m_source = std::move(source);
    m_model->clear();
    m_pinned = true;
    if (!m_source) {
        m_sourceLabel->clear();
        return;
    }
    // Connected only now, after the source was constructed: lines or a status emitted from its
    // constructor would reach nobody.
    connect(m_source.get(), &LineSource::linesArrived, m_model, &TraceModel::appendLines);
    connect(m_source.get(), &LineSource::statusChanged, m_sourceLabel, &QLabel::setText);
    setWindowTitle(tr("VnTrc trace view — %1").arg(m_source->description()));
    m_sourceLabel->setText(m_source->description());
}

void TraceWindow::openTraceFile(const QString& path)
{
    setSource(std::make_unique<FileSource>(path));
}

void TraceWindow::openTraceFiles(const QStringList& paths)
{
    setSource(std::make_unique<FileSource>(paths));
}

void TraceWindow::connectLive()
{
    setSource(std::make_unique<LiveSource>());
}

void TraceWindow::showModule(const QByteArray& name)
{
    // A name the panel does not know is ignored. The item is expanded before the scroll, so that
    // its bits add to the height and it can be brought to the top.
    if (QTreeWidgetItem* item = m_panel->itemFor(name)) {
        item->setExpanded(true);
        m_panel->scrollToItem(item, QAbstractItemView::PositionAtTop);
        m_panel->setCurrentItem(item);
    }
}

void TraceWindow::openFileDialog()
{
    // Several files (stations of the central store, rotations) are merged by time.
    const QStringList paths = QFileDialog::getOpenFileNames(this, tr("Open trace files"),
        QFileInfo(VnTrcConfig::defaultTraceFilePath()).path(),
        tr("Trace files (*.out *.out.* *.txt *.log);;All files (*)"));
    // A cancelled dialog gives an empty list, and the present source stays.
    if (paths.size() == 1)
        openTraceFile(paths.front());
    else if (!paths.isEmpty())
        openTraceFiles(paths);
}

void TraceWindow::configDone(const QString& message)
{
    // The panel is read again because the actions that end here can change the module bits behind
    // its back.
    m_panel->refresh();
    statusBar()->showMessage(message, kStatusMs);
}

void TraceWindow::configLoad()
{
    const QString path = QFileDialog::getOpenFileName(
        this, tr("Load a key bit set"), QString(), tr("Key bit sets (*.ini);;All files (*)"));
    if (path.isEmpty())
        return;
    // The reader takes a missing file as an empty set, which switches every module off.
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        QMessageBox::warning(
            this, tr("Load a key bit set"), tr("Cannot read %1; nothing was changed.").arg(path));
        return;
    }
    // Success is 1 here, whereas createKeyBitSet in configSave reports it as 0; the two tests must
    // not be made alike. The absolute path keeps the result independent of the working directory.
    if (VnTrc::readTraceConfigFromFile(info.absoluteFilePath()) != 1) {
        QMessageBox::warning(
            this, tr("Load a key bit set"), tr("No shared trace area is attached."));
        return;
    }
    configDone(tr("Loaded %1").arg(path));
}

void TraceWindow::configSave()
{
    const QString path = QFileDialog::getSaveFileName(this, tr("Save the running configuration"),
        QString(), tr("Key bit sets (*.ini);;All files (*)"));
    if (path.isEmpty())
        return;
    VnTrcKeyBitSet keyBitSet;
    if (keyBitSet.createKeyBitSet(QFileInfo(path).absoluteFilePath(), false) != 0) {
        QMessageBox::warning(
            this, tr("Save the running configuration"), tr("Cannot write %1.").arg(path));
        return;
    }
    configDone(tr("Saved the running configuration to %1").arg(path));
}

void TraceWindow::configActivate()
{
    VnTrc::activateKeyBitSet(true);
    configDone(tr("Activated the key bit set vntrc_keybitset.ini"));
}

void TraceWindow::configDeactivate()
{
    // Asked first because this affects the traced programs and the server, not just this window;
    // any answer but Yes changes nothing.
    if (QMessageBox::question(
            this, tr("Deactivate"), tr("Switch every module off and end the trace server?"))
        != QMessageBox::Yes)
        return;
    VnTrc::deactivateKeyBitSet();
    configDone(tr("Every module off; the trace server was told to end"));
}

void TraceWindow::configBackup()
{
    const QString path = backupPath();
    // Remembered before the write, since it decides both whether to ask and what createBackup is
    // told about an existing file.
    const bool exists = QFileInfo::exists(path);
    if (exists
        && QMessageBox::question(this, tr("Backup"),
               tr("%1 exists. Replace it with the running configuration?").arg(path))
            != QMessageBox::Yes)
        return;
    VnTrcKeyBitSet().createBackup(exists);
    if (!QFileInfo::exists(path)) {
        QMessageBox::warning(this, tr("Backup"), tr("Cannot write %1.").arg(path));
        return;
    }
    configDone(tr("Backup written to %1").arg(path));
}

void TraceWindow::configRestore()
{
    const QString path = backupPath();
    if (!QFileInfo::exists(path)) {
        QMessageBox::information(
            this, tr("Restore backup"), tr("There is no backup (%1).").arg(path));
        return;
    }
    VnTrcKeyBitSet().restoreBackup();
    // The outcome is read from the file: a backup still present counts as not applied, one that is
    // gone as restored. A restore thus uses the backup up, and another needs a new one.
    if (QFileInfo::exists(path)) {
        QMessageBox::warning(
            this, tr("Restore backup"), tr("The backup %1 could not be applied.").arg(path));
        return;
    }
    configDone(tr("Restored the configuration from %1").arg(path));
}

bool TraceWindow::restoreStoredGeometry()
{
    QByteArray geometry;
    // A negative result and an empty array both count as nothing stored; the caller gets false and
    // the window keeps its present size. False also comes back when Qt rejects the stored bytes.
    if (VnTrcConfig::readGeometry(geometry, windowName()) < 0 || geometry.isEmpty())
        return false;
    return restoreGeometry(geometry);
}

void TraceWindow::storeGeometry() const
{
    VnTrcConfig::writeGeometry(saveGeometry(), windowName());
}

void TraceWindow::closeEvent(QCloseEvent* event)
{
    // File > Quit calls close and so passes through here as well, which stores the geometry on
    // that way out too.
    storeGeometry();
    QMainWindow::closeEvent(event);
}

} // namespace VnTrcView
