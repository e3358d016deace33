// Fuzzes the trace-line parser against the parser it replaced: any bytes as one record's
// text (line ends included, as the joiner hands them over) must split into the same
// record, and every span must stay inside the text.
#include "support/referencetracelines.h"
#include "vntrctracelines.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static VnTrcLines::TraceRecord walked, searched;
    VnTrcLines::parseLine(text, walked);
    VnTrcLinesReference::parseLine(text, searched);
    if (!VnTrcLinesReference::difference(walked, searched).empty())
        std::abort();
    for (const VnTrcLines::Span s :
        { walked.hostSpan, walked.moduleSpan, walked.timeSpan, walked.stackSpan, walked.threadSpan,
            walked.processSpan, walked.messageSpan, walked.fileSpan, walked.sinkSpan })
        if (s.offset > walked.raw.size() || s.length > walked.raw.size() - s.offset)
            std::abort();
    return 0;
}
