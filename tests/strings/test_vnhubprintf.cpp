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
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Outcome {
    bool handled;
    std::string fast;
    std::string reference;
};

using Formatter = int (*)(char*, int, const char*, va_list);
constexpr int kBufferSize = 512;

// Formats with one of the two ways of the formatter and with vsnprintf. The formatter
// must not touch a byte at or after `size`, nor, when it takes the format, give a
// length other than strlen's.
Outcome formatWith(Formatter formatter, int size, const char* format, va_list args)
{
    char fast[kBufferSize];
    char reference[kBufferSize];
    std::memset(fast, '#', sizeof fast);
    va_list copy;
    va_copy(copy, args);
    const int length = formatter(fast, size, format, args);
    const bool handled = length >= 0;
    vsnprintf(reference, size_t(size), format, copy);
    va_end(copy);
    for (int i = size; i < kBufferSize; ++i) {
        if (fast[i] != '#') {
            ADD_FAILURE() << "byte " << i << " written past the buffer of " << size << " for \""
                          << format << "\"";
            break;
        }
    }
    if (handled && size_t(length) != std::strlen(fast))
        ADD_FAILURE() << "length " << length << " for \"" << fast << "\"";
    return { handled, handled ? std::string(fast) : std::string(), std::string(reference) };
}

// The exact way (VnHub::vsprint's) and the block way (a trace line's) must take the same
// formats and give the same bytes.
Outcome formatBoth(int size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const Outcome exact = formatWith(&VnHubInternal::formatCommon, size, format, args);
    const Outcome blocks = formatWith(&VnHubInternal::formatCommonInBlocks, size, format, copy);
    va_end(copy);
    va_end(args);
    EXPECT_EQ(blocks.handled, exact.handled) << format;
    EXPECT_EQ(blocks.fast, exact.fast) << format << " (in blocks, buffer " << size << ")";
    return exact;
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

// Two pages whose second one cannot be read: a text placed to end at the first page's
// end makes any read past its terminating zero fault.
class PageEnd {
public:
    PageEnd()
    {
        m_page = size_t(sysconf(_SC_PAGESIZE));
        void* p
            = mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_base = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        if (m_base)
            mprotect(m_base + m_page, m_page, PROT_NONE);
    }
    ~PageEnd()
    {
        if (m_base)
            munmap(m_base, 2 * m_page);
    }
    bool ok() const { return m_base != nullptr; }
    // A copy of text whose terminating zero is the page's last byte.
    const char* place(const std::string& text)
    {
        char* at = m_base + m_page - text.size() - 1;
        std::memcpy(at, text.c_str(), text.size() + 1);
        return at;
    }

private:
    size_t m_page = 0;
    char* m_base = nullptr;
};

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

// Every buffer size from 1 to past the text: the cut is vsnprintf's, in both ways, and
// neither writes past the buffer (the block way copies 16 bytes at a time).
TEST(CommonFormatter, CutsAtEveryBufferSizeAsVsnprintf)
{
    const std::string longText(70, 'x');
    for (int size = 1; size <= 110; ++size) {
        SCOPED_TRACE(size);
        EXPECT_FORMAT(true, size, "value %d text %s", 12345, longText.c_str());
        EXPECT_FORMAT(true, size, "a literal run longer than two blocks of sixteen bytes%u|", 42u);
        EXPECT_FORMAT(true, size, "%s%s%%%i", "abcdefghijklmnopq", "", -2147483647 - 1);
        EXPECT_FORMAT(true, size, "[%5d|%-8s|%x]%s", -42, "ab", 0xbeefu, longText.c_str());
    }
}

// Texts and formats that end at a page's last byte, of every length up to a few blocks:
// a read past the terminating zero would fault.
TEST(CommonFormatter, ReadsNoPageAfterTheText)
{
    PageEnd page;
    ASSERT_TRUE(page.ok());
    for (size_t n = 0; n <= 48; ++n) {
        SCOPED_TRACE(n);
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += char('a' + i % 26);
        const char* atEnd = page.place(text);
        EXPECT_FORMAT(true, 256, "value %d text %s", 12345, atEnd);
        EXPECT_FORMAT(true, 256, "%s", atEnd);
        EXPECT_FORMAT(true, 256, "%.5s|%10s", atEnd, atEnd);
        EXPECT_FORMAT(true, 256, page.place(text + "%d"), 7);
        EXPECT_FORMAT(true, 256, page.place(text), 0);
        EXPECT_FORMAT(true, 256, page.place("%s" + text), "head");
        EXPECT_FORMAT(true, 256, page.place("%u%%" + text), 99u);
    }
}

// "%d", "%i" and "%u" at the edges of every digit count, in place and where the buffer
// cuts them.
TEST(CommonFormatter, PlainDecimalsAtEveryDigitCount)
{
    unsigned power = 1;
    for (int digits = 1; digits <= 10; ++digits) {
        const unsigned values[] = { power - 1, power, power + 1, power * 4 - 1 };
        for (const unsigned v : values) {
            SCOPED_TRACE(v);
            for (const int size : { 256, 12, 11, 10, 6, 3, 2 }) {
                EXPECT_FORMAT(true, size, "%u", v);
                EXPECT_FORMAT(true, size, "<%d>", int(v));
                EXPECT_FORMAT(true, size, "%i|", -int(v));
            }
        }
        if (digits < 10)
            power *= 10;
    }
    for (const int size : { 256, 12, 11, 10 }) {
        EXPECT_FORMAT(true, size, "%d %i %u %d", INT_MIN, INT_MAX, UINT_MAX, 0);
        EXPECT_FORMAT(true, size, "%u%u%d", 4294967295u, 1000000000u, -1000000000);
    }
}
