// What the key-bit-set reader and writer agree on, and the report of one read that
// vntrcctl shows (summary, warnings, dry run).
// Private to the library, its tools and its tests; not part of the API.
#pragma once

#include "area/vntrcstate_p.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace VnTrcInternal {

// Why a module name does not come back from a key-bit-set file as the same module, or
// null when it does. The store reads section names as UTF-8 and drops the blanks around
// them, and a line break would end the header: so a name must be valid UTF-8 (the
// reader cannot tell a replacement character it made from one in the name), hold no
// line break and end in no blank. The writer writes no other name; the reader registers
// no module from a section name that reads as one of them.
const char* unstorableModuleName(const QByteArray& name);

// Why a value does not read back as written, or null when it does: a value ends at the
// first "#" and loses the blanks at both ends, and a line break ends the line.
const char* unstorableValue(const QString& value);

// What one read of a key-bit-set file did, or on a dry run would do.
struct KeyBitSetReport {
    enum class File { Read, Missing, Unreadable };
    File file = File::Read;
    QString path; // the file that was looked at

    struct WordChange {
        QByteArray module;
        unsigned before = 0;
        unsigned after = 0;
        bool created = false; // registered by this read
    };
    // Every module word that changed (would change), in table order, new modules last.
    QList<WordChange> words;
    // Modules that the file names and no process has registered (registered by the
    // read, or on a dry run would be).
    QList<QByteArray> created;

    struct SettingChange {
        QString entry;
        QString before; // "" when it was not set
        bool wasSet = false;
        QString after;
    };
    // Every output setting that the file writes (would write), in the order written.
    QList<SettingChange> settings;

    int moduleSections = 0; // module sections applied
    int bitsOn = 0; // trace bits on in the words of those sections
    // Lines, sections and values that the reader could not use, one sentence each;
    // raw file text may appear in them (not escaped for a terminal).
    QList<QByteArray> warnings;
};

enum class KeyBitSetMode {
    Apply, // exactly what readTraceConfigFromFile does
    ApplyIfReadable, // the same, but nothing changes unless the file could be read
    DryRun, // nothing changes; the report says what would
};

// Reads the key bit set at path (the rules of readTraceConfigFromFile) and, when report
// is not null, fills it. 0 when no shared area is attached (nothing read), else 1.
int readKeyBitSet(const QString& path, KeyBitSetMode mode, KeyBitSetReport* report);

} // namespace VnTrcInternal
