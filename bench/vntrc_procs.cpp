// Writer processes into one ring: vntrc_procs [PROCESSES [LINES]] starts PROCESSES
// copies of itself that each trace LINES 80-byte lines at once, drains the ring in a
// reader thread meanwhile, and prints the lines per second of all writers together.
#include "area/vntrcatomic_p.h"
#include "bench_common.h"

#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Measures how fast several processes together write into one ring, with one program in two roles.
// The parent sets the trace bits, removes the gate file and spawns the writers, which poll for
// that file. Creating it releases them together, and the clock runs from just before that until
// the last writer has exited. A final pause lets the reader catch up before its pieces are
// counted.
extern char** environ;

namespace {

const char* const kNames[VnTrcCondition::kBitCount]
    = { "on", "off", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
VNTRC_DEFINE_MODULE(benchObj, "Bench", kNames, kNames, 0, 0)

int writer(const char* gate, int lines)
{
    while (!QFile::exists(QString::fromLocal8Bit(gate)))
        usleep(100);
    for (int i = 0; i < lines; ++i)
        VNTRC(benchObj, 1, 0x1, "value %d text %s", i, Bench::kText);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Bench::dropServerFromPath();
    if (!benchObj()) {
        fprintf(stderr, "vntrc_procs: no trace area\n");
        return 1;
    }
    // Handled before the parent's part, so a writer neither changes the trace bits nor removes the
    // gate it waits for.
    if (argc == 4 && !strcmp(argv[1], "--writer"))
        return writer(argv[2], atoi(argv[3]));

    const int processes = argc > 1 ? atoi(argv[1]) : 4;
    const int lines = argc > 2 ? atoi(argv[2]) : 1000000;
    VnAtomic::store(benchObj()->bits(), 0x1u);
    VnAtomic::store(*VnTrc_::g_puTrcFlags, 0u);
    const std::string gate
        = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/vntrc_procs.gate";
    // A gate left by an earlier run would release the writers before the clock starts.
    unlink(gate.c_str());

    std::vector<pid_t> children;
    const std::string count = std::to_string(lines);
    for (int i = 0; i < processes; ++i) {
        char* args[] = { argv[0], const_cast<char*>("--writer"), const_cast<char*>(gate.c_str()),
            const_cast<char*>(count.c_str()), nullptr };
        // posix_spawn does not search PATH, so argv[0] must be usable as a file path.
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, args, environ) == 0)
            children.push_back(pid);
    }
    long piecesBefore = 0;
    {
        Bench::Reader reader;
        usleep(300000); // the writers attach
        // Taken before the gate opens, so pieces read during start-up are subtracted below.
        piecesBefore = reader.pieces();
        const auto start = std::chrono::steady_clock::now();
        // Only the file's existence matters, so it stays empty.
        FILE* f = fopen(gate.c_str(), "w");
        if (f)
            fclose(f);
        for (pid_t pid : children)
            waitpid(pid, nullptr, 0);
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Widened before multiplying, as the product can exceed an int. 4 processes with 1000000
        // lines in 2 s give 2000000 lines per second.
        const long stored = long(processes) * lines;
        printf("processes=%d lines_per_process=%d seconds=%.3f lines_per_second=%.0f\n", processes,
            lines, seconds, double(stored) / seconds);
        usleep(200000);
        printf("pieces_read=%ld (lost markers included)\n", reader.pieces() - piecesBefore);
    }
    unlink(gate.c_str());
    return 0;
}
