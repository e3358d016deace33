// LineFilter: which lines of a LineStore are shown. The same items and rules as
// `vntrcctl log`: modules and hosts (any of them, ignoring case), a level range, process id,
// thread id, and a text or regular expression searched in the message. A line without
// the item a filter tests (no level add-on, say) does not pass that filter. Markers of
// lost or incomplete lines pass every filter: they say where the shown lines have gaps.
//
// Threading: build and prepare() in one thread; after prepare(), accepts() may run from
// several threads at once for the lines prepare() saw (filterRange does that).
#pragma once

#include "linestore.h"

#include <QByteArrayMatcher>
#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QTime>

#include <vector>

namespace VnTrcView {

struct FilterSettings {
    QList<QByteArray> modules; // empty: every module
    QList<QByteArray> hosts; // empty: every host; else a marker of another host is hidden too
    int levelMin = 1; // 1 is the most important
    int levelMax = 8;
    std::uint32_t pid = 0; // 0: any
    std::uint32_t tid = 0; // 0: any
    QString text; // empty: any
    bool regex = false; // text is a regular expression
    bool ignoreCase = false;
    // Time of the line: from and to (either may be open: a null time), each with a date
    // or without one (then only the time of day counts; from after to wraps midnight);
    // or the last N minutes before the filter was set. A line without a time item does
    // not pass a time filter.
    QDate fromDate;
    QTime fromTime;
    QDate toDate;
    QTime toTime;
    int lastMinutes = 0; // 0: from/to apply

    bool operator==(const FilterSettings&) const = default;
    bool passesAll() const { return *this == FilterSettings(); }
};

class LineFilter {
public:
    LineFilter() = default;
    explicit LineFilter(const FilterSettings& settings);

    const FilterSettings& settings() const { return m_settings; }
    // False with a reason when the regular expression does not compile (the filter
    // then shows nothing but markers, so a typo never looks like a match).
    bool isValid() const { return m_valid; }
    QString errorString() const { return m_error; }
    bool passesAll() const { return m_passesAll; }

    // Resolves the module names of the store's lines so far.
    void prepare(const LineStore& store) const;
    bool accepts(const LineStore& store, qsizetype index) const;

    // The indices of the lines of the store that pass, in order; several threads for
    // large stores.
    std::vector<std::uint32_t> filterAll(const LineStore& store) const;

private:
    // A bound as the filter compares it: a date (0: the time of day only) and the
    // milliseconds since midnight (-1: open).
    struct TimeBound {
        std::uint32_t date = 0;
        std::int32_t ms = -1;
    };
    static TimeBound bound(const QDate& date, const QTime& time);
    bool timeAccepted(const LineStore::Entry& e) const;
    bool moduleAccepted(const LineStore& store, std::uint16_t module) const;
    bool hostAccepted(const LineStore& store, const LineStore::Entry& e) const;
    static bool nameAccepted(const LineStore& store, std::uint16_t name,
        const QList<QByteArray>& wanted, std::vector<std::int8_t>& states);
    bool textAccepted(const char* data, std::uint32_t length, const QRegularExpression& re) const;
    QRegularExpression compiled() const;
    bool acceptsWith(const LineStore& store, qsizetype index, const QRegularExpression& re) const;

    FilterSettings m_settings;
    bool m_valid = true;
    bool m_passesAll = true;
    QString m_error;
    QByteArrayMatcher m_matcher;
    QByteArray m_needle; // lower-case when ignoring case
    QRegularExpression m_regex;
    bool m_timeFiltered = false;
    TimeBound m_from, m_to;
    int m_nowMs = 0; // the time of day the last minutes count back from
    // Per module index: -1 not yet resolved, 0 hidden, 1 shown.
    mutable std::vector<std::int8_t> m_moduleState;
    mutable std::vector<std::int8_t> m_hostState; // the same per host index
};

} // namespace VnTrcView
