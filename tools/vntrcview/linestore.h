// LineStore: the lines the window holds, in arrival order, in a compact form. The text
// of each line sits in large byte chunks; beside it a fixed-size entry keeps what the
// filters test (module, host, level, process, thread, kind), so that a filter runs over the
// entries and the bytes without parsing a line again.
//
// Memory per line: sizeof(LineStore::Entry) (40 bytes) plus the line's text, plus the
// chunk slack (below 1/16 of the text on average with lines far smaller than a chunk).
// The store is bounded by a line count and a byte count; the byte count covers the
// chunks and, per line, the entry and what the owner keeps beside it (perLineBytes), so
// that short or empty lines are bounded as well as long ones. Past either bound, whole
// chunks of the oldest lines are dropped, and single lines where one chunk holds them.
//
// Threading: used from the GUI thread only.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace VnTrcView {

// What a line is, for colouring and for the filters (markers pass every filter).
enum class LineKind : std::uint8_t { Normal, Warning, Error, Marker };

// The items of a line that the filters test, as the line reader found them.
struct LineKeys {
    QByteArray module; // empty: the line carries no module name
    QByteArray host; // empty: the line carries no host name
    std::uint32_t pid = 0; // 0: no process item
    std::uint32_t tid = 0; // 0: no thread item
    std::uint8_t level = 0; // 1..8, 0: no level item
    LineKind kind = LineKind::Normal;
    std::int32_t timeMs = -1; // milliseconds since midnight, -1: no time item
    std::uint32_t date = 0; // year*10000 + month*100 + day, 0: no date
    unsigned items = 0; // the line reader's items present (VnTrcLines::Item bits)
    std::uint32_t messageOffset = 0; // where the message begins in the line
    std::uint32_t messageLength = 0xFFFFFFFFu; // its length (the default: to the end)
};

class LineStore {
public:
    static constexpr std::uint16_t kNoModule = 0;
    static constexpr std::uint16_t kOtherModule = 0xFFFF; // past the bound of names
    static constexpr qsizetype kMaxLineBytes = 1 << 20; // longer lines are cut

    struct Entry {
        std::uint32_t chunk; // absolute chunk number
        std::uint32_t offset; // within the chunk
        std::uint32_t length;
        std::uint32_t pid;
        std::uint32_t tid;
        std::uint16_t module; // index into moduleName()
        std::uint16_t host; // the host's name, an index into moduleName() too
        std::uint8_t level;
        LineKind kind;
        std::uint16_t messageOffset; // the message is [messageOffset, length - messageTail)
        std::uint16_t messageTail;
        std::int32_t timeMs; // -1: no time item
        std::uint32_t date; // 0: no date
    };

    // maxBytes is at least two chunks.
    LineStore(qsizetype maxLines, qsizetype maxBytes, qsizetype perLineBytes = 0);
    ~LineStore();

    // Appends one line; returns how many of the oldest lines were dropped to make room
    // (they leave the front: index i becomes i - dropped).
    qsizetype append(const QByteArray& text, const LineKeys& keys);
    void clear();

    qsizetype size() const { return qsizetype(m_entries.size()); }
    const Entry& entry(qsizetype i) const { return m_entries[size_t(i)]; }
    // The line's bytes, valid until the next append or clear.
    const char* data(const Entry& e) const;
    // The message part of the line's bytes.
    const char* messageData(const Entry& e) const { return data(e) + e.messageOffset; }
    static std::uint32_t messageLength(const Entry& e)
    {
        return e.length - e.messageOffset - e.messageTail;
    }
    QByteArray text(qsizetype i) const;
    // The module name of an entry's module index (empty for kNoModule).
    const QByteArray& moduleName(std::uint16_t index) const;
    // Module indices whose name equals one of names, ignoring case.
    std::vector<bool> moduleMask(const QList<QByteArray>& names) const;

    qsizetype textBytes() const { return m_textBytes; }
    qsizetype chunkBytes() const { return m_chunkBytes; }
    // What the bound counts: the chunks, and per line the entry and perLineBytes.
    qsizetype heldBytes() const { return m_chunkBytes + size() * m_lineCost; }
    qsizetype maxLines() const { return m_maxLines; }
    qsizetype maxBytes() const { return m_maxBytes; }

private:
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        std::uint32_t capacity = 0;
        std::uint32_t used = 0;
    };
    static constexpr std::uint32_t kChunkBytes = 4u << 20;
    static constexpr std::size_t kMaxModules = 0xFFFE;

    std::uint16_t moduleIndex(const QByteArray& name);
    char* reserve(std::uint32_t length, std::uint32_t& chunkNumber, std::uint32_t& offset);
    qsizetype dropOldestChunk();
    bool overBound() const { return size() > m_maxLines || heldBytes() > m_maxBytes; }

    qsizetype m_maxLines;
    qsizetype m_maxBytes;
    qsizetype m_lineCost; // the entry and the owner's bytes per line
    std::deque<Entry> m_entries;
    std::deque<Chunk> m_chunks;
    std::uint32_t m_firstChunk = 0; // absolute number of m_chunks.front()
    qsizetype m_textBytes = 0;
    qsizetype m_chunkBytes = 0; // capacity of all chunks
    std::vector<QByteArray> m_moduleNames; // [0] is the empty name
    QHash<QByteArray, std::uint16_t> m_moduleIndex;
};

} // namespace VnTrcView
