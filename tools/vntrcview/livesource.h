// LiveSource: the lines of the trace server's view socket (".vntrc.view" in the trace
// directory): first the lines the server kept, then every new line. While the socket
// is missing or closed (common flag bit 19 off, no server, the server restarted) the
// source tries again with a growing pause, and at once when the trace directory
// changes, so a window outlives a server that was replaced; the status says what it
// waits for and what to switch on. A view that closed and opened again is marked in
// the lines with a row of its own. A peer that is neither this user nor root is not
// taken for the trace server.
//
// Threading: GUI thread only (the socket's notifications arrive there).
#pragma once

#include "linesource.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>

class QFileSystemWatcher;
class QLocalSocket;
class QTimer;

namespace VnTrcLines {
class LineJoiner;
}

namespace VnTrcView {

class LiveSource : public LineSource {
    Q_OBJECT
public:
    static constexpr int kFirstRetryMs = 250; // the pause doubles up to kMaxRetryMs
    static constexpr int kMaxRetryMs = 4000;
    static constexpr int kFlushMs = 100; // a held last line is shown after this pause
    static constexpr qsizetype kMaxLineBytes = 1 << 20;

    // The socket of the trace area of this process's environment.
    static QString defaultSocketPath();

    explicit LiveSource(const QString& socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~LiveSource() override;

    QString description() const override;
    bool isConnected() const;
    // The pause before the next try while disconnected.
    int retryMs() const { return m_retryMs; }

    // The text of the row that marks a gap in the lines.
    static QByteArray gapText(const QDateTime& closedAt, const QDateTime& reopenedAt);

private:
    void tryConnect();
    void retryTick();
    void scheduleRetry();
    void onDirectoryChanged();
    QString waitingText() const;
    void onConnected();
    void onDisconnected();
    void onReadyRead();
    void flushHeld();
    void takeLine(const char* data, qsizetype length, LineBatch& batch);

    QString m_path;
    QLocalSocket* m_socket;
    QTimer* m_retry;
    QTimer* m_flush;
    QFileSystemWatcher* m_watcher;
    int m_retryMs = kFirstRetryMs;
    QDateTime m_connectedSince; // null while not connected
    QDateTime m_closedAt; // the view closed then and has not opened again; null else
    QByteArray m_partial; // bytes after the last line end
    std::unique_ptr<VnTrcLines::LineJoiner> m_joiner;
    bool m_wasConnected = false;
    bool m_refusedPeer = false; // the last peer was not trusted
};

} // namespace VnTrcView
