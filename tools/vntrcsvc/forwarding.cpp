/*
 * Keeps the syslog and journal forwarding sinks in step with the server's own settings and hands
 * them the batches the server reads. A reload builds a sink through a chain of checks (target,
 * selection, transport), lets it adopt its predecessor's queue and starts it; a refusal leaves its
 * text for the status lines instead. Batches then go to the live sinks, which forward on their own
 * threads. A sink that ends without a successor is parked until its thread has finished, so a
 * reload need not wait for it.
 */
#include "forwarding.h"

#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "frontend/vntrcsettings_p.h"

namespace VnSvc {

using VnTrcSettings::Id;

namespace {

// The format attribute lets the compiler check the arguments against the format. Text past 2047
// bytes is cut, not an error.
std::string textOf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string textOf(const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string healthLine(const char* name, const std::string& target, const ForwardSink::Health& h)
{
    // Indexed by h.state, so the order here must match the values of Health::State.
    static const char* const kStates[] = { "starting", "connected", "retrying" };
    std::string line = textOf(
        "%s %s state=%s since=%lld queued=%zu/%zu sent=%llu acknowledged=%llu dropped=%llu", name,
        target.empty() ? "-" : target.c_str(), kStates[h.state], h.sinceMs, h.queuedBytes,
        h.capacityBytes, static_cast<unsigned long long>(h.sent),
        static_cast<unsigned long long>(h.acknowledged),
        static_cast<unsigned long long>(h.dropped));
    // Appended outside textOf, so a long reason is not cut by its buffer.
    if (h.state == ForwardSink::Health::Retrying && !h.reason.empty())
        line += " reason=" + h.reason;
    return line;
}

} // namespace

std::vector<std::string> Forwarding::statusLines()
{
    std::vector<std::string> lines;
    if (m_syslog)
        lines.push_back(healthLine("syslog", m_syslogSettings.target, m_syslog->health()));
    else if (!m_syslogRefused.empty())
        lines.push_back(textOf("syslog %s state=refused since=%lld reason=%s",
            m_syslogSettings.target.c_str(), m_syslogRefusedSinceMs, m_syslogRefused.c_str()));
    if (m_journal)
        lines.push_back(healthLine("journal", "journald", m_journal->health()));
    return lines;
}

Forwarding::Forwarding() = default;

Forwarding::~Forwarding()
{
    stop();
}

// Accepts null, as after an adopt or when no sink was running. requestStop() does not join, and it
// sets the give-up time to now: lines still queued are counted as dropped, not forwarded. The
// object must outlive its thread, hence the parking in m_retired.
void Forwarding::retire(std::unique_ptr<ForwardSink> sink)
{
    if (!sink)
        return;
    sink->requestStop();
    m_retired.push_back(std::move(sink));
}

// On refusal m_syslogRefused already holds the reason, written through the reference.
std::unique_ptr<ForwardSink> Forwarding::makeSyslogSink(const SyslogSettings& s)
{
    std::unique_ptr<ForwardSink> sink = makeSyslogSinkOrSayWhy(s, m_syslogRefused);
    if (sink) {
        m_syslogRefused.clear();
        return sink;
    }
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Wall-clock milliseconds, as in the health of a running sink: 12 s and 345000000 ns give
    // 12345. The cast comes first so that the product is computed in long long.
    m_syslogRefusedSinceMs = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    // The reason quotes settings text, which may contain a percent sign, so it is passed as an
    // argument and not as the format.
    reportError("%s", m_syslogRefused.c_str());
    return nullptr;
}

// Target and selection are both parsed before a transport is made, so a mistake in either creates
// no sink. The selection is set here because the caller starts the thread afterwards.
std::unique_ptr<ForwardSink> Forwarding::makeSyslogSinkOrSayWhy(
    const SyslogSettings& s, std::string& why)
{
    SyslogTarget parsed;
    std::string error;
    if (!parseSyslogTarget(s.target, parsed, error)) {
        why = textOf("VN_TRC_SYSLOG_TARGET %s, not \"%s\"", error.c_str(), s.target.c_str());
        return nullptr;
    }
    LineSelection selection;
    if (!selection.parse(s.select, error)) {
        why = textOf("VN_TRC_SYSLOG_SELECT %s", error.c_str());
        return nullptr;
    }
    std::unique_ptr<ForwardSink> sink = makeTransport(parsed, s, why);
    if (sink)
        sink->setSelection(selection);
    return sink;
}

std::unique_ptr<ForwardSink> Forwarding::makeTransport(
    const SyslogTarget& parsed, const SyslogSettings& s, std::string& why)
{
    // RELP over TLS needs all three files, while syslog over TLS further down can do without a
    // certificate of its own. Settings are checked before library support, so a missing file is
    // named first.
    if (parsed.kind == SyslogTarget::Relp) {
        if (parsed.tls
            && (s.tls.caFile.empty() || s.tls.certFile.empty() || s.tls.keyFile.empty())) {
            why = textOf(
                "VN_TRC_SYSLOG_TARGET %s: TLS needs the CA that signed the receiver's "
                "certificate and this station's certificate and key; set VN_TRC_SYSLOG_TLS_CA, "
                "VN_TRC_SYSLOG_TLS_CERT and VN_TRC_SYSLOG_TLS_KEY to their files",
                s.target.c_str());
            return nullptr;
        }
        // Over TLS the sink's own RELP client (see relptlssink.h), on GnuTLS.
        if (parsed.tls && !TlsStream::available()) {
            why = textOf("VN_TRC_SYSLOG_TARGET %s: this trace server was built without GnuTLS",
                s.target.c_str());
            return nullptr;
        }
        if (parsed.tls)
            return std::make_unique<RelpTlsSink>(parsed, s.tls, s.timeoutSeconds, m_queueBytes);
        if (!RelpSink::available()) {
            why = textOf("VN_TRC_SYSLOG_TARGET %s: this trace server was built without librelp",
                s.target.c_str());
            return nullptr;
        }
        return std::make_unique<RelpSink>(parsed, s.tls, s.timeoutSeconds, m_queueBytes);
    }
    if (parsed.tls) {
        // A collector whose certificate nobody checks could be anybody: no TLS without a CA.
        if (s.tls.caFile.empty()) {
            why = textOf("VN_TRC_SYSLOG_TARGET %s: TLS needs the CA that signed the collector's "
                         "certificate to check it; set VN_TRC_SYSLOG_TLS_CA to its file",
                s.target.c_str());
            return nullptr;
        }
        // True when exactly one of the two is set. With both empty the station connects without
        // presenting a certificate.
        if (s.tls.certFile.empty() != s.tls.keyFile.empty()) {
            why = textOf("VN_TRC_SYSLOG_TARGET %s: this station's certificate needs its key; set "
                         "both VN_TRC_SYSLOG_TLS_CERT and VN_TRC_SYSLOG_TLS_KEY, or neither",
                s.target.c_str());
            return nullptr;
        }
        if (!TlsStream::available()) {
            why = textOf("VN_TRC_SYSLOG_TARGET %s: this trace server was built without GnuTLS",
                s.target.c_str());
            return nullptr;
        }
        return std::make_unique<SyslogSink>(parsed, m_queueBytes, s.timeoutSeconds, s.tls);
    }
    return std::make_unique<SyslogSink>(parsed, m_queueBytes, s.timeoutSeconds);
}

void Forwarding::reload(const OwnSettings& own)
{
    // Erasing runs the sink's destructor, which joins its thread; asking finished() first keeps
    // that join short.
    for (auto it = m_retired.begin(); it != m_retired.end();)
        it = (*it)->finished() ? m_retired.erase(it) : it + 1;

    // KiB of lines each forwarding sink holds while its collector is slow or away.
    const size_t queueBytes = size_t(own.number(Id::ForwardQueueSize).value) * 1024;
    if (m_syslog)
        m_syslog->setAlertAfter(std::chrono::seconds(own.number(Id::ForwardAlertAfter).value));
    if (m_journal)
        m_journal->setAlertAfter(std::chrono::seconds(own.number(Id::ForwardAlertAfter).value));
    // m_queueBytes starts at 0 and must be set before the sinks are built below, as they take it
    // as their capacity. A setting of 16384 KiB gives 16777216 bytes. After a reduction, new
    // batches are dropped until the queue has drained enough to fit them.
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
    s.select = own.text(Id::SyslogSelect);
    const std::chrono::seconds alertAfter(own.number(Id::ForwardAlertAfter).value);
    // The second condition tries a refused target again on each reload, even with unchanged
    // settings.
    if (s != m_syslogSettings || (!s.target.empty() && !m_syslog)) {
        // Taken before the assignment below, after which the two would compare equal.
        const bool changed = s != m_syslogSettings;
        m_syslogSettings = s;
        std::unique_ptr<ForwardSink> next = s.target.empty() ? nullptr : makeSyslogSink(s);
        if (next) {
            // The new sink forwards what the old one still holds, in front of new lines.
            next->adopt(std::move(m_syslog));
            m_syslog = std::move(next);
            m_syslog->setAlertAfter(alertAfter);
            m_syslog->start();
            report("syslog sink forwards to %s", s.target.c_str());
        } else if (changed || s.target.empty()) {
            // An emptied or newly refused target ends the old sink, so lines do not keep going to
            // the previous collector.
            retire(std::move(m_syslog));
        }
    }
    const bool journalOn = own.number(Id::Journal).value != 0;
    const std::string journalSelect = own.text(Id::JournalSelect);
    if (journalOn != m_journalOn || journalSelect != m_journalSelect) {
        const bool keepQueue = journalOn && m_journalOn; // only the selection changed
        // Stored before the checks below, so a refused journal setting is reported once and not
        // tried again until one of the two values changes.
        m_journalOn = journalOn;
        m_journalSelect = journalSelect;
        std::unique_ptr<JournalSink> old = std::move(m_journal);
        LineSelection selection;
        std::string error;
        if (journalOn && !JournalSink::available()) {
            reportError("VN_TRC_JOURNAL: this trace server was built without libsystemd; "
                        "forward through VN_TRC_SYSLOG_TARGET instead");
        } else if (journalOn && !selection.parse(journalSelect, error)) {
            reportError("VN_TRC_JOURNAL_SELECT %s", error.c_str());
        } else if (journalOn) {
            m_journal = std::make_unique<JournalSink>(m_queueBytes);
            m_journal->setAlertAfter(alertAfter);
            m_journal->setSelection(selection);
            if (keepQueue)
                m_journal->adopt(std::move(old));
            m_journal->start();
            report("journal sink on");
        }
        // Null when the new sink adopted it; otherwise the journal was switched off or refused,
        // and the old sink ends here.
        retire(std::move(old));
    }
}

void Forwarding::post(const BatchPtr& batch)
{
    // Names are learned before the batch is queued, since a short-lived process may be gone when a
    // sink gets to its lines. Without sinks the /proc lookups are spared.
    if (m_syslog || m_journal)
        learnProcessNames(*batch);
    if (m_syslog)
        m_syslog->post(batch);
    if (m_journal)
        m_journal->post(batch);
}

// The sinks stop one after the other, each given up to 3.5 s (3000 ms grace plus 500 ms) before it
// is interrupted. A second call, as from the destructor, finds no thread to join and returns. The
// sinks stay allocated, but nothing drains their queues any more, so no batch should be posted
// afterwards.
void Forwarding::stop()
{
    if (m_syslog)
        m_syslog->stop();
    if (m_journal)
        m_journal->stop();
    m_retired.clear(); // their destructors join the threads
}

} // namespace VnSvc
