// Shared by the ring and formatting tests and their helper program: a reader that
// drains the ring of this process's area, tagged test lines whose every 253-byte piece
// names its writer, line and piece, and a PATH without the trace server (so that no
// server starts and takes the lines away from the test's own reader).
#pragma once

#include "area/vntrcatomic_p.h"
#include "area/vntrcprivate_p.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace RingTest {

constexpr int kPiece = 253;

// Removes the directories of the built trace server from PATH. Runs before main in the
// programs that include this header, long before their first trace line.
inline bool dropServerFromPath()
{
    const char* path = getenv("PATH");
    if (!path)
        return false;
    std::string in(path), out;
    size_t start = 0;
    while (start <= in.size()) {
        size_t end = in.find(':', start);
        if (end == std::string::npos)
            end = in.size();
        const std::string dir = in.substr(start, end - start);
        if (dir.find("vntrcsvc") == std::string::npos) {
            if (!out.empty())
                out += ':';
            out += dir;
        }
        start = end + 1;
    }
    setenv("PATH", out.c_str(), 1);
    return true;
}
inline const bool g_pathCleared = dropServerFromPath();

// The library's own trace object (the reader works on it).
inline VnTrc* own()
{
    return VnTrc::vnTrcObj()();
}

// The next piece or marker, or an empty optional value (-1) as a null string.
inline int getPiece(std::string* out)
{
    char buffer[300];
    const int n = VnTrcPrivate::get(own(), buffer);
    if (n >= 0)
        out->assign(buffer, size_t(n));
    return n;
}

// Everything the ring holds now, one entry per piece or marker.
inline std::vector<std::string> drainPieces()
{
    std::vector<std::string> pieces;
    std::string p;
    while (getPiece(&p) >= 0)
        pieces.push_back(p);
    return pieces;
}

// Joins pieces into lines (each ends with "\n"); markers stand as entries of their own.
inline std::vector<std::string> joinLines(const std::vector<std::string>& pieces)
{
    std::vector<std::string> lines;
    std::string current;
    for (const std::string& p : pieces) {
        if (p == ">>>> TRACE DATA LOST HERE <<<<" || p == " >>> INCOMPLETE TRACE HERE <<<\n") {
            lines.push_back(p);
            continue;
        }
        current += p;
        if (!current.empty() && current.back() == '\n') {
            lines.push_back(current);
            current.clear();
        }
    }
    if (!current.empty())
        lines.push_back(current);
    return lines;
}

inline std::vector<std::string> drainLines()
{
    return joinLines(drainPieces());
}

// Ring counters of the attached area.
inline int writeCounter()
{
    return VnAtomic::load(VnTrc_::g_pTrace->iRingIndices) / 65536;
}
inline int readCounter()
{
    return VnAtomic::load(VnTrc_::g_pTrace->iRingIndices) % 65536;
}
inline int lineCount()
{
    return VnAtomic::load(VnTrc_::g_pTrace->iLineCount);
}

// Length of line `seq` of a writer: single pieces and lines of up to 4 pieces.
// The last piece keeps room for its tag.
inline int taggedLength(int seq)
{
    int length = 24 + (seq * 97) % 900;
    if (length % kPiece != 0 && length % kPiece < 20)
        length += 20;
    return length;
}

// Line `seq` of writer `id`: every piece starts with "<id>:<seq>:<piece>|", the rest
// is filler derived from the tag, the last byte is "\n".
inline std::string taggedLine(int id, int seq)
{
    const int length = taggedLength(seq);
    std::string line;
    line.reserve(size_t(length));
    for (int piece = 0; int(line.size()) < length; ++piece) {
        char tag[40];
        snprintf(tag, sizeof tag, "%d:%d:%d|", id, seq, piece);
        std::string chunk = tag;
        while (chunk.size() < size_t(kPiece))
            chunk += char('a' + (id * 7 + seq + int(chunk.size())) % 26);
        line += chunk;
    }
    line.resize(size_t(length));
    line.back() = '\n';
    return line;
}

// Tag of a piece: writer, line and piece index; false when the piece has none.
inline bool pieceTag(const std::string& piece, int* id, int* seq, int* index)
{
    return sscanf(piece.c_str(), "%d:%d:%d|", id, seq, index) == 3;
}

} // namespace RingTest
