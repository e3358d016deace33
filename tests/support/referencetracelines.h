// The trace-line parser as it was when it searched the prefix (every item shape tried
// at every slot), kept as the reference for the parser of the tools: both must split
// every line into the same record.
#pragma once

#include "vntrctracelines.h"

#include <string>
#include <string_view>

namespace VnTrcLinesReference {

// What VnTrcLines::parseLine gave before the prefix was read in one walk.
void parseLine(std::string_view text, VnTrcLines::TraceRecord& record);

// The first field in which the records differ ("" when they are the same), for a
// test's message.
inline std::string difference(const VnTrcLines::TraceRecord& a, const VnTrcLines::TraceRecord& b)
{
    const auto same = [](VnTrcLines::Span x, VnTrcLines::Span y) {
        return x.offset == y.offset && x.length == y.length;
    };
#define VNTRC_SAME(field)                                                                          \
    if (!(a.field == b.field))                                                                     \
        return #field;
#define VNTRC_SAME_SPAN(field)                                                                     \
    if (!same(a.field, b.field))                                                                   \
        return #field;
    VNTRC_SAME(kind)
    VNTRC_SAME(raw)
    VNTRC_SAME(items)
    VNTRC_SAME(extended)
    VNTRC_SAME(prefixCut)
    VNTRC_SAME(pieces)
    VNTRC_SAME_SPAN(hostSpan)
    VNTRC_SAME_SPAN(moduleSpan)
    VNTRC_SAME_SPAN(timeSpan)
    VNTRC_SAME_SPAN(stackSpan)
    VNTRC_SAME_SPAN(threadSpan)
    VNTRC_SAME_SPAN(processSpan)
    VNTRC_SAME_SPAN(messageSpan)
    VNTRC_SAME_SPAN(fileSpan)
    VNTRC_SAME_SPAN(sinkSpan)
    VNTRC_SAME_SPAN(appSpan)
    VNTRC_SAME_SPAN(instanceSpan)
    VNTRC_SAME(timeMs)
    VNTRC_SAME(date)
    VNTRC_SAME(day)
    VNTRC_SAME(threadId)
    VNTRC_SAME(threadObject)
    VNTRC_SAME(pid)
    VNTRC_SAME(line)
    VNTRC_SAME(bit)
    VNTRC_SAME(bitMask)
    VNTRC_SAME(anyBit)
    VNTRC_SAME(markD)
    VNTRC_SAME(level)
    VNTRC_SAME(droppedCount)
    VNTRC_SAME(skippedFiles)
    VNTRC_SAME(syslog)
    VNTRC_SAME(hasUtcOffset)
    VNTRC_SAME(utcOffsetMinutes)
    VNTRC_SAME(sequence)
    VNTRC_SAME(decoded)
#undef VNTRC_SAME
#undef VNTRC_SAME_SPAN
    return std::string();
}

} // namespace VnTrcLinesReference
