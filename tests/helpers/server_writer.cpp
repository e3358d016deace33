// Test helper: writes numbered trace lines into the ring the way a traced statement
// ends (append, then the server start test) and reports how many were stored.
//
//   server_writer [--tag T] [--lines N] [--length L] [--go FILE] [--first-length L]
//
// Each line is "T <index>" padded with '.' to L bytes including its "\n". With --go it
// waits until FILE exists before writing (to start several writers at once). Prints
// "stored S of N in MS ms".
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
        else if (opt == "--go")
            go = argv[i + 1];
    }
    VnTrc* trc = VnTrc::vnTrcObj()();
    if (go) {
        struct stat st {};
        while (::stat(go, &st) != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto start = std::chrono::steady_clock::now();
    int stored = 0;
    std::vector<char> line;
    for (int i = 0; i < lines; ++i) {
        const int len = (i == 0 && firstLength > 0) ? firstLength : length;
        line.assign(size_t(len), '.');
        const int n = std::snprintf(line.data(), line.size(), "%s %d ", tag.c_str(), i);
        if (n < len)
            line[size_t(n)] = '.';
        line[size_t(len - 1)] = '\n';
        if (VnTrcPrivate::append(trc, line.data(), len))
            ++stored;
        VnTrcPrivate::startTraceServer();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("stored %d of %d in %lld ms\n", stored, lines, (long long)ms);
    return 0;
}
