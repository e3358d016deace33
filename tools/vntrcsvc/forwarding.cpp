#include "forwarding.h"

#include "report.h"

#include "frontend/vntrcsettings_p.h"

namespace VnSvc {

using VnTrcSettings::Id;

Forwarding::Forwarding() = default;

Forwarding::~Forwarding() { stop(); }

void Forwarding::retire(std::unique_ptr<ForwardSink> sink)
{
    if (!sink)
        return;
    sink->requestStop();
    m_retired.push_back(std::move(sink));
}

void Forwarding::reload(const OwnSettings& own)
{
    for (auto it = m_retired.begin(); it != m_retired.end();)
        it = (*it)->finished() ? m_retired.erase(it) : it + 1;

    // KiB of lines each forwarding sink holds while its collector is slow or away.
    const size_t queueBytes = size_t(own.number(Id::ForwardQueueSize).value) * 1024;
    if (queueBytes != m_queueBytes) {
        // Takes effect for the sinks started from now on.
        m_queueBytes = queueBytes;
        m_syslogTarget.clear();
        retire(std::move(m_syslog));
        m_journalOn = false;
        retire(std::move(m_journal));
    }
    const std::string target = own.text(Id::SyslogTarget);
    if (target != m_syslogTarget || (!target.empty() && !m_syslog)) {
        retire(std::move(m_syslog));
        m_syslogTarget = target;
        SyslogTarget parsed;
        std::string error;
        if (target.empty()) {
        } else if (!parseSyslogTarget(target, parsed, error)) {
            reportError("VN_TRC_SYSLOG_TARGET: %s", error.c_str());
        } else {
            m_syslog = std::make_unique<SyslogSink>(parsed, m_queueBytes);
            m_syslog->start();
            report("syslog sink forwards to %s", target.c_str());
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
