// TraceModel: the table of shown lines. It owns the LineStore and, as its own proxy,
// the list of store indices that pass the filter, so that a filter over a million lines
// is one pass over compact entries and a reset, not a million row signals. Columns are
// split from a line's text when the view asks for them (only visible rows are asked).
//
// Threading: GUI thread only.
#pragma once

#include "linefilter.h"
#include "lineitems.h"
#include "linestore.h"

#include <QAbstractTableModel>
#include <QByteArrayMatcher>
#include <QCache>
#include <QRegularExpression>

#include <vector>

namespace VnTrcView {

class TraceModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        Number,
        Time,
        Host,
        Module,
        Process,
        Thread,
        Stack,
        BitLevel,
        Source,
        Message,
        ColumnCount
    };
    // Data roles beside Qt's: the line's kind (LineKind as int) and its whole text.
    enum Role { KindRole = Qt::UserRole + 1, LineTextRole, SearchHitRole };

    static constexpr qsizetype kDefaultMaxLines = 2000000;
    // What the window holds at most, whatever the line count allows: the text chunks
    // and, per line, its entry and its row index (so about 400 MiB of memory at most).
    static constexpr qsizetype kDefaultMaxBytes = qsizetype(384) << 20;

    explicit TraceModel(qsizetype maxLines = kDefaultMaxLines,
        qsizetype maxBytes = kDefaultMaxBytes, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(
        int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Takes new lines; those that pass the filter become rows.
    void appendLines(const VnTrcView::LineBatch& batch);
    void clear();

    // Applies a filter to every held line and to every line that arrives; false (and
    // nothing but markers shown) when it is not valid, with the reason in error.
    bool setFilter(const FilterSettings& settings, QString* error = nullptr);
    const FilterSettings& filter() const { return m_filter.settings(); }

    // Marks the rows that contain text (or match it as a regular expression).
    bool setSearch(const QString& text, bool regex, QString* error = nullptr);
    // The next row after from (or before it) that the search marks, wrapping around;
    // -1 when none.
    int findRow(int from, bool forward) const;

    QByteArray lineText(int row) const;
    // The filter keys of a row (module name, process, thread, level, time).
    LineKeys keysOf(int row) const;
    // The line reader's items (VnTrcLines::Item bits) any held line carried so far, and
    // the item a column shows (0: every line has it, as the number and the message).
    unsigned itemsSeen() const { return m_itemsSeen; }
    static unsigned itemOf(int column);
    // The shown lines in order, each ended by "\n".
    bool saveShown(const QString& path, QString* error) const;

    qsizetype heldLines() const { return m_store.size(); }
    qsizetype shownLines() const { return qsizetype(m_visible.size()); }
    // The oldest lines dropped so far to stay within the bounds.
    qint64 droppedLines() const { return m_dropped; }
    const LineStore& store() const { return m_store; }

signals:
    void countsChanged();
    // A line with an item no line had before arrived.
    void itemsSeenChanged();

private:
    const LineItems& itemsOf(int row) const;
    bool searchHit(std::uint32_t line) const;
    void flushPending();
    void dropFront(qsizetype dropped);

    LineStore m_store;
    LineFilter m_filter;
    std::vector<std::uint32_t> m_visible; // store indices of the rows
    std::vector<std::uint32_t> m_pending; // passed the filter, rows not announced yet
    qint64 m_dropped = 0; // lines dropped from the front so far
    unsigned m_itemsSeen = 0;

    QString m_searchText;
    bool m_searchRegex = false;
    QByteArray m_searchNeedle;
    QByteArrayMatcher m_searchMatcher;
    QRegularExpression m_searchRe;

    mutable QCache<qint64, LineItems> m_itemsCache;
};

} // namespace VnTrcView
