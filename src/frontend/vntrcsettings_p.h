// The output settings: one table of every "VN_TRC_*" entry of the settings section
// "vntrccfg/config" (kind, default, bounds, unit, key-bit-set key, who reads it) and the
// one way to read an entry: the stored text up to its first "#" (the comment), trimmed,
// exactly as VnTrc::getSettingsString conditions a value. The library, the key-bit-set
// reader and writer, the trace server, vntrcctl and vntrcview name and read the
// settings through this header only.
//
// Not part of the API: a private header of the library, its tools and tests.
//
// Threading: the table is constant; the readers build nothing shared and may run in any
// thread (each call uses the store object the caller passes).
#pragma once

#include <QString>

#include <cstddef>
#include <optional>

class VnHmiSettingsQt;

namespace VnTrcSettings {

// The settings section every entry lives in. A function, not an object: the attach
// reads settings while the library is still being loaded, before namespace-scope
// objects of other files exist.
inline QString configKey()
{
    return QStringLiteral("vntrccfg/config");
}

// In table order. The key-bit-set reader applies its keys in this order, and the writer
// writes its size lines in it.
enum class Id {
    TraceFile,
    FileSize,
    NumTraceFiles,
    ExtendedBits,
    FileQueueSize,
    ShmBufferSize,
    StdoutQueueSize,
    ViewHistorySize,
    ViewQueueSize,
    SyslogTarget,
    Journal,
    ForwardQueueSize,
    ViewWindow,
    SyslogTimeout,
    SyslogTlsCa,
    SyslogTlsCert,
    SyslogTlsKey,
    SyslogTlsPeer,
    MemoryBudget,
    ForwardAlertAfter,
    SyslogSelect,
    JournalSelect,
};

enum class Kind {
    Int, // signed, stored as int
    Unsigned, // stored as unsigned
    Text,
};

// Who reads a setting.
enum class Scope {
    Library, // the library stores, copies or reads it (and the server may use it)
    Server, // only the trace server uses it
    // Only the trace server uses it, and only from its own file, which nobody but its
    // user may write (tools/serverconfig): what makes it connect or start a program.
    // An entry of this name in the shared section is ignored.
    ServerOwn,
};

enum Flag : unsigned {
    // A stored number of 0 or less means the default, not the lower bound.
    kZeroOrLessIsDefault = 1u << 0,
    // Has a live copy in the admin block of the shared area (changed through a setter
    // of VnTrc, which writes both).
    kLiveCopy = 1u << 1,
    // Written by the key-bit-set writer with the sizes (backup).
    kWrittenWithSizes = 1u << 2,
};

struct Setting {
    Id id;
    const char* name; // the entry, "VN_TRC_..."
    Kind kind;
    Scope scope;
    // Numbers: what is used when the entry is missing or no number. Texts have their own
    // defaults (the trace file: VnTrcConfig::defaultTraceFilePath; the others: empty).
    long long defaultValue;
    // Numbers: the range a stored value is brought into. Texts: at most max characters
    // are used (0: no limit); min is 0.
    long long min;
    long long max;
    const char* unit;
    const char* keyBitSetKey; // the key of section "KeyBitSetCommon", or null
    unsigned flags;
};

inline constexpr Setting kSettings[] = {
    // clang-format off
    {Id::TraceFile, "VN_TRC_TRACE_FILE", Kind::Text, Scope::Library,
     0, 0, 0, "path", "FileSinkPath", 0},
    {Id::FileSize, "VN_TRC_FILESIZE", Kind::Unsigned, Scope::Library,
     10000, 0, 0xFFFFFFFFLL, "KiB per trace file, 0: no limit", "FileSize",
     kLiveCopy | kWrittenWithSizes},
    {Id::NumTraceFiles, "VN_TRC_TRACE_NUM_FILES", Kind::Unsigned, Scope::Library,
     1, 1, 1000, "trace files", "NumTraceFiles", kLiveCopy},
    {Id::ExtendedBits, "VN_TRC_EXTENDED_BITS", Kind::Unsigned, Scope::Library,
     1, 0, 3, "bits: 1 date in the time stamp, 2 process name", "ExtendedBits", kLiveCopy},
    {Id::FileQueueSize, "VN_TRC_FILE_QUEUE_SIZE", Kind::Int, Scope::Library,
     100000, 1, 1000000, "lines", "FileQueueSize", kZeroOrLessIsDefault | kWrittenWithSizes},
    {Id::ShmBufferSize, "VN_TRC_SHM_BUFFER_SIZE", Kind::Int, Scope::Library,
     4000, 15, 6544, "line slots of the next shared area", "ShmBufferSize",
     kLiveCopy | kWrittenWithSizes},
    {Id::StdoutQueueSize, "VN_TRC_STDOUT_QUEUE_SIZE", Kind::Int, Scope::Library,
     100000, 1, 1000000, "lines", "StdoutQueueSize", kZeroOrLessIsDefault | kWrittenWithSizes},
    {Id::ViewHistorySize, "VN_TRC_TRACE_VIEW_HISTORY_SIZE", Kind::Int, Scope::Library,
     2000000, 1000, 100000000, "lines the window keeps", "ViewHistorySize",
     kZeroOrLessIsDefault | kWrittenWithSizes},
    {Id::ViewQueueSize, "VN_TRC_TRACE_VIEW_QUEUE_SIZE", Kind::Int, Scope::Library,
     100000, 1, 1000000, "lines per viewer", "ViewQueueSize",
     kZeroOrLessIsDefault | kWrittenWithSizes},
    {Id::SyslogTarget, "VN_TRC_SYSLOG_TARGET", Kind::Text, Scope::ServerOwn,
     0, 0, 1024, "unix:/SOCKET, udp://, tcp://, tls://, relp:// or relp+tls://HOST:PORT; empty: off",
     nullptr, 0},
    {Id::Journal, "VN_TRC_JOURNAL", Kind::Unsigned, Scope::ServerOwn,
     0, 0, 1, "1: lines to the systemd journal", nullptr, 0},
    {Id::ForwardQueueSize, "VN_TRC_FORWARD_QUEUE_SIZE", Kind::Int, Scope::ServerOwn,
     16 * 1024, 1, 1024 * 1024, "KiB per forwarding sink", nullptr, kZeroOrLessIsDefault},
    {Id::ViewWindow, "VN_TRC_TRACE_VIEW_WINDOW", Kind::Unsigned, Scope::ServerOwn,
     1, 0, 1, "1: start vntrcview on the display when bit 19 comes on; 0: never", nullptr, 0},
    {Id::SyslogTimeout, "VN_TRC_SYSLOG_TIMEOUT", Kind::Unsigned, Scope::ServerOwn,
     10, 1, 3600, "seconds a collector may leave a line unacknowledged or unread", nullptr, 0},
    {Id::SyslogTlsCa, "VN_TRC_SYSLOG_TLS_CA", Kind::Text, Scope::ServerOwn,
     0, 0, 1024, "path: CA that signed the collector's certificate", nullptr, 0},
    {Id::SyslogTlsCert, "VN_TRC_SYSLOG_TLS_CERT", Kind::Text, Scope::ServerOwn,
     0, 0, 1024, "path: this station's certificate", nullptr, 0},
    {Id::SyslogTlsKey, "VN_TRC_SYSLOG_TLS_KEY", Kind::Text, Scope::ServerOwn,
     0, 0, 1024, "path: this station's private key", nullptr, 0},
    {Id::SyslogTlsPeer, "VN_TRC_SYSLOG_TLS_PEER", Kind::Text, Scope::ServerOwn,
     0, 0, 255, "name the collector's certificate must show; empty: the target's host", nullptr, 0},
    {Id::MemoryBudget, "VN_TRC_MEMORY_BUDGET", Kind::Int, Scope::ServerOwn,
     256, 16, 1024, "MiB for every queue of the server together", nullptr, kZeroOrLessIsDefault},
    {Id::ForwardAlertAfter, "VN_TRC_FORWARD_ALERT_AFTER", Kind::Unsigned, Scope::ServerOwn,
     60, 0, 86400, "seconds a collector may fail before common flag bit 27 is set; 0: never", nullptr, 0},
    {Id::SyslogSelect, "VN_TRC_SYSLOG_SELECT", Kind::Text, Scope::ServerOwn,
     0, 0, 1024, "what the syslog sink forwards: MODULE:LEVELS,...; empty: everything", nullptr, 0},
    {Id::JournalSelect, "VN_TRC_JOURNAL_SELECT", Kind::Text, Scope::ServerOwn,
     0, 0, 1024, "what the journal sink forwards: MODULE:LEVELS,...; empty: everything", nullptr, 0},
    // clang-format on
};
inline constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

constexpr const Setting& setting(Id id)
{
    return kSettings[size_t(id)];
}
constexpr const char* name(Id id)
{
    return setting(id).name;
}

// The setting called name, or null.
const Setting* find(const QString& name);

// A stored value without its comment: the text before the first "#", trimmed.
QString withoutComment(const QString& stored);

// The entry's text without its comment; nothing when the entry does not read. Not
// traced (the attach reads settings before tracing works).
std::optional<QString> storedText(VnHmiSettingsQt& store, Id id);
// The entry as a decimal number (after its comment is cut); nothing when it does not
// read or is no number.
std::optional<long long> storedNumber(VnHmiSettingsQt& store, Id id);

// A number as its users take it.
struct Number {
    long long value = 0; // what to use
    bool stored = false; // the entry held a number (else value is the default)
    long long read = 0; // that number, before the bounds
    bool bounded() const { return stored && read != value; }
};
// The stored number within the setting's bounds; the default when the entry does not
// read, is no number, or is 0 or less where the setting says so.
Number number(VnHmiSettingsQt& store, Id id);
// The same for a number the caller has already read.
Number bounded(Id id, std::optional<long long> read);

// A text setting as its users take it: the stored text (cut to the setting's length),
// or empty. The trace file has its own reader, VnTrcInternal::configuredTraceFile.
QString text(VnHmiSettingsQt& store, Id id);

} // namespace VnTrcSettings
