// VnHmiSettingsQt: ini files in configuration directories (see vnhmisettingsqt.h).
//
// Reads take no lock: a file is only ever replaced whole, by rename, so a reader sees
// the old or the new file. A change reads, edits and replaces the file while holding an
// exclusive lock on "<file>.lock" beside it, so writers in any process serialise and no
// update is lost.
#include "vntrc/vnhmisettingsqt.h"

#include "platform/vninidocument_p.h"
#include "platform/vnplatform_p.h"
#include "vntrc/vnhmifileaccessqt.h"
#include "vntrc/vnlockedfile.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using VnPlatform::VnIniDocument;

// Larger files are refused rather than read into memory.
constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

// A key split into its file name and section.
struct SettingsKey {
    QString file; // with ".ini" added when it has no extension
    QByteArray section; // UTF-8; "" for the lines before the first header
    bool valid = false;
};

SettingsKey splitKey(const QString& key, bool exactFileName)
{
    SettingsKey k;
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    k.file = slash < 0 ? key : key.left(slash);
    if (slash >= 0)
        k.section = key.mid(slash + 1).toUtf8();
    if (k.file.isEmpty() || k.file == QLatin1String(".") || k.file == QLatin1String(".."))
        return k;
    if (!exactFileName && !k.file.contains(QLatin1Char('.')))
        k.file += QLatin1String(".ini");
    k.valid = true;
    return k;
}

bool hasLineBreak(const QByteArray& text)
{
    return text.contains('\n') || text.contains('\r') || text.contains('\0');
}

// Names that would not read back as written are refused.
bool writableSection(const QByteArray& section)
{
    return !hasLineBreak(section) && section == section.trimmed();
}

// A name that begins with a UTF-8 byte-order mark would lose it as the file's first line.
bool writableEntry(const QByteArray& entry)
{
    return !entry.isEmpty() && !hasLineBreak(entry) && entry == entry.trimmed()
        && !entry.contains('=') && !entry.startsWith('#') && !entry.startsWith(';')
        && !entry.startsWith('[') && !entry.startsWith("\xEF\xBB\xBF");
}

enum class ReadOutcome { Ok, Missing, Unreadable };

bool sharedDirectory(const QString& dir);

// Reads a whole regular file of at most kMaxFileSize bytes.
ReadOutcome readWholeFile(const QString& path, QByteArray* text)
{
    // O_NONBLOCK: a FIFO or device in place of the file must not hang the open. In a
    // directory every user may write, a symlink may lead to a file only we may read.
    const int noFollow = sharedDirectory(QFileInfo(path).absolutePath()) ? O_NOFOLLOW : 0;
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | noFollow);
    if (fd < 0)
        return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    struct stat st = {};
    ReadOutcome outcome = ReadOutcome::Ok;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
        outcome = ReadOutcome::Unreadable;
    } else {
        text->clear();
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                text->append(buf, int(n));
                if (text->size() > kMaxFileSize) {
                    outcome = ReadOutcome::Unreadable;
                    break;
                }
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n < 0)
                    outcome = ReadOutcome::Unreadable;
                break;
            }
        }
    }
    ::close(fd);
    return outcome;
}

// A directory that every user may write is shared: files made there are opened to all,
// as the files of the trace directory must be.
bool sharedDirectory(const QString& dir)
{
    struct stat st = {};
    return ::stat(QFile::encodeName(dir).constData(), &st) == 0 && (st.st_mode & S_IWOTH);
}

// Replaces path by a file holding text: temporary file in the same directory, then
// rename. An existing file keeps its permissions.
bool replaceFile(const QString& path, const QByteArray& text)
{
    static std::atomic<unsigned> counter { 0 };
    const QByteArray target = QFile::encodeName(path);
    struct stat old = {};
    const bool existed = ::stat(target.constData(), &old) == 0;
    const bool shared = sharedDirectory(QFileInfo(path).absolutePath());

    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + ".tmp." + QByteArray::number(::getpid()) + "."
            + QByteArray::number(counter.fetch_add(1));
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = VnPlatform::writeAll(fd, text.constData(), size_t(text.size()));
    if (existed)
        ::fchmod(fd, old.st_mode & 07777);
    else if (shared)
        ::fchmod(fd, 0777);
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.constData(), target.constData()) == 0)
        return true;
    ::unlink(temp.constData());
    return false;
}

// The exclusive lock of a settings file's writers, held for the object's life.
class WriterLock {
public:
    explicit WriterLock(const QString& path)
        : m_file(path + QLatin1String(".lock"))
    {
        if (!m_file.open(QIODevice::ReadWrite))
            return;
        struct stat st = {};
        if (::fstat(m_file.handle(), &st) == 0 && st.st_size == 0
            && sharedDirectory(QFileInfo(m_file.fileName()).absolutePath()))
            ::fchmod(m_file.handle(), 0777); // new: other users' writers must open it too
        m_file.lock(VnPlatform::QtLockedFile::WriteLock, true);
    }
    bool held() const { return m_file.isLocked(); }

private:
    VnPlatform::QtLockedFile m_file;
};

QStringList defaultDirectories()
{
    QStringList dirs;
    const QStringList hmi = VnHmiFileAccessQt().hmiDirectories();
    for (qsizetype i = hmi.size() - 1; i >= 0; --i)
        dirs.append(hmi[i] + QLatin1String("/cfg"));
    if (dirs.isEmpty())
        dirs.append(QDir::currentPath());
    return dirs;
}

} // namespace

VnHmiSettingsQt::VnHmiSettingsQt()
    : m_directories(defaultDirectories())
{
}

VnHmiSettingsQt::VnHmiSettingsQt(const QString& directory)
    : m_directories(QStringList { directory.isEmpty() ? QDir::currentPath() : directory })
    , m_explicitDirectory(true)
{
}

VnHmiSettingsQt::~VnHmiSettingsQt() = default;

long VnHmiSettingsQt::defineConfigDirectories(const QStringList& directories)
{
    QStringList dirs;
    for (const QString& d : directories)
        if (!d.isEmpty())
            dirs.append(d);
    m_directories = dirs.isEmpty() ? defaultDirectories() : dirs;
    m_explicitDirectory = !dirs.isEmpty();
    return Ok;
}

void VnHmiSettingsQt::setExactFileNames(bool exact)
{
    m_exactFileNames = exact;
}

QString VnHmiSettingsQt::filePath(const QString& key) const
{
    const SettingsKey k = splitKey(key, m_exactFileNames);
    if (!k.valid)
        return QString();
    for (const QString& dir : m_directories) {
        const QString path = dir + QLatin1Char('/') + k.file;
        if (QFileInfo::exists(path))
            return path;
    }
    return m_directories.value(0) + QLatin1Char('/') + k.file;
}

// Reads the file of key; FileMissing when it is absent, not a regular file or too large.
static long loadDocument(const QString& path, VnIniDocument* doc)
{
    if (path.isEmpty())
        return VnHmiSettingsQt::FileMissing;
    QByteArray text;
    if (readWholeFile(path, &text) != ReadOutcome::Ok)
        return VnHmiSettingsQt::FileMissing;
    *doc = VnIniDocument(text);
    return VnHmiSettingsQt::Ok;
}

struct VnHmiSettingsQt::ReadCache {
    QString path;
    struct stat st = {};
    VnIniDocument doc;
};

static bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

long VnHmiSettingsQt::loadCached(const QString& path, std::shared_ptr<const ReadCache>* out)
{
    // The stat comes before the read: a file replaced in between is read again next time.
    struct stat st = {};
    const bool statted = !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0;
    if (statted && m_readCache && m_readCache->path == path && sameFile(m_readCache->st, st)) {
        *out = m_readCache;
        return Ok;
    }
    auto fresh = std::make_shared<ReadCache>();
    if (const long rc = loadDocument(path, &fresh->doc); rc < 0) {
        m_readCache.reset();
        return rc;
    }
    fresh->path = path;
    fresh->st = st;
    m_readCache = statted ? fresh : nullptr;
    *out = fresh;
    return Ok;
}

long VnHmiSettingsQt::readConfigEntry(const QString& key, const QString& entry, QVariant& value)
{
    std::shared_ptr<const ReadCache> cached;
    if (const long rc = loadCached(filePath(key), &cached); rc < 0)
        return rc;
    const VnIniDocument& doc = cached->doc;
    QByteArray raw;
    if (!doc.value(splitKey(key, m_exactFileNames).section, entry.toUtf8(), &raw))
        return EntryMissing;
    value = QVariant(QString::fromUtf8(raw));
    return Ok;
}

long VnHmiSettingsQt::listSections(
    const QString& key, QStringList& names, HmiVnCaseSensitivity sensitivity)
{
    names.clear();
    std::shared_ptr<const ReadCache> cached;
    if (const long rc = loadCached(filePath(key), &cached); rc < 0)
        return rc;
    const VnIniDocument& doc = cached->doc;
    const QString section = QString::fromUtf8(splitKey(key, m_exactFileNames).section);
    const QString prefix = section.isEmpty() ? QString() : section + QLatin1Char('/');
    const Qt::CaseSensitivity cs
        = sensitivity == HmiVnCaseInsensitive ? Qt::CaseInsensitive : Qt::CaseSensitive;
    for (const QByteArray& raw : doc.sections()) {
        const QString name = QString::fromUtf8(raw);
        if (!name.startsWith(prefix, cs) || name.size() == prefix.size())
            continue;
        const QString below = name.mid(prefix.size());
        if (!names.contains(below, cs))
            names.append(below);
    }
    return Ok;
}

long VnHmiSettingsQt::listUnreadableLines(const QString& key, QList<UnreadableLine>& lines)
{
    lines.clear();
    std::shared_ptr<const ReadCache> cached;
    if (const long rc = loadCached(filePath(key), &cached); rc < 0)
        return rc;
    for (const VnIniDocument::UnreadableLine& line : cached->doc.unreadableLines())
        lines.append(UnreadableLine { line.number, line.text, line.header, line.skippedEntries });
    return Ok;
}

long VnHmiSettingsQt::listEntries(const QString& key, QStringList& names)
{
    names.clear();
    std::shared_ptr<const ReadCache> cached;
    if (const long rc = loadCached(filePath(key), &cached); rc < 0)
        return rc;
    const VnIniDocument& doc = cached->doc;
    const QByteArray section = splitKey(key, m_exactFileNames).section;
    if (!doc.hasSection(section))
        return EntryMissing;
    for (const QByteArray& raw : doc.keys(section))
        names.append(QString::fromUtf8(raw));
    return Ok;
}

// Runs change on the document of path under the writers' lock and replaces the file when
// change returns Ok. A missing file counts as empty when createMissing is true.
template <typename Change>
static long changeDocument(const QString& path, bool createMissing, Change&& change)
{
    if (path.isEmpty())
        return VnHmiSettingsQt::WriteFailed;
    if (!createMissing && !QFileInfo::exists(path))
        return VnHmiSettingsQt::FileMissing; // and no lock file is left behind
    const QString dir = QFileInfo(path).absolutePath();
    if (createMissing && !QDir().mkpath(dir))
        return VnHmiSettingsQt::WriteFailed;
    WriterLock lock(path);
    if (!lock.held())
        return VnHmiSettingsQt::WriteFailed;
    QByteArray text;
    switch (readWholeFile(path, &text)) {
    case ReadOutcome::Ok:
        break;
    case ReadOutcome::Missing:
        if (!createMissing)
            return VnHmiSettingsQt::FileMissing;
        break;
    case ReadOutcome::Unreadable:
        return createMissing ? VnHmiSettingsQt::WriteFailed : VnHmiSettingsQt::FileMissing;
    }
    VnIniDocument doc(text);
    const long rc = change(doc);
    if (rc < 0)
        return rc;
    return replaceFile(path, doc.text()) ? VnHmiSettingsQt::Ok : VnHmiSettingsQt::WriteFailed;
}

long VnHmiSettingsQt::writeEntry(const QString& key, const QString& entry, const QVariant& value)
{
    const SettingsKey k = splitKey(key, m_exactFileNames);
    const QByteArray name = entry.toUtf8();
    const QByteArray text = value.toString().toUtf8();
    if (!k.valid || !writableSection(k.section) || !writableEntry(name) || hasLineBreak(text))
        return WriteFailed;
    return changeDocument(filePath(key), true, [&](VnIniDocument& doc) {
        doc.setValue(k.section, name, text.trimmed());
        return long(Ok);
    });
}

long VnHmiSettingsQt::deleteEntry(const QString& key, const QString& entry)
{
    const SettingsKey k = splitKey(key, m_exactFileNames);
    if (!k.valid)
        return FileMissing;
    const QByteArray name = entry.toUtf8();
    return changeDocument(filePath(key), false, [&](VnIniDocument& doc) {
        return doc.removeEntry(k.section, name) ? long(Ok) : long(EntryMissing);
    });
}

long VnHmiSettingsQt::deleteSection(const QString& key)
{
    const SettingsKey k = splitKey(key, m_exactFileNames);
    if (!k.valid)
        return FileMissing;
    return changeDocument(filePath(key), false, [&](VnIniDocument& doc) {
        bool removed = doc.removeSection(k.section);
        if (!k.section.isEmpty()) {
            const QByteArray prefix = k.section + '/';
            for (const QByteArray& s : doc.sections())
                if (s.startsWith(prefix))
                    removed = doc.removeSection(s) || removed;
        }
        return removed ? long(Ok) : long(EntryMissing);
    });
}
