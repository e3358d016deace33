// vntrcctl log: prints the trace from the trace file (with its rotations), filtered
// by module, level, process, thread, host, text and time, as text or as JSON, and
// follows it like "tail -F". Lines are split by the trace line reader
// (tools/tracelines), which also reads the syslog store of a central collector; several
// files (stations) are merged into one time order.
#include "ctlcommands.h"
#include "ctltracedir.h"

#include "configuration/vntrctracefile_p.h"
#include "ctllogoutput.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"
#include "vntrctimeorder.h"
#include "vntrctimewords.h"
#include "vntrctracefilereader.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace VnTrcCtl {

namespace {

using VnTrcLines::TraceRecord;

constexpr const char* kCommand = "log";
constexpr unsigned kFollowPollMs = 200;
constexpr long long kDefaultFollowLines = 10;
constexpr int kModuleColumns = 12;

using VnTrcTime::TimePoint;

struct LogOptions {
    std::vector<QByteArray> files; // empty: the trace file of the output settings
    std::vector<std::string> hosts; // lower case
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
    bool reverse = false;
    bool pager = false; // on a terminal, unless --no-pager or following
    OutputStyle style;
};

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// Compares a line's time with a point: <0 before, 0 same, >0 after. The date counts
// when the point has one: the line's own, else the day the reader placed it on by the
// files' dates.
int compareTime(const TraceRecord& r, const TimePoint& p)
{
    int32_t date = 0, ms = 0;
    VnTrcLines::localDateTime(r, &date, &ms);
    if (!date)
        date = r.day;
    if (p.date && date && date != p.date)
        return date < p.date ? -1 : 1;
    return ms < p.ms ? -1 : (ms > p.ms ? 1 : 0);
}

// The options as given; checked and turned into LogOptions when the command runs.
struct GivenOptions {
    std::vector<std::string> files;
    std::vector<std::string> hosts;
    bool follow = false;
    std::vector<std::string> modules;
    std::optional<std::string> level, pid, tid, grep, regex, since, until, lines;
    bool ignoreCase = false;
    bool json = false;
    bool noPrefix = false;
    bool reverse = false;
    bool noPager = false;
    bool utc = false;
    std::optional<std::string> output;
} g_given;

// Each check fills its part of o or says what is wrong with the value.
using Check = bool (*)(LogOptions& o, QByteArray& error);

bool checkFile(LogOptions& o, QByteArray& error)
{
    for (const std::string& file : g_given.files) {
        if (file.empty()) {
            error = "--file needs a path";
            return false;
        }
        o.files.push_back(QByteArray::fromStdString(file));
    }
    return true;
}

bool checkHosts(LogOptions& o, QByteArray& error)
{
    for (const std::string& host : g_given.hosts) {
        if (host.empty()) {
            error = "--host needs a host name";
            return false;
        }
        o.hosts.push_back(lower(host));
    }
    return true;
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
    out = VnTrcTime::parseTimePoint(QString::fromUtf8(v), QDateTime::currentDateTime());
    if (out)
        return true;
    error = "bad time \"" + escapeControls(v) + "\": use " + VnTrcTime::kForms;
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

bool checkOutput(LogOptions& o, QByteArray& error)
{
    o.follow = g_given.follow;
    o.reverse = g_given.reverse;
    if (o.follow && o.reverse) {
        error = "-r (newest first) cannot follow: leave out -f or -r";
        return false;
    }
    OutputStyle& style = o.style;
    style.noPrefix = g_given.noPrefix;
    style.utc = g_given.utc;
    if (g_given.json)
        style.mode = OutputMode::Json;
    if (g_given.output && !parseOutputMode(*g_given.output, &style.mode)) {
        error = "-o takes short, cat, json, json-pretty or verbose, not \""
            + QByteArray::fromStdString(*g_given.output) + '"';
        return false;
    }
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const bool json = style.mode == OutputMode::Json || style.mode == OutputMode::JsonPretty;
    style.escape = terminal && !json;
    style.colour = terminal && !json && !std::getenv("NO_COLOR");
    o.pager = terminal && !o.follow && !g_given.noPager;
    return true;
}

std::optional<LogOptions> checkOptions(QByteArray& error)
{
    LogOptions o;
    for (const Check check : { checkFile, checkHosts, checkModules, checkLevel, checkProcess,
             checkThread, checkText, checkTimes, checkLines, checkOutput })
        if (!check(o, error))
            return std::nullopt;
    return o;
}

// Counts the lines that show the items the filters need, so that a filter that cannot
// match (its item is switched off) is told once instead of silently matching nothing.
class FilterCheck {
public:
    explicit FilterCheck(const LogOptions& o)
        : m_o(o)
    {
    }
    void see(const TraceRecord& r)
    {
        if (r.isMarker())
            return;
        ++m_lines;
        using namespace VnTrcLines;
        m_module += r.has(Module);
        m_level += r.has(BitLevel);
        m_pid += r.has(Process) && !(r.extended & ExtendedName);
        m_name += (r.has(Process) && (r.extended & ExtendedName)) || !r.app().empty();
        m_host += r.has(Host);
        m_thread += r.has(Thread);
        m_time += r.has(Time);
    }
    // One warning per filter whose item no line read so far shows.
    void warn()
    {
        if (m_lines == 0)
            return;
        tell(!m_o.modules.empty(), m_module, "-m", "the module name",
            "vntrcctl set VNTrc \"module name\" on");
        tell(m_o.level != 0, m_level, "--level", "the bit and level",
            "vntrcctl set VNTrc \"traceBit/traceLevel\" on");
        tell(m_o.pid.has_value(), m_pid, "--pid ID", "the process id",
            "vntrcctl set VNTrc processId on (and extended bit 1 off)");
        tell(!m_o.processName.isEmpty(), m_name, "--pid NAME", "the process name",
            "vntrcctl set VNTrc processId on and vntrcctl settings set VN_TRC_EXTENDED_BITS 2");
        tell(m_o.tid.has_value(), m_thread, "--tid", "the thread id",
            "vntrcctl set VNTrc threadId on");
        tell(m_o.since || m_o.until, m_time, "--since/--until", "the time",
            "vntrcctl set VNTrc timestamp on");
        tell(!m_o.hosts.empty(), m_host, "--host", "the host name",
            "vntrcctl set VNTrc \"host name\" on, or read the central collector's file");
    }

private:
    void tell(bool used, long long seen, const char* option, const char* item, const char* how)
    {
        if (!used || seen > 0 || m_told.count(option))
            return;
        m_told.insert(option);
        std::fprintf(stderr,
            "vntrcctl: log: warning: %s matches nothing: none of the %lld lines read shows %s; "
            "switch it on with `%s`\n",
            option, m_lines, item, how);
    }

    const LogOptions& m_o;
    long long m_lines = 0, m_module = 0, m_level = 0, m_pid = 0, m_name = 0, m_thread = 0,
              m_time = 0, m_host = 0;
    std::set<std::string> m_told;
};

bool hostPasses(const LogOptions& o, const TraceRecord& r)
{
    if (o.hosts.empty())
        return true;
    if (!r.has(VnTrcLines::Host))
        return r.isMarker(); // a marker of no station says lines of any may be missing
    const std::string host = lower(r.host());
    return std::find(o.hosts.begin(), o.hosts.end(), host) != o.hosts.end();
}

bool processNamePasses(const LogOptions& o, const TraceRecord& r)
{
    using namespace VnTrcLines;
    const std::string_view want(o.processName.constData(), size_t(o.processName.size()));
    return (r.has(Process) && (r.extended & ExtendedName) && r.process() == want)
        || (!r.app().empty() && r.app() == want);
}

// Markers pass every filter but the host: they say where lines are missing, and a
// marker of another station is none of the chosen stations' business.
bool passes(const LogOptions& o, const TraceRecord& r)
{
    if (!hostPasses(o, r))
        return false;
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
    if (!o.processName.isEmpty() && !processNamePasses(o, r))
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
    app.add_option("--file", g.files)->type_name("PATH")->allow_extra_args(false);
    app.add_option("--host", g.hosts)->type_name("NAME")->allow_extra_args(false)->delimiter(',');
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
    app.add_flag("--utc", g.utc);
    app.add_option("-o,--output", g.output)->type_name("MODE");
    app.add_flag("--json", g.json);
    app.add_flag("--no-prefix", g.noPrefix);
    app.add_flag("-r,--reverse", g.reverse);
    app.add_flag("--no-pager", g.noPager);
}

namespace {

// Reading starts this far before the end for -n, and reaches back further (times
// kReachFactor) until enough lines pass the filters or the files' start is reached.
constexpr uint64_t kFirstReachBytes = 64 * 1024;
constexpr uint64_t kReachFactor = 8;

struct Source {
    QByteArray path;
    bool ownPath = false; // from the command line: a symlink is followed
};

std::vector<Source> traceSources(const LogOptions& o)
{
    // A path from the command line is the user's own choice and may be a symlink; the
    // one from the settings (a file every user may write) is not followed.
    std::vector<Source> sources;
    for (const QByteArray& file : o.files)
        sources.push_back({ file, true });
    if (sources.empty())
        sources.push_back({ configuredTraceFile(), false });
    return sources;
}

VnTrcLines::TraceFileReader::Options readerOptions(const LogOptions& o, const Source& source)
{
    // Lines shown unchanged need not be split (-n counts records, so it splits).
    const bool split = o.style.mode != OutputMode::Short || o.style.noPrefix || o.style.colour
        || o.lastLines || o.follow || o.reverse || !o.modules.empty() || o.level || o.pid
        || !o.processName.isEmpty() || o.tid || !o.grep.isEmpty() || o.regex || o.since || o.until
        || !o.hosts.empty() || o.files.size() > 1;
    return {
        .rotations = true, .follow = o.follow, .allowSymlink = source.ownPath, .splitItems = split
    };
}

// Following a trace file that is not there yet waits for it: said once, with what makes
// it appear, so the wait is not taken for a hang.
void tellWaiting(const Source& source)
{
    struct stat st { };
    if (::stat(source.path.constData(), &st) == 0 || errno != ENOENT)
        return;
    QByteArray how = source.ownPath
        ? QByteArray("it appears when something writes it")
        : QByteArray("the file sink writes it while common flag bit 18 is on: vntrcctl set VNTrc "
                     "file on");
    if (!hmiDirsSet())
        how += "; VN_HMI_DIRS is not set, so the trace directory is " + traceDirectory()
            + ": set VN_HMI_DIRS to the HMI directory the programs trace in";
    std::fprintf(stderr, "vntrcctl: log: waiting for %s to appear (%s)\n",
        escapeControls(source.path).constData(), escapeControls(how).constData());
}

int cannotRead(const Source& source, const std::string& error)
{
    return fail("cannot read the trace file: " + escapeControls(QByteArray::fromStdString(error))
        + (source.ownPath ? QByteArray()
                          : QByteArray(" (the file sink writes it while common flag "
                                       "bit 18 is on)")));
}

// The last `last` records that pass (every one with last < 0), read from the end of the
// files as far back as needed. The reader is left at the end of the files.
bool readKept(const LogOptions& o, VnTrcLines::TraceFileReader& reader, long long last,
    std::deque<TraceRecord>& kept, FilterCheck& check)
{
    const auto keep = [&](const TraceRecord& r) {
        check.see(r);
        if (!passes(o, r) || last == 0)
            return;
        if (last > 0 && kept.size() == size_t(last))
            kept.pop_front();
        kept.push_back(r);
    };
    for (uint64_t reach = kFirstReachBytes;; reach *= kReachFactor) {
        kept.clear();
        const bool fromStart = last < 0 || reader.seekToLastBytes(reach);
        do
            reader.read(keep);
        while (!reader.atEnd());
        if (fromStart || kept.size() >= size_t(last))
            return true;
        if (!reader.open())
            return false;
    }
}

void reportReaderError(const VnTrcLines::TraceFileReader& reader, std::string& lastError)
{
    if (reader.error() == lastError)
        return;
    lastError = reader.error();
    if (!lastError.empty())
        std::fprintf(stderr, "vntrcctl: %s\n",
            escapeControls(QByteArray::fromStdString(lastError)).constData());
}

int follow(
    const LogOptions& o, VnTrcLines::TraceFileReader& reader, Printer& printer, FilterCheck& check)
{
    std::string lastError = reader.error();
    const auto print = [&](const TraceRecord& r) {
        check.see(r);
        if (passes(o, r))
            printer.print(r);
    };
    for (;;) {
        const size_t n = reader.read(print);
        check.warn();
        if (!printer.flush())
            return Failure;
        reportReaderError(reader, lastError);
        if (n == 0)
            reader.waitForChange(kFollowPollMs);
    }
}

using Reader = VnTrcLines::TraceFileReader;

// Several files (the stations' stores, or trace files): every record that passes, of
// all files, in one time order (see vntrctimeorder.h); then -n, -r. Read in full, as
// the last lines in time may stand anywhere in a file of several stations.
void readMerged(const LogOptions& o, std::vector<std::unique_ptr<Reader>>& readers, long long last,
    std::vector<TraceRecord>& out, FilterCheck& check)
{
    VnTrcLines::TimeOrder order(readers.size());
    std::vector<std::pair<VnTrcLines::TimeOrder::Key, TraceRecord>> keyed;
    for (size_t i = 0; i < readers.size(); ++i) {
        const auto keep = [&](const TraceRecord& r) {
            check.see(r);
            const VnTrcLines::TimeOrder::Key key = order.key(i, r);
            if (passes(o, r))
                keyed.emplace_back(key, r);
        };
        do
            readers[i]->read(keep);
        while (!readers[i]->atEnd());
    }
    std::stable_sort(
        keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t from = 0;
    if (last >= 0 && keyed.size() > size_t(last))
        from = keyed.size() - size_t(last);
    for (size_t i = from; i < keyed.size(); ++i)
        out.push_back(std::move(keyed[i].second));
}

// Following several files: each file's new records as they come, file after file.
int followMerged(const LogOptions& o, std::vector<std::unique_ptr<Reader>>& readers,
    Printer& printer, FilterCheck& check)
{
    std::vector<std::string> lastErrors(readers.size());
    for (size_t i = 0; i < readers.size(); ++i)
        lastErrors[i] = readers[i]->error();
    const auto print = [&](const TraceRecord& r) {
        check.see(r);
        if (passes(o, r))
            printer.print(r);
    };
    for (;;) {
        size_t n = 0;
        std::vector<pollfd> fds;
        for (size_t i = 0; i < readers.size(); ++i) {
            n += readers[i]->read(print);
            reportReaderError(*readers[i], lastErrors[i]);
            if (readers[i]->changeFd() >= 0)
                fds.push_back({ readers[i]->changeFd(), POLLIN, 0 });
        }
        check.warn();
        if (!printer.flush())
            return Failure;
        if (n == 0)
            ::poll(fds.data(), nfds_t(fds.size()), int(kFollowPollMs));
    }
}

int logMerged(const LogOptions& o, const std::vector<Source>& sources)
{
    std::vector<std::unique_ptr<Reader>> readers;
    for (const Source& source : sources) {
        readers.push_back(
            std::make_unique<Reader>(source.path.toStdString(), readerOptions(o, source)));
        if (!readers.back()->open())
            return fail("cannot read " + escapeControls(source.path) + ": "
                + escapeControls(QByteArray::fromStdString(readers.back()->error())));
        if (o.follow)
            tellWaiting(source);
    }
    Pager pager;
    if (o.pager)
        pager.start();
    Printer printer(o.style);
    FilterCheck check(o);
    const long long last = o.lastLines ? *o.lastLines : (o.follow ? kDefaultFollowLines : -1);
    std::vector<TraceRecord> merged;
    readMerged(o, readers, last, merged, check);
    if (o.reverse)
        std::reverse(merged.begin(), merged.end());
    for (const TraceRecord& r : merged)
        printer.print(r);
    printer.flush();
    check.warn();
    for (const auto& reader : readers)
        if (!reader->error().empty() && !o.follow)
            std::fprintf(stderr, "vntrcctl: %s\n",
                escapeControls(QByteArray::fromStdString(reader->error())).constData());
    if (!o.follow)
        return Success;
    return followMerged(o, readers, printer, check);
}

} // namespace

int cmdLog(const Args& args)
{
    if (!args.isEmpty())
        return usage(kCommand, "unexpected argument \"" + args.first() + '"');
    QByteArray error;
    const std::optional<LogOptions> parsed = checkOptions(error);
    if (!parsed)
        return usage(kCommand, error.isEmpty() ? QByteArray("bad arguments") : error);
    const LogOptions& o = *parsed;

    const std::vector<Source> sources = traceSources(o);
    if (sources.size() > 1)
        return logMerged(o, sources);
    const Source& source = sources.front();
    VnTrcLines::TraceFileReader reader(source.path.toStdString(), readerOptions(o, source));
    if (!reader.open())
        return cannotRead(source, reader.error());
    if (o.follow)
        tellWaiting(source);

    Pager pager;
    if (o.pager)
        pager.start();
    Printer printer(o.style);
    const long long last = o.lastLines ? *o.lastLines : (o.follow ? kDefaultFollowLines : -1);
    std::deque<TraceRecord> kept;
    FilterCheck check(o);
    if (!o.reverse && last < 0) {
        // Everything, in file order: printed as it is read.
        const auto print = [&](const TraceRecord& r) {
            check.see(r);
            if (passes(o, r))
                printer.print(r);
        };
        do
            reader.read(print);
        while (!reader.atEnd());
    } else if (!readKept(o, reader, last, kept, check)) {
        return cannotRead(source, reader.error());
    }
    if (o.reverse)
        std::reverse(kept.begin(), kept.end());
    for (const TraceRecord& r : kept)
        printer.print(r);
    const bool written = printer.flush();
    check.warn();
    if (!reader.error().empty() && !o.follow)
        std::fprintf(stderr, "vntrcctl: %s\n",
            escapeControls(QByteArray::fromStdString(reader.error())).constData());
    if (!o.follow)
        return Success; // a pager that was quit early is no failure
    (void)written;
    return follow(o, reader, printer, check);
}

} // namespace VnTrcCtl
