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

// The options as given; checked and turned into LogOptions when the command runs.
struct GivenOptions {
    std::optional<std::string> file;
    bool follow = false;
    std::vector<std::string> modules;
    std::optional<std::string> level, pid, tid, grep, regex, since, until, lines;
    bool ignoreCase = false;
    bool json = false;
    bool noPrefix = false;
} g_given;

// Each check fills its part of o or says what is wrong with the value.
using Check = bool (*)(LogOptions& o, QByteArray& error);

bool checkFile(LogOptions& o, QByteArray& error)
{
    if (!g_given.file)
        return true;
    o.file = QByteArray::fromStdString(*g_given.file);
    if (!o.file.isEmpty())
        return true;
    error = "--file needs a path";
    return false;
}

bool checkModules(LogOptions& o, QByteArray&)
{
    for (const std::string& m : g_given.modules)
        o.modules.push_back(lower(m.substr(0, kModuleColumns)));
    return true;
}

bool checkLevel(LogOptions& o, QByteArray& error)
{
    if (!g_given.level)
        return true;
    const auto n = parseNumber(QByteArray::fromStdString(*g_given.level), 1, 8);
    if (!n) {
        error = "--level needs a level from 1 to 8";
        return false;
    }
    o.level = int(*n);
    return true;
}

bool checkProcess(LogOptions& o, QByteArray& error)
{
    if (!g_given.pid)
        return true;
    const QByteArray v = QByteArray::fromStdString(*g_given.pid);
    if (v.isEmpty()) {
        error = "--pid needs a process id or name";
        return false;
    }
    if (const auto n = parseNumber(v, 0, 0xFFFFFFFFll))
        o.pid = n;
    else
        o.processName = v;
    return true;
}

bool checkThread(LogOptions& o, QByteArray& error)
{
    if (!g_given.tid)
        return true;
    const auto n
        = parseNumber(QByteArray::fromStdString(*g_given.tid), -0x7FFFFFFFll, 0x7FFFFFFFFFFFll);
    if (!n) {
        error = "--tid needs a thread id (a number)";
        return false;
    }
    o.tid = n;
    return true;
}

bool checkText(LogOptions& o, QByteArray& error)
{
    o.ignoreCase = g_given.ignoreCase;
    if (g_given.grep)
        o.grep = QByteArray::fromStdString(*g_given.grep);
    if (o.ignoreCase)
        o.grep = o.grep.toLower();
    if (!g_given.regex)
        return true;
    QRegularExpression re(QString::fromStdString(*g_given.regex));
    if (!re.isValid()) {
        error = "bad regular expression: " + re.errorString().toUtf8();
        return false;
    }
    if (o.ignoreCase)
        re.setPatternOptions(QRegularExpression::CaseInsensitiveOption);
    o.regex = re;
    return true;
}

bool checkTime(
    const std::optional<std::string>& given, std::optional<TimePoint>& out, QByteArray& error)
{
    if (!given)
        return true;
    const QByteArray v = QByteArray::fromStdString(*given);
    out = parseTimePoint(v);
    if (out)
        return true;
    error = "bad time \"" + escapeControls(v)
        + "\": use HH:MM[:SS[.mmm]], optionally after YYYY-MM-DD";
    return false;
}

bool checkTimes(LogOptions& o, QByteArray& error)
{
    return checkTime(g_given.since, o.since, error) && checkTime(g_given.until, o.until, error);
}

bool checkLines(LogOptions& o, QByteArray& error)
{
    if (!g_given.lines)
        return true;
    o.lastLines = parseNumber(QByteArray::fromStdString(*g_given.lines), 0, 1000000000ll);
    if (o.lastLines)
        return true;
    error = "-n needs a number of lines";
    return false;
}

bool checkOutput(LogOptions& o, QByteArray&)
{
    o.follow = g_given.follow;
    o.json = g_given.json;
    o.noPrefix = g_given.noPrefix;
    return true;
}

std::optional<LogOptions> checkOptions(QByteArray& error)
{
    LogOptions o;
    for (const Check check : { checkFile, checkModules, checkLevel, checkProcess, checkThread,
             checkText, checkTimes, checkLines, checkOutput })
        if (!check(o, error))
            return std::nullopt;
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

void appendJsonEscape(std::string& out, unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "\\u%04x", value & 0xFFFF);
    out += text;
}

// Always valid JSON in valid UTF-8: valid UTF-8 passes (controls, C1 and the
// characters that reorder text escaped); a byte that is not part of valid UTF-8
// (overlong, surrogate, past U+10FFFF, cut, Latin-1) is taken as Latin-1, "\u00XX".
void appendJsonString(std::string& out, std::string_view s)
{
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const int length = utf8Sequence(s.data(), s.size(), i, &cp);
        if (length == 0) {
            appendJsonEscape(out, static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(char(cp));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || reordersText(cp) || cp == 0x2028
            || cp == 0x2029) {
            appendJsonEscape(out, unsigned(cp));
        } else {
            out.append(s.substr(i, size_t(length)));
        }
        i += size_t(length);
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

void declareLog(CLI::App& app)
{
    GivenOptions& g = g_given;
    app.add_option("--file", g.file)->type_name("PATH");
    app.add_flag("-f,--follow", g.follow);
    app.add_option("-n,--lines", g.lines)->type_name("N");
    app.add_option("-m,--module", g.modules)->type_name("M")->allow_extra_args(false)->take_all();
    app.add_option("--level", g.level)->type_name("N");
    app.add_option("--pid", g.pid)->type_name("ID|NAME");
    app.add_option("--tid", g.tid)->type_name("ID");
    app.add_option("--grep", g.grep)->type_name("TEXT");
    app.add_option("-E,--regex", g.regex)->type_name("RE");
    app.add_flag("-i,--ignore-case", g.ignoreCase);
    app.add_option("--since", g.since)->type_name("T");
    app.add_option("--until", g.until)->type_name("T");
    app.add_flag("--json", g.json);
    app.add_flag("--no-prefix", g.noPrefix);
}

int cmdLog(const Args& args)
{
    if (!args.isEmpty())
        return usage(kCommand, "unexpected argument \"" + args.first() + '"');
    QByteArray error;
    const std::optional<LogOptions> parsed = checkOptions(error);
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
