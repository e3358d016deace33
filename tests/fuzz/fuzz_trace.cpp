// Fuzzes the statement formatter: any message bytes, module name, source file, line,
// condition word, common flags and extended bits. Every line that reaches the ring
// must end with its one "\n" and fit the line buffer; nothing may overrun.
#include "area/vntrcstate_p.h"
#include "helpers/ring_common.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    uint32_t word()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4 && size; ++i, ++data, --size)
            w |= uint32_t(*data) << (8 * i);
        return w;
    }
    // A NUL-free text of at most `max` bytes, ending at the next 0xFF byte.
    std::string text(size_t max)
    {
        std::string t;
        while (size && t.size() < max) {
            const uint8_t c = *data++;
            --size;
            if (c == 0xFF)
                break;
            t += char(c ? c : 'z');
        }
        return t;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!VnTrcInternal::attached())
        return 0;
    Input in { data, size };
    const uint32_t flags = in.word() & 0x0000FF00u; // the prefix and suffix bits only
    const uint32_t extended = in.word() & 3u;
    const uint32_t condition = in.word();
    const int line = int(in.word());
    const uint32_t how = in.word() % 3;
    const std::string module = in.text(400);
    const std::string file = in.text(400);
    const std::string message = in.text(12000);

    VnAtomic::store(*VnTrc_::g_puTrcFlags, flags);
    VnAtomic::store(VnTrc_::g_pTrace->uExtendedBits, extended);
    VnTrc* trc = RingTest::own();
    if (how == 0)
        trc->setLineFile(line, file.c_str(), int(condition), condition & 1)("%s", message.c_str());
    else if (how == 1)
        trc->traceModule(module.c_str(), "%s", message.c_str());
    else
        trc->trcHex(module.c_str(), file.c_str(), message.data(), int(message.size()));
    VnAtomic::store(*VnTrc_::g_puTrcFlags, 0u);

    for (const std::string& l : RingTest::drainLines()) {
        if (l.empty() || l.back() != '\n' || l.size() > 4300)
            __builtin_trap();
    }
    return 0;
}
