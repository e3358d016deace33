/*
 * Turns a time typed by a person into a date number and the milliseconds of the day.
 * parseTimePoint tidies the text and hands it to five readers, for words, relative times, times of
 * day, dates and ISO 8601; the first in that order that understands it gives the result. A reader
 * returns nothing for text it does not take. now must be local time, since pointOf reads its date
 * and time as they stand.
 */
#include "vntrctimewords.h"

#include <QRegularExpression>

namespace VnTrcTime {
namespace {

// The relative words are few and fixed, so they are read here by hand; ISO 8601 is
// left to QDateTime.

std::optional<qint64> secondsPerUnit(const QString& unit)
{
    // Each row must end with nullptr, which stops the inner loop, so the six places hold five
    // spellings at most. "m" is minutes; there is no unit for months.
    static const struct {
        const char* names[6];
        qint64 seconds;
    } kUnits[] = {
        { { "s", "sec", "secs", "second", "seconds", nullptr }, 1 },
        { { "m", "min", "mins", "minute", "minutes", nullptr }, 60 },
        { { "h", "hr", "hrs", "hour", "hours", nullptr }, 3600 },
        { { "d", "day", "days", nullptr }, 86400 },
        { { "w", "week", "weeks", nullptr }, 7 * 86400 },
    };
    for (const auto& u : kUnits)
        for (const char* const* n = u.names; *n; ++n)
            if (unit == QLatin1String(*n))
                return u.seconds;
    return std::nullopt;
}

// "5 min ago", "5min ago", "-5min", "- 5 minutes".
std::optional<TimePoint> relative(const QString& text, const QDateTime& now)
{
    // Nine digits at most keep the product small: 999999999 weeks are about 6 * 10^14 seconds,
    // well within qint64.
    static const QRegularExpression ago(
        QStringLiteral("^(?:(\\d{1,9})\\s*([a-z]+)\\s+ago|-\\s*(\\d{1,9})\\s*([a-z]+))$"));
    const QRegularExpressionMatch m = ago.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const bool suffix = !m.captured(1).isEmpty();
    const qint64 count = (suffix ? m.captured(1) : m.captured(3)).toLongLong();
    const std::optional<qint64> unit = secondsPerUnit(suffix ? m.captured(2) : m.captured(4));
    if (!unit)
        return std::nullopt;
    // Units are fixed spans, so "1 day ago" is 86400 seconds back from now, while "yesterday" in
    // word is the midnight that began the previous calendar day.
    return pointOf(now.addSecs(-count * *unit));
}

std::optional<TimePoint> word(const QString& text, const QDateTime& now)
{
    const QDate today = now.date();
    if (text == QLatin1String("now"))
        return pointOf(now);
    if (text == QLatin1String("today"))
        return pointOf(QDateTime(today, QTime(0, 0)));
    if (text == QLatin1String("yesterday"))
        return pointOf(QDateTime(today.addDays(-1), QTime(0, 0)));
    if (text == QLatin1String("tomorrow"))
        return pointOf(QDateTime(today.addDays(1), QTime(0, 0)));
    return std::nullopt;
}

// "HH:MM[:SS[.mmm]]": a time of day, on any day.
std::optional<TimePoint> timeOfDay(const QString& text)
{
    static const QRegularExpression time(
        QStringLiteral("^(\\d{1,2}):(\\d{2})(?::(\\d{2})(?:\\.(\\d{1,3}))?)?$"));
    const QRegularExpressionMatch m = time.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const int h = m.captured(1).toInt(), mi = m.captured(2).toInt();
    const int s = m.captured(3).isEmpty() ? 0 : m.captured(3).toInt();
    // The digits after the point are a fraction, so they are padded on the right: ".5" is 500 ms
    // and ".05" is 50 ms.
    const int ms
        = m.captured(4).isEmpty() ? 0 : m.captured(4).leftJustified(3, QLatin1Char('0')).toInt();
    if (h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    // Date 0 stands for any day. "01:02:03.5" gives 3723500 ms.
    return TimePoint { 0, ((h * 60 + mi) * 60 + s) * 1000 + ms };
}

// A date alone ("2026-12-25", "2026/12/25"): its midnight. The older form with "-"
// between the date and the time of day is kept too.
std::optional<TimePoint> dateAndTime(const QString& text)
{
    static const QRegularExpression date(
        QStringLiteral("^(\\d{4})[-/](\\d{2})[-/](\\d{2})(?:-(.+))?$"));
    const QRegularExpressionMatch m = date.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // The pattern checks only the digits; isValid refuses days such as 2026-02-30.
    const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!d.isValid())
        return std::nullopt;
    // The date is packed as decimal digits: 2026-12-25 becomes 20261225.
    TimePoint p { d.year() * 10000 + d.month() * 100 + d.day(), 0 };
    if (m.captured(4).isEmpty())
        return p;
    const std::optional<TimePoint> t = timeOfDay(m.captured(4));
    if (!t)
        return std::nullopt;
    // Only the time is taken over, since timeOfDay leaves its date at 0.
    p.ms = t->ms;
    return p;
}

// ISO 8601 date and time, "T" or one blank between them, with or without a zone.
std::optional<TimePoint> iso(QString text)
{
    static const QRegularExpression shape(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2}[T "
        "]\\d{2}:\\d{2}(?::\\d{2}(?:[.,]\\d{1,9})?)?(?:Z|[+-]\\d{2}(?::?\\d{2})?)?$"));
    if (!shape.match(text).hasMatch())
        return std::nullopt;
    // The pattern has fixed the separator at index 10, after the ten characters of the date.
    text[10] = QLatin1Char('T');
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        return std::nullopt;
    // Without a zone the text is local time already; with one it is brought there.
    return pointOf(t.timeSpec() == Qt::LocalTime ? t : t.toLocalTime());
}

} // namespace

TimePoint pointOf(const QDateTime& local)
{
    const QDate d = local.date();
    return { d.year() * 10000 + d.month() * 100 + d.day(), local.time().msecsSinceStartOfDay() };
}

std::optional<TimePoint> parseTimePoint(const QString& given, const QDateTime& now)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QString text = given.trimmed().toLower().replace(blanks, QStringLiteral(" "));
    if (text.isEmpty())
        return std::nullopt;
    // The list is built first, so all five readers run before the loop picks a result. iso gets
    // its own upper-case copy, because its pattern wants "T" and "Z"; blanks are not collapsed
    // there, so two of them between date and time are refused.
    for (const auto& read : { word(text, now), relative(text, now), timeOfDay(text),
             dateAndTime(text), iso(given.trimmed().toUpper()) })
        if (read)
            return read;
    return std::nullopt;
}

} // namespace VnTrcTime
