// Self-checking trace lines of the fault tests and the checks on what a reader saw.
//
// A line is "F <writer> <seq> <length> |" followed by filler derived from writer and
// seq, ending with "\n"; its length (1 to 4 ring pieces) also follows from writer and
// seq. So any line a reader assembles can be compared byte for byte with what its writer
// wrote: a line put together from pieces of two lines, or cut short, never passes.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace FaultLines {

inline const std::string kLost = ">>>> TRACE DATA LOST HERE <<<<";
inline const std::string kIncomplete = " >>> INCOMPLETE TRACE HERE <<<";
inline const std::string kRestarted = ">>>> TRACE SERVER RESTARTED, LINES MAY BE LOST HERE <<<<";

inline int lengthOf(int writer, long seq)
{
    return 40 + int((seq * 131 + writer * 977) % 960);
}

inline std::string line(int writer, long seq)
{
    const int length = lengthOf(writer, seq);
    char head[64];
    const int n = snprintf(head, sizeof head, "F %d %ld %d |", writer, seq, length);
    std::string text(head, size_t(n));
    while (int(text.size()) < length - 1)
        text += char('a' + (writer * 7 + seq * 3 + long(text.size())) % 26);
    text += '\n';
    return text;
}

// Writer and sequence number of a line that is exactly what its writer wrote.
inline bool whole(const std::string& text, int* writer, long* seq)
{
    int length = 0;
    if (sscanf(text.c_str(), "F %d %ld %d |", writer, seq, &length) != 3 || *writer < 0 || *seq < 0
        || length != lengthOf(*writer, *seq))
        return false;
    return text == line(*writer, *seq);
}

inline bool isMarker(const std::string& text)
{
    return text.rfind(kLost, 0) == 0 || text.rfind(kIncomplete, 0) == 0
        || text.rfind(kRestarted, 0) == 0
        || (text.rfind(">>>> ", 0) == 0
            && text.find(" LINES DROPPED BY THE ") != std::string::npos);
}

// What a stream of lines (each with its "\n" or a marker) shows.
struct Verdict {
    long wholeLines = 0;
    long markers = 0;
    long lostMarkers = 0; // of those, lines were or may have been lost
    long tornMarked = 0; // a damaged line next to a marker: its writer or reader died
    long tornUnmarked = 0; // a damaged line with no marker after it: a fault
    long outOfOrder = 0; // a writer's line before one it wrote earlier: a fault
    long unmarkedGaps = 0; // lines of a writer missing with no marker in between: a fault
    std::map<int, long> last; // per writer, the last sequence number seen
    std::map<int, long> count; // per writer, whole lines seen
    std::map<int, long> markersAfterLast; // per writer, markers seen after its last line
    std::vector<std::string> faults; // the first few faults, for the message
};

inline Verdict judge(const std::vector<std::string>& lines)
{
    Verdict v;
    std::map<int, long> markersAtLast;
    auto fault = [&v](const std::string& what) {
        if (v.faults.size() < 8)
            v.faults.push_back(what);
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        int writer;
        long seq;
        if (isMarker(l)) {
            ++v.markers;
            v.lostMarkers += l.rfind(kIncomplete, 0) == 0 ? 0 : 1;
        } else if (whole(l, &writer, &seq)) {
            ++v.wholeLines;
            const auto it = v.last.find(writer);
            const long expected = it == v.last.end() ? 0 : it->second + 1;
            if (seq < expected) {
                ++v.outOfOrder;
                fault("out of order: " + l.substr(0, 40));
            } else if (seq > expected && v.markers == markersAtLast[writer]) {
                ++v.unmarkedGaps;
                fault("unmarked gap before: " + l.substr(0, 40));
            }
            v.last[writer] = seq;
            ++v.count[writer];
            markersAtLast[writer] = v.markers;
        } else if ((i + 1 < lines.size() && isMarker(lines[i + 1]))
            || (i > 0 && isMarker(lines[i - 1]))) {
            // The part of a line before a dead writer's incomplete marker, or the rest of
            // a line after the marker of a server that died while reading it.
            ++v.tornMarked;
        } else {
            ++v.tornUnmarked;
            fault("torn: " + l.substr(0, 60));
        }
    }
    for (const auto& [writer, at] : markersAtLast)
        v.markersAfterLast[writer] = v.markers - at;
    return v;
}

// Joins ring pieces into lines the way the trace server does: pieces up to the one
// ending with "\n"; a marker ends the partial line before it and stands on its own.
class StreamJoiner {
public:
    void piece(const std::string& p, std::vector<std::string>* out)
    {
        if (p == kLost || p == kIncomplete + "\n") {
            if (!m_partial.empty())
                out->push_back(m_partial + "\n");
            m_partial.clear();
            out->push_back(p);
            return;
        }
        m_partial += p;
        if (!m_partial.empty() && m_partial.back() == '\n') {
            out->push_back(m_partial);
            m_partial.clear();
        }
    }
    bool partial() const { return !m_partial.empty(); }

private:
    std::string m_partial;
};

} // namespace FaultLines
