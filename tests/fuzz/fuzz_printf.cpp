// Fuzzes the formatter of the common conversions against the C library's vsnprintf:
// the input is turned into a format (literal text and conversion specifications with
// any flags, widths, precisions and length modifiers, some of them ones the formatter
// leaves to vsnprintf) and arguments that fit it; when the formatter takes the format,
// its bytes must be exactly vsnprintf's, for any buffer size.
#include "strings/vnhub_p.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSlots = 12;
constexpr size_t kBufferMax = 700;

struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t byte()
    {
        if (!size)
            return 0;
        --size;
        return *data++;
    }
    uint64_t word()
    {
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i)
            w |= uint64_t(byte()) << (8 * i);
        return w;
    }
};

// Every argument is passed as one 64-bit word: on x86-64 an int, a long and a pointer
// all travel in one general register or stack slot, and both formatters read it alike.
int formatCommon(char* buffer, int size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = VnHubInternal::formatCommon(buffer, size, format, args);
    va_end(args);
    return length;
}

// The block way of a trace line's message: the same text, 16-byte copies.
int formatInBlocks(char* buffer, int size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = VnHubInternal::formatCommonInBlocks(buffer, size, format, args);
    va_end(args);
    return length;
}

void reference(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, size, format, args);
    va_end(args);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in { data, size };
    const size_t bufferSize = 1 + in.byte() * 3 % kBufferMax;
    std::vector<std::string> texts;
    texts.reserve(kSlots);
    uint64_t slots[kSlots] = {};
    int used = 0;
    std::string format;
    static const char kConversions[] = "diuxXcsp%o";
    static const char* const kLengths[]
        = { "", "", "", "hh", "h", "l", "ll", "j", "z", "t", "L", "q" };
    static const char kFlags[] = "-+ #0'";
    while (in.size && format.size() < 400) {
        const uint8_t what = in.byte();
        if (what < 96) { // literal text, never a "%"
            const uint8_t c = in.byte();
            format += char(c == '%' || c == 0 ? 'a' : c);
            continue;
        }
        if (used > kSlots - 3)
            break; // room for a width, a precision and the value of one more conversion
        format += '%';
        for (uint8_t f = in.byte(); f & 1; f >>= 1)
            format += kFlags[(f >> 1) % (sizeof kFlags - 1)];
        const uint8_t w = in.byte();
        if (w % 4 == 1) {
            format += std::to_string(w / 4 % 40);
        } else if (w % 4 == 2) {
            format += '*';
            slots[used++] = uint64_t(int64_t(int8_t(in.byte())) * (w >= 128 ? 1 : 50));
        }
        const uint8_t p = in.byte();
        if (p % 4 == 1) {
            format += '.';
        } else if (p % 4 == 2) {
            format += "." + std::to_string(p / 4 % 40);
        } else if (p % 4 == 3) {
            format += ".*";
            slots[used++] = uint64_t(int64_t(int8_t(in.byte())));
        }
        const uint8_t l = in.byte();
        format += kLengths[l % (sizeof kLengths / sizeof *kLengths)];
        const char conversion = kConversions[in.byte() % (sizeof kConversions - 1)];
        format += conversion;
        if (conversion == '%')
            continue;
        if (conversion == 's') {
            std::string text;
            for (uint8_t n = in.byte() % 48; n && in.size; --n)
                text += char(in.byte() | 1);
            texts.push_back(text);
            // Now and then a null string, which the formatter leaves to vsnprintf.
            slots[used++]
                = (l & 0x80) && (l & 0x40) ? 0 : uint64_t(uintptr_t(texts.back().c_str()));
        } else {
            slots[used++] = in.word();
        }
    }
    // Wide-character and long double forms would read other argument types: keep the
    // ones whose arguments are words.
    if (format.find("ls") != std::string::npos || format.find("lc") != std::string::npos
        || format.find('L') != std::string::npos)
        return 0;

    char fast[kBufferMax + 1];
    char expected[kBufferMax + 1];
    const char* f = format.c_str();
#define VNTRC_FUZZ_SLOTS                                                                           \
    slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6], slots[7], slots[8],      \
        slots[9], slots[10], slots[11]
    const int length = formatCommon(fast, int(bufferSize), f, VNTRC_FUZZ_SLOTS);
    // Bytes after the buffer's size must stay as they were.
    char blocks[kBufferMax + 16];
    std::memset(blocks, '#', sizeof blocks);
    const int blocksLength = formatInBlocks(blocks, int(bufferSize), f, VNTRC_FUZZ_SLOTS);
    for (size_t i = bufferSize; i < sizeof blocks; ++i) {
        if (blocks[i] != '#') {
            std::fprintf(
                stderr, "format \"%s\" (buffer %zu): block way wrote byte %zu\n", f, bufferSize, i);
            std::abort();
        }
    }
    if ((blocksLength < 0) != (length < 0)
        || (length >= 0 && (blocksLength != length || std::strcmp(blocks, fast) != 0))) {
        std::fprintf(stderr, "format \"%s\" (buffer %zu):\n  exact: %d\n  blocks: %d\n", f,
            bufferSize, length, blocksLength);
        std::abort();
    }
    if (length < 0)
        return 0;
    reference(expected, bufferSize, f, VNTRC_FUZZ_SLOTS);
#undef VNTRC_FUZZ_SLOTS
    if (std::strcmp(fast, expected) != 0 || size_t(length) != std::strlen(fast)) {
        std::fprintf(stderr,
            "format \"%s\" (buffer %zu):\n  formatter: \"%s\"\n  vsnprintf: \"%s\"\n", f,
            bufferSize, fast, expected);
        std::abort();
    }
    return 0;
}
