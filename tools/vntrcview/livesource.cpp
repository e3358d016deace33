// The trace server's view socket as a line source.
#include "livesource.h"

#include "area/vntrcdirectory_p.h"
#include "area/vntrcstate_p.h"
#include "vntrc/vntrc.h"
#include "vntrcswitching.h"
#include "vntrctracelines.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>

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
    return VnTrcInternal::viewSocketPath();
}

LiveSource::LiveSource(const QString& socketPath, QObject* parent)
    : LineSource(parent)
    , m_path(socketPath)
    , m_socket(new QLocalSocket(this))
    , m_retry(new QTimer(this))
    , m_flush(new QTimer(this))
    , m_watcher(new QFileSystemWatcher(this))
    , m_joiner(std::make_unique<VnTrcLines::LineJoiner>())
{
    m_retry->setSingleShot(true);
    m_flush->setSingleShot(true);
    m_flush->setInterval(kFlushMs);
    connect(m_retry, &QTimer::timeout, this, &LiveSource::retryTick);
    connect(m_flush, &QTimer::timeout, this, &LiveSource::flushHeld);
    connect(m_socket, &QLocalSocket::connected, this, &LiveSource::onConnected);
    connect(m_socket, &QLocalSocket::readyRead, this, &LiveSource::onReadyRead);
    connect(m_socket, &QLocalSocket::disconnected, this, &LiveSource::onDisconnected,
        Qt::QueuedConnection);
    // A failed connect ends in the unconnected state without a "disconnected" signal
    // (and its error arrives while the socket still says "connecting"); the state is
    // what tells that the next try is due. Queued: the socket is not reused from inside
    // its own signal.
    connect(
        m_socket, &QLocalSocket::stateChanged, this,
        [this](QLocalSocket::LocalSocketState state) {
            if (state == QLocalSocket::UnconnectedState)
                onDisconnected();
        },
        Qt::QueuedConnection);
    // The server creates the socket when it starts or when bit 19 comes on: a change of
    // the trace directory is the moment to look, the timer only the fallback.
    const QString directory = QFileInfo(m_path).absolutePath();
    if (QFileInfo(directory).isDir())
        m_watcher->addPath(directory);
    connect(
        m_watcher, &QFileSystemWatcher::directoryChanged, this, &LiveSource::onDirectoryChanged);
    QTimer::singleShot(0, this, [this] {
        tryConnect();
        if (!isConnected())
            scheduleRetry();
    });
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

QByteArray LiveSource::gapText(const QDateTime& closedAt, const QDateTime& reopenedAt)
{
    const bool sameDay = closedAt.date() == reopenedAt.date();
    const QString format
        = sameDay ? QStringLiteral("HH:mm:ss") : QStringLiteral("yyyy-MM-dd HH:mm:ss");
    return QStringLiteral(">>>> view closed at %1, reopened at %2: lines traced in between are not "
                          "shown here <<<<")
        .arg(closedAt.toString(format), reopenedAt.toString(format))
        .toUtf8();
}

void LiveSource::tryConnect()
{
    if (m_socket->state() != QLocalSocket::UnconnectedState)
        return;
    m_socket->connectToServer(m_path, QIODevice::ReadOnly);
}

void LiveSource::scheduleRetry()
{
    if (m_retry->isActive())
        return;
    m_retry->start(m_retryMs);
    m_retryMs = std::min(m_retryMs * 2, kMaxRetryMs);
}

void LiveSource::onDirectoryChanged()
{
    if (m_socket->state() == QLocalSocket::UnconnectedState && QFileInfo::exists(m_path)) {
        m_retryMs = kFirstRetryMs;
        tryConnect();
    }
}

QString LiveSource::waitingText() const
{
    const bool viewOn = VnAtomic::load(VnTrcInternal::commonFlagsWord()) & VnTrcFlag::SinkTraceView;
    const QString switchOn = tr("switch it on with  vntrcctl set VNTrc \"traceView\" on  "
                                "(common flag bit 19, \"! datasink: traceView\")");
    QString text;
    if (!m_closedAt.isNull())
        text = tr("The trace server closed the view at %1")
                   .arg(m_closedAt.toString(QStringLiteral("HH:mm:ss")));
    else
        text = tr("No trace server serves the view at %1 yet").arg(m_path);
    if (!viewOn)
        text += tr(": the view is off; %1").arg(switchOn);
    else if (!m_closedAt.isNull())
        text += tr(" (the server ended or restarted)");
    else
        text += tr(" (the view is on: it opens when the trace server runs, which the next traced "
                   "line starts; see  vntrcctl status)");
    return text + tr(". Waiting for it, connecting by itself.");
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
    m_retryMs = kFirstRetryMs;
    m_partial.clear();
    m_connectedSince = QDateTime::currentDateTime();
    if (!m_closedAt.isNull()) {
        LineBatch gap;
        gap.addMarker(gapText(m_closedAt, m_connectedSince));
        m_closedAt = QDateTime();
        emit linesArrived(gap);
    }
    emit statusChanged(tr("live from the trace server (%1), connected at %2")
                           .arg(m_path, m_connectedSince.toString(QStringLiteral("HH:mm:ss"))));
}

void LiveSource::retryTick()
{
    // The timer carries the retries whatever the socket signals (Qt versions differ in
    // what a failed or closed connection emits): while not connected, each tick looks
    // and tries again.
    const QLocalSocket::LocalSocketState state = m_socket->state();
    if (state == QLocalSocket::ConnectedState)
        return;
    if (state == QLocalSocket::ConnectingState) {
        scheduleRetry();
        return;
    }
    onDisconnected();
    tryConnect();
    if (!isConnected())
        scheduleRetry();
}

void LiveSource::onDisconnected()
{
    const QLocalSocket::LocalSocketState state = m_socket->state();
    if (state == QLocalSocket::ConnectedState || state == QLocalSocket::ConnectingState)
        return; // a try made meanwhile is under way
    if (state == QLocalSocket::ClosingState)
        m_socket->abort(); // the peer is gone; what it sent was read
    flushHeld();
    m_partial.clear();
    if (m_refusedPeer) {
        // The refusal stays in the status bar until something else happens.
        m_refusedPeer = false;
        scheduleRetry();
        return;
    }
    if (m_wasConnected) {
        m_closedAt = QDateTime::currentDateTime();
        m_wasConnected = false;
        m_connectedSince = QDateTime();
    }
    emit statusChanged(waitingText());
    scheduleRetry();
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
