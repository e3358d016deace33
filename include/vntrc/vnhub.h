// VnHub: bounded formatting, value-to-text converters and the rotating trace buffers
// that hold converted arguments until the calling thread's next trace line.
//
// Threading: every function is reentrant; a rotating buffer belongs to the thread
// that took it until that thread's next release.
#pragma once

#include "vntrc/vntrcstd.h"

#include <QByteArray>
#include <QString>

#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "vntrc/vntrc_export.h"

namespace VnHub {

// --- bounded formatting ------------------------------------------------------------
VNTRC_EXPORT const char* sprint(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
VNTRC_EXPORT const char* vsprint(char* buffer, int size, const char* format, va_list args);
VNTRC_EXPORT QByteArray sprintf2QByteArray(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
VNTRC_EXPORT QByteArray sprintf2QByteArray(QByteArray& out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
VNTRC_EXPORT QString sprintf2QString(const char* format, ...) __attribute__((format(printf, 1, 2)));
VNTRC_EXPORT QString sprintf2QByteArray(QString& out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
VNTRC_EXPORT const char* trcSprint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- value converters ------------------------------------------------------------------
VNTRC_EXPORT const char* trc(bool negative, int high, int middle, int low, QByteArray& buffer);
VNTRC_EXPORT const char* trc(uint64_t value, QByteArray& buffer);
VNTRC_EXPORT const char* trc(int64_t value, QByteArray& buffer);
VNTRC_EXPORT const char* trc(const void* value, QByteArray& buffer);
VNTRC_EXPORT const char* trc(const QByteArray& value, QByteArray& buffer);
VNTRC_EXPORT const char* trc(const QString& value, QByteArray& buffer);
VNTRC_EXPORT const char* trcHex(uint64_t value, QByteArray& buffer);

// Every other integer type (int, unsigned, qint64, which is long long while int64_t is
// long) goes to the signed or unsigned 64-bit form instead of being ambiguous.
template <class T>
requires(
    std::is_integral_v<
        T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> && !std::is_same_v<T, uint64_t>) inline const
    char* trc(T value, QByteArray& buffer)
{
    if constexpr (std::is_signed_v<T>)
        return trc(int64_t(value), buffer);
    else
        return trc(uint64_t(value), buffer);
}

// --- rotating trace buffers ---------------------------------------------------------------
VNTRC_EXPORT QByteArray& strWBufs();
VNTRC_EXPORT void strWBufRelease();
VNTRC_EXPORT void changeInSignal(int delta);

// --- case conversion -------------------------------------------------------------------------
VNTRC_EXPORT const char* cz2lower(const char* text, QByteArray& out, int length = -1);
VNTRC_EXPORT const char* cz2upper(const char* text, QByteArray& out, int length = -1);
VNTRC_EXPORT void QByteArray2lower(QByteArray& array);
VNTRC_EXPORT void QByteArray2upper(QByteArray& array);

} // namespace VnHub
