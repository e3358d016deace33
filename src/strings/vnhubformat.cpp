// Bounded printf-style formatting into caller buffers and Qt strings, the value-to-text
// converters for trace arguments, and UTF-8 case conversion.
//
// Threading: every function is reentrant. Scratch buffers live on the caller's stack;
// output goes to the caller's buffer or to a rotating buffer of the calling thread.
#include "strings/vnhub_p.h"
#include "vntrc/vnhub.h"

#include <cstdio>
#include <cstring>

namespace {

// Size of the scratch buffer of the formatters that return Qt strings: results are
// cut at kScratchSize - 1 characters.
constexpr int kScratchSize = 2000;
// Room for the longest number text ("-" and three groups, at most 27 characters).
constexpr int kNumberSize = 28;

constexpr uint64_t kGroup = 100000000ull; // eight decimal digits

// Replaces the content of buffer by the n bytes of text. The array keeps its
// allocation when it is large enough, so a reused rotating buffer does not allocate.
const char* storeText(QByteArray& buffer, const char* text, int n)
{
    buffer.resize(n);
    if (n > 0)
        memcpy(buffer.data(), text, size_t(n));
    return buffer.constData();
}

// Decimal text of a magnitude, split into the three groups of the grouped converter.
const char* storeMagnitude(bool negative, uint64_t magnitude, QByteArray& buffer)
{
    const int low = int(magnitude % kGroup);
    const int middle = int((magnitude / kGroup) % kGroup);
    const int high = int(magnitude / (kGroup * kGroup));
    return VnHub::trc(negative, high, middle, low, buffer);
}

// Lower-case hexadecimal digit of a nibble.
char hexDigit(unsigned nibble)
{
    return "0123456789abcdef"[nibble & 0xF];
}

} // namespace

// ---------------------------------------------------------------------------------------
// Bounded formatting

const char* VnHub::vsprint(char* buffer, int size, const char* format, va_list args)
{
    if (!buffer || size < 1)
        return buffer;
    VnHubInternal::formatText(buffer, size, format, args);
    return buffer;
}

const char* VnHub::sprint(char* buffer, int size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsprint(buffer, size, format, args);
    va_end(args);
    return buffer;
}

QByteArray VnHub::sprintf2QByteArray(const char* format, ...)
{
    char scratch[kScratchSize];
    va_list args;
    va_start(args, format);
    vsprint(scratch, kScratchSize, format, args);
    va_end(args);
    return QByteArray(scratch);
}

QByteArray VnHub::sprintf2QByteArray(QByteArray& out, const char* format, ...)
{
    char scratch[kScratchSize];
    va_list args;
    va_start(args, format);
    vsprint(scratch, kScratchSize, format, args);
    va_end(args);
    out = QByteArray(scratch);
    return out;
}

QString VnHub::sprintf2QString(const char* format, ...)
{
    char scratch[kScratchSize];
    va_list args;
    va_start(args, format);
    vsprint(scratch, kScratchSize, format, args);
    va_end(args);
    return QString::fromLatin1(scratch);
}

QString VnHub::sprintf2QByteArray(QString& out, const char* format, ...)
{
    char scratch[kScratchSize];
    va_list args;
    va_start(args, format);
    vsprint(scratch, kScratchSize, format, args);
    va_end(args);
    out = QString::fromLatin1(scratch);
    return out;
}

const char* VnHub::trcSprint(const char* format, ...)
{
    char scratch[kScratchSize];
    va_list args;
    va_start(args, format);
    vsprint(scratch, kScratchSize, format, args);
    va_end(args);
    return storeText(strWBufs(), scratch, int(strlen(scratch)));
}

// ---------------------------------------------------------------------------------------
// Value converters

const char* VnHub::trc(bool negative, int high, int middle, int low, QByteArray& buffer)
{
    char text[kNumberSize];
    const char* sign = negative ? "-" : "";
    int n;
    if (high != 0)
        n = snprintf(text, sizeof text, "%s%d%08d%08d", sign, high, middle, low);
    else if (middle != 0)
        n = snprintf(text, sizeof text, "%s%d%08d", sign, middle, low);
    else
        n = snprintf(text, sizeof text, "%s%d", sign, low);
    if (n < 0)
        n = 0;
    if (n >= int(sizeof text))
        n = int(sizeof text) - 1;
    return storeText(buffer, text, n);
}

const char* VnHub::trc(uint64_t value, QByteArray& buffer)
{
    return storeMagnitude(false, value, buffer);
}

const char* VnHub::trc(int64_t value, QByteArray& buffer)
{
    // Two's complement negation in unsigned arithmetic: INT64_MIN keeps 2^63.
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? 0 - uint64_t(value) : uint64_t(value);
    return storeMagnitude(negative, magnitude, buffer);
}

const char* VnHub::trcHex(uint64_t value, QByteArray& buffer)
{
    char text[kNumberSize];
    const unsigned hi = unsigned(value >> 32);
    const unsigned lo = unsigned(value & 0xFFFFFFFFu);
    const int n = hi != 0 ? snprintf(text, sizeof text, "0x%x%08x", hi, lo)
                          : snprintf(text, sizeof text, "0x%x", lo);
    return storeText(buffer, text, n);
}

const char* VnHub::trc(const void* value, QByteArray& buffer)
{
    return trcHex(uint64_t(reinterpret_cast<uintptr_t>(value)), buffer);
}

const char* VnHub::trc(const QByteArray& value, QByteArray& buffer)
{
    // A copy shares the data (no allocation) and keeps it intact when value and
    // buffer are the same array.
    const QByteArray source = value;
    const int size = int(source.size());
    const char* bytes = source.constData();
    const bool plainText = memchr(bytes, 0, size_t(size)) == nullptr;

    if (plainText) {
        buffer.resize(size + 2);
        char* out = buffer.data();
        out[0] = '"';
        if (size > 0)
            memcpy(out + 1, bytes, size_t(size));
        out[size + 1] = '"';
        return buffer.constData();
    }

    // Contains a zero byte: "[" and "xx," per byte, the last "," becomes "]".
    buffer.resize(3 * size + 1);
    char* out = buffer.data();
    out[0] = '[';
    for (int i = 0; i < size; ++i) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        out[1 + 3 * i] = hexDigit(byte >> 4);
        out[2 + 3 * i] = hexDigit(byte);
        out[3 + 3 * i] = ',';
    }
    out[3 * size] = ']';
    return buffer.constData();
}

const char* VnHub::trc(const QString& value, QByteArray& buffer)
{
    return trc(value.toLatin1(), buffer);
}

// ---------------------------------------------------------------------------------------
// Case conversion (UTF-8 in, UTF-8 out). Decoding takes the exact byte count, so
// zero bytes inside an array are converted too.

namespace {

// Decodes length bytes of text (the zero-terminated length when length is -1).
QString fromUtf8(const char* text, int length)
{
    if (!text || length == 0)
        return QString();
    return QString::fromUtf8(text, length < 0 ? int(strlen(text)) : length);
}

} // namespace

const char* VnHub::cz2lower(const char* text, QByteArray& out, int length)
{
    out = fromUtf8(text, length).toLower().toUtf8();
    return out.constData();
}

const char* VnHub::cz2upper(const char* text, QByteArray& out, int length)
{
    out = fromUtf8(text, length).toUpper().toUtf8();
    return out.constData();
}

void VnHub::QByteArray2lower(QByteArray& array)
{
    array = QString::fromUtf8(array.constData(), int(array.size())).toLower().toUtf8();
}

void VnHub::QByteArray2upper(QByteArray& array)
{
    array = QString::fromUtf8(array.constData(), int(array.size())).toUpper().toUtf8();
}
