#include "ctllogoutput.h"

#include "ctlsupport.h"
#include "vntrctimeorder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace VnTrcCtl {

namespace {

using VnTrcLines::TraceRecord;

constexpr size_t kFlushBytes = 256 * 1024;
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kInverse = "\x1b[7m";
constexpr const char* kReset = "\x1b[0m";

void appendJsonEscape(std::string& out, unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "\\u%04x", value & 0xFFFF);
    out += text;
}

// The fields of a record as name and JSON value, in the order they are shown.
using Fields = std::vector<std::pair<const char*, std::string>>;

void add(Fields& f, const char* name, std::string_view text)
{
    std::string value;
    appendJsonString(value, text);
    f.emplace_back(name, std::move(value));
}

void add(Fields& f, const char* name, long long number)
{
    f.emplace_back(name, std::to_string(number));
}

void addTrue(Fields& f, const char* name)
{
    f.emplace_back(name, "true");
}

// A marker's own text: a syslog store's message carries it after its header.
std::string_view markerText(const TraceRecord& r)
{
    return r.syslog ? r.message() : std::string_view(r.raw);
}

} // namespace

namespace {

// "2026-12-24T08:30:00.000+01:00" of a broken-down time, its milliseconds and its
// offset in minutes; "...000Z" when utc.
std::string isoText(const std::tm& shown, int ms, bool utc, long offsetMinutes)
{
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &shown);
    std::string out(text, n);
    std::snprintf(text, sizeof text, ".%03d", ms);
    out += text;
    if (utc) {
        out += 'Z';
    } else {
        std::snprintf(text, sizeof text, "%c%02ld:%02ld", offsetMinutes < 0 ? '-' : '+',
            std::labs(offsetMinutes) / 60, std::labs(offsetMinutes) % 60);
        out += text;
    }
    return out;
}

// A time stamp that carries its offset (a syslog store): shown with that offset, the
// station's own, or in UTC.
std::string isoTimeWithOffset(const TraceRecord& r, bool utc)
{
    int64_t epochMs = 0;
    if (!VnTrcLines::recordEpochMs(r, &epochMs))
        return {};
    const int offset = utc ? 0 : r.utcOffsetMinutes;
    const time_t shownSeconds = time_t((epochMs + int64_t(offset) * 60000) / 1000);
    std::tm shown {};
    if (!gmtime_r(&shownSeconds, &shown))
        return {};
    return isoText(shown, r.timeMs % 1000, utc, offset);
}

} // namespace

// "2026-12-24T08:30:00.000+01:00" of a line's date and time (local, as the process
// that wrote it; a syslog record's with its station's offset); in UTC with "Z" when
// utc. Empty without a date.
std::string isoTime(const TraceRecord& r, bool utc)
{
    if (!r.date)
        return {};
    if (r.hasUtcOffset)
        return r.timeMs < 0 ? std::string() : isoTimeWithOffset(r, utc);
    return isoTimeOnDay(r, r.date, utc);
}

// The same for a line on the given day (its own date, or the day it was placed on).
std::string isoTimeOnDay(const TraceRecord& r, int32_t date, bool utc)
{
    if (!date || r.timeMs < 0)
        return {};
    std::tm local {};
    local.tm_year = date / 10000 - 1900;
    local.tm_mon = date / 100 % 100 - 1;
    local.tm_mday = date % 100;
    local.tm_hour = r.timeMs / 3600000;
    local.tm_min = r.timeMs / 60000 % 60;
    local.tm_sec = r.timeMs / 1000 % 60;
    local.tm_isdst = -1;
    const time_t t = std::mktime(&local);
    if (t == time_t(-1))
        return {};
    std::tm shown {};
    if (utc)
        gmtime_r(&t, &shown);
    else
        localtime_r(&t, &shown);
    return isoText(shown, r.timeMs % 1000, utc, shown.tm_gmtoff / 60);
}

bool parseOutputMode(std::string_view name, OutputMode* mode)
{
    static const std::pair<std::string_view, OutputMode> modes[] = {
        { "short", OutputMode::Short },
        { "cat", OutputMode::Cat },
        { "json", OutputMode::Json },
        { "json-pretty", OutputMode::JsonPretty },
        { "verbose", OutputMode::Verbose },
    };
    for (const auto& [n, m] : modes)
        if (n == name) {
            *mode = m;
            return true;
        }
    return false;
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

namespace {

Fields markerFields(const TraceRecord& r)
{
    using VnTrcLines::Kind;
    Fields f;
    add(f, "marker", VnTrcLines::kindName(r.kind));
    if (r.has(VnTrcLines::Host))
        add(f, "host", r.host());
    if (r.kind == Kind::Dropped) {
        add(f, "count", (long long)r.droppedCount);
        add(f, "sink", r.sink());
    }
    if (r.kind == Kind::Skipped && r.skippedFiles)
        add(f, "files", (long long)r.skippedFiles);
    return f;
}

void addBitLevel(Fields& f, const TraceRecord& r)
{
    if (r.anyBit) {
        addTrue(f, "anybit");
    } else if (r.bit >= 0) {
        add(f, "bit", r.bit);
    } else {
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%x", r.bitMask);
        add(f, "bitmask", mask);
    }
    add(f, "level", r.level);
    if (r.markD)
        addTrue(f, "d");
}

Fields lineFields(const TraceRecord& r, bool utc)
{
    using namespace VnTrcLines;
    Fields f;
    add(f, "message", r.message());
    if (r.has(Host))
        add(f, "host", r.host());
    if (r.has(Module))
        add(f, "module", r.module());
    if (r.has(Time)) {
        add(f, "time", r.time().substr(r.date ? 11 : 0));
        // A line without a date of its own gets the day the reader placed it on by the
        // files' dates, marked as placed, so that a log system can still order it.
        const int32_t day = r.date ? r.date : r.day;
        if (day) {
            char date[16];
            std::snprintf(
                date, sizeof date, "%04d-%02d-%02d", day / 10000, day / 100 % 100, day % 100);
            add(f, "date", date);
            if (!r.date)
                addTrue(f, "date_placed");
            const std::string iso = r.date ? isoTime(r, utc) : isoTimeOnDay(r, day, utc);
            if (!iso.empty())
                add(f, "timestamp", iso);
        }
        add(f, "ms", r.timeMs);
    }
    if (r.has(Stack))
        add(f, "stack", r.stack());
    if (r.has(Thread))
        add(f, "tid", (long long)r.threadId);
    if (r.has(Process)) {
        if (r.extended & ExtendedName)
            add(f, "process", r.process());
        else
            add(f, "pid", (long long)r.pid);
    }
    // A syslog store's message names its process (APP-NAME) and its sender.
    if (!r.app().empty() && !(r.extended & ExtendedName))
        add(f, "process", r.app());
    if (!r.instance().empty())
        add(f, "instance", r.instance());
    if (r.sequence)
        add(f, "sequence", (long long)r.sequence);
    if (r.has(FileLine)) {
        add(f, "file", r.file());
        add(f, "line", r.line);
    }
    if (r.has(BitLevel))
        addBitLevel(f, r);
    if (r.prefixCut)
        addTrue(f, "prefix_cut");
    return f;
}

} // namespace

void appendJson(std::string& out, const TraceRecord& r, bool pretty, bool utc)
{
    const Fields fields = r.isMarker() ? markerFields(r) : lineFields(r, utc);
    out += '{';
    for (size_t i = 0; i < fields.size(); ++i) {
        out += i ? (pretty ? ",\n    \"" : ",\"") : (pretty ? "\n    \"" : "\"");
        out += fields[i].first;
        out += pretty ? "\": " : "\":";
        out += fields[i].second;
    }
    out += pretty ? "\n}" : "}";
}

Printer::Printer(const OutputStyle& style)
    : m_style(style)
{
    m_out.reserve(kFlushBytes + 64 * 1024);
}

Printer::~Printer()
{
    flush();
}

void Printer::print(const TraceRecord& r)
{
    switch (m_style.mode) {
    case OutputMode::Json:
    case OutputMode::JsonPretty:
        // JSON escapes every control character itself.
        appendJson(m_out, r, m_style.mode == OutputMode::JsonPretty, m_style.utc);
        m_out.push_back('\n');
        break;
    case OutputMode::Verbose:
        appendVerbose(r);
        break;
    case OutputMode::Short:
    case OutputMode::Cat: {
        std::string_view text = r.raw;
        const bool messageOnly = m_style.mode == OutputMode::Cat || m_style.noPrefix;
        if (messageOnly && r.isMarker())
            text = markerText(r);
        else if (messageOnly)
            text
                = m_style.mode == OutputMode::Cat ? r.message() : text.substr(r.messageSpan.offset);
        const char* colour = !m_style.colour ? nullptr
            : r.isMarker()                   ? kInverse
            : r.level == 1                   ? kRed
            : r.level == 2                   ? kYellow
                                             : nullptr;
        if (colour)
            m_out += colour;
        appendText(text);
        if (colour)
            m_out += kReset;
        m_out.push_back('\n');
        break;
    }
    }
    if (m_out.size() >= kFlushBytes)
        flush();
}

void Printer::appendVerbose(const TraceRecord& r)
{
    // The time (or the marker) on a line of its own, then every field indented.
    const Fields fields = r.isMarker() ? markerFields(r) : lineFields(r, m_style.utc);
    const std::string iso = isoTime(r, m_style.utc);
    appendText(r.isMarker()           ? markerText(r)
            : !iso.empty()            ? std::string_view(iso)
            : r.has(VnTrcLines::Time) ? r.time()
                                      : std::string_view("(no time)"));
    m_out.push_back('\n');
    for (const auto& [name, value] : fields) {
        m_out += "    ";
        for (const char* c = name; *c; ++c)
            m_out.push_back(char(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c));
        m_out.push_back('=');
        // The JSON value is escaped already; a string loses its quotes.
        const bool quoted = value.size() >= 2 && value.front() == '"';
        m_out += quoted ? value.substr(1, value.size() - 2) : value;
        m_out.push_back('\n');
    }
}

void Printer::appendText(std::string_view text)
{
    if (!m_style.escape) {
        m_out.append(text);
        return;
    }
    // Each piece of a joined record on a line of its own, its control bytes escaped.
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

bool Printer::flush()
{
    if (!m_out.empty() && !m_failed)
        m_failed = std::fwrite(m_out.data(), 1, m_out.size(), stdout) != m_out.size();
    m_out.clear();
    if (!m_failed)
        m_failed = std::fflush(stdout) != 0;
    return !m_failed;
}

namespace {

// The words of a pager command; empty for none.
std::vector<std::string> pagerCommand()
{
    // Rights other than the user's: only less, in its secure mode (no shell escapes,
    // no files opened from within it), whatever the environment says.
    const bool privileged = geteuid() != getuid() || getegid() != getgid()
        || (geteuid() == 0 && std::getenv("SUDO_UID"));
    if (privileged) {
        ::setenv("LESSSECURE", "1", 1);
        return { "less" };
    }
    const char* chosen = std::getenv("VNTRC_PAGER");
    if (!chosen)
        chosen = std::getenv("PAGER");
    if (!chosen)
        return { "less" };
    std::vector<std::string> words;
    std::string word;
    for (const char* c = chosen;; ++c) {
        if (*c == ' ' || *c == '\t' || !*c) {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (!*c)
                break;
        } else {
            word.push_back(*c);
        }
    }
    if (words.size() == 1 && words[0] == "cat")
        words.clear();
    return words;
}

} // namespace

Pager::~Pager()
{
    finish();
}

bool Pager::start()
{
    const std::vector<std::string> command = pagerCommand();
    if (command.empty())
        return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // less: quit when it all fits (-F), colours through (-R), no screen clearing (-X).
    ::setenv("LESS", std::getenv("LESS") ? std::getenv("LESS") : "FRX", 1);
    if (!std::getenv("LESSCHARSET"))
        ::setenv("LESSCHARSET", "utf-8", 1);
    std::fflush(stdout);
    m_pid = ::fork();
    if (m_pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (m_pid == 0) {
        ::dup2(fds[0], STDIN_FILENO);
        std::vector<char*> argv;
        for (const std::string& w : command)
            argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // No pager after all: pass the lines through.
        char buffer[65536];
        for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;)
            if (::write(STDOUT_FILENO, buffer, size_t(n)) != n)
                break;
        ::_exit(0);
    }
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // A pager that quits early closes the pipe: writing then fails instead of killing.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void Pager::finish()
{
    if (m_pid <= 0)
        return;
    std::fflush(stdout);
    ::close(STDOUT_FILENO);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_pid = -1;
}

} // namespace VnTrcCtl
