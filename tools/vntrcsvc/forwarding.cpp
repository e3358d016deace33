#include "forwarding.h"

#include "report.h"

#include "frontend/vntrcsettings_p.h"

namespace VnSvc {

using VnTrcSettings::Id;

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
    return std::make_unique<SyslogSink>(parsed, m_queueBytes, s.timeoutSeconds);
}

void Forwarding::reload(const OwnSettings& own)
{
    for (auto it = m_retired.begin(); it != m_retired.end();)
        it = (*it)->finished() ? m_retired.erase(it) : it + 1;

    // KiB of lines each forwarding sink holds while its collector is slow or away.
    const size_t queueBytes = size_t(own.number(Id::ForwardQueueSize).value) * 1024;
    if (queueBytes != m_queueBytes) {
        // The queues keep what they hold.
        m_queueBytes = queueBytes;
        if (m_syslog)
            m_syslog->setCapacity(queueBytes);
        if (m_journal)
            m_journal->setCapacity(queueBytes);
    }

    SyslogSettings s;
    s.target = own.text(Id::SyslogTarget);
    s.tls.caFile = own.text(Id::SyslogTlsCa);
    s.tls.certFile = own.text(Id::SyslogTlsCert);
    s.tls.keyFile = own.text(Id::SyslogTlsKey);
    s.tls.peerName = own.text(Id::SyslogTlsPeer);
    s.timeoutSeconds = int(own.number(Id::SyslogTimeout).value);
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
    const bool journalOn = own.number(Id::Journal).value != 0;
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
    if (m_syslog || m_journal)
        learnProcessNames(*batch);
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
