// VnIniDocument: parsing and in-place changes of settings files (see vninidocument_p.h).
#include "platform/vninidocument_p.h"

namespace VnPlatform {

namespace {
// The array also holds a terminating NUL, so the mark's length is given separately below instead
// of taken with sizeof.
const char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";
constexpr qsizetype kUtf8ByteOrderMarkSize = 3;
} // namespace

VnIniDocument::VnIniDocument(const QByteArray& text)
{
    qsizetype start = 0;
    if (text.startsWith(kUtf8ByteOrderMark)) {
        m_byteOrderMark = text.left(kUtf8ByteOrderMarkSize);
        start = kUtf8ByteOrderMarkSize;
        // The mark alone is a first line without text.
        if (start == text.size())
            m_lines.append(parse(QByteArray()));
    }
    // A final newline adds no extra line: "a\n" gives one line, while "a\n\nb" gives three with a
    // blank one in the middle. Without a final newline, start ends one past the size, which also
    // stops the loop.
    while (start < text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size(); // a last line without a final newline
        m_lines.append(parse(text.mid(start, end - start)));
        start = end + 1;
    }
}

VnIniDocument::Line VnIniDocument::parse(const QByteArray& raw)
{
    Line line;
    line.raw = raw;
    // Only the classification uses the trimmed copy. A "\r" or indentation stays in raw, which
    // text() writes back.
    const QByteArray t = raw.trimmed();
    if (t.isEmpty()) {
        line.kind = Kind::Blank;
    } else if (t.startsWith('#') || t.startsWith(';')) {
        line.kind = Kind::Comment;
    } else if (t.startsWith('[')) {
        // "[]" is a header with an empty name, so the entries after it belong to section "", like
        // those before the first header.
        if (t.size() >= 2 && t.endsWith(']')) {
            line.kind = Kind::Section;
            line.name = t.mid(1, t.size() - 2).trimmed();
        } else {
            line.kind = Kind::BadHeader;
        }
    } else {
        // The first "=" splits the line: "a = b=c" gives key "a" and value "b=c". A line without
        // "=" or starting with it has no key and is malformed.
        const qsizetype eq = t.indexOf('=');
        line.name = eq > 0 ? t.left(eq).trimmed() : QByteArray();
        if (line.name.isEmpty()) {
            line.kind = Kind::Malformed;
            line.name.clear();
        } else {
            line.kind = Kind::Entry;
            line.value = t.mid(eq + 1).trimmed();
        }
    }
    return line;
}

VnIniDocument::Line VnIniDocument::entryLine(const QByteArray& key, const QByteArray& value)
{
    // Going through parse() stores name and value trimmed, just as reading the written file again
    // would give them.
    return parse(key + " = " + value);
}

QByteArray VnIniDocument::text() const
{
    QByteArray out = m_byteOrderMark;
    for (const Line& line : m_lines) {
        out += line.raw;
        out += '\n';
    }
    return out;
}

template <typename F> void VnIniDocument::forEachLine(F&& f) const
{
    // The empty name and inSection = true put the lines before the first header into section "".
    QByteArray section;
    bool inSection = true;
    for (int i = 0; i < m_lines.size(); ++i) {
        const Line& line = m_lines[i];
        if (line.kind == Kind::Section) {
            section = line.name;
            inSection = true;
        } else if (line.kind == Kind::BadHeader) {
            inSection = false;
        }
        // The section is updated before the call, so a header line is reported with its own name
        // and a bad header with null. The pointer refers to a local and must not be kept after the
        // callback.
        f(i, line, inSection ? &section : nullptr);
    }
}

int VnIniDocument::findEntry(const QByteArray& section, const QByteArray& key) const
{
    // The walk cannot stop early, so the found < 0 test is what keeps the first match. It reads
    // m_lines directly and works while the index is invalid.
    int found = -1;
    forEachLine([&](int i, const Line& line, const QByteArray* s) {
        if (found < 0 && line.kind == Kind::Entry && s && *s == section && line.name == key)
            found = i;
    });
    return found;
}

bool VnIniDocument::value(const QByteArray& section, const QByteArray& key, QByteArray* value) const
{
    if (!m_indexValid) {
        m_index.clear();
        forEachLine([&](int i, const Line& line, const QByteArray* s) {
            if (line.kind != Kind::Entry || s == nullptr)
                return;
            // The NUL keeps the two parts apart: without it, section "a" with key "bc" and section
            // "ab" with key "c" would share one slot.
            const QByteArray k = *s + '\0' + line.name;
            if (!m_index.contains(k)) // the first entry counts
                m_index.insert(k, i);
        });
        m_indexValid = true;
    }
    const int i = m_index.value(section + '\0' + key, -1);
    if (i < 0)
        return false;
    // A null pointer makes this a plain test for existence.
    if (value)
        *value = m_lines[i].value;
    return true;
}

bool VnIniDocument::hasSection(const QByteArray& section) const
{
    if (section.isEmpty())
        return true;
    for (const Line& line : m_lines)
        if (line.kind == Kind::Section && line.name == section)
            return true;
    return false;
}

QList<QByteArray> VnIniDocument::sections() const
{
    QList<QByteArray> names;
    for (const Line& line : m_lines)
        if (line.kind == Kind::Section && !line.name.isEmpty() && !names.contains(line.name))
            names.append(line.name);
    return names;
}

QList<QByteArray> VnIniDocument::keys(const QByteArray& section) const
{
    QList<QByteArray> names;
    forEachLine([&](int, const Line& line, const QByteArray* s) {
        if (line.kind == Kind::Entry && s && *s == section && !names.contains(line.name))
            names.append(line.name);
    });
    return names;
}

QList<VnIniDocument::UnreadableLine> VnIniDocument::unreadableLines() const
{
    QList<UnreadableLine> found;
    // Indexes found, not m_lines. For "[x", "a=1", "junk", "[y]", "b=2" it stays 0: "a=1" raises
    // the count to 1, and "b=2" is not counted because its section is not null.
    qsizetype badHeader = -1; // the bad header whose stretch this is, in found
    forEachLine([&](int i, const Line& line, const QByteArray* s) {
        if (line.kind == Kind::BadHeader)
            badHeader = found.size();
        if (line.kind == Kind::Malformed || line.kind == Kind::BadHeader)
            found.append(UnreadableLine { i + 1, line.raw, line.kind == Kind::BadHeader, 0 });
        else if (line.kind == Kind::Entry && s == nullptr && badHeader >= 0)
            ++found[badHeader].skippedEntries;
    });
    return found;
}

void VnIniDocument::setValue(
    const QByteArray& section, const QByteArray& key, const QByteArray& value)
{
    // The index stores line positions, which an insertion shifts, and value() must rebuild it.
    m_indexValid = false;
    const int existing = findEntry(section, key);
    if (existing >= 0) {
        m_lines[existing] = entryLine(key, value);
        return;
    }
    // After the last entry (or header) of the section's last occurrence.
    int insertAt = -1;
    int firstHeader = -1;
    forEachLine([&](int i, const Line& line, const QByteArray* s) {
        // A bad header ends the section "" as well.
        if ((line.kind == Kind::Section || line.kind == Kind::BadHeader) && firstHeader < 0)
            firstHeader = i;
        // With "[a]", "x = 1", "", "[b]", a new key of "a" gets index 2, ahead of the blank line.
        // Counting the header too gives a section without entries a place.
        if (s && *s == section && (line.kind == Kind::Entry || line.kind == Kind::Section))
            insertAt = i + 1;
    });
    // Section "" has no header to follow. Without entries, its first one goes right before the
    // first header, good or bad, or at the end if there is none.
    if (insertAt < 0 && section.isEmpty())
        insertAt = firstHeader >= 0 ? firstHeader : int(m_lines.size());
    if (insertAt >= 0) {
        m_lines.insert(insertAt, entryLine(key, value));
        return;
    }
    // A blank line separates the new section from what precedes it; an empty document gets none.
    if (!m_lines.isEmpty() && m_lines.last().kind != Kind::Blank)
        m_lines.append(parse(QByteArray()));
    m_lines.append(parse("[" + section + "]"));
    m_lines.append(entryLine(key, value));
}

bool VnIniDocument::removeEntry(const QByteArray& section, const QByteArray& key)
{
    m_indexValid = false;
    // Duplicates go too; otherwise the next one would become the value that is read.
    QList<int> doomed;
    forEachLine([&](int i, const Line& line, const QByteArray* s) {
        if (line.kind == Kind::Entry && s && *s == section && line.name == key)
            doomed.append(i);
    });
    // Going backwards keeps the remaining positions right: with 1 and 3 doomed, removing 1 first
    // would move the other to 2.
    for (qsizetype k = doomed.size() - 1; k >= 0; --k)
        m_lines.removeAt(doomed[k]);
    return !doomed.isEmpty();
}

bool VnIniDocument::removeSection(const QByteArray& section)
{
    m_indexValid = false;
    if (section.isEmpty()) {
        // keys() returns its own list, so removing lines during the loop is harmless. The line
        // count then tells whether anything went.
        const qsizetype before = m_lines.size();
        for (const QByteArray& key : keys(section))
            removeEntry(section, key);
        return m_lines.size() != before;
    }
    if (!hasSection(section))
        return false;
    // Each occurrence runs from its header to its last entry; comments and blank lines
    // after that may belong to what follows and stay.
    QList<Line> kept;
    int i = 0;
    while (i < m_lines.size()) {
        const Line& line = m_lines[i];
        if (line.kind != Kind::Section || line.name != section) {
            kept.append(line);
            ++i;
            continue;
        }
        // For "[a]", "x=1", "# c", "y=2", "", "[b]", end becomes 4: the comment between the
        // entries goes, the blank line stays. Without entries only the header goes. Malformed
        // lines count as content here, and a bad header ends the run because what follows it
        // belongs to no section.
        int end = i + 1; // one past the last line removed
        for (int j = i + 1; j < m_lines.size() && m_lines[j].kind != Kind::Section
             && m_lines[j].kind != Kind::BadHeader;
             ++j)
            if (m_lines[j].kind == Kind::Entry || m_lines[j].kind == Kind::Malformed)
                end = j + 1;
        i = end;
    }
    m_lines = kept;
    return true;
}

} // namespace VnPlatform
