// The formatter of the common conversions: %d %i %u %x %X %c %s %p and %% with the
// flags, widths, precisions and length modifiers that trace statements use, written
// straight into the caller's buffer. It gives exactly the bytes of the C library's
// vsnprintf; anything it does not know (other conversions, positional arguments,
// grouping, wide characters, a null string, very large widths) makes it give up, and
// the caller formats with vsnprintf instead.
//
// Threading: reentrant; all state is on the caller's stack.
#include "strings/vnhub_p.h"
#include "strings/vnhubtext_p.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using VnHubInternal::TextOut;

// Widths and precisions above this are left to vsnprintf.
constexpr int kMaxField = 4096;

enum class Length { None, Char, Short, Long, LongLong, Max, Size, PtrDiff };

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1; // -1: none
    Length length = Length::None;
    char conversion = 0;
};

// A decimal number of at most kMaxField at *p; false when it is longer, or when it is
// an argument position ("1$").
bool parseNumber(const char*& p, int* value)
{
    int n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        if (n > kMaxField)
            return false;
    }
    *value = n;
    return *p != '$';
}

// Parses the conversion directive after its "%"; reads "*" widths and precisions
// from the arguments. False for anything this formatter leaves to vsnprintf.
bool parseSpec(const char*& p, va_list& args, Spec* s)
{
    for (;; ++p) {
        switch (*p) {
        case '-':
            s->left = true;
            continue;
        case '+':
            s->plus = true;
            continue;
        case ' ':
            s->space = true;
            continue;
        case '#':
            s->alternate = true;
            continue;
        case '0':
            s->zero = true;
            continue;
        default:
            break;
        }
        break;
    }
    if (*p == '*') {
        ++p;
        const int w = va_arg(args, int);
        if (w < -kMaxField || w > kMaxField)
            return false;
        if (w < 0) {
            s->left = true;
            s->width = -w;
        } else {
            s->width = w;
        }
    } else if (!parseNumber(p, &s->width)) {
        return false;
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            const int prec = va_arg(args, int);
            if (prec > kMaxField)
                return false;
            s->precision = prec < 0 ? -1 : prec;
        } else if (!parseNumber(p, &s->precision)) {
            return false;
        }
    }
    switch (*p) {
    case 'h':
        s->length = p[1] == 'h' ? Length::Char : Length::Short;
        p += p[1] == 'h' ? 2 : 1;
        break;
    case 'l':
        s->length = p[1] == 'l' ? Length::LongLong : Length::Long;
        p += p[1] == 'l' ? 2 : 1;
        break;
    case 'j':
        s->length = Length::Max;
        ++p;
        break;
    case 'z':
        s->length = Length::Size;
        ++p;
        break;
    case 't':
        s->length = Length::PtrDiff;
        ++p;
        break;
    default:
        break;
    }
    s->conversion = *p;
    if (*p)
        ++p;
    return true;
}

int64_t signedArgument(Length length, va_list& args)
{
    switch (length) {
    case Length::Char:
        return static_cast<signed char>(va_arg(args, int));
    case Length::Short:
        return static_cast<short>(va_arg(args, int));
    case Length::Long:
        return va_arg(args, long);
    case Length::LongLong:
        return va_arg(args, long long);
    case Length::Max:
        return va_arg(args, intmax_t);
    case Length::Size:
        return va_arg(args, ssize_t);
    case Length::PtrDiff:
        return va_arg(args, ptrdiff_t);
    case Length::None:
        break;
    }
    return va_arg(args, int);
}

uint64_t unsignedArgument(Length length, va_list& args)
{
    switch (length) {
    case Length::Char:
        return static_cast<unsigned char>(va_arg(args, unsigned));
    case Length::Short:
        return static_cast<unsigned short>(va_arg(args, unsigned));
    case Length::Long:
        return va_arg(args, unsigned long);
    case Length::LongLong:
        return va_arg(args, unsigned long long);
    case Length::Max:
        return va_arg(args, uintmax_t);
    case Length::Size:
        return va_arg(args, size_t);
    case Length::PtrDiff:
        return uint64_t(va_arg(args, ptrdiff_t));
    case Length::None:
        break;
    }
    return va_arg(args, unsigned);
}

// An integer conversion: sign or "0x", zeros up to the precision (or, with the 0 flag
// and no precision, up to the width), the digits, spaces up to the width.
void putInteger(
    TextOut& out, const Spec& s, bool negative, uint64_t magnitude, unsigned base, bool upper)
{
    char digits[TextOut::kMaxDigits];
    int n = TextOut::render(digits, magnitude, base, upper);
    const char* first = digits + TextOut::kMaxDigits - n;
    if (n == 0 && s.precision != 0) { // the digit of 0, unless the precision is 0
        digits[TextOut::kMaxDigits - 1] = '0';
        first = digits + TextOut::kMaxDigits - 1;
        n = 1;
    }
    char prefix[2];
    int prefixLength = 0;
    if (negative)
        prefix[prefixLength++] = '-';
    else if (s.plus)
        prefix[prefixLength++] = '+';
    else if (s.space)
        prefix[prefixLength++] = ' ';
    if (base == 16 && s.alternate && magnitude != 0) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = upper ? 'X' : 'x';
    }
    int zeros = s.precision > n ? s.precision - n : 0;
    const int body = prefixLength + zeros + n;
    int spaces = s.width > body ? s.width - body : 0;
    if (s.zero && !s.left && s.precision < 0) {
        zeros += spaces;
        spaces = 0;
    }
    if (!s.left)
        out.fill(' ', size_t(spaces));
    out.put(prefix, size_t(prefixLength));
    out.fill('0', size_t(zeros));
    out.put(first, size_t(n));
    if (s.left)
        out.fill(' ', size_t(spaces));
}

// One conversion; false when it is left to vsnprintf.
bool putConversion(TextOut& out, const Spec& s, va_list& args)
{
    const bool signFlags = s.plus || s.space;
    switch (s.conversion) {
    case 'd':
    case 'i': {
        if (s.alternate)
            return false;
        const int64_t v = signedArgument(s.length, args);
        putInteger(out, s, v < 0, v < 0 ? 0 - uint64_t(v) : uint64_t(v), 10, false);
        return true;
    }
    case 'u':
    case 'x':
    case 'X': {
        if (signFlags || (s.alternate && s.conversion == 'u'))
            return false;
        const uint64_t v = unsignedArgument(s.length, args);
        putInteger(out, s, false, v, s.conversion == 'u' ? 10 : 16, s.conversion == 'X');
        return true;
    }
    case 'c': {
        if (signFlags || s.alternate || s.zero || s.precision >= 0 || s.length != Length::None)
            return false;
        const char c = char(static_cast<unsigned char>(va_arg(args, int)));
        const size_t pad = s.width > 1 ? size_t(s.width - 1) : 0;
        if (!s.left)
            out.fill(' ', pad);
        if (c == 0)
            out.noteZero();
        out.put(c);
        if (s.left)
            out.fill(' ', pad);
        return true;
    }
    case 's': {
        if (signFlags || s.alternate || s.zero || s.length != Length::None)
            return false;
        const char* text = va_arg(args, const char*);
        if (!text)
            return false;
        out.putPadded(text, s.width, s.precision, s.left);
        return true;
    }
    case 'p': {
        if (signFlags || s.alternate || s.zero || s.precision >= 0 || s.length != Length::None)
            return false;
        const void* pointer = va_arg(args, const void*);
        char text[2 + TextOut::kMaxDigits + 1];
        TextOut t(text, sizeof text - 1);
        if (pointer) {
            t.put("0x", 2);
            t.putUnsigned(reinterpret_cast<uintptr_t>(pointer), 16);
        } else {
            t.put("(nil)", 5);
        }
        t.terminate();
        out.putPadded(text, s.width, -1, s.left);
        return true;
    }
    default:
        return false;
    }
}

constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324"
                          "25262728293031323334353637383940414243444546474849"
                          "50515253545556575859606162636465666768697071727374"
                          "75767778798081828384858687888990919293949596979899";

// The number of decimal digits of value (1 for 0): the bit width gives the power of ten
// to within one (1233 / 4096 is log10(2) to five places).
int decimalDigits(uint32_t value)
{
    static constexpr uint32_t kPowers[10]
        = { 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000 };
    const int guess = ((32 - std::countl_zero(value | 1u)) * 1233) >> 12;
    return guess + ((value | 1u) >= kPowers[guess] ? 1 : 0);
}

// Writes the digits of value at `at`, two at a time from the last; returns their end.
char* writeDecimal(char* at, uint32_t value)
{
    char* const end = at + decimalDigits(value);
    char* q = end;
    while (value >= 100) {
        const unsigned pair = (value % 100) * 2;
        value /= 100;
        q -= 2;
        std::memcpy(q, kPairs + pair, 2);
    }
    if (value >= 10)
        std::memcpy(q - 2, kPairs + value * 2, 2);
    else
        q[-1] = char('0' + value);
    return end;
}

// The digits of a value without flags, width or precision ("%d", "%u"): written in
// place when a sign and ten digits fit, else through a digits buffer and cut.
void putDecimal(TextOut& out, bool negative, uint32_t value)
{
    if (out.room() >= 11) {
        char* at = out.position();
        if (negative)
            *at++ = '-';
        out.moveTo(writeDecimal(at, value));
        return;
    }
    char digits[TextOut::kMaxDigits];
    char* const end = digits + TextOut::kMaxDigits;
    char* first = end - decimalDigits(value);
    writeDecimal(first, value);
    if (negative)
        *--first = '-';
    out.put(first, size_t(end - first));
}

enum class Plain { Done, NotPlain, LeaveToVsnprintf };

// The conversions that trace statements use most, with nothing between the "%" and
// the conversion: formatted without parsing a directive.
Plain putPlainConversion(TextOut& out, char conversion, va_list& args)
{
    switch (conversion) {
    case 'd':
    case 'i': {
        const int v = va_arg(args, int);
        putDecimal(out, v < 0, v < 0 ? 0u - unsigned(v) : unsigned(v));
        return Plain::Done;
    }
    case 'u':
        putDecimal(out, false, va_arg(args, unsigned));
        return Plain::Done;
    case 's': {
        const char* text = va_arg(args, const char*);
        if (!text)
            return Plain::LeaveToVsnprintf; // "(null)" is vsnprintf's
        out.putText(text);
        return Plain::Done;
    }
    default:
        return Plain::NotPlain;
    }
}

// The directive after the "%" at p; moves p past it. False when it is left to vsnprintf.
bool putDirective(TextOut& out, const char*& p, va_list& args)
{
    if (*p == '%') {
        out.put('%');
        ++p;
        return true;
    }
    const Plain plain = putPlainConversion(out, *p, args);
    if (plain == Plain::LeaveToVsnprintf)
        return false;
    if (plain == Plain::Done) {
        ++p;
        return true;
    }
    Spec spec;
    return parseSpec(p, args, &spec) && putConversion(out, spec, args);
}

// The literal text at p up to its next "%" or its end; returns where it stopped.
const char* putLiteral(TextOut& out, const char* p)
{
    const char* const start = p;
    p = strchrnul(start, '%');
    out.put(start, size_t(p - start));
    return p;
}

// Writes no byte after the text.
bool formatExact(TextOut& out, const char* p, va_list& args)
{
    for (;;) {
        p = putLiteral(out, p);
        if (!*p)
            return true;
        ++p;
        if (!putDirective(out, p, args))
            return false;
    }
}

#if defined(__SSE2__)

// Block copies load 16 bytes at once, also past a text's end, but never beyond the page
// of the first byte, so they cannot fault. The sanitizers would take such a load for an
// overflow or a race, so it is made by one instruction of its own that they do not see;
// everything else, the stores into the buffer too, they check as usual.
#define VNHUB_INLINE inline __attribute__((always_inline))
constexpr uintptr_t kPageMask = 4095;
constexpr ptrdiff_t kBlock = 16;

VNHUB_INLINE bool blockInPage(const char* p)
{
    return (reinterpret_cast<uintptr_t>(p) & kPageMask) <= kPageMask + 1 - kBlock;
}
VNHUB_INLINE ptrdiff_t bytesLeftInPage(const char* p)
{
    return ptrdiff_t(kPageMask + 1 - (reinterpret_cast<uintptr_t>(p) & kPageMask));
}
VNHUB_INLINE __m128i loadBlock(const char* p)
{
    __m128i block;
    asm("movdqu %1, %0" : "=x"(block) : "m"(*reinterpret_cast<const char(*)[kBlock]>(p)));
    return block;
}
VNHUB_INLINE void storeBlock(char* to, __m128i block)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block);
}
// One bit for each byte of the block that is a zero (and, with percent, a "%").
VNHUB_INLINE unsigned stops(__m128i block, bool percent)
{
    __m128i hits = _mm_cmpeq_epi8(block, _mm_setzero_si128());
    if (percent)
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('%')));
    return unsigned(_mm_movemask_epi8(hits));
}

// For a buffer that its caller owns whole: the literal
// text and the texts of "%s" go in 16-byte blocks, "%d", "%i" and "%u" are written in place, and up
// to 15 bytes of no meaning may follow the text inside the buffer. Where a block does not fit the
// page or the buffer, and for every other directive, it goes the exact way.
VNHUB_INLINE bool formatInBlocks(TextOut& out, const char* p, va_list& args)
{
    char* o = out.position();
    char* const end = out.end();
    // A block of 16 bytes fits while o is at most here (compared as numbers: the buffer
    // may be shorter than a block).
    const uintptr_t lastBlock = reinterpret_cast<uintptr_t>(end) - kBlock;
    const uintptr_t lastDecimal = reinterpret_cast<uintptr_t>(end) - 11; // sign, ten digits
    for (;;) {
        // The literal text up to the next "%" or the end (none after a conversion at the
        // end of the format, or between two conversions).
        for (char c = *p; c != 0 && c != '%';) {
            if (!blockInPage(p) || reinterpret_cast<uintptr_t>(o) > lastBlock) {
                out.moveTo(o);
                p = putLiteral(out, p);
                o = out.position();
                break;
            }
            const __m128i block = loadBlock(p);
            const unsigned stop = stops(block, true);
            storeBlock(o, block);
            if (stop) {
                const int n = std::countr_zero(stop);
                p += n;
                o += n;
                break;
            }
            p += kBlock;
            o += kBlock;
        }
        if (!*p) {
            out.moveTo(o);
            return true;
        }
        const char conversion = p[1];
        if (conversion == 's') {
            const char* text = va_arg(args, const char*);
            if (!text)
                return false; // "(null)" is vsnprintf's
            p += 2;
            for (ptrdiff_t safe = std::min(bytesLeftInPage(text), end - o);; safe -= kBlock) {
                if (safe < kBlock) {
                    out.moveTo(o);
                    out.putText(text);
                    o = out.position();
                    break;
                }
                const __m128i block = loadBlock(text);
                const unsigned stop = stops(block, false);
                storeBlock(o, block);
                if (stop) {
                    o += std::countr_zero(stop);
                    break;
                }
                text += kBlock;
                o += kBlock;
            }
            continue;
        }
        if ((conversion == 'd' || conversion == 'i' || conversion == 'u')
            && reinterpret_cast<uintptr_t>(o) <= lastDecimal) {
            uint32_t value;
            if (conversion == 'u') {
                value = va_arg(args, unsigned);
            } else {
                const int v = va_arg(args, int);
                if (v < 0)
                    *o++ = '-';
                value = v < 0 ? 0u - unsigned(v) : unsigned(v);
            }
            o = writeDecimal(o, value);
            p += 2;
            continue;
        }
        out.moveTo(o);
        ++p;
        if (!putDirective(out, p, args))
            return false;
        o = out.position();
    }
}

#else

#define VNHUB_INLINE inline __attribute__((always_inline))
VNHUB_INLINE bool formatInBlocks(TextOut& out, const char* p, va_list& args)
{
    return formatExact(out, p, args);
}

#endif

// How the literal text of a format and the texts of "%s" are copied into the buffer:
// Exact writes no byte after the text; Blocks is formatInBlocks.
enum class Copy { Exact, Blocks };

// Formats into buffer when the formatter takes the format (returns the length), else -1.
// The caller keeps its own copy of the arguments for vsnprintf.
template <Copy copy>
inline __attribute__((always_inline)) int formatWith(
    char* buffer, int size, const char* format, va_list& mine)
{
    TextOut out(buffer, size_t(size - 1));
    const bool done
        = copy == Copy::Blocks ? formatInBlocks(out, format, mine) : formatExact(out, format, mine);
    if (!done)
        return -1;
    out.terminate();
    return int(out.textEnd() - buffer);
}

// What vsnprintf writes, for the formats that the formatter leaves to it.
int formatWithVsnprintf(char* buffer, int size, const char* format, va_list args)
{
    vsnprintf(buffer, size_t(size), format, args);
    buffer[size - 1] = 0;
    return int(std::strlen(buffer));
}

} // namespace

int VnHubInternal::formatCommon(char* buffer, int size, const char* format, va_list args)
{
    if (!buffer || size < 1 || !format)
        return -1;
    va_list mine;
    va_copy(mine, args);
    const int n = formatWith<Copy::Exact>(buffer, size, format, mine);
    va_end(mine);
    return n;
}

int VnHubInternal::formatCommonInBlocks(char* buffer, int size, const char* format, va_list args)
{
    if (!buffer || size < 1 || !format)
        return -1;
    va_list mine;
    va_copy(mine, args);
    const int n = formatWith<Copy::Blocks>(buffer, size, format, mine);
    va_end(mine);
    return n;
}

// VnHub::sprint and vsprint, off the trace line's path: one more call costs nothing that
// matters there (formatLineText keeps the formatter inline for the line).
int VnHubInternal::formatText(char* buffer, int size, const char* format, va_list args)
{
    if (!buffer || size < 1)
        return 0;
    if (!format)
        format = "";
    const int n = formatCommon(buffer, size, format, args);
    return n >= 0 ? n : formatWithVsnprintf(buffer, size, format, args);
}

int VnHubInternal::formatLineText(char* buffer, int size, const char* format, va_list args)
{
    if (!buffer || size < 1)
        return 0;
    if (!format)
        format = "";
    va_list mine;
    va_copy(mine, args);
    const int n = formatWith<Copy::Blocks>(buffer, size, format, mine);
    va_end(mine);
    return n >= 0 ? n : formatWithVsnprintf(buffer, size, format, args);
}
