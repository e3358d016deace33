// Fuzzes the reader of a syslog store: any bytes as one line of the file. The record
// must stay inside its text (every span within raw or decoded), a line that is no
// message must come back as its plain text, and the time order must take any record.
#include "vntrcsyslogline.h"
#include "vntrctimeorder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void checkSpan(const VnTrcLines::TraceRecord& r, VnTrcLines::Span s)
{
    const bool decoded = s.offset & VnTrcLines::TraceRecord::kDecodedSpan;
    const size_t offset = s.offset & ~VnTrcLines::TraceRecord::kDecodedSpan;
    const size_t size = decoded ? r.decoded.size() : r.raw.size();
    if (offset > size || s.length > size - offset)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static VnTrcLines::TraceRecord r;
    const bool ok = VnTrcLines::parseSyslogLine(text, r);
    for (const VnTrcLines::Span s : { r.hostSpan, r.moduleSpan, r.timeSpan, r.threadSpan,
             r.processSpan, r.messageSpan, r.fileSpan, r.sinkSpan, r.appSpan, r.instanceSpan })
        checkSpan(r, s);
    if (!ok && (r.items != 0 || r.message().size() != r.raw.size()))
        std::abort();
    if (r.has(VnTrcLines::BitLevel) && (r.level < 1 || r.level > 8))
        std::abort();
    VnTrcLines::TimeOrder order(1);
    (void)order.key(0, r);
    return 0;
}
