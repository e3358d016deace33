// FileSource: a trace file and its rotations (oldest first), then the file followed as
// it grows, is rotated or replaced. The line reader runs in a thread of its own and
// hands over batches; at most a few batches wait for the window at a time, so a huge
// file never piles up in the event queue.
//
// Threading: the object lives in the GUI thread; its reader thread ends in the
// destructor.
#pragma once

#include "linesource.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace VnTrcView {

class FileSource : public LineSource {
    Q_OBJECT
public:
    static constexpr size_t kBatchRecords = 20000;
    static constexpr int kMaxBatchesInFlight = 4;
    static constexpr int kPollMs = 100;

    explicit FileSource(const QString& path, QObject* parent = nullptr);
    ~FileSource() override;

    QString description() const override;

signals:
    void batchReady(const VnTrcView::LineBatch& batch); // reader thread -> GUI thread

private:
    void run();
    void onBatch(const LineBatch& batch);
    // Sleeps up to ms or until stopped or a batch was taken; false when stopped.
    bool pause(int ms);

    QString m_path;
    QThread* m_thread = nullptr;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_inFlight { 0 };
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

} // namespace VnTrcView
