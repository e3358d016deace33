/*
 * Turns each trace line into one systemd journal entry. The base class's thread calls open and
 * then send; send gathers the fields in a local object and passes them on in a single call, so
 * nothing is kept between lines. A refused entry is reported as Broken, which leaves the line to
 * be sent again. Without libsystemd, open fails and gives the reason.
 */
#include "journalsink.h"

#include <cstdio>
#include <cstring>
#include <vector>

#if VNTRC_HAVE_SYSTEMD
// CODE_FILE and CODE_LINE are the traced statement's, not this file's.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#endif

namespace VnSvc {

namespace {

#if VNTRC_HAVE_SYSTEMD
// Builds the fields of one entry; every field is "NAME=value" without a line end, the
// value taken as it is (the journal's protocol carries any bytes).
class Fields {
public:
    void add(const char* name, std::string_view value)
    {
        std::string field(name);
        field += '=';
        field.append(value.data(), value.size());
        m_fields.push_back(std::move(field));
    }
    // The temporary string lives until the full expression ends, by which time the other overload
    // has copied it.
    void add(const char* name, long value) { add(name, std::string_view(std::to_string(value))); }
    int send()
    {
        // The iovecs point into the strings of m_fields, so they are built after the last add: a
        // growing vector would move the strings.
        std::vector<iovec> vec(m_fields.size());
        for (size_t i = 0; i < m_fields.size(); ++i)
            vec[i] = iovec { m_fields[i].data(), m_fields[i].size() };
        return sd_journal_sendv(vec.data(), int(vec.size()));
    }

private:
    std::vector<std::string> m_fields;
};
#endif

} // namespace

JournalSink::JournalSink(size_t capacityBytes)
    : ForwardSink("journal", capacityBytes)
{
}

JournalSink::~JournalSink()
{
    // Must happen here: once this destructor is done, the thread's virtual calls would no longer
    // reach send.
    stop();
}

bool JournalSink::available()
{
    return VNTRC_HAVE_SYSTEMD != 0;
}

bool JournalSink::open(std::string& error)
{
#if VNTRC_HAVE_SYSTEMD
    (void)error;
    return true; // each entry is a datagram of its own: nothing to connect
#else
    error = "this trace server was built without libsystemd";
    return false;
#endif
}

ForwardSink::Sent JournalSink::send(
    const TraceLineItems& items, int severity, const LineOrigin& origin, std::string& error)
{
#if VNTRC_HAVE_SYSTEMD
    Fields f;
    f.add("MESSAGE", items.message);
    f.add("PRIORITY", long(severity));
    if (!origin.appName.empty())
        f.add("SYSLOG_IDENTIFIER", origin.appName);
    if (items.marker)
        f.add("VNTRC_MODULE", std::string_view("VNTrc"));
    else if (!items.module.empty())
        f.add("VNTRC_MODULE", items.module);
    if (items.level > 0) {
        f.add("VNTRC_LEVEL", long(items.level));
        // "0x", eight hex digits and the final null need 11 bytes; a mask of 5 gives "0x5".
        char bits[16];
        std::snprintf(bits, sizeof bits, "0x%x", items.bitMask);
        f.add("VNTRC_BITS", items.anyBit ? std::string_view("any") : std::string_view(bits));
    }
    if (items.tid >= 0)
        f.add("TID", items.tid);
    if (!items.file.empty()) {
        f.add("CODE_FILE", items.file);
        f.add("CODE_LINE", long(items.line));
    }
    if (origin.pid > 0)
        f.add("OBJECT_PID", origin.pid);
    const int rc = f.send();
    if (rc >= 0)
        return Sent::Ok;
    // The call returns a negated errno value, so the sign is turned back for strerror.
    error = std::string("the journal takes no entries: ") + std::strerror(-rc);
    return Sent::Broken;
#else
    (void)items;
    (void)severity;
    (void)origin;
    error = "this trace server was built without libsystemd";
    return Sent::Broken;
#endif
}

} // namespace VnSvc
