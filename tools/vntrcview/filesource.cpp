// The trace file source: the line reader in a thread, batches to the window.
#include "filesource.h"

#include "vntrctracefilereader.h"

namespace VnTrcView {

FileSource::FileSource(const QString& path, QObject* parent)
    : LineSource(parent)
    , m_path(path)
{
    qRegisterMetaType<VnTrcView::LineBatch>();
    connect(this, &FileSource::batchReady, this, &FileSource::onBatch, Qt::QueuedConnection);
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
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
    return !m_stop;
}

void FileSource::onBatch(const LineBatch& batch)
{
    --m_inFlight;
    m_wake.notify_all();
    emit linesArrived(batch);
}

void FileSource::run()
{
    VnTrcLines::TraceFileReader::Options options;
    options.follow = true;
    VnTrcLines::TraceFileReader reader(m_path.toStdString(), options);
    while (!reader.open()) {
        emit statusChanged(tr("file %1: %2 (trying again)").arg(m_path, QString::fromStdString(reader.error())));
        if (!pause(kPollMs * 10))
            return;
    }
    emit statusChanged(tr("file %1, following").arg(m_path));
    std::string lastError;
    unsigned lastRotations = 0;
    while (!m_stop) {
        if (m_inFlight >= kMaxBatchesInFlight) {
            if (!pause(kPollMs))
                return;
            continue;
        }
        LineBatch batch;
        const size_t n = reader.read([&batch](const VnTrcLines::TraceRecord& r) { batch.add(r); }, kBatchRecords);
        if (!batch.isEmpty()) {
            ++m_inFlight;
            emit batchReady(batch);
        }
        if (reader.error() != lastError || reader.rotationsSeen() != lastRotations) {
            lastError = reader.error();
            lastRotations = reader.rotationsSeen();
            emit statusChanged(lastError.empty()
                                   ? tr("file %1, following (rotated %2 times)").arg(m_path).arg(lastRotations)
                                   : tr("file %1: %2").arg(m_path, QString::fromStdString(lastError)));
        }
        if (n < kBatchRecords && !pause(kPollMs))
            return;
    }
}

} // namespace VnTrcView
