// The LTTng-UST peer of the end-to-end comparison: the same lines through `tracef`, into
// a session that the script created and that writes to disk.
//
//   bench_tracef THREADS LINES BYTES
#include "bench_lines.h"

#include <lttng/tracef.h>

BENCH_LINES_COUNT_ALLOCATIONS

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_tracef THREADS LINES BYTES\n");
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const long lines = std::atol(argv[2]);
    const std::string text = BenchLines::filler(std::atoi(argv[3]));
    return BenchLines::runThreads(threads, lines, [&](int, long n) {
        for (long i = 0; i < n; ++i)
            tracef("value %d text %s", BenchLines::kValue, text.c_str());
    });
}
