// libFuzzer target: the parser of the settings files and the store on top of it.
//
// The input is split at its first 0x00 byte: before it the text of a settings file,
// after it an edit (section, key and value, separated by 0x01 bytes). Checked for every
// input:
//  - the parsed file writes back byte for byte (a last line gains its "\n");
//  - parsing the written text again gives the same sections, keys and values;
//  - an edit (set, remove entry, remove section, chosen by the edit's first byte)
//    changes only what it names: every other section's first value of every key reads
//    back as before;
//  - the store (VnHmiSettingsQt) on the same text as a file lists the parser's sections
//    and reads their values, and a value written through the store reads back as
//    written (trimmed) while every other entry stays.
// Any difference aborts, which libFuzzer reports with the input.
#include "platform/vninidocument_p.h"
#include "vntrc/vnhmisettingsqt.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

using VnPlatform::VnIniDocument;

namespace {

using Entries = QMap<std::pair<QByteArray, QByteArray>, QByteArray>;

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "fuzz_settings: %s\n", what);
    abort();
}

// Every (section, key) -> first value of a document, section "" included.
Entries entriesOf(const VnIniDocument& doc)
{
    Entries all;
    QList<QByteArray> sections = doc.sections();
    sections.prepend(QByteArray());
    for (const QByteArray& s : sections) {
        for (const QByteArray& k : doc.keys(s)) {
            QByteArray v;
            if (!doc.value(s, k, &v))
                fail("a listed key has no value");
            all.insert({ s, k }, v);
        }
    }
    return all;
}

// Names that the store would accept for writing (its own rules, repeated here so that
// the edit exercises the paths that real callers reach).
bool lineFree(const QByteArray& t)
{
    return !t.contains('\n') && !t.contains('\r') && !t.contains('\0');
}
bool plainSection(const QByteArray& s)
{
    return lineFree(s) && s == s.trimmed();
}
bool plainKey(const QByteArray& k)
{
    return !k.isEmpty() && lineFree(k) && k == k.trimmed() && !k.contains('=') && !k.startsWith('#')
        && !k.startsWith(';') && !k.startsWith('[') && !k.startsWith("\xEF\xBB\xBF");
}

struct Edit {
    int kind = 0; // 0 set, 1 remove entry, 2 remove section
    QByteArray section, key, value;
};

Edit editFrom(const QByteArray& tail)
{
    Edit e;
    if (tail.isEmpty())
        return e;
    e.kind = uint8_t(tail[0]) % 3;
    const QList<QByteArray> parts = tail.mid(1).split('\x01');
    e.section = parts.value(0);
    e.key = parts.value(1);
    e.value = parts.value(2);
    return e;
}

void checkRoundTrip(const QByteArray& text, const VnIniDocument& doc)
{
    QByteArray expected = text;
    if (!expected.isEmpty() && !expected.endsWith('\n'))
        expected += '\n';
    if (doc.text() != expected)
        fail("the document does not write back as read");
    const VnIniDocument again(doc.text());
    if (again.sections() != doc.sections() || entriesOf(again) != entriesOf(doc))
        fail("parsing the written text gives another document");
}

void checkEdit(const VnIniDocument& before, const Edit& e)
{
    VnIniDocument doc = before;
    Entries expected = entriesOf(before);
    if (e.kind == 0) {
        if (!plainSection(e.section) || !plainKey(e.key) || !lineFree(e.value))
            return;
        doc.setValue(e.section, e.key, e.value.trimmed());
        expected[{ e.section, e.key }] = e.value.trimmed();
    } else if (e.kind == 1) {
        const bool had = expected.remove({ e.section, e.key }) > 0;
        if (doc.removeEntry(e.section, e.key) != had)
            fail("removeEntry reports the wrong outcome");
    } else {
        if (!lineFree(e.section))
            return;
        doc.removeSection(e.section);
        for (auto it = expected.begin(); it != expected.end();)
            it = it.key().first == e.section ? expected.erase(it) : std::next(it);
    }
    const VnIniDocument reread(doc.text());
    if (entriesOf(reread) != expected)
        fail("an edit changed what it does not name");
    if (e.kind == 2 && !e.section.isEmpty() && reread.hasSection(e.section))
        fail("a removed section is still there");
}

// The store on the text as a file "fuzz.ini" of a directory of its own.
void checkStore(const QByteArray& text, const VnIniDocument& doc, const Edit& e)
{
    static const QString dir = QDir::tempPath() + "/fuzz-settings-" + QString::number(getpid());
    static const bool made = QDir().mkpath(dir);
    if (!made)
        fail("cannot make the store's directory");
    const QString path = dir + "/fuzz.ini";
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail("cannot write the settings file");
        f.write(text);
    }
    VnHmiSettingsQt store(dir);
    QStringList names;
    if (store.listSections("fuzz", names) != VnHmiSettingsQt::Ok)
        fail("listSections fails on an existing file");
    QList<QByteArray> utf8Sections;
    for (const QByteArray& s : doc.sections())
        if (QString::fromUtf8(s).toUtf8() == s) // the store speaks UTF-16
            utf8Sections.append(s);
    for (const QByteArray& s : utf8Sections)
        if (!names.contains(QString::fromUtf8(s)))
            fail("listSections misses a section");
    const Entries entries = entriesOf(doc);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const auto& [s, k] = it.key();
        if (QString::fromUtf8(s).toUtf8() != s || QString::fromUtf8(k).toUtf8() != k
            || QString::fromUtf8(it.value()).toUtf8() != it.value())
            continue;
        QVariant v; // "fuzz/a/b" names section "a/b" of fuzz.ini; "fuzz/" the lines before any
        if (store.readConfigEntry("fuzz/" + QString::fromUtf8(s), QString::fromUtf8(k), v) != 0)
            fail("readConfigEntry misses an entry");
        if (v.toString() != QString::fromUtf8(it.value()))
            fail("readConfigEntry returns another value");
    }
    if (e.kind != 0 || e.section.isEmpty() || !plainSection(e.section) || !plainKey(e.key)
        || !lineFree(e.value) || QString::fromUtf8(e.section).toUtf8() != e.section
        || QString::fromUtf8(e.key).toUtf8() != e.key
        || QString::fromUtf8(e.value).toUtf8() != e.value
        // Qt's UTF-8 decoding drops a byte-order mark at the start of a text, so a value
        // that begins with U+FEFF once its blanks are cut cannot come back as written.
        || e.value.trimmed().startsWith("\xEF\xBB\xBF"))
        return;
    const QString key = "fuzz/" + QString::fromUtf8(e.section);
    if (store.writeEntry(key, QString::fromUtf8(e.key), QString::fromUtf8(e.value)) != 0)
        fail("writeEntry fails");
    QVariant v;
    if (store.readConfigEntry(key, QString::fromUtf8(e.key), v) != 0
        || v.toString().toUtf8() != e.value.trimmed())
        fail("a written value does not read back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = input.indexOf('\0');
    const QByteArray text = split < 0 ? input : input.left(split);
    const Edit edit = editFrom(split < 0 ? QByteArray() : input.mid(split + 1));

    const VnIniDocument doc(text);
    checkRoundTrip(text, doc);
    checkEdit(doc, edit);
    checkStore(text, doc, edit);
    return 0;
}
