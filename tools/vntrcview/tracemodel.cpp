// The table model: appending, dropping, filtering, searching, the cell texts.
#include "tracemodel.h"

#include "vntrcsyslogline.h"
#include "vntrctracelines.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QSaveFile>

namespace VnTrcView {
namespace {

// Keeps the trace lines and presents them as a table whose rows are the store indices that pass
// the filter. appendLines() stores a batch, collects accepted lines in m_pending and announces
// them together through flushPending(); when the store drops old lines, dropFront() removes their
// rows and shifts the remaining indices. Adding m_dropped to an index gives a line number that
// stays the same across drops, which the number column and the cache of split lines rely on. The
// filter decides which rows exist, while the search marks rows and steers findRow().
constexpr int kItemsCacheRows = 512;
constexpr int kMaxCellChars = 4000; // longer texts are shown cut; the tooltip has more
constexpr int kMaxTooltipChars = 20000;

QString cellText(const QByteArray& bytes)
{
    QString text = QString::fromUtf8(bytes.left(kMaxCellChars * 4));
    // A cell shows one line: control characters of a hostile line must not shape it.
    for (QChar& c : text) {
        // Tested before the category, as a line feed is a control character itself and would end
        // up as U+FFFD.
        if (c == QLatin1Char('\n'))
            c = QChar(0x21B5); // the line end inside a joined message
        else if (c.category() == QChar::Other_Control && c != QLatin1Char('\t'))
            c = QChar(0xFFFD);
    }
    if (text.size() > kMaxCellChars)
        text = text.left(kMaxCellChars) + QChar(0x2026);
    return text;
}

} // namespace

TraceModel::TraceModel(qsizetype maxLines, qsizetype maxBytes, QObject* parent)
    : QAbstractTableModel(parent)
    , m_store(maxLines, maxBytes, qsizetype(sizeof(std::uint32_t))) // m_visible's index
    , m_itemsCache(kItemsCacheRows)
{
}

int TraceModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_visible.size());
}

int TraceModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TraceModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char* const names[ColumnCount] = { "#", "Time", "Host", "Module", "Process",
        "Thread", "Stack", "Bit/Level", "Source", "Message" };
    return section >= 0 && section < ColumnCount ? QVariant(tr(names[section])) : QVariant();
}

const LineItems& TraceModel::itemsOf(int row) const
{
    const std::uint32_t line = m_visible[size_t(row)];
    // The key survives drops: index 7 after 100 dropped lines is 107, and after 5 more it is index
    // 2 with 105 dropped, again 107. So dropFront() need not touch the cache.
    const qint64 key = m_dropped + line;
    if (LineItems* cached = m_itemsCache.object(key))
        return *cached;
    auto* items = new LineItems;
    const QByteArray text = m_store.text(line);
    const bool syslog
        = VnTrcLines::looksLikeSyslog(std::string_view(text.constData(), size_t(text.size())));
    if (m_store.entry(line).kind == LineKind::Marker && !syslog) {
        // A marker is shown whole, as the message: also the window's own, which the
        // line reader would not know as markers.
        items->message = text;
        items->keys.kind = LineKind::Marker;
    } else {
        *items = splitLine(text);
    }
    // The cache owns the items from here. The returned reference holds until a later insert pushes
    // them out, so a caller must be done with it before asking for other rows.
    m_itemsCache.insert(key, items);
    return *items;
}

QVariant TraceModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_visible.size()))
        return QVariant();
    const std::uint32_t line = m_visible[size_t(index.row())];
    const LineKind kind = m_store.entry(line).kind;
    switch (role) {
    case Qt::DisplayRole: {
        // Counts from 1 over all lines since the last clear(), hidden ones included: index 4 after
        // 100 drops shows 105.
        if (index.column() == Number)
            return QString::number(m_dropped + line + 1); // whole, without group separators
        const LineItems& it = itemsOf(index.row());
        if (kind == LineKind::Marker)
            return cellText(it.message); // whichever column its span starts at
        // In the order of Column. The null entry for Number is never read, since that column has
        // returned above.
        const QByteArray* const texts[ColumnCount] = { nullptr, &it.time, &it.host, &it.module,
            &it.process, &it.thread, &it.stack, &it.bitLevel, &it.source, &it.message };
        return cellText(*texts[index.column()]);
    }
    case Qt::ToolTipRole:
        if (index.column() == Message || (kind == LineKind::Marker && index.column() != Number))
            return cellText(m_store.text(line).left(kMaxTooltipChars))
                .replace(QChar(0x21B5), QLatin1Char('\n'));
        if (index.column() == Source)
            return cellText(itemsOf(index.row()).sourcePath);
        return QVariant();
    case Qt::BackgroundRole:
        if (searchHit(line))
            return QBrush(QColor(255, 236, 120));
        if (kind == LineKind::Marker)
            return QBrush(QColor(70, 70, 90));
        if (kind == LineKind::Error)
            return QBrush(QColor(255, 215, 215));
        if (kind == LineKind::Warning)
            return QBrush(QColor(255, 238, 205));
        return QVariant();
    case Qt::ForegroundRole:
        // White text is for the dark marker background; a search hit has a yellow one, where white
        // would be hard to read.
        if (kind == LineKind::Marker && !searchHit(line))
            return QBrush(Qt::white);
        if (kind == LineKind::Error)
            return QBrush(QColor(150, 0, 0));
        if (kind == LineKind::Warning)
            return QBrush(QColor(130, 70, 0));
        return QVariant();
    case Qt::FontRole:
        if (kind == LineKind::Marker || kind == LineKind::Error) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return QVariant();
    case Qt::TextAlignmentRole:
        if (index.column() == Number)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant();
    case KindRole:
        return int(kind);
    case LineTextRole:
        return m_store.text(line);
    case SearchHitRole:
        return searchHit(line);
    default:
        return QVariant();
    }
}

void TraceModel::flushPending()
{
    if (m_pending.empty())
        return;
    const int first = int(m_visible.size());
    // With 3 rows and 2 pending lines this announces rows 3 to 4. An empty m_pending has returned
    // above, as the last row would then lie before the first.
    beginInsertRows(QModelIndex(), first, first + int(m_pending.size()) - 1);
    m_visible.insert(m_visible.end(), m_pending.begin(), m_pending.end());
    m_pending.clear();
    endInsertRows();
}

void TraceModel::dropFront(qsizetype dropped)
{
    // Rows are in store order, so the dropped lines are the first rows.
    const auto firstKept
        = std::lower_bound(m_visible.begin(), m_visible.end(), std::uint32_t(dropped));
    const int rows = int(firstKept - m_visible.begin());
    if (rows > 0) {
        beginRemoveRows(QModelIndex(), 0, rows - 1);
        m_visible.erase(m_visible.begin(), firstKept);
        for (std::uint32_t& v : m_visible)
            v -= std::uint32_t(dropped);
        endRemoveRows();
    } else {
        // No shown line was dropped, but the store's indices moved all the same. The rows keep
        // their lines, so the view needs no signal.
        for (std::uint32_t& v : m_visible)
            v -= std::uint32_t(dropped);
    }
    m_dropped += dropped;
}

unsigned TraceModel::itemOf(int column)
{
    switch (column) {
    case Time:
        return VnTrcLines::Time;
    case Host:
        return VnTrcLines::Host;
    case Module:
        return VnTrcLines::Module;
    case Process:
        return VnTrcLines::Process;
    case Thread:
        return VnTrcLines::Thread;
    case Stack:
        return VnTrcLines::Stack;
    case BitLevel:
        return VnTrcLines::BitLevel;
    case Source:
        return VnTrcLines::FileLine;
    default:
        return 0;
    }
}

LineKeys TraceModel::keysOf(int row) const
{
    if (row < 0 || row >= int(m_visible.size()))
        return LineKeys();
    // The keys come from the stored entry, so the text is not split again. Host names are looked
    // up in the same way as module names.
    const LineStore::Entry& e = m_store.entry(m_visible[size_t(row)]);
    LineKeys k;
    k.module = m_store.moduleName(e.module);
    k.host = m_store.moduleName(e.host);
    k.pid = e.pid;
    k.tid = e.tid;
    k.level = e.level;
    k.kind = e.kind;
    k.timeMs = e.timeMs;
    k.date = e.date;
    return k;
}

void TraceModel::appendLines(const LineBatch& batch)
{
    const qsizetype n = std::min(batch.texts.size(), batch.keys.size());
    unsigned items = m_itemsSeen;
    // Lines the filter will hide are counted too, so the result does not depend on the filter.
    for (qsizetype i = 0; i < n; ++i)
        items |= batch.keys[i].items;
    const bool newItems = items != m_itemsSeen;
    m_itemsSeen = items;
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype before = m_store.size();
        const qsizetype dropped = m_store.append(batch.texts[i], batch.keys[i]);
        if (dropped > 0) {
            // The new line is the last one; what was pending is announced first.
            flushPending();
            dropFront(dropped);
        }
        // The index the new line has after the drop: with 10 lines held before and 3 dropped by
        // append(), it is 7.
        const qsizetype index = before - dropped;
        if (m_filter.accepts(m_store, index))
            m_pending.push_back(std::uint32_t(index));
    }
    flushPending();
    if (newItems)
        emit itemsSeenChanged();
    emit countsChanged();
}

void TraceModel::clear()
{
    beginResetModel();
    m_store.clear();
    m_visible.clear();
    m_pending.clear();
    m_dropped = 0;
    m_itemsSeen = 0;
    // m_dropped restarts at 0, so old keys would come up again for other lines.
    m_itemsCache.clear();
    endResetModel();
    emit countsChanged();
}

bool TraceModel::setFilter(const FilterSettings& settings, QString* error)
{
    LineFilter filter(settings);
    beginResetModel();
    m_filter = std::move(filter);
    // m_pending needs no care here, since appendLines() leaves it empty. The split lines stay
    // cached, because their keys depend on the line and not on its row.
    m_visible = m_filter.filterAll(m_store);
    endResetModel();
    emit countsChanged();
    if (error)
        *error = m_filter.errorString();
    return m_filter.isValid();
}

bool TraceModel::setSearch(const QString& text, bool regex, QString* error)
{
    m_searchText = text;
    m_searchRegex = regex && !text.isEmpty();
    m_searchNeedle = text.toUtf8();
    m_searchMatcher.setPattern(m_searchNeedle);
    bool ok = true;
    if (m_searchRegex) {
        m_searchRe = QRegularExpression(text);
        ok = m_searchRe.isValid();
        if (error)
            *error = m_searchRe.errorString();
    }
    if (!m_visible.empty())
        emit dataChanged(index(0, 0), index(int(m_visible.size()) - 1, ColumnCount - 1),
            { Qt::BackgroundRole, Qt::ForegroundRole, SearchHitRole });
    return ok;
}

bool TraceModel::searchHit(std::uint32_t line) const
{
    if (m_searchText.isEmpty())
        return false;
    const LineStore::Entry& e = m_store.entry(line);
    // The plain search compares UTF-8 bytes without decoding the line, so it is case-sensitive.
    if (!m_searchRegex)
        return m_searchMatcher.indexIn(m_store.data(e), qsizetype(e.length)) >= 0;
    return m_searchRe.isValid()
        && m_searchRe.match(QString::fromUtf8(m_store.data(e), qsizetype(e.length))).hasMatch();
}

int TraceModel::findRow(int from, bool forward) const
{
    const int n = int(m_visible.size());
    if (n == 0 || m_searchText.isEmpty())
        return -1;
    const int step = forward ? 1 : -1;
    // A negative from starts just outside the table, so the first step lands on row 0, or on the
    // last row when going back.
    int row = from < 0 ? (forward ? -1 : n) : std::min(from, n - 1);
    // The n steps visit every row once, with from itself last, so a single hit is found again from
    // its own row.
    for (int i = 0; i < n; ++i) {
        // Adding n keeps the remainder from going negative: back from row 0 of 5 gives row 4.
        row = (row + step + n) % n;
        if (searchHit(m_visible[size_t(row)]))
            return row;
    }
    return -1;
}

QByteArray TraceModel::lineText(int row) const
{
    if (row < 0 || row >= int(m_visible.size()))
        return QByteArray();
    return m_store.text(m_visible[size_t(row)]);
}

bool TraceModel::saveShown(const QString& path, QString* error) const
{
    // QSaveFile writes to a temporary file and replaces path in commit(), so a failure leaves an
    // existing file as it was. A failed write() makes commit() fail, which is why its result is
    // not tested at each line.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // The stored bytes are written, without the cuts and replacements of cellText().
    for (std::uint32_t line : m_visible) {
        const LineStore::Entry& e = m_store.entry(line);
        file.write(m_store.data(e), qint64(e.length));
        file.write("\n", 1);
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace VnTrcView
