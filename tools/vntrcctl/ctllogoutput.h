// How vntrcctl log shows records: the output formats (-o short|cat|json|json-pretty|
// verbose), colour by level and escaping on a terminal, and the pager.
//
//   Pager pager;  if (wanted) pager.start();      // before the first line
//   Printer printer(style);  printer.print(record); ...
//
// Threading: the tool's main thread.
#pragma once

#include "vntrctracelines.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace VnTrcCtl {

enum class OutputMode { Short, Cat, Json, JsonPretty, Verbose };

// "short" ... "verbose"; false for an unknown name.
bool parseOutputMode(std::string_view name, OutputMode* mode);

struct OutputStyle {
    OutputMode mode = OutputMode::Short;
    bool noPrefix = false; // short without the prefix items
    bool escape = false; // the text reaches a terminal: control characters escaped
    bool colour = false; // level 1 red, level 2 yellow, markers inverse
    bool utc = false; // JSON and verbose times in UTC instead of local time
};

// One record as a JSON object (no line end); pretty: one field per line.
void appendJson(std::string& out, const VnTrcLines::TraceRecord& r, bool pretty, bool utc);
// "2026-12-24T08:30:00.000+01:00" of a line with a date ("...Z" in UTC); "" without.
std::string isoTime(const VnTrcLines::TraceRecord& r, bool utc);
// The same for a line on date (year*10000 + month*100 + day), its own or the one it was placed on.
std::string isoTimeOnDay(const VnTrcLines::TraceRecord& r, int32_t date, bool utc);
// A JSON string of valid UTF-8 whatever the bytes are.
void appendJsonString(std::string& out, std::string_view s);

class Printer {
public:
    explicit Printer(const OutputStyle& style);
    ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    void print(const VnTrcLines::TraceRecord& r);
    // False once standard output failed (a pager that quit, a closed pipe).
    bool flush();

private:
    void appendText(std::string_view text);
    void appendVerbose(const VnTrcLines::TraceRecord& r);

    OutputStyle m_style;
    std::string m_out;
    bool m_failed = false;
};

// The pager of a terminal: less -FRX unless VNTRC_PAGER or PAGER names another ("" or
// "cat": none). The command is split at blanks and run without a shell. A process with
// rights other than its user's (set-uid, or root through sudo) runs only less, in its
// secure mode, never a pager from the environment.
class Pager {
public:
    ~Pager();
    // Starts the pager with standard output going into it; false (and standard output
    // unchanged) when there is none to start.
    bool start();
    // Closes standard output and waits for the pager to end.
    void finish();

private:
    pid_t m_pid = -1;
};

} // namespace VnTrcCtl
