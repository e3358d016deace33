// Instructions of the trace-line parser per line, for the prefix layouts the server
// reads most, against the parser it replaced (tests/support/referencetracelines.*),
// which searched the prefix: bench/forward/parse.sh runs this under callgrind, with
// the collection switched on inside parseMany only.
//
//   vntrc_parse walk|search LINES
#include "support/referencetracelines.h"
#include "vntrctracelines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The layouts: the forwarding benchmark's (module, ids, file/line, bit/level), every
// prefix item, host and time only, no prefix (a continuation), a marker.
const char* const kLines[] = {
    "      Alarms tid:25576/dc417060 pid:25576  p3 0 value  /work/x/tests/helpers/"
    "forward_tracer.cpp/48 (bit:02 lev:2) ",
    "station7       Alarms at:2026/12/25-18:00:00.000 stack:0x0000abcd tid:25576/dc417060 "
    "pid:25576  p3 1 ERROR:0x5  /work/x/forward_tracer.cpp/51 (anybit lev:1) ",
    "station7 at:18:00:00.123  plain text of a line with the host and the time",
    "a continuation line of a message that had line ends of its own",
    ">>>> 12 LINES DROPPED BY THE syslog SINK <<<<",
};

__attribute__((noinline)) void parseMany(
    bool walk, long count, VnTrcLines::TraceRecord& r, const char* line)
{
    for (long i = 0; i < count; ++i) {
        if (walk)
            VnTrcLines::parseLine(line, r);
        else
            VnTrcLinesReference::parseLine(line, r);
        __asm__ volatile("" : : "r"(r.items) : "memory");
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "walk") != 0 && std::strcmp(argv[1], "search") != 0)) {
        std::fprintf(stderr, "usage: vntrc_parse walk|search LAYOUT(0-%zu) LINES\n",
            sizeof kLines / sizeof kLines[0] - 1);
        return 2;
    }
    const size_t layout = std::strtoul(argv[2], nullptr, 10);
    if (layout >= sizeof kLines / sizeof kLines[0])
        return 2;
    VnTrcLines::TraceRecord r;
    parseMany(
        std::strcmp(argv[1], "walk") == 0, std::strtol(argv[3], nullptr, 10), r, kLines[layout]);
    std::printf("%s\n", kLines[layout]);
    return 0;
}
