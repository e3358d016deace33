// The spdlog peer of the end-to-end comparison: its synchronous file logger, several
// processes appending to one file, the same lines; "prefix" keeps spdlog's own time,
// level and name prefix, otherwise the line is the message alone.
//
//   bench_spdlog THREADS LINES BYTES FILE [prefix]
#include "bench_lines.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

BENCH_LINES_COUNT_ALLOCATIONS

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_spdlog THREADS LINES BYTES FILE [prefix]\n");
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const long lines = std::atol(argv[2]);
    const std::string text = BenchLines::filler(std::atoi(argv[3]));
    auto logger = spdlog::basic_logger_mt("bench", argv[4]);
    if (!(argc > 5 && std::strcmp(argv[5], "prefix") == 0))
        logger->set_pattern("%v");
    const int status = BenchLines::runThreads(threads, lines, [&](int, long n) {
        for (long i = 0; i < n; ++i)
            logger->info("value {} text {}", BenchLines::kValue, text);
    });
    logger->flush();
    return status;
}
