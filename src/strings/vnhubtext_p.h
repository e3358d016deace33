// Text written byte by byte into a caller's buffer, cut where the buffer ends: the
// pieces of printf-style output (padded strings, numbers in base 10 and 16) without the
// printf machinery, for the trace line's prefix and the common-conversion formatter.
// Private to the library, its tools and its tests; not part of the API.
//
// Threading: a TextOut belongs to the thread that formats with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace VnHubInternal {

// Writes at most `room` bytes from `start`; what does not fit is dropped, as snprintf
// cuts. terminate() writes the zero after the text (the caller keeps room for it).
class TextOut {
public:
    TextOut(char* start, size_t room)
        : m_pos(start)
        , m_end(start + room)
    {
    }

    bool full() const { return m_pos >= m_end; }
    char* position() const { return m_pos; }
    char* end() const { return m_end; }
    size_t room() const { return size_t(m_end - m_pos); }
    // After bytes were written straight at position(): moves on to `to` (<= end()).
    void moveTo(char* to) { m_pos = to; }
    void terminate() { *m_pos = 0; }
    // A zero byte is about to be put ("%c" of 0): the text, as strlen sees it, ends there.
    void noteZero()
    {
        if (!m_zero)
            m_zero = m_pos;
    }
    // Where strlen would find the end of what was written.
    char* textEnd() const { return m_zero ? m_zero : m_pos; }

    void put(char c)
    {
        if (m_pos < m_end)
            *m_pos++ = c;
    }
    void put(const char* text, size_t n)
    {
        const size_t room = size_t(m_end - m_pos);
        if (n > room)
            n = room;
        std::memcpy(m_pos, text, n);
        m_pos += n;
    }
    // "%s": the whole text, cut where the buffer ends; reads no further than it copies.
    void putText(const char* text)
    {
        const size_t n = strnlen(text, size_t(m_end - m_pos));
        std::memcpy(m_pos, text, n);
        m_pos += n;
    }
    void fill(char c, size_t n)
    {
        if (n == 0)
            return; // the usual case: no padding
        const size_t room = size_t(m_end - m_pos);
        if (n > room)
            n = room;
        std::memset(m_pos, c, n);
        m_pos += n;
    }
    // "%*.*s" / "%-*.*s": at most `precision` bytes of text (all of it when precision
    // is negative), padded with spaces to `width`.
    void putPadded(const char* text, int width, int precision, bool left = false)
    {
        const size_t n = precision < 0 ? std::strlen(text) : strnlen(text, size_t(precision));
        const size_t pad = width > 0 && size_t(width) > n ? size_t(width) - n : 0;
        if (!left)
            fill(' ', pad);
        put(text, n);
        if (left)
            fill(' ', pad);
    }
    // "%0*u" and "%0*x": the value in base 10 or 16 with at least minDigits digits.
    void putUnsigned(uint64_t value, unsigned base, int minDigits = 1, bool upper = false)
    {
        char digits[kMaxDigits];
        const int n = render(digits, value, base, upper);
        if (minDigits > n)
            fill('0', size_t(minDigits - n));
        put(digits + kMaxDigits - n, size_t(n));
    }
    // "%d".
    void putSigned(int64_t value)
    {
        if (value < 0) {
            put('-');
            putUnsigned(0 - uint64_t(value), 10);
        } else {
            putUnsigned(uint64_t(value), 10);
        }
    }

    // Digits of value at the end of out[kMaxDigits] (none for 0); returns their number.
    static constexpr int kMaxDigits = 24;
    static int render(char* out, uint64_t value, unsigned base, bool upper)
    {
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        int n = 0;
        if (base == 16) {
            for (; value; value >>= 4)
                out[kMaxDigits - ++n] = set[value & 15u];
        } else {
            for (; value; value /= 10)
                out[kMaxDigits - ++n] = char('0' + value % 10);
        }
        return n;
    }

private:
    char* m_pos;
    char* m_end;
    char* m_zero = nullptr;
};

} // namespace VnHubInternal
