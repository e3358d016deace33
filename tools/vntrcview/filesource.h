// FileSource: a trace file and its rotations (oldest first), then the file followed as
// it grows, is rotated, replaced or emptied, through the line reader: a rotated file is
// read to its end through the descriptor kept open, files rotated away before they were
// read are told by a marker, and a file found emptied is marked by a row of its own. The line
// reader runs in a thread of its own; its batches and status texts wait in a queue under a mutex,
// and the GUI thread takes them when it is woken. At most a few batches wait at a time, so a huge
// file never piles up in memory ahead of the window.
//
// Several files (the stations' trace files or syslog stores) are read to their ends and
// merged into one time order (VnTrcLines::TimeOrder), then each is followed, its new
// lines shown as they come.
//
// Threading: the object lives in the GUI thread and emits its signals there only (so
// that what is connected right after the constructor gets everything); its reader
// thread ends in the destructor.
#pragma once

#include "linesource.h"

#include <QDateTime>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace VnTrcView {

class FileSource : public LineSource {
    Q_OBJECT
public:
    static constexpr size_t kBatchRecords = 20000;
    static constexpr size_t kMaxBatchesWaiting = 4;
    static constexpr int kPollMs = 100;

    explicit FileSource(const QString& path, QObject* parent = nullptr);
    explicit FileSource(const QStringList& paths, QObject* parent = nullptr);
    ~FileSource() override;

    QString description() const override;

    // The row that marks a followed file found emptied.
    static QByteArray emptiedText(const QDateTime& at);

private:
    void run();
    void runMerged();
    // GUI thread: hands the waiting batches and status on.
    void drain();
    // Reader thread: queues a batch or a status text and wakes the GUI thread.
    void post(LineBatch* batch, const QString* status);
    // Sleeps up to ms, or until stopped or a batch was taken; false when stopped.
    bool pause(int ms);
    bool stopped();

    QString m_path; // the paths joined, for the texts
    const QStringList m_paths; // read by the reading thread: never detached
    QThread* m_thread = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false; // under m_mutex
    std::deque<LineBatch> m_queue; // under m_mutex
    QString m_status; // under m_mutex
    bool m_statusNew = false; // under m_mutex
    bool m_drainPosted = false; // under m_mutex
};

} // namespace VnTrcView
