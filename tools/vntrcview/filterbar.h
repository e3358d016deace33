// FilterBar: the filter fields above the table (modules, level range, process, thread,
// text or regular expression). It emits the settings a short moment after the last
// edit, so typing does not filter a million lines per key.
//
// Threading: GUI thread only.
#pragma once

#include "linefilter.h"

#include <QWidget>

class QCheckBox;
class QLineEdit;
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
    // Shows why the text filter is not valid (empty: it is).
    void setError(const QString& error);

signals:
    void changed(const VnTrcView::FilterSettings& settings);

private:
    void schedule();

    QLineEdit* m_modules;
    QSpinBox* m_levelMin;
    QSpinBox* m_levelMax;
    QLineEdit* m_pid;
    QLineEdit* m_tid;
    QLineEdit* m_text;
    QCheckBox* m_regex;
    QCheckBox* m_ignoreCase;
    QTimer* m_settle;
};

} // namespace VnTrcView
