// VnHmiSettingsQt: the HMI settings store, ini files in a configuration directory.
//
// A settings key names a file (".ini" is added when the name has no extension, unless
// the store is told to take file names exactly) and,
// after the first "/", optionally a section, which may itself contain "/":
// "vntrccfg/config", "vntrc_keybitset.ini/KeyBitSetCommon". Sections and entries are
// case-sensitive. Values are returned raw, as stored.
//
// Result codes: >= 0 success; VnHmiSettingsQt::FileMissing (-1) the file does not exist
// or cannot be read; EntryMissing (-2) the section or entry does not exist;
// WriteFailed (-3) the file could not be written.
//
// Threading: an object is used by one thread at a time. Writers in any number of
// threads and processes may change one file at once: each write is a
// read-modify-replace under an exclusive lock, so no update is lost and no reader
// sees a torn file.
#pragma once

#include "vntrc/vntrcstd.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

#include "vntrc/vntrc_export.h"

enum HmiVnCaseSensitivity { HmiVnCaseSensitive = 0, HmiVnCaseInsensitive = 1 };

class VNTRC_EXPORT VnHmiSettingsQt {
public:
    enum Result : long { Ok = 0, FileMissing = -1, EntryMissing = -2, WriteFailed = -3 };

    // Files live in the configuration directories: those given with
    // defineConfigDirectories, else the "cfg" directories of the HMI directories (the
    // last one first), else the current directory.
    VnHmiSettingsQt();
    // Files live in the given directory.
    explicit VnHmiSettingsQt(const QString& directory);
    virtual ~VnHmiSettingsQt();

    long defineConfigDirectories(const QStringList& directories);

    long readConfigEntry(const QString& key, const QString& entry, QVariant& value);
    long writeEntry(const QString& key, const QString& entry, const QVariant& value);
    long listSections(const QString& key, QStringList& names,
        HmiVnCaseSensitivity sensitivity = HmiVnCaseSensitive);
    long listEntries(const QString& key, QStringList& names);
    long deleteEntry(const QString& key, const QString& entry);
    long deleteSection(const QString& key);

    // Keys name their file exactly: no ".ini" is added to a file name without a dot.
    // For files that a user names by path (key bit sets), where the name is the file.
    void setExactFileNames(bool exact);

    // The lines of the file of key that are neither blank, comment, section header nor
    // entry, in file order. A line that begins with "[" but is no header makes the
    // entries after it, up to the next header, belong to no section: they are skipped.
    struct UnreadableLine {
        int number = 0; // 1 for the first line
        QByteArray text; // as read, without the line end
        bool header = false; // a bad section header
        int skippedEntries = 0; // for a bad header: the entries skipped after it
    };
    long listUnreadableLines(const QString& key, QList<UnreadableLine>& lines);

    // The path of the file that a key names (the first directory that holds it, else
    // where it would be written).
    QString filePath(const QString& key) const;

private:
    struct ReadCache;
    // The parsed file of the latest read, reused while the file on disk is unchanged
    // (same inode, size and modification time), so that many reads of one file parse
    // it once.
    long loadCached(const QString& path, std::shared_ptr<const ReadCache>* out);

    std::shared_ptr<const ReadCache> m_readCache;
    QStringList m_directories;
    bool m_explicitDirectory = false;
    bool m_exactFileNames = false;
};
