// LiveSource: the lines of the trace server's view socket (".vntrc.view" in the trace
// directory): first the lines the server kept, then every new line. The connection is
// tried again while it is down, so a window outlives a server that was replaced. A
// peer that is neither this user nor root is not taken for the trace server.
//
// Threading: GUI thread only (the socket's notifications arrive there).
#pragma once

#include "linesource.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QLocalSocket;
class QTimer;

namespace VnTrcLines {
class LineJoiner;
}

namespace VnTrcView {

class LiveSource : public LineSource {
    Q_OBJECT
public:
    static constexpr int kRetryMs = 500;
    static constexpr int kFlushMs = 100; // a held last line is shown after this pause
    static constexpr qsizetype kMaxLineBytes = 1 << 20;

    // The socket of the trace area of this process's environment.
    static QString defaultSocketPath();

    explicit LiveSource(const QString& socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~LiveSource() override;

    QString description() const override;
    bool isConnected() const;

private:
    void tryConnect();
    void onConnected();
    void onDisconnected();
    void onReadyRead();
    void flushHeld();
    void takeLine(const char* data, qsizetype length, LineBatch& batch);

    QString m_path;
    QLocalSocket* m_socket;
    QTimer* m_retry;
    QTimer* m_flush;
    QByteArray m_partial; // bytes after the last line end
    std::unique_ptr<VnTrcLines::LineJoiner> m_joiner;
    bool m_wasConnected = false;
    bool m_refusedPeer = false; // the last peer was not trusted
};

} // namespace VnTrcView
