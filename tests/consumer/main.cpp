// Defines a trace module, registers it and writes one statement: what an application
// does with the installed package.
#include <vntrc/vntrcpoint.h>

#include <cstdio>

namespace {

const char* const kNames[28] = { "hello", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
    "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
const char* const kDescs[28] = { "greets the trace", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "" };

} // namespace

VNTRC_DEFINE_MODULE(consumerModObj, "ConsumerMod", kNames, kDescs, 0, 0)

int main()
{
    VnTrc* trc = consumerModObj();
    if (!trc || !trc->ok()) {
        std::fprintf(stderr, "consumer: module not registered\n");
        return 1;
    }
    VNTRC(consumerModObj, 1, 0x1, "hello from the consumer %d", 42);
    unsigned* bits = nullptr;
    VnTrc::findModule("ConsumerMod", &bits);
    std::printf("consumer: registered %s, bits word %s\n", trc->moduleName(),
        bits == &trc->bits() ? "shared" : "missing");
    return bits == &trc->bits() ? 0 : 1;
}
