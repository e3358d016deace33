// VnIniDocument: the lines of one settings file, parsed, changed in place and written
// back with every line the change does not touch kept byte for byte.
// Private to the library, its tools and its tests; not part of the API.
//
// Format: "[name]" starts a section (blanks around the name are dropped); "key = value"
// is an entry (blanks around key and value are dropped, the value is otherwise raw);
// lines whose first non-blank character is "#" or ";" are comments; anything else is
// kept but ignored. A line that begins with "[" but is no header ("[name", "[name] x")
// starts a stretch that belongs to no section: its entries are skipped up to the next
// header, so that they never land in the section before. A UTF-8 byte-order mark at
// the start is not part of the first line (and is kept when the text is written back).
// Lines before the first section header form the section "". Names
// are compared byte for byte in UTF-8 (case-sensitive). When a section or an entry
// occurs more than once, the first entry counts for reading and changing.
//
// Threading: a plain value; one thread at a time.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

namespace VnPlatform {

class VnIniDocument {
public:
    // Splits text into lines ("\n"; a "\r" before it is part of the line's blanks).
    explicit VnIniDocument(const QByteArray& text = QByteArray());

    // The file's text; every line ends with "\n".
    QByteArray text() const;

    // Value of the first entry key of section; false when there is none.
    bool value(const QByteArray& section, const QByteArray& key, QByteArray* value) const;
    bool hasSection(const QByteArray& section) const;
    // Section names in order of first appearance, each once; "" is not listed.
    QList<QByteArray> sections() const;
    // Keys of section in order of first appearance, each once.
    QList<QByteArray> keys(const QByteArray& section) const;

    // A line that is neither blank, comment, header nor entry.
    struct UnreadableLine {
        int number = 0; // 1 for the first line
        QByteArray text; // as read, without the line end
        bool header = false; // begins with "[": the entries after it are skipped
        int skippedEntries = 0; // for a header: entries up to the next header
    };
    QList<UnreadableLine> unreadableLines() const;

    // Replaces the first entry key of section, or adds it after the last entry of the
    // section (a new section is added at the end of the file).
    void setValue(const QByteArray& section, const QByteArray& key, const QByteArray& value);
    // Removes every entry key of section; false when there was none.
    bool removeEntry(const QByteArray& section, const QByteArray& key);
    // Removes every occurrence of section: its header and its lines up to its last entry.
    // Section "" loses its entries only. False when the section does not exist.
    bool removeSection(const QByteArray& section);

private:
    enum class Kind { Blank, Comment, Section, Entry, Malformed, BadHeader };
    struct Line {
        QByteArray raw; // the line as read, without "\n"
        Kind kind = Kind::Blank;
        QByteArray name; // section name or entry key
        QByteArray value; // entry value
    };

    static Line parse(const QByteArray& raw);
    static Line entryLine(const QByteArray& key, const QByteArray& value);
    // Index of the first entry key of section, or -1.
    int findEntry(const QByteArray& section, const QByteArray& key) const;
    // Calls f(index, line, sectionOfLine) for every line; sectionOfLine is null for the
    // lines after a bad header.
    template <typename F> void forEachLine(F&& f) const;

    QList<Line> m_lines;
    QByteArray m_byteOrderMark; // "" or the UTF-8 mark the text began with
    // First entry of each section and key, for value(); built on first use, dropped by
    // every change.
    mutable QHash<QByteArray, int> m_index;
    mutable bool m_indexValid = false;
};

} // namespace VnPlatform
