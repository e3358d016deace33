// The items of one trace line as the window shows them, taken from the line reader's
// record, and the filter keys derived from it. A batch carries lines and their keys
// from a source to the model, so that a line is split once on arrival.
//
// Threading: pure functions and values, any thread.
#pragma once

#include "linestore.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>

#include <string_view>

namespace VnTrcLines {
struct TraceRecord;
}

namespace VnTrcView {

// One text per column of the table.
struct LineItems {
    QByteArray host;
    QByteArray module;
    QByteArray time;
    QByteArray stack;
    QByteArray thread;
    QByteArray process;
    QByteArray message;
    QByteArray source; // file name without its directories, ":" and the line
    QByteArray sourcePath; // the whole path and line as written
    QByteArray bitLevel; // "bit 3 lev 2"
    LineKeys keys;
};

// Lines in arrival order with the keys of each.
struct LineBatch {
    QList<QByteArray> texts;
    QList<LineKeys> keys;

    void add(const VnTrcLines::TraceRecord& record);
    // Splits a line (without its line end) and adds it.
    void addLine(std::string_view line);
    // Adds a row of the window's own that marks something about the lines around it (a
    // gap, a file emptied): shown as a marker, passing every filter.
    void addMarker(const QByteArray& text);
    qsizetype size() const { return texts.size(); }
    bool isEmpty() const { return texts.isEmpty(); }
};

// The filter keys of a record.
LineKeys keysOf(const VnTrcLines::TraceRecord& record);
// Splits one line (without its line end) with the line reader into the column texts.
LineItems splitLine(const QByteArray& line);

} // namespace VnTrcView

Q_DECLARE_METATYPE(VnTrcView::LineBatch)
