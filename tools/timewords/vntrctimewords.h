// The times a user gives to --since/--until, as local date and time of day, the form
// the trace lines carry (each process writes its local time):
//
//   now, today, yesterday, tomorrow         (today and the others: their midnight)
//   5 min ago, 2 hours ago, 1d ago, -30s    (s/sec/second(s), min/minute(s), h/hour(s),
//                                            d/day(s), w/week(s); singular or plural)
//   2026-12-25T10:00[:SS[.mmm]]             ISO 8601, local time; "T" or a blank
//   2026-12-25T10:00Z, ...+01:00            ISO 8601 with a zone, turned into local time
//   2026-12-25, 2026/12/25                  that day's midnight
//   10:00[:SS[.mmm]]                        a time of day on whatever day a line is
//
//   std::optional<VnTrcTime::TimePoint> p = VnTrcTime::parseTimePoint(text, now);
//
// Threading: pure functions.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace VnTrcTime {

struct TimePoint {
    int32_t date = 0; // year*10000 + month*100 + day; 0: any day (a time of day alone)
    int32_t ms = 0; // milliseconds since midnight
    bool operator==(const TimePoint&) const = default;
};

// The point text stands for, with relative words counted from now (local time); nothing
// when text is none of the forms above.
std::optional<TimePoint> parseTimePoint(const QString& text, const QDateTime& now);

// The point of a local date and time.
TimePoint pointOf(const QDateTime& local);

// The forms in one line, for error messages.
inline constexpr const char* kForms = "\"now\", \"today\", \"yesterday\", \"5 min ago\", "
                                      "YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM] or HH:MM[:SS[.mmm]]";

} // namespace VnTrcTime
