// One writer of the end-to-end benchmark: traces N lines of 80 bytes (with its "\n")
// through an ordinary trace statement. Prints nothing; the script times the whole.
//
//   bench_writer PROCESS_INDEX LINES
#include "vntrc/vntrc.h"
#include "vntrc/vntrcpoint.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
const char* const kNames[28] = {"bench", "?", "?", "?", "?", "?", "?", "?", "?", "?",
                                "?",     "?", "?", "?", "?", "?", "?", "?", "?", "?",
                                "?",     "?", "?", "?", "?", "?", "?", "?"};
const char* const kDescs[28] = {"benchmark lines", "", "", "", "", "", "", "", "", "", "", "", "", "",
                                "", "", "", "", "", "", "", "", "", "", "", "", "", ""};
VNTRC_DEFINE_MODULE(benchObj, "Bench", kNames, kDescs, 0, 0)
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const int proc = std::atoi(argv[1]);
    const int lines = std::atoi(argv[2]);
    if (VnTrc* t = benchObj())
        std::atomic_ref<unsigned>(t->bits()).store(0x7FFFFFFFu);
    // "p<proc> <index, 7 digits> " and dots up to 79 characters, then "\n".
    char pad[80];
    const int head = 1 + 1 + 1 + 7 + 1; // for proc < 10
    std::memset(pad, '.', sizeof pad);
    pad[79 - head] = 0;
    for (int i = 0; i < lines; ++i)
        VNTRC(benchObj, 1, 0x1, "p%d %07d %s", proc, i, pad);
    return 0;
}
