// The peer of the benchmark: spdlog's synchronous file logger, several processes
// appending to one file, the same 80-byte lines.
//
//   bench_spdlog PROCESS_INDEX LINES FILE [flush]
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const int proc = std::atoi(argv[1]);
    const int lines = std::atoi(argv[2]);
    auto logger = spdlog::basic_logger_st("bench", argv[3]);
    logger->set_pattern("%v");
    if (argc > 4 && std::strcmp(argv[4], "flush") == 0)
        logger->flush_on(spdlog::level::info);
    const std::string pad(79 - 11, '.');
    for (int i = 0; i < lines; ++i)
        logger->info("p{} {:07d} {}", proc, i, pad);
    logger->flush();
    return 0;
}
