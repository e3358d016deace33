// Reading trace lines: one record per line of a trace file or of the server's view
// stream, split into the items that the common flags put around the message.
//
//   TraceRecord r = VnTrcLines::parseLine(text);   // one line, without its "\n"
//   if (r.kind == VnTrcLines::Kind::Line && r.has(VnTrcLines::Module))
//       use(r.module(), r.message());
//
// A line is laid out as
//   [host ][module in 12 columns ][at:TIME ][stack:0x........ ][tid:N/HEX ][pid:NNN |PROCESS ]
//   MESSAGE[  FILE/LINE][ (bit:NN lev:L) ]
// where the prefix, when there is one, ends with two blanks. Items are recognised by
// their shape; a prefix made only of free words (host, process name) cannot be told
// from a message and is kept as message text, and so is any line that does not split.
// A prefix cut at its 100 bytes (long host names with every add-on) is recognised up
// to the cut; the cut item and the ones after it are missing from the record.
//
// A message with line ends of its own is written as one line followed by continuation
// lines without a prefix; LineJoiner puts them together again (the record's raw text
// then holds the "\n" between the pieces). The server's markers (lost data, incomplete
// trace, server restart, lines dropped by a sink) are records of their own kind.
//
// Threading: plain values and functions; a LineJoiner belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace VnTrcLines {

enum class Kind : uint8_t {
    Line, // a trace line (possibly with continuation lines)
    Lost, // ">>>> TRACE DATA LOST HERE <<<<": writers gave up waiting for room
    Incomplete, // " >>> INCOMPLETE TRACE HERE <<<": a writer reserved room and never filled it
    Restart, // the server before this one was killed; lines may be missing here
    Dropped, // ">>>> N LINES DROPPED BY THE name SINK <<<<": a sink could not keep up
    // ">>>> N TRACE FILES ROTATED AWAY BEFORE THEY WERE READ <<<<" (N unknown: "... READ,
    // LINES MAY BE MISSING HERE <<<<"): written by a follower that came too late.
    Skipped,
};

// The items a line shows. The values are those of the common flag bits that add them
// (module "VNTrc"), so a record's items can be compared with the flags that made it.
enum Item : unsigned {
    FileLine = 0x00000100, // bit 8: "  FILE/LINE" suffix
    Time = 0x00000200, // bit 9: "at:TIME" (date too when ExtendedDate is set)
    Thread = 0x00000400, // bit 10: "tid:N/HEX"
    Process = 0x00000800, // bit 11: "pid:NNN", or the process name (ExtendedName)
    Module = 0x00001000, // bit 12: module name right-aligned in 12 columns
    BitLevel = 0x00002000, // bit 13: " (bit:NN lev:L) " and its bitmask/anybit forms
    Host = 0x00004000, // bit 14: host name
    Stack = 0x00008000, // bit 15: "stack:0x........" (blank for statements without a point)
};
constexpr unsigned kPrefixItems = Time | Thread | Process | Module | Host | Stack;
constexpr unsigned kSuffixItems = FileLine | BitLevel;

// Extended item forms, with the values of the extended bits (VN_TRC_EXTENDED_BITS).
enum Extended : unsigned {
    ExtendedDate = 1, // the time stamp carries the date
    ExtendedName = 2, // the process item is the process name, not "pid:"
};

// A part of a record's raw text.
struct Span {
    uint32_t offset = 0;
    uint32_t length = 0;
};

struct TraceRecord {
    Kind kind = Kind::Line;
    // The record's text as it stands in the file, continuation lines joined by "\n",
    // without the final "\n". Every item is a span of it.
    std::string raw;
    unsigned items = 0; // Item bits present
    unsigned extended = 0; // Extended bits of the present items
    bool prefixCut = false; // the prefix was cut at its 100 bytes
    uint32_t pieces = 1; // lines of the file this record was joined from

    Span hostSpan, moduleSpan, timeSpan, stackSpan, threadSpan, processSpan, messageSpan, fileSpan;
    int32_t timeMs = -1; // milliseconds since midnight, -1 without a time stamp
    int32_t date = 0; // year*10000 + month*100 + day, 0 without a date
    // The day the line is on: its own date, else placed by the trace files' dates
    // (DayPlacer, when a file reader hands the record out); 0 when not known.
    int32_t day = 0;
    int64_t threadId = 0; // the number after "tid:"
    uint64_t threadObject = 0; // the hexadecimal number after "tid:N/"
    uint32_t pid = 0; // the number after "pid:" (0 with a process name)
    int32_t line = 0; // source line of the FileLine item
    int32_t bit = -1; // single bit number, -1 for the bitmask and anybit forms
    uint32_t bitMask = 0; // mask of the bitmask form (1 << bit for a single bit)
    bool anyBit = false; // the anybit form
    bool markD = false; // " D" after the level
    int32_t level = 0; // 1 (most important) .. 8, 0 without the BitLevel item
    uint64_t droppedCount = 0; // Dropped markers: the number of lines
    uint64_t skippedFiles = 0; // Skipped markers: the number of files, 0 when not known
    Span sinkSpan; // Dropped markers: the sink's name

    // A message of a syslog store (RFC 5424, see vntrcsyslogline.h): raw is the message
    // as it stands in the file, and it brings items that a trace line does not carry.
    bool syslog = false;
    bool hasUtcOffset = false; // the time stamp carries its UTC offset
    int16_t utcOffsetMinutes = 0; // east of UTC
    Span appSpan; // APP-NAME: the tracing process's name
    Span instanceSpan; // the sending server's instance
    uint32_t sequence = 0; // the sender's sequenceId, 0 without one
    // Values that had escapes in the message, unescaped: spans with kDecodedSpan set
    // refer to this text instead of raw.
    std::string decoded;
    static constexpr uint32_t kDecodedSpan = 0x80000000u;

    bool has(unsigned item) const { return (items & item) == item; }
    std::string_view text(Span s) const
    {
        if (s.offset & kDecodedSpan)
            return std::string_view(decoded).substr(s.offset & ~kDecodedSpan, s.length);
        return std::string_view(raw).substr(s.offset, s.length);
    }
    std::string_view app() const { return text(appSpan); }
    std::string_view instance() const { return text(instanceSpan); }
    std::string_view host() const { return text(hostSpan); }
    std::string_view module() const { return text(moduleSpan); } // without its padding
    std::string_view time() const { return text(timeSpan); } // as written, date included
    std::string_view stack() const { return text(stackSpan); } // "0x........" or empty
    std::string_view thread() const { return text(threadSpan); } // "N/HEX"
    std::string_view process() const { return text(processSpan); } // "NNN" or the name
    std::string_view message() const { return text(messageSpan); }
    std::string_view file() const { return text(fileSpan); }
    std::string_view sink() const { return text(sinkSpan); }
    bool isMarker() const { return kind != Kind::Line; }
};

// The name of a kind as the tools show it: "line", "lost", "incomplete", "restart",
// "dropped", "skipped".
const char* kindName(Kind kind);

// Splits one line (a trailing "\n" is dropped). Never fails: what does not split is
// message text.
TraceRecord parseLine(std::string_view text);
// The marker line of files rotated away before they were read (count 0: not known).
std::string skippedMarkerText(uint64_t files);
// The same into an existing record, reusing its storage.
void parseLine(std::string_view text, TraceRecord& record);

// Puts continuation lines back onto the line they belong to: a line without prefix
// that follows a line with a prefix but without a suffix is taken as the next piece of
// that line's message. Records go to the sink in file order; a record that could still
// get a continuation is held until the next line or flush().
class DayPlacer;

class LineJoiner {
public:
    using Sink = std::function<void(const TraceRecord&)>;
    // A joined record never grows past this many bytes; the next piece starts a record
    // of its own.
    static constexpr size_t kMaxRecordBytes = 32 * 1024;

    void push(std::string_view line, const Sink& sink);
    // Hands out the held record, if any.
    void flush(const Sink& sink);
    bool holding() const { return m_holding; }
    // Each line pushed from now on is put on its day by placer (null: not).
    void setPlacer(DayPlacer* placer) { m_placer = placer; }

private:
    static bool mayContinue(const TraceRecord& r);
    TraceRecord m_held;
    TraceRecord m_next;
    std::string m_joined;
    bool m_holding = false;
    DayPlacer* m_placer = nullptr;
};

} // namespace VnTrcLines
