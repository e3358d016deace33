#include "forwarding.h"

#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace VnSvc {

namespace {

// KiB of lines each forwarding sink holds while its collector is slow or away, unless
// "VN_TRC_FORWARD_QUEUE_SIZE" says otherwise.
constexpr long long kDefaultQueueKiB = 16 * 1024;
constexpr long long kMaxQueueKiB = 1024 * 1024;
constexpr int kTargetMax = 1024;

std::string setting(const VnSvcConfig::Values& own, const char* entry)
{
    return own.value(entry).substr(0, kTargetMax);
}

long long number(const std::string& text, bool& ok)
{
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    ok = !text.empty() && end && *end == '\0' && errno == 0;
    return n;
}

} // namespace

Forwarding::Forwarding() = default;

Forwarding::~Forwarding() { stop(); }

void Forwarding::retire(std::unique_ptr<ForwardSink> sink)
{
    if (!sink)
        return;
    sink->requestStop();
    m_retired.push_back(std::move(sink));
}

void Forwarding::reload(const VnSvcConfig::Values& own)
{
    for (auto it = m_retired.begin(); it != m_retired.end();)
        it = (*it)->finished() ? m_retired.erase(it) : it + 1;

    bool ok = false;
    const long long kib = number(setting(own, "VN_TRC_FORWARD_QUEUE_SIZE"), ok);
    const size_t queueBytes = size_t(ok && kib > 0 ? std::min(kib, kMaxQueueKiB) : kDefaultQueueKiB) * 1024;
    if (queueBytes != m_queueBytes) {
        // Takes effect for the sinks started from now on.
        m_queueBytes = queueBytes;
        m_syslogTarget.clear();
        retire(std::move(m_syslog));
        m_journalOn = false;
        retire(std::move(m_journal));
    }
    const std::string target = setting(own, "VN_TRC_SYSLOG_TARGET");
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
    const bool journalOn = number(setting(own, "VN_TRC_JOURNAL"), ok) != 0 && ok;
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
