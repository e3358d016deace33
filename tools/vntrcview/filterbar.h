// FilterBar: the filter fields above the table (modules, level range, process, thread,
// text or regular expression; below them the time: from, to, or the last N minutes). It emits the
// settings a short moment after the last edit, so typing does not filter a million lines per key.
//
// Threading: GUI thread only.
#pragma once

#include "linefilter.h"

#include <QWidget>

class QCheckBox;
class QDate;
class QLabel;
class QLineEdit;
class QTime;
class QSpinBox;
class QTimer;

namespace VnTrcView {

class FilterBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSettleMs = 250;

    explicit FilterBar(QWidget* parent = nullptr);

    // The settings the fields describe now (invalid numbers count as "any").
    FilterSettings settings() const;
    void setSettings(const FilterSettings& settings);
    // Shows why the filter is not valid (empty: it is); the field at fault turns red.
    void setError(const QString& error);
    // Why the time fields do not describe a time ("" when they do).
    QString timeError() const;
    // "14:05", "14:05:30", "2026-03-09 14:05[:30]" (or with "T"): the moment a time field
    // names; false when the text is none of these. An empty text is an open bound.
    static bool parseMoment(const QString& text, QDate& date, QTime& time);

signals:
    void changed(const VnTrcView::FilterSettings& settings);

private:
    void schedule();

    QLineEdit* m_modules;
    QLineEdit* m_hosts;
    QSpinBox* m_levelMin;
    QSpinBox* m_levelMax;
    QLineEdit* m_pid;
    QLineEdit* m_tid;
    QLineEdit* m_text;
    QCheckBox* m_regex;
    QCheckBox* m_ignoreCase;
    QLineEdit* m_from;
    QLineEdit* m_to;
    QSpinBox* m_lastMinutes;
    QLabel* m_error;
    QTimer* m_settle;
};

} // namespace VnTrcView
