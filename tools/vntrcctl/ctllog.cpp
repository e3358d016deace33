// vntrcctl log: prints the trace from the trace file (with its rotations), filtered
// by module, level, process, thread, text and time, as text or as JSON, and follows it
// like "tail -F". Lines are split by the trace line reader (tools/tracelines).
#include "ctlcommands.h"
#include "ctltracedir.h"

#include "configuration/vntrctracefile_p.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"
#include "vntrctracefilereader.h"

#include <QFile>
#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

namespace VnTrcCtl {

namespace {

using VnTrcLines::TraceRecord;

constexpr const char* kCommand = "log";
constexpr size_t kFlushBytes = 256 * 1024;
constexpr unsigned kFollowPollMs = 200;
constexpr long long kDefaultFollowLines = 10;
constexpr int kModuleColumns = 12;

// A point in time as --since/--until give it: a time of day and maybe a date.
struct TimePoint {
    int32_t date = 0; // YYYYMMDD, 0 = any day
    int32_t ms = 0; // since midnight
};

struct LogOptions {
    QByteArray file;
    bool follow = false;
    std::vector<std::string> modules; // lower case, at most 12 characters
    int level = 0; // 0 = any
    std::optional<long long> pid;
    QByteArray processName;
    std::optional<long long> tid;
    QByteArray grep;
    std::optional<QRegularExpression> regex;
    bool ignoreCase = false;
    std::optional<TimePoint> since, until;
    std::optional<long long> lastLines;
    bool json = false;
    bool noPrefix = false;
};

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// "HH:MM[:SS[.mmm]]", optionally after "YYYY-MM-DD" or "YYYY/MM/DD" and one of " ",
// "T", "-"; or a date alone (its midnight).
std::optional<TimePoint> parseTimePoint(const QByteArray& text)
{
    TimePoint p;
    QByteArray rest = text.trimmed();
    const QRegularExpression date(QStringLiteral("^(\\d{4})[-/](\\d{2})[-/](\\d{2})(?:[ T-]|$)"));
    const QRegularExpressionMatch dm = date.match(QString::fromLatin1(rest));
    if (dm.hasMatch()) {
        const int y = dm.captured(1).toInt(), m = dm.captured(2).toInt(),
                  d = dm.captured(3).toInt();
        if (m < 1 || m > 12 || d < 1 || d > 31)
            return std::nullopt;
        p.date = y * 10000 + m * 100 + d;
        rest = rest.mid(dm.capturedLength());
        if (rest.isEmpty())
            return p;
    }
    const QRegularExpression time(
        QStringLiteral("^(\\d{1,2}):(\\d{2})(?::(\\d{2})(?:\\.(\\d{1,3}))?)?$"));
    const QRegularExpressionMatch tm = time.match(QString::fromLatin1(rest));
    if (!tm.hasMatch())
        return std::nullopt;
    const int h = tm.captured(1).toInt(), mi = tm.captured(2).toInt();
    const int s = tm.captured(3).isEmpty() ? 0 : tm.captured(3).toInt();
    QString frac = tm.captured(4);
    while (!frac.isEmpty() && frac.size() < 3)
        frac += QLatin1Char('0');
    const int ms = frac.isEmpty() ? 0 : frac.toInt();
    if (h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    p.ms = ((h * 60 + mi) * 60 + s) * 1000 + ms;
    return p;
}

// Compares a line's time with a point: <0 before, 0 same, >0 after. The date counts
// when both have one.
int compareTime(const TraceRecord& r, const TimePoint& p)
{
    if (p.date && r.date && r.date != p.date)
        return r.date < p.date ? -1 : 1;
    return r.timeMs < p.ms ? -1 : (r.timeMs > p.ms ? 1 : 0);
}

bool needsValue(const Args& args, int i)
{
    return i + 1 < args.size();
}

std::optional<LogOptions> parseOptions(const Args& args, QByteArray& error)
{
    LogOptions o;
    for (int i = 0; i < args.size(); ++i) {
        const QByteArray& a = args[i];
        auto value = [&](const char* what) -> std::optional<QByteArray> {
            if (!needsValue(args, i)) {
                error = a + " needs " + what;
                return std::nullopt;
            }
            return args[++i];
        };
        if (a == "-f" || a == "--follow") {
            o.follow = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--no-prefix") {
            o.noPrefix = true;
        } else if (a == "-i" || a == "--ignore-case") {
            o.ignoreCase = true;
        } else if (a == "--file") {
            const auto v = value("a path");
            if (!v || v->isEmpty()) {
                error = "--file needs a path";
                return std::nullopt;
            }
            o.file = *v;
        } else if (a == "--module" || a == "-m") {
            const auto v = value("a module name");
            if (!v)
                return std::nullopt;
            o.modules.push_back(lower(v->left(kModuleColumns).toStdString()));
        } else if (a == "--level") {
            const auto v = value("a level from 1 to 8");
            const auto n = v ? parseNumber(*v, 1, 8) : std::nullopt;
            if (!n) {
                error = "--level needs a level from 1 to 8";
                return std::nullopt;
            }
            o.level = int(*n);
        } else if (a == "--pid") {
            const auto v = value("a process id or name");
            if (!v || v->isEmpty())
                return std::nullopt;
            if (const auto n = parseNumber(*v, 0, 0xFFFFFFFFll))
                o.pid = n;
            else
                o.processName = *v;
        } else if (a == "--tid") {
            const auto v = value("a thread id");
            const auto n = v ? parseNumber(*v, -0x7FFFFFFFll, 0x7FFFFFFFFFFFll) : std::nullopt;
            if (!n) {
                error = "--tid needs a thread id (a number)";
                return std::nullopt;
            }
            o.tid = n;
        } else if (a == "--grep") {
            const auto v = value("a text");
            if (!v)
                return std::nullopt;
            o.grep = *v;
        } else if (a == "--regex" || a == "-E") {
            const auto v = value("a regular expression");
            if (!v)
                return std::nullopt;
            QRegularExpression re(QString::fromUtf8(*v));
            if (!re.isValid()) {
                error = "bad regular expression: " + re.errorString().toUtf8();
                return std::nullopt;
            }
            o.regex = re;
        } else if (a == "--since" || a == "--until") {
            const auto v = value("a time: HH:MM[:SS[.mmm]], optionally after YYYY-MM-DD");
            if (!v)
                return std::nullopt;
            const auto p = parseTimePoint(*v);
            if (!p) {
                error = "bad time \"" + escapeControls(*v)
                    + "\": use HH:MM[:SS[.mmm]], optionally after YYYY-MM-DD";
                return std::nullopt;
            }
            (a == "--since" ? o.since : o.until) = p;
        } else if (a == "-n" || a == "--lines") {
            const auto v = value("a number of lines");
            const auto n = v ? parseNumber(*v, 0, 1000000000ll) : std::nullopt;
            if (!n) {
                error = "-n needs a number of lines";
                return std::nullopt;
            }
            o.lastLines = n;
        } else {
            error = "unknown option \"" + escapeControls(a) + "\"";
            return std::nullopt;
        }
    }
    if (o.regex && o.ignoreCase)
        o.regex->setPatternOptions(QRegularExpression::CaseInsensitiveOption);
    if (o.ignoreCase)
        o.grep = o.grep.toLower();
    return o;
}

// Markers pass every filter: they say where lines are missing.
bool passes(const LogOptions& o, const TraceRecord& r)
{
    if (r.isMarker())
        return true;
    using namespace VnTrcLines;
    if (!o.modules.empty()) {
        if (!r.has(Module))
            return false;
        const std::string m = lower(r.module());
        bool found = false;
        for (const std::string& want : o.modules)
            found = found || want == m;
        if (!found)
            return false;
    }
    if (o.level && (!r.has(BitLevel) || r.level > o.level))
        return false;
    if (o.pid && (!r.has(Process) || (r.extended & ExtendedName) || r.pid != uint64_t(*o.pid)))
        return false;
    if (!o.processName.isEmpty()
        && (!r.has(Process) || !(r.extended & ExtendedName)
            || r.process()
                != std::string_view(o.processName.constData(), size_t(o.processName.size()))))
        return false;
    if (o.tid && (!r.has(Thread) || r.threadId != *o.tid))
        return false;
    if ((o.since || o.until) && !r.has(Time))
        return false;
    if (o.since && compareTime(r, *o.since) < 0)
        return false;
    if (o.until && compareTime(r, *o.until) > 0)
        return false;
    if (!o.grep.isEmpty()) {
        const std::string_view needle(o.grep.constData(), size_t(o.grep.size()));
        const std::string_view message = r.message();
        if (o.ignoreCase ? lower(message).find(needle) == std::string::npos
                         : message.find(needle) == std::string_view::npos)
            return false;
    }
    if (o.regex) {
        const std::string_view m = r.message();
        if (!o.regex->match(QString::fromUtf8(m.data(), qsizetype(m.size()))).hasMatch())
            return false;
    }
    return true;
}

void appendJsonString(std::string& out, std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else if (c < 0x80) {
            out.push_back(char(c));
        } else {
            // Valid UTF-8 passes (C1 controls escaped); any other byte is taken as
            // Latin-1, so the output is always valid JSON.
            int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
            if (c >= 0xF5)
                length = 0;
            bool valid = length > 0 && i + size_t(length) <= s.size();
            for (int k = 1; valid && k < length; ++k)
                valid = (static_cast<unsigned char>(s[i + size_t(k)]) & 0xC0) == 0x80;
            const bool c1 = valid && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
            if (valid && !c1) {
                out.append(s.substr(i, size_t(length)));
                i += size_t(length) - 1;
            } else {
                const unsigned v = c1 ? static_cast<unsigned char>(s[++i]) : c;
                out += "\\u00";
                out.push_back(hex[v >> 4]);
                out.push_back(hex[v & 15]);
            }
        }
    }
    out.push_back('"');
}

void field(std::string& out, const char* name, std::string_view value)
{
    out += ",\"";
    out += name;
    out += "\":";
    appendJsonString(out, value);
}

void field(std::string& out, const char* name, long long value)
{
    out += ",\"";
    out += name;
    out += "\":";
    out += std::to_string(value);
}

void appendJson(std::string& out, const TraceRecord& r)
{
    using namespace VnTrcLines;
    if (r.isMarker()) {
        out += "{\"marker\":\"";
        out += kindName(r.kind);
        out += '"';
        if (r.kind == Kind::Dropped) {
            field(out, "count", (long long)r.droppedCount);
            field(out, "sink", r.sink());
        }
        if (r.kind == Kind::Skipped && r.skippedFiles)
            field(out, "files", (long long)r.skippedFiles);
        out += "}\n";
        return;
    }
    out += "{\"message\":";
    appendJsonString(out, r.message());
    if (r.has(Host))
        field(out, "host", r.host());
    if (r.has(Module))
        field(out, "module", r.module());
    if (r.has(Time)) {
        field(out, "time", r.time().substr(r.date ? 11 : 0));
        if (r.date) {
            char date[16];
            std::snprintf(date, sizeof date, "%04d-%02d-%02d", r.date / 10000, r.date / 100 % 100,
                r.date % 100);
            field(out, "date", date);
        }
        field(out, "ms", r.timeMs);
    }
    if (r.has(Stack))
        field(out, "stack", r.stack());
    if (r.has(Thread))
        field(out, "tid", (long long)r.threadId);
    if (r.has(Process)) {
        if (r.extended & ExtendedName)
            field(out, "process", r.process());
        else
            field(out, "pid", (long long)r.pid);
    }
    if (r.has(FileLine)) {
        field(out, "file", r.file());
        field(out, "line", r.line);
    }
    if (r.has(BitLevel)) {
        if (r.anyBit) {
            out += ",\"anybit\":true";
        } else if (r.bit >= 0) {
            field(out, "bit", r.bit);
        } else {
            char mask[16];
            std::snprintf(mask, sizeof mask, "0x%x", r.bitMask);
            field(out, "bitmask", mask);
        }
        field(out, "level", r.level);
        if (r.markD)
            out += ",\"d\":true";
    }
    if (r.prefixCut)
        out += ",\"prefix_cut\":true";
    out += "}\n";
}

class Printer {
public:
    explicit Printer(const LogOptions& options)
        : m_options(options)
        , m_terminal(isatty(STDOUT_FILENO) == 1)
    {
        m_out.reserve(kFlushBytes + 64 * 1024);
    }
    ~Printer() { flush(); }

    void print(const TraceRecord& r)
    {
        if (m_options.json) {
            appendJson(m_out, r); // JSON escapes every control character itself
        } else {
            std::string_view text = r.raw;
            if (m_options.noPrefix && !r.isMarker())
                text.remove_prefix(r.messageSpan.offset);
            if (m_terminal)
                appendEscaped(text);
            else
                m_out.append(text);
            m_out.push_back('\n');
        }
        if (m_out.size() >= kFlushBytes)
            flush();
    }
    void flush()
    {
        if (!m_out.empty())
            std::fwrite(m_out.data(), 1, m_out.size(), stdout);
        m_out.clear();
        std::fflush(stdout);
    }

private:
    // Each piece of a joined record on a line of its own, its control bytes escaped.
    void appendEscaped(std::string_view text)
    {
        size_t start = 0;
        for (;;) {
            const size_t nl = text.find('\n', start);
            const std::string_view piece
                = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
            m_out += escapeControls(QByteArray::fromRawData(piece.data(), qsizetype(piece.size())))
                         .toStdString();
            if (nl == std::string_view::npos)
                break;
            m_out.push_back('\n');
            start = nl + 1;
        }
    }

    const LogOptions& m_options;
    const bool m_terminal;
    std::string m_out;
};

// The trace file of the output settings, as the server takes it.
QByteArray configuredTraceFile()
{
    // The trace directory as it is: reading the log creates nothing there.
    VnHmiSettingsQt settings(QFile::decodeName(traceDirectory()));
    return QFile::encodeName(VnTrcInternal::configuredTraceFile(settings));
}

} // namespace

int cmdLog(const Args& args)
{
    QByteArray error;
    const std::optional<LogOptions> parsed = parseOptions(args, error);
    if (!parsed)
        return usage(kCommand, error.isEmpty() ? QByteArray("bad arguments") : error);
    const LogOptions& o = *parsed;

    // A path from the command line is the user's own choice and may be a symlink; the
    // one from the settings (a file every user may write) is not followed.
    const bool ownPath = !o.file.isEmpty();
    const QByteArray path = ownPath ? o.file : configuredTraceFile();
    // Lines shown unchanged need not be split (-n counts records, so it splits).
    const bool split = o.json || o.noPrefix || o.lastLines || o.follow || !o.modules.empty()
        || o.level || o.pid || !o.processName.isEmpty() || o.tid || !o.grep.isEmpty() || o.regex
        || o.since || o.until;
    VnTrcLines::TraceFileReader reader(path.toStdString(),
        { .rotations = true, .follow = o.follow, .allowSymlink = ownPath, .splitItems = split });
    if (!reader.open())
        return fail("cannot read the trace file: "
            + escapeControls(QByteArray::fromStdString(reader.error()))
            + (ownPath ? QByteArray()
                       : QByteArray(" (the file sink writes it while common flag "
                                    "bit 18 is on)")));

    Printer printer(o);
    const long long last = o.lastLines ? *o.lastLines : (o.follow ? kDefaultFollowLines : -1);
    std::deque<TraceRecord> kept;
    const auto keepOrPrint = [&](const TraceRecord& r) {
        if (!passes(o, r))
            return;
        if (last < 0) {
            printer.print(r);
            return;
        }
        if (last == 0)
            return;
        if (kept.size() == size_t(last))
            kept.pop_front();
        kept.push_back(r);
    };
    do
        reader.read(keepOrPrint);
    while (!reader.atEnd());
    for (const TraceRecord& r : kept)
        printer.print(r);
    printer.flush();
    if (!reader.error().empty() && !o.follow)
        std::fprintf(stderr, "vntrcctl: %s\n",
            escapeControls(QByteArray::fromStdString(reader.error())).constData());
    if (!o.follow)
        return Success;

    std::string lastError = reader.error();
    const auto print = [&](const TraceRecord& r) {
        if (passes(o, r))
            printer.print(r);
    };
    for (;;) {
        const size_t n = reader.read(print);
        printer.flush();
        if (reader.error() != lastError) {
            lastError = reader.error();
            if (!lastError.empty())
                std::fprintf(stderr, "vntrcctl: %s\n",
                    escapeControls(QByteArray::fromStdString(lastError)).constData());
        }
        if (std::ferror(stdout))
            return Failure;
        if (n == 0)
            reader.waitForChange(kFollowPollMs);
    }
}

} // namespace VnTrcCtl
