// Filtering the store: fixed-size entries first, the text last.
#include "linefilter.h"

#include <algorithm>
#include <thread>

namespace VnTrcView {
namespace {

// Decides which lines of a LineStore pass a FilterSettings, one at a time or for the whole store.
// The constructor prepares the costly parts once: the search pattern, the time bounds and the
// empty tables of name verdicts. acceptsWith() then tests a line, from the cheap comparisons of
// entry fields to the search in its message. The name tables are filled on first use even in const
// calls, so filterAll() runs prepare() before it splits the lines among threads.
constexpr qsizetype kLinesPerThread = 100000;
constexpr unsigned kMaxThreads = 8;

} // namespace

LineFilter::LineFilter(const FilterSettings& settings)
    : m_settings(settings)
    , m_passesAll(settings.passesAll())
{
    if (!settings.text.isEmpty()) {
        if (settings.regex) {
            // A pattern that does not compile is kept with its error text; acceptsWith() then
            // turns away everything but markers.
            m_regex = compiled();
            m_valid = m_regex.isValid();
            if (!m_valid)
                m_error = m_regex.errorString();
            else
                m_regex.optimize();
        } else {
            // Lowered once here, so the search has to fold only the bytes of the line.
            m_needle
                = settings.ignoreCase ? settings.text.toUtf8().toLower() : settings.text.toUtf8();
            m_matcher.setPattern(m_needle);
        }
    }
    // One slot for each index up to and including kOtherModule, so nameAccepted() can index
    // without a check. The table stays empty when no module is asked for.
    if (!m_settings.modules.isEmpty())
        m_moduleState.assign(size_t(LineStore::kOtherModule) + 1, std::int8_t(-1));
    if (!m_settings.hosts.isEmpty())
        m_hostState.assign(size_t(LineStore::kOtherModule) + 1, std::int8_t(-1));
    if (settings.lastMinutes > 0) {
        const QDateTime since
            = QDateTime::currentDateTime().addSecs(-qint64(settings.lastMinutes) * 60);
        m_from = bound(since.date(), since.time());
        // Needed for lines without a date. At 00:10 with 30 minutes, m_from.ms is 85200000 (23:40)
        // and m_nowMs is 600000. m_to stays open.
        m_nowMs = QTime::currentTime().msecsSinceStartOfDay();
        m_timeFiltered = true;
    } else {
        m_from = bound(settings.fromDate, settings.fromTime);
        m_to = bound(settings.toDate, settings.toTime);
        m_timeFiltered = m_from.ms >= 0 || m_to.ms >= 0;
    }
}

LineFilter::TimeBound LineFilter::bound(const QDate& date, const QTime& time)
{
    TimeBound b;
    if (!time.isValid())
        return b;
    b.ms = time.msecsSinceStartOfDay();
    // Packed as year, month, day, so that plain number order is date order: 2026-03-09 becomes
    // 20260309.
    if (date.isValid())
        b.date = std::uint32_t(date.year() * 10000 + date.month() * 100 + date.day());
    return b;
}

bool LineFilter::timeAccepted(const LineStore::Entry& e) const
{
    if (!m_timeFiltered)
        return true;
    // No time in the line: it cannot be shown to lie within the bounds.
    if (e.timeMs < 0)
        return false;
    // With dates on both sides the whole moment counts, else the time of day.
    const auto compare = [&e](const TimeBound& b) {
        // Different dates decide alone. With equal dates, or one missing on either side, the time
        // of day decides.
        if (b.date != 0 && e.date != 0 && b.date != e.date)
            return e.date < b.date ? -1 : 1;
        return e.timeMs < b.ms ? -1 : (e.timeMs > b.ms ? 1 : 0);
    };
    const bool fromOpen = m_from.ms < 0;
    const bool toOpen = m_to.ms < 0;
    const bool afterFrom = fromOpen || compare(m_from) >= 0;
    const bool beforeTo = toOpen || compare(m_to) <= 0;
    // Times of day only, from after to (23:00 to 01:00): the span crosses midnight.
    const bool byDay = (m_from.date == 0 || e.date == 0) && (m_to.date == 0 || e.date == 0);
    // One side is enough here: for 23:00 to 01:00, 23:30 is after from and 00:30 is before to,
    // while 12:00 is neither.
    if (!fromOpen && !toOpen && byDay && m_from.ms > m_to.ms)
        return afterFrom || beforeTo;
    // The last minutes of a line without a date: those since the time of day, and
    // across midnight those before it count too when "since" was yesterday.
    if (m_settings.lastMinutes > 0 && e.date == 0) {
        // Normally "since" is not later than now and one comparison does. With 23:40 and 00:10 as
        // above, 23:50 passes by the first test, 00:05 by the second, and 12:00 fails both.
        return m_from.ms <= m_nowMs ? e.timeMs >= m_from.ms
                                    : (e.timeMs >= m_from.ms || e.timeMs <= m_nowMs);
    }
    return afterFrom && beforeTo;
}

QRegularExpression LineFilter::compiled() const
{
    return QRegularExpression(m_settings.text,
        m_settings.ignoreCase ? QRegularExpression::CaseInsensitiveOption
                              : QRegularExpression::NoPatternOption);
}

// Compares the names once per index and remembers the verdict, so later lines with the same name
// cost one table look-up. The first call for an index writes to the table, so it must not run in
// several threads at once.
bool LineFilter::nameAccepted(const LineStore& store, std::uint16_t name,
    const QList<QByteArray>& wanted, std::vector<std::int8_t>& states)
{
    std::int8_t& state = states[name];
    if (state < 0) {
        const QByteArray& text = store.moduleName(name);
        state = 0;
        for (const QByteArray& w : wanted)
            if (text.compare(w, Qt::CaseInsensitive) == 0)
                state = 1;
    }
    return state == 1;
}

bool LineFilter::moduleAccepted(const LineStore& store, std::uint16_t module) const
{
    if (m_settings.modules.isEmpty())
        return true;
    // Must come before the look-up, as this value stands for no name.
    if (module == LineStore::kNoModule)
        return false;
    return nameAccepted(store, module, m_settings.modules, m_moduleState);
}

bool LineFilter::hostAccepted(const LineStore& store, const LineStore::Entry& e) const
{
    if (m_settings.hosts.isEmpty())
        return true;
    // A marker without a host says lines of any host may be missing.
    if (e.host == LineStore::kNoModule)
        return e.kind == LineKind::Marker;
    return nameAccepted(store, e.host, m_settings.hosts, m_hostState);
}

void LineFilter::prepare(const LineStore& store) const
{
    if (m_settings.modules.isEmpty() && m_settings.hosts.isEmpty())
        return;
    // The answers are dropped; the calls are made to fill the tables, after which the threads only
    // read them.
    for (qsizetype i = 0; i < store.size(); ++i) {
        moduleAccepted(store, store.entry(i).module);
        hostAccepted(store, store.entry(i));
    }
}

bool LineFilter::textAccepted(
    const char* data, std::uint32_t length, const QRegularExpression& re) const
{
    if (m_settings.text.isEmpty())
        return true;
    // Searches the stored bytes directly, without making a QString for the line.
    if (!m_settings.regex && !m_settings.ignoreCase)
        return m_matcher.indexIn(data, qsizetype(length)) >= 0;
    if (!m_settings.regex) {
        // Folds A to Z only, by setting bit 0x20 ('A' 0x41 becomes 'a' 0x61). The right side is
        // the needle, already lower-case.
        const auto lowerEq
            = [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a | 0x20) : a) == b; };
        const char* end = data + length;
        return std::search(
                   data, end, m_needle.constData(), m_needle.constData() + m_needle.size(), lowerEq)
            != end;
    }
    // The costliest way, since each line is converted to a QString first; hence the text is tested
    // last.
    return re.match(QString::fromUtf8(data, qsizetype(length))).hasMatch();
}

bool LineFilter::acceptsWith(
    const LineStore& store, qsizetype index, const QRegularExpression& re) const
{
    const LineStore::Entry& e = store.entry(index);
    if (m_passesAll)
        return true;
    // Tested before the marker rule, so that a marker of an unwanted host is hidden too.
    if (!hostAccepted(store, e))
        return false;
    if (e.kind == LineKind::Marker)
        return true;
    if (!m_valid)
        return false;
    // The full range 1 to 8 counts as no level filter, so lines with level 0 are shown then.
    const bool levelFiltered = m_settings.levelMin > 1 || m_settings.levelMax < 8;
    if (levelFiltered && (e.level < m_settings.levelMin || e.level > m_settings.levelMax))
        return false; // also when the line has no level (0)
    if (m_settings.pid != 0 && e.pid != m_settings.pid)
        return false;
    if (m_settings.tid != 0 && e.tid != m_settings.tid)
        return false;
    if (!moduleAccepted(store, e.module))
        return false;
    if (!timeAccepted(e))
        return false;
    return textAccepted(store.messageData(e), LineStore::messageLength(e), re);
}

bool LineFilter::accepts(const LineStore& store, qsizetype index) const
{
    return acceptsWith(store, index, m_regex);
}

std::vector<std::uint32_t> LineFilter::filterAll(const LineStore& store) const
{
    prepare(store);
    const qsizetype n = store.size();
    // One thread per 100000 lines, at least 1, at most 8 or the number of cores: 350000 lines on 8
    // cores give 3. The inner max is for hardware_concurrency(), which may return 0 when unknown.
    const unsigned threads = unsigned(std::clamp<qsizetype>(n / kLinesPerThread, 1,
        std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()))));
    std::vector<std::vector<std::uint32_t>> parts(threads);
    auto work = [&](unsigned part) {
        // Each part ends where the next begins, so no line is missed or taken twice: 350000 lines
        // in 3 parts are cut at 116666 and 233333.
        const qsizetype from = n * part / threads;
        const qsizetype to = n * (part + 1) / threads;
        // A regular expression of its own per thread: nothing shared is compiled lazily.
        QRegularExpression re = m_settings.regex ? compiled() : QRegularExpression();
        // Each thread writes to its own element, and parts is not resized meanwhile, so no lock is
        // needed.
        std::vector<std::uint32_t>& out = parts[part];
        out.reserve(size_t(to - from));
        for (qsizetype i = from; i < to; ++i)
            if (acceptsWith(store, i, re))
                out.push_back(std::uint32_t(i));
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work, t);
    // The calling thread does part 0 itself, so one thread fewer is started.
    work(0);
    for (std::thread& t : pool)
        t.join();
    std::vector<std::uint32_t> all = std::move(parts[0]);
    // Appended in part order, which keeps the indices ascending whichever thread finished first.
    for (unsigned t = 1; t < threads; ++t)
        all.insert(all.end(), parts[t].begin(), parts[t].end());
    return all;
}

} // namespace VnTrcView
