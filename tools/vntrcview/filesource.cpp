// The trace file source: the line reader in a thread, batches to the window.
#include "filesource.h"

#include "vntrctimeorder.h"
#include "vntrctracefilereader.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <QDateTime>
#include <QMetaObject>

namespace VnTrcView {

// Reads one or several trace files in a worker thread and hands their lines to the GUI thread as
// batches. The worker runs run() for one path or runMerged() for several, and both give their
// results to post(), which fills a bounded queue under m_mutex. The first post() on an idle queue
// schedules drain() in the GUI thread, and drain() empties the queue and emits the signals. m_stop
// ends the worker, which looks at it between reads and in its waits on m_wake.
FileSource::FileSource(const QString& path, QObject* parent)
    : FileSource(QStringList { path }, parent)
{
}

FileSource::FileSource(const QStringList& paths, QObject* parent)
    : LineSource(parent)
    , m_path(paths.join(QStringLiteral(", ")))
    , m_paths(paths)
{
    // Started in the body, not the initializer list: by now the mutex, the queue and the flags
    // declared after m_thread are constructed, and the worker uses them at once.
    m_thread = QThread::create([this] { m_paths.size() > 1 ? runMerged() : run(); });
    m_thread->start();
}

FileSource::~FileSource()
{
    {
        // Set under the mutex so that a worker between testing m_stop and falling asleep cannot
        // miss the wake that follows.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // The worker uses this object's members, so they must outlive it.
    m_thread->wait();
    delete m_thread;
}

QString FileSource::description() const
{
    return m_paths.size() > 1 ? tr("files %1").arg(m_path) : tr("file %1").arg(m_path);
}

// The predicate tests only m_stop, so a notify from drain() does not cut the sleep short.
bool FileSource::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
    return !m_stop;
}

// Either pointer may be null. A batch is moved out of the caller's object and may block until
// there is room; a status alone does not wait, and it replaces one not yet shown.
void FileSource::post(LineBatch* batch, const QString* status)
{
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (batch) {
            // Wait while the window has enough to do.
            m_wake.wait(lock, [this] { return m_stop || m_queue.size() < kMaxBatchesWaiting; });
            if (m_stop)
                return;
            m_queue.push_back(std::move(*batch));
        }
        if (status) {
            m_status = *status;
            m_statusNew = true;
        }
        // One drain() serves many posts: the flag stays set until drain() finds nothing left, so
        // the event loop is not flooded with calls.
        wake = !m_drainPosted;
        m_drainPosted = true;
    }
    if (wake)
        QMetaObject::invokeMethod(this, &FileSource::drain, Qt::QueuedConnection);
}

void FileSource::drain()
{
    for (;;) {
        LineBatch batch;
        QString status;
        bool haveBatch = false;
        bool haveStatus = false;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_statusNew) {
                status = m_status;
                haveStatus = true;
                m_statusNew = false;
            }
            if (!m_queue.empty()) {
                batch = std::move(m_queue.front());
                m_queue.pop_front();
                haveBatch = true;
            }
            if (!haveBatch && !haveStatus) {
                // Cleared under the same lock that found the queue empty. A post() before this
                // point is picked up by the loop, and one after it schedules a new drain(), so
                // nothing is left lying.
                m_drainPosted = false;
                return;
            }
        }
        // Room was made in the queue, so a post() waiting for it can go on. The signals are
        // emitted without the lock, so the worker can queue more while the window handles a batch.
        m_wake.notify_all();
        if (haveStatus)
            emit statusChanged(status);
        if (haveBatch)
            emit linesArrived(batch);
    }
}

QByteArray FileSource::emptiedText(const QDateTime& at)
{
    return QStringLiteral(">>>> the file was emptied (seen at %1): what follows is read from its "
                          "start <<<<")
        .arg(at.toString(QStringLiteral("HH:mm:ss")))
        .toUtf8();
}

bool FileSource::stopped()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

void FileSource::run()
{
    VnTrcLines::TraceFileReader::Options options;
    options.follow = true;
    VnTrcLines::TraceFileReader reader(m_path.toStdString(), options);
    while (!reader.open()) {
        const QString status
            = tr("file %1: %2 (trying again)").arg(m_path, QString::fromStdString(reader.error()));
        post(nullptr, &status);
        // Ten polls, so one second between attempts to open the file.
        if (!pause(kPollMs * 10))
            return;
    }
    const QString following = tr("file %1, following").arg(m_path);
    post(nullptr, &following);
    std::string lastError;
    unsigned lastRotations = 0;
    unsigned truncations = 0;
    for (;;) {
        LineBatch batch;
        // The reader starts the file again within one read when it was emptied: the mark
        // goes before the first line read anew.
        const auto markEmptied = [&] {
            // The counter is compared for each record, so when a read returns old lines and then
            // new ones, the marker lands between them.
            if (reader.truncationsSeen() == truncations)
                return;
            truncations = reader.truncationsSeen();
            batch.addMarker(emptiedText(QDateTime::currentDateTime()));
        };
        const size_t n = reader.read(
            [&](const VnTrcLines::TraceRecord& r) {
                markEmptied();
                batch.add(r);
            },
            kBatchRecords);
        // Covers a file that was emptied and has no new line yet: no record came to trigger the
        // mark.
        markEmptied();
        if (!batch.isEmpty())
            post(&batch, nullptr);
        // A status is sent on a change only. An error that clears counts as one, and brings back
        // the "following" text.
        if (reader.error() != lastError || reader.rotationsSeen() != lastRotations) {
            lastError = reader.error();
            lastRotations = reader.rotationsSeen();
            const QString status = lastError.empty()
                ? tr("file %1, following (rotated %2 times)").arg(m_path).arg(lastRotations)
                : tr("file %1: %2").arg(m_path, QString::fromStdString(lastError));
            post(nullptr, &status);
        }
        // Caught up: the next rotation or write is waited for (a change of the trace
        // directory wakes the reader at once).
        if (n < kBatchRecords)
            reader.waitForChange(kPollMs);
        if (stopped())
            return;
    }
}

void FileSource::runMerged()
{
    using Reader = VnTrcLines::TraceFileReader;
    std::vector<std::unique_ptr<Reader>> readers;
    // The files are opened in turn, and one that cannot be opened holds up the rest: the merge
    // needs them all.
    for (const QString& path : m_paths) {
        Reader::Options options;
        options.follow = true;
        readers.push_back(std::make_unique<Reader>(path.toStdString(), options));
        while (!readers.back()->open()) {
            const QString status = tr("file %1: %2 (trying again)")
                                       .arg(path, QString::fromStdString(readers.back()->error()));
            post(nullptr, &status);
            if (!pause(kPollMs * 10))
                return;
        }
    }
    // What the files hold now, in one time order.
    const QString reading = tr("files %1, reading").arg(m_path);
    post(nullptr, &reading);
    VnTrcLines::TimeOrder order(readers.size());
    std::vector<std::pair<VnTrcLines::TimeOrder::Key, VnTrcLines::TraceRecord>> keyed;
    for (size_t i = 0; i < readers.size(); ++i) {
        do {
            readers[i]->read(
                [&](const VnTrcLines::TraceRecord& r) { keyed.emplace_back(order.key(i, r), r); });
            if (stopped())
                return;
        } while (!readers[i]->atEnd());
    }
    // Stable, so records with equal keys keep the order they were read in: by file, then by place
    // in the file.
    std::stable_sort(
        keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    LineBatch batch;
    for (auto& [key, record] : keyed) {
        batch.add(record);
        if (size_t(batch.size()) >= kBatchRecords) {
            post(&batch, nullptr);
            // post() moved the contents away, so a fresh batch is started. With 45000 records two
            // batches of 20000 go out here and the last 5000 after the loop.
            batch = LineBatch();
        }
    }
    keyed.clear();
    keyed.shrink_to_fit();
    if (!batch.isEmpty())
        post(&batch, nullptr);
    const QString following = tr("files %1, following").arg(m_path);
    post(nullptr, &following);
    // Then each file's new lines as they come.
    for (;;) {
        size_t n = 0;
        LineBatch more;
        for (const auto& reader : readers)
            n += reader->read(
                [&](const VnTrcLines::TraceRecord& r) { more.add(r); }, kBatchRecords);
        if (!more.isEmpty())
            post(&more, nullptr);
        // Sleeps only when no file gave a line. The result can be ignored because stopped() is
        // asked next.
        if (n == 0)
            pause(kPollMs);
        if (stopped())
            return;
    }
}

} // namespace VnTrcView
