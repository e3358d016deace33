// Defines a trace module, registers it and writes statements: what an application
// does with the installed package.
//
//   vntrc_consumer [LINES]   writes "consumer line I" for I = 0 .. LINES-1 (default: one
//                            greeting)
#include <vntrc/vntrcpoint.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char* const kNames[VnTrcCondition::kBitCount]
    = { "hello", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
const char* const kDescs[VnTrcCondition::kBitCount] = { "greets the trace", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "" };

} // namespace

VNTRC_DEFINE_MODULE(consumerModObj, "ConsumerMod", kNames, kDescs, 0, 0)

int main(int argc, char** argv)
{
    VnTrc* trc = consumerModObj();
    if (!trc || !trc->ok()) {
        std::fprintf(stderr, "consumer: module not registered\n");
        return 1;
    }
    if (argc > 1) {
        const int lines = std::atoi(argv[1]);
        for (int i = 0; i < lines; ++i)
            VNTRC(consumerModObj, 1, 0x1, "consumer line %d", i);
    } else {
        VNTRC(consumerModObj, 1, 0x1, "hello from the consumer %d", 42);
    }
    unsigned* bits = nullptr;
    VnTrc::findModule("ConsumerMod", &bits);
    std::printf("consumer: registered %s, bits word %s\n", trc->moduleName(),
        bits == &trc->bits() ? "shared" : "missing");
    return bits == &trc->bits() ? 0 : 1;
}
