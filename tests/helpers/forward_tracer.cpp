// Test helper: a tracing process with two modules, "Alarms" and "Recipes", whose
// statements carry source position, bits and level, for the forwarding sinks' tests.
//
//   forward_tracer [--module Alarms|Recipes] [--tag T] [--lines N] [--pause-us U]
//                  [--until FILE] [--hold FILE] [--extra TEXT]
//
// Prints "pid P tid T" first. Line i reads "T i ..." and is traced, by i % 3, as
//   0: VNTRC   level 2, bit 2            "T i value"
//   1: VNTRC_ANY level 1, bits 1|2      "T i ERROR:0x5"
//   2: VNTRC_D level 5, bits 4|5        "T i detail"
// With --until it goes on past N lines until FILE exists; with --hold it waits for FILE
// before it ends; --extra traces "T extra TEXT" (level 2, bit 2) after the lines. Prints "traced N"
// at the end.
#include <vntrc/vntrcpoint.h>

#include "platform/vnplatform_p.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

const char* const kNames[VnTrcCondition::kBitCount]
    = { "b0", "b1", "b2", "b3", "b4", "b5", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
const char* const kDescs[VnTrcCondition::kBitCount] = { "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "" };

bool exists(const char* path)
{
    struct stat st { };
    return path && ::stat(path, &st) == 0;
}

} // namespace

VNTRC_DEFINE_MODULE(alarmsObj, "Alarms", kNames, kDescs, 0, 0)
VNTRC_DEFINE_MODULE(recipesObj, "Recipes", kNames, kDescs, 0, 0)

template <VnTrc* (*Module)()> void traceLine(const std::string& tag, int i)
{
    switch (i % 3) {
    case 0:
        VNTRC(Module, 2, 0x4, "%s %d value", tag.c_str(), i);
        break;
    case 1:
        VNTRC_ANY(Module, 1, 0x6, "%s %d ERROR:0x5", tag.c_str(), i);
        break;
    default:
        VNTRC_D(Module, 5, 0x30, "%s %d detail", tag.c_str(), i);
        break;
    }
}

int main(int argc, char** argv)
{
    std::string module = "Alarms";
    std::string tag = "t";
    int lines = 1;
    long pauseUs = 0;
    const char* until = nullptr;
    const char* hold = nullptr;
    const char* extra = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--module")
            module = argv[i + 1];
        else if (opt == "--tag")
            tag = argv[i + 1];
        else if (opt == "--lines")
            lines = std::atoi(argv[i + 1]);
        else if (opt == "--pause-us")
            pauseUs = std::atol(argv[i + 1]);
        else if (opt == "--until")
            until = argv[i + 1];
        else if (opt == "--hold")
            hold = argv[i + 1];
        else if (opt == "--extra")
            extra = argv[i + 1];
    }
    const bool alarms = module == "Alarms";
    VnTrc* trc = alarms ? alarmsObj() : recipesObj();
    if (!trc) {
        std::fprintf(stderr, "forward_tracer: module not registered\n");
        return 1;
    }
    // Every level and bit on, so that each statement is traced.
    std::atomic_ref<unsigned>(trc->bits()).store(0x7FFFFFFFu);
    std::printf("pid %d tid %d\n", int(::getpid()), int(VnPlatform::threadId()));
    std::fflush(stdout);
    int i = 0;
    for (; i < lines || (until && !exists(until)); ++i) {
        if (alarms)
            traceLine<alarmsObj>(tag, i);
        else
            traceLine<recipesObj>(tag, i);
        if (pauseUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
    if (extra && alarms)
        VNTRC(alarmsObj, 2, 0x4, "%s extra %s", tag.c_str(), extra);
    while (hold && !exists(hold))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("traced %d\n", i);
    return 0;
}
