#include "forwarding.h"

#include "report.h"

#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"

#include <QVariant>

namespace VnSvc {

namespace {

// KiB of lines each forwarding sink holds while its collector is slow or away, unless
// "VN_TRC_FORWARD_QUEUE_SIZE" says otherwise.
constexpr long long kDefaultQueueKiB = 16 * 1024;
constexpr long long kMaxQueueKiB = 1024 * 1024;
constexpr int kTargetMax = 1024;
// Seconds a collector may leave a line unacknowledged (or a connect unanswered) before
// the sink counts it as gone, unless "VN_TRC_SYSLOG_TIMEOUT" says otherwise.
constexpr long long kDefaultTimeoutSeconds = 10;
constexpr long long kMaxTimeoutSeconds = 3600;

QString setting(VnHmiSettingsQt& settings, const char* entry)
{
    QVariant value;
    if (settings.readConfigEntry(QStringLiteral("vntrccfg/config"), QLatin1String(entry), value)
        < 0)
        return QString();
    return value.toString().trimmed().left(kTargetMax);
}

} // namespace

Forwarding::Forwarding() = default;

Forwarding::~Forwarding()
{
    stop();
}

void Forwarding::retire(std::unique_ptr<ForwardSink> sink)
{
    if (!sink)
        return;
    sink->requestStop();
    m_retired.push_back(std::move(sink));
}

std::unique_ptr<ForwardSink> Forwarding::makeSyslogSink(const SyslogSettings& s)
{
    SyslogTarget parsed;
    std::string error;
    if (!parseSyslogTarget(s.target, parsed, error)) {
        reportError("VN_TRC_SYSLOG_TARGET %s, not \"%s\"", error.c_str(), s.target.c_str());
        return nullptr;
    }
    if (parsed.tls && (s.tls.caFile.empty() || s.tls.certFile.empty() || s.tls.keyFile.empty())) {
        reportError("VN_TRC_SYSLOG_TARGET %s: TLS needs the CA that signed the receiver's "
                    "certificate and this station's certificate and key; set VN_TRC_SYSLOG_TLS_CA, "
                    "VN_TRC_SYSLOG_TLS_CERT and VN_TRC_SYSLOG_TLS_KEY to their files",
            s.target.c_str());
        return nullptr;
    }
    if (parsed.kind == SyslogTarget::Relp) {
        if (!RelpSink::available()) {
            reportError("VN_TRC_SYSLOG_TARGET %s: this trace server was built without librelp",
                s.target.c_str());
            return nullptr;
        }
        return std::make_unique<RelpSink>(parsed, s.tls, s.timeoutSeconds, m_queueBytes);
    }
    if (parsed.tls) {
        reportError("VN_TRC_SYSLOG_TARGET %s: TLS over plain syslog is not built into this trace "
                    "server; use relp+tls://host:port",
            s.target.c_str());
        return nullptr;
    }
    return std::make_unique<SyslogSink>(parsed, m_queueBytes);
}

void Forwarding::reload()
{
    for (auto it = m_retired.begin(); it != m_retired.end();)
        it = (*it)->finished() ? m_retired.erase(it) : it + 1;

    VnHmiSettingsQt settings(VnTrc::getDirectory());
    bool ok = false;
    const long long kib = setting(settings, "VN_TRC_FORWARD_QUEUE_SIZE").toLongLong(&ok);
    const size_t queueBytes
        = size_t(ok && kib > 0 ? std::min(kib, kMaxQueueKiB) : kDefaultQueueKiB) * 1024;
    if (queueBytes != m_queueBytes) {
        // The queues keep what they hold.
        m_queueBytes = queueBytes;
        if (m_syslog)
            m_syslog->setCapacity(queueBytes);
        if (m_journal)
            m_journal->setCapacity(queueBytes);
    }

    SyslogSettings s;
    s.target = setting(settings, "VN_TRC_SYSLOG_TARGET").toStdString();
    s.tls.caFile = setting(settings, "VN_TRC_SYSLOG_TLS_CA").toStdString();
    s.tls.certFile = setting(settings, "VN_TRC_SYSLOG_TLS_CERT").toStdString();
    s.tls.keyFile = setting(settings, "VN_TRC_SYSLOG_TLS_KEY").toStdString();
    s.tls.peerName = setting(settings, "VN_TRC_SYSLOG_TLS_PEER").toStdString();
    const long long timeout = setting(settings, "VN_TRC_SYSLOG_TIMEOUT").toLongLong(&ok);
    s.timeoutSeconds
        = int(ok && timeout > 0 ? std::min(timeout, kMaxTimeoutSeconds) : kDefaultTimeoutSeconds);
    if (s != m_syslogSettings || (!s.target.empty() && !m_syslog)) {
        const bool changed = s != m_syslogSettings;
        m_syslogSettings = s;
        std::unique_ptr<ForwardSink> next = s.target.empty() ? nullptr : makeSyslogSink(s);
        if (next) {
            // The new sink forwards what the old one still holds, in front of new lines.
            next->adopt(std::move(m_syslog));
            m_syslog = std::move(next);
            m_syslog->start();
            report("syslog sink forwards to %s", s.target.c_str());
        } else if (changed || s.target.empty()) {
            retire(std::move(m_syslog));
        }
    }
    const QString journal = setting(settings, "VN_TRC_JOURNAL");
    const bool journalOn = journal.toInt() != 0;
    if (journalOn != m_journalOn) {
        m_journalOn = journalOn;
        retire(std::move(m_journal));
        if (journalOn && !JournalSink::available()) {
            reportError("VN_TRC_JOURNAL: this trace server was built without libsystemd; "
                        "forward through VN_TRC_SYSLOG_TARGET instead");
        } else if (journalOn) {
            m_journal = std::make_unique<JournalSink>(m_queueBytes);
            m_journal->start();
            report("journal sink on");
        }
    }
}

void Forwarding::post(const BatchPtr& batch)
{
    if (m_syslog)
        m_syslog->post(batch);
    if (m_journal)
        m_journal->post(batch);
}

void Forwarding::stop()
{
    if (m_syslog)
        m_syslog->stop();
    if (m_journal)
        m_journal->stop();
    m_retired.clear(); // their destructors join the threads
}

} // namespace VnSvc
