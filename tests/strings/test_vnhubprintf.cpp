// The formatter of the common conversions against the C library's vsnprintf: for every
// case the bytes must be the same, and the cases it is meant to handle must not have
// been left to vsnprintf (fuzz_printf compares random formats the same way).
#include "strings/vnhub_p.h"
#include "vntrc/vnhub.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Outcome {
    bool handled;
    std::string fast;
    std::string reference;
};

Outcome formatBoth(int size, const char* format, ...)
{
    char fast[512];
    char reference[512];
    std::memset(fast, '#', sizeof fast);
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = VnHubInternal::formatCommon(fast, size, format, args);
    const bool handled = length >= 0;
    vsnprintf(reference, size_t(size), format, copy);
    va_end(copy);
    va_end(args);
    if (handled && size_t(length) != std::strlen(fast))
        ADD_FAILURE() << "length " << length << " for \"" << fast << "\"";
    return { handled, handled ? std::string(fast) : std::string(), std::string(reference) };
}

// Checks one case: the same bytes as vsnprintf, handled or left to vsnprintf as expected.
#define EXPECT_FORMAT(handledExpected, size, ...)                                                  \
    do {                                                                                           \
        const Outcome o = formatBoth(size, __VA_ARGS__);                                           \
        EXPECT_EQ(o.handled, handledExpected) << #__VA_ARGS__;                                     \
        if (o.handled) {                                                                           \
            EXPECT_EQ(o.fast, o.reference) << #__VA_ARGS__;                                        \
        }                                                                                          \
    } while (0)

} // namespace

TEST(CommonFormatter, GivesTheBytesOfVsnprintf)
{
    const void* p = reinterpret_cast<const void*>(uintptr_t(0x7ffd1234abcdULL));
    // Integers: flags, widths, precisions, the extremes of every length.
    EXPECT_FORMAT(true, 256, "value %d text %s", 12345, "some text");
    EXPECT_FORMAT(true, 256, "%d|%i|%u|%x|%X", -1, INT_MIN, UINT_MAX, 0xdeadbeefu, 0xdeadbeefu);
    EXPECT_FORMAT(
        true, 256, "[%5d][%-5d][%05d][%+d][% d][%+05d][% -5d]", 42, 42, -42, 42, 42, -42, 42);
    EXPECT_FORMAT(
        true, 256, "[%.0d][%.0x][%5.0d][%.3d][%8.3d][%-8.3d][%08.3d]", 0, 0u, 0, 7, -7, 7, 7);
    EXPECT_FORMAT(true, 256, "[%#x][%#X][%#08x][%#.0x][%#x][%#10.4x][%-#8x]", 255u, 255u, 1u, 0u,
        0u, 17u, 17u);
    EXPECT_FORMAT(true, 256, "[%hhd][%hhu][%hd][%hu][%hhx]", 200, 511, 70000, 70000, 0x1ff);
    EXPECT_FORMAT(true, 256, "[%ld][%lu][%lld][%llx][%jd][%zu][%zd][%td][%tu]", LONG_MIN, ULONG_MAX,
        LLONG_MIN, ULLONG_MAX, INTMAX_MIN, SIZE_MAX, ssize_t(-5), ptrdiff_t(-9), ptrdiff_t(-9));
    EXPECT_FORMAT(true, 256, "[%*d][%-*d][%*d][%.*d][%.*d][%*.*x]", 6, 1, 6, 1, -6, 1, 3, 1, -3, 1,
        8, 4, 0xabu);
    // Characters, strings, pointers, the percent sign.
    EXPECT_FORMAT(true, 256, "[%c][%3c][%-3c][%c]", 'a', 'b', 'c', 0xe9);
    EXPECT_FORMAT(true, 256, "before%cafter", 0); // the text ends at the zero, as strlen sees it
    EXPECT_FORMAT(true, 256, "[%s][%10s][%-10s][%.3s][%10.3s][%.0s][%.*s]", "abc", "abc", "abc",
        "abcdef", "abcdef", "abc", 2, "abcdef");
    EXPECT_FORMAT(true, 256, "[%p][%20p][%-20p][%p][%8p]", p, p, p, static_cast<void*>(nullptr),
        static_cast<void*>(nullptr));
    EXPECT_FORMAT(true, 256, "100%% done%%", 0);
    EXPECT_FORMAT(
        true, 256, "%12.12s tid:%d/%x pid:%03u", "averyverylongmodulename", 4711, 0xbeefu, 7u);
    // Cut to the buffer, always terminated.
    EXPECT_FORMAT(true, 1, "abc%d", 5);
    EXPECT_FORMAT(true, 8, "abc%dxyz%s", 123456, "tail");
    EXPECT_FORMAT(true, 6, "%-10s|", "ab");
    EXPECT_FORMAT(true, 4, "%#x", 0x12345u);
    // Left to vsnprintf: other conversions, positions, grouping, wide text, a null string,
    // widths beyond the formatter's bound, and a lone "%" at the end.
    EXPECT_FORMAT(false, 256, "%f", 1.5);
    EXPECT_FORMAT(false, 256, "%o", 8u);
    EXPECT_FORMAT(false, 256, "%1$d", 5);
    EXPECT_FORMAT(false, 256, "%'d", 1234567);
    EXPECT_FORMAT(false, 256, "%ls", L"wide");
    EXPECT_FORMAT(false, 256, "%s", static_cast<const char*>(nullptr));
    EXPECT_FORMAT(false, 256, "%99999d", 1);
    EXPECT_FORMAT(false, 256, "%+u", 1u);
    EXPECT_FORMAT(false, 256, "%05s", "x");
    EXPECT_FORMAT(false, 256, "end %", 0);
}

// What VnHub::vsprint gives through the formatter is what vsnprintf gave: the same cut
// and termination for a handled and for a left-over format.
TEST(CommonFormatter, SprintKeepsItsCutAndTermination)
{
    char buffer[8];
    EXPECT_STREQ(VnHub::sprint(buffer, sizeof buffer, "%s-%d", "abcdef", 42), "abcdef-");
    EXPECT_STREQ(VnHub::sprint(buffer, sizeof buffer, "%o|%s", 8u, "abcdef"), "10|abcd");
}
