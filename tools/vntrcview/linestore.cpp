// The compact line store: chunks of text and fixed-size entries.
#include "linestore.h"

#include <algorithm>
#include <cstring>

namespace VnTrcView {

// Keeps lines as bytes in large chunks plus one small entry per line, both queues in arrival
// order. An append copies the text into the last chunk, turns module and host names into indices
// of one shared table, queues the entry and then trims the front until both bounds hold. Entries
// carry absolute chunk numbers, so dropping a front chunk only advances m_firstChunk and leaves
// the other entries as they are. An append may drop lines, so byte pointers and line indices taken
// before it must not be used unadjusted after it.
static_assert(sizeof(LineStore::Entry) == 40, "the documented memory per line");

LineStore::LineStore(qsizetype maxLines, qsizetype maxBytes, qsizetype perLineBytes)
    : m_maxLines(std::max<qsizetype>(maxLines, 1))
    , m_maxBytes(std::max<qsizetype>(maxBytes, 2 * qsizetype(kChunkBytes)))
    , m_lineCost(qsizetype(sizeof(Entry)) + std::max<qsizetype>(perLineBytes, 0))
{
    m_moduleNames.emplace_back();
}

LineStore::~LineStore() = default;

void LineStore::clear()
{
    m_entries.clear();
    m_chunks.clear();
    m_firstChunk = 0;
    m_textBytes = 0;
    m_chunkBytes = 0;
    // Slot 0, the empty name behind kNoModule, has to survive a clear. Names are released only
    // here; dropping lines leaves the table as it is.
    m_moduleNames.resize(1);
    m_moduleIndex.clear();
}

std::uint16_t LineStore::moduleIndex(const QByteArray& name)
{
    if (name.isEmpty())
        return kNoModule;
    const auto it = m_moduleIndex.constFind(name);
    if (it != m_moduleIndex.constEnd())
        return it.value();
    // A hostile file could name millions of modules; past the bound they share one slot.
    if (m_moduleNames.size() >= kMaxModules)
        return kOtherModule;
    const auto index = std::uint16_t(m_moduleNames.size());
    m_moduleNames.push_back(name);
    m_moduleIndex.insert(name, index);
    return index;
}

const QByteArray& LineStore::moduleName(std::uint16_t index) const
{
    static const QByteArray other("?");
    if (index == kOtherModule || index >= m_moduleNames.size())
        return other;
    return m_moduleNames[index];
}

std::vector<bool> LineStore::moduleMask(const QList<QByteArray>& names) const
{
    // One flag for every 16-bit index, so an entry's index needs no range check. Slots 0 and
    // kOtherModule stay false whatever names holds.
    std::vector<bool> mask(size_t(kOtherModule) + 1, false);
    for (size_t i = 1; i < m_moduleNames.size(); ++i)
        for (const QByteArray& n : names)
            if (m_moduleNames[i].compare(n, Qt::CaseInsensitive) == 0)
                mask[i] = true;
    return mask;
}

char* LineStore::reserve(std::uint32_t length, std::uint32_t& chunkNumber, std::uint32_t& offset)
{
    // A line is never split over two chunks; what is left of the old chunk stays unused.
    if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().used < length) {
        Chunk c;
        c.capacity = std::max(kChunkBytes, length);
        c.bytes = std::make_unique_for_overwrite<char[]>(c.capacity);
        m_chunkBytes += c.capacity;
        m_chunks.push_back(std::move(c));
    }
    Chunk& c = m_chunks.back();
    chunkNumber = m_firstChunk + std::uint32_t(m_chunks.size() - 1);
    offset = c.used;
    c.used += length;
    return c.bytes.get() + offset;
}

qsizetype LineStore::dropOldestChunk()
{
    // The last chunk holds the line just appended, so it is never dropped.
    if (m_chunks.size() < 2)
        return 0;
    qsizetype dropped = 0;
    while (!m_entries.empty() && m_entries.front().chunk == m_firstChunk) {
        m_textBytes -= m_entries.front().length;
        m_entries.pop_front();
        ++dropped;
    }
    m_chunkBytes -= m_chunks.front().capacity;
    m_chunks.pop_front();
    ++m_firstChunk;
    return dropped;
}

qsizetype LineStore::append(const QByteArray& text, const LineKeys& keys)
{
    const auto length = std::uint32_t(std::min<qsizetype>(text.size(), kMaxLineBytes));
    Entry e {};
    char* to = reserve(length, e.chunk, e.offset);
    std::memcpy(to, text.constData(), length);
    e.length = length;
    e.pid = keys.pid;
    e.tid = keys.tid;
    e.module = moduleIndex(keys.module);
    e.host = moduleIndex(keys.host);
    e.level = keys.level <= 8 ? keys.level : 0;
    e.kind = keys.kind;
    e.timeMs = keys.timeMs;
    e.date = keys.date;
    // Offsets past 16 bits (never written by the formatter) search the whole line.
    constexpr std::uint32_t kMax16 = 0xFFFF;
    // The keys describe the uncut line, so both ends are checked against the stored length. With
    // length 100, offset 40 and message length 50, end is 90 and the tail 10, which
    // messageLength() turns back into 50.
    const std::uint32_t offset
        = keys.messageOffset <= std::min(length, kMax16) ? keys.messageOffset : 0;
    // Comparing with length - offset avoids a sum that could overflow; the default length
    // 0xFFFFFFFF ends up at the line's end.
    const std::uint32_t end
        = keys.messageLength <= length - offset ? offset + keys.messageLength : length;
    e.messageOffset = std::uint16_t(offset);
    e.messageTail = length - end <= kMax16 ? std::uint16_t(length - end) : 0;
    m_entries.push_back(e);
    m_textBytes += length;

    qsizetype dropped = 0;
    while (overBound() && m_chunks.size() >= 2)
        dropped += dropOldestChunk();
    // The lines left share one chunk (many short or empty ones): single lines leave
    // its front; the newest line stays.
    while (overBound() && m_entries.size() > 1) {
        m_textBytes -= m_entries.front().length;
        m_entries.pop_front();
        ++dropped;
    }
    return dropped;
}

const char* LineStore::data(const Entry& e) const
{
    // With m_firstChunk 3, an entry of chunk 5 is found in m_chunks[2].
    return m_chunks[e.chunk - m_firstChunk].bytes.get() + e.offset;
}

QByteArray LineStore::text(qsizetype i) const
{
    const Entry& e = entry(i);
    return QByteArray(data(e), qsizetype(e.length));
}

} // namespace VnTrcView
