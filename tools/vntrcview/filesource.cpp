// The trace file source: the line reader in a thread, batches to the window.
#include "filesource.h"

#include "vntrctracefilereader.h"

#include <QDateTime>
#include <QMetaObject>

namespace VnTrcView {

FileSource::FileSource(const QString& path, QObject* parent)
    : LineSource(parent)
    , m_path(path)
{
    m_thread = QThread::create([this] { run(); });
    m_thread->start();
}

FileSource::~FileSource()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread->wait();
    delete m_thread;
}

QString FileSource::description() const
{
    return tr("file %1").arg(m_path);
}

bool FileSource::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
    return !m_stop;
}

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
                m_drainPosted = false;
                return;
            }
        }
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
        markEmptied();
        if (!batch.isEmpty())
            post(&batch, nullptr);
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

} // namespace VnTrcView
