// Test helper: writes numbered trace lines into the ring the way a traced statement
// ends (append, then the server start test) and reports how many were stored.
//
//   server_writer [--tag T] [--lines N] [--length L] [--go FILE] [--first-length L]
//                 [--interval MS]
//
// Each line is "T <index>" padded with '.' to L bytes including its "\n". With --go it
// waits until FILE exists before writing (to start several writers at once); with
// --interval it pauses MS milliseconds after each line. Prints "stored S of N in MS ms"
// and then "first US us": how long the first line (append and server start) took.
#include "area/vntrcprivate_p.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    std::string tag = "w";
    int lines = 1;
    int length = 80;
    int firstLength = 0;
    int intervalMs = 0;
    const char* go = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--tag")
            tag = argv[i + 1];
        else if (opt == "--lines")
            lines = std::atoi(argv[i + 1]);
        else if (opt == "--length")
            length = std::atoi(argv[i + 1]);
        else if (opt == "--first-length")
            firstLength = std::atoi(argv[i + 1]);
        else if (opt == "--interval")
            intervalMs = std::atoi(argv[i + 1]);
        else if (opt == "--go")
            go = argv[i + 1];
    }
    VnTrc* trc = VnTrc::vnTrcObj()();
    if (go) {
        struct stat st { };
        while (::stat(go, &st) != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto start = std::chrono::steady_clock::now();
    int stored = 0;
    long long firstUs = -1;
    std::vector<char> line;
    for (int i = 0; i < lines; ++i) {
        const int len = (i == 0 && firstLength > 0) ? firstLength : length;
        line.assign(size_t(len), '.');
        const int n = std::snprintf(line.data(), line.size(), "%s %d ", tag.c_str(), i);
        if (n < len)
            line[size_t(n)] = '.';
        line[size_t(len - 1)] = '\n';
        const auto lineStart = std::chrono::steady_clock::now();
        if (VnTrcPrivate::append(trc, line.data(), len))
            ++stored;
        VnTrcPrivate::startTraceServer();
        if (i == 0)
            firstUs = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - lineStart)
                          .count();
        if (intervalMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf(
        "stored %d of %d in %lld ms\nfirst %lld us\n", stored, lines, (long long)ms, firstUs);
    return 0;
}
