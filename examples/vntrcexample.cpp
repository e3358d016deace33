// How application code traces: one module accessor, then statements that test their
// condition in a few instructions and format only when it holds.
//
//   vntrcexample [--switch-on]
//
// A new module starts with every bit off. With --switch-on the program switches its
// module's bits on for its own run (normally a key bit set or the control tool does
// that) and writes three lines into the trace; the trace server, when one runs, shows
// them. Statements whose condition fails cost a few instructions and write nothing.
#include "vntrc/vntrcpoint.h"

#include <cstdio>
#include <cstring>

namespace {

const char* const kBitNames[28] = {
    "startup", "input", "output", "timing", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
    "?",       "?",     "?",      "?",      "?", "?", "?", "?", "?", "?", "?", "?", "?", "?"};
const char* const kBitDescriptions[28] = {
    "start-up and shut-down", "values read", "values written", "durations",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""};

} // namespace

// The module's accessor: registers "Example" at its first use.
VNTRC_DEFINE_MODULE(exampleObj, "Example", kBitNames, kBitDescriptions, 0, 0)

static int readSensor() { return 42; }

int main(int argc, char** argv)
{
    if (argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        printf("usage: vntrcexample [--switch-on]\n"
               "Writes a few trace statements of module \"Example\"; with --switch-on its\n"
               "bits are switched on for the run so that three lines reach the trace.\n");
        return 0;
    }
    const bool switchOn = argc > 1 && !strcmp(argv[1], "--switch-on");
    VnTrc* trc = exampleObj();
    if (!trc) {
        fprintf(stderr, "vntrcexample: no trace area, nothing traced\n");
        return 1;
    }
    unsigned& bits = trc->bits();
    const unsigned before = bits;
    if (switchOn)
        bits = 0x0000000Fu; // bits 0..3, level field 0: statements of level 1 only

    VNTRC(exampleObj, 1, 0x1, "value %d text %s", readSensor(), "hello");    // bit 0
    VNTRC_ANY(exampleObj, 1, 0x6, "any of bits 1 and 2 (%s)", "input/output"); // bit 1 or 2
    VNTRC_D(exampleObj, 1, 0x8, "with the D mark: %.3f ms", 1.25);            // bit 3, D mark
    VNTRC(exampleObj, 2, 0x1, "not traced: level 2 is above the module's level");
    VNTRC(exampleObj, 1, 0x10, "not traced: bit 4 is off");

    if (switchOn)
        bits = before;
    printf("done\n");
    return 0;
}
