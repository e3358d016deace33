// A program that registers its module only when it runs, after vntrcctl may already have
// switched the module's bits:
//
//   late_module NAME BIT...
//
// registers module NAME and runs one trace statement per BIT (level 1, that bit alone),
// printing "bit N traced" or "bit N silent", then "word 0x........". Exits 2 when it has
// no trace area or the module could not be registered.
#include "vntrc/vntrcpoint.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* g_name = nullptr;
const char* const kNames[VnTrcCondition::kBitCount]
    = { "first", "second", "third", "fourth", "fifth", "sixth", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
const char* const kDescs[VnTrcCondition::kBitCount] = {};
VNTRC_DEFINE_MODULE(lateObj, g_name, kNames, kDescs, 0, 0)

bool g_traced = false;
const char* traced()
{
    g_traced = true;
    return "a line of the late module";
}

// One statement per bit: the arguments are evaluated only when the condition passes.
bool statementPasses(int bit)
{
    g_traced = false;
    switch (bit) {
#define VNTRC_LATE_CASE(n)                                                                         \
    case n:                                                                                        \
        VNTRC(lateObj, 1, 1u << n, "%s", traced());                                                \
        break;
        VNTRC_LATE_CASE(0)
        VNTRC_LATE_CASE(1)
        VNTRC_LATE_CASE(2)
        VNTRC_LATE_CASE(3)
        VNTRC_LATE_CASE(4)
        VNTRC_LATE_CASE(5)
#undef VNTRC_LATE_CASE
    default:
        break;
    }
    return g_traced;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: late_module NAME BIT...\n");
        return 1;
    }
    g_name = argv[1];
    VnTrc* module = lateObj();
    if (module == nullptr) {
        std::printf("not registered\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const int bit = std::atoi(argv[i]);
        std::printf("bit %d %s\n", bit, statementPasses(bit) ? "traced" : "silent");
    }
    std::printf("word 0x%08x\n", module->bits());
    return 0;
}
