// The trace server's view socket as a line source.
#include "livesource.h"

#include "vntrc/vntrc.h"
#include "vntrctracelines.h"

#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace VnTrcView {
namespace {

// The trace server runs as this user or as root; anybody else could have put a socket
// of their own under the name in the trace directory, which every user may write.
bool peerIsTrusted(qintptr fd)
{
    ucred cred {};
    socklen_t size = sizeof cred;
    if (getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

} // namespace

QString LiveSource::defaultSocketPath()
{
    return VnTrc::getDirectory() + QStringLiteral("/.vntrc.view");
}

LiveSource::LiveSource(const QString& socketPath, QObject* parent)
    : LineSource(parent)
    , m_path(socketPath)
    , m_socket(new QLocalSocket(this))
    , m_retry(new QTimer(this))
    , m_flush(new QTimer(this))
    , m_joiner(std::make_unique<VnTrcLines::LineJoiner>())
{
    m_retry->setSingleShot(true);
    m_retry->setInterval(kRetryMs);
    m_flush->setSingleShot(true);
    m_flush->setInterval(kFlushMs);
    connect(m_retry, &QTimer::timeout, this, &LiveSource::tryConnect);
    connect(m_flush, &QTimer::timeout, this, &LiveSource::flushHeld);
    connect(m_socket, &QLocalSocket::connected, this, &LiveSource::onConnected);
    connect(m_socket, &QLocalSocket::disconnected, this, &LiveSource::onDisconnected);
    connect(m_socket, &QLocalSocket::readyRead, this, &LiveSource::onReadyRead);
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    connect(m_socket, &QLocalSocket::errorOccurred, this, [this] {
        if (m_socket->state() == QLocalSocket::UnconnectedState)
            onDisconnected();
    });
#endif
    QTimer::singleShot(0, this, &LiveSource::tryConnect);
}

LiveSource::~LiveSource() = default;

QString LiveSource::description() const
{
    return tr("live from the trace server (%1)").arg(m_path);
}

bool LiveSource::isConnected() const
{
    return m_socket->state() == QLocalSocket::ConnectedState;
}

void LiveSource::tryConnect()
{
    if (m_socket->state() != QLocalSocket::UnconnectedState)
        return;
    m_socket->connectToServer(m_path, QIODevice::ReadOnly);
}

void LiveSource::onConnected()
{
    if (!peerIsTrusted(m_socket->socketDescriptor())) {
        m_refusedPeer = true;
        emit statusChanged(tr("%1 belongs to another user, not to the trace server; not reading it "
                              "(trying again)")
                               .arg(m_path));
        m_socket->abort();
        return;
    }
    m_wasConnected = true;
    m_partial.clear();
    emit statusChanged(tr("live from the trace server (%1)").arg(m_path));
}

void LiveSource::onDisconnected()
{
    flushHeld();
    m_partial.clear();
    if (m_refusedPeer) {
        // The refusal stays in the status bar until something else happens.
        m_refusedPeer = false;
        if (!m_retry->isActive())
            m_retry->start();
        return;
    }
    emit statusChanged(m_wasConnected
            ? tr("the trace server closed the view (common flag bit 19 off, or the server ended); "
                 "waiting for it")
            : tr("no trace server serves the view at %1 (switch common flag bit 19 "
                 "\"! datasink: traceView\" on); waiting for it")
                  .arg(m_path));
    m_wasConnected = false;
    if (!m_retry->isActive())
        m_retry->start();
}

void LiveSource::takeLine(const char* data, qsizetype length, LineBatch& batch)
{
    m_joiner->push(std::string_view(data, size_t(length)),
        [&batch](const VnTrcLines::TraceRecord& r) { batch.add(r); });
}

void LiveSource::onReadyRead()
{
    const QByteArray bytes = m_socket->readAll();
    LineBatch batch;
    qsizetype from = 0;
    while (from < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', from);
        if (end < 0) {
            m_partial.append(bytes.constData() + from, bytes.size() - from);
            // A line that never ends is cut, so the buffer stays bounded.
            if (m_partial.size() >= kMaxLineBytes) {
                takeLine(m_partial.constData(), m_partial.size(), batch);
                m_partial.clear();
            }
            break;
        }
        if (m_partial.isEmpty()) {
            takeLine(bytes.constData() + from, end - from, batch);
        } else {
            m_partial.append(bytes.constData() + from, end - from);
            takeLine(m_partial.constData(), m_partial.size(), batch);
            m_partial.clear();
        }
        from = end + 1;
    }
    if (!batch.isEmpty())
        emit linesArrived(batch);
    if (m_joiner->holding())
        m_flush->start();
}

void LiveSource::flushHeld()
{
    LineBatch batch;
    m_joiner->flush([&batch](const VnTrcLines::TraceRecord& r) { batch.add(r); });
    if (!batch.isEmpty())
        emit linesArrived(batch);
}

} // namespace VnTrcView
