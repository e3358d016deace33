// Trace statement formatting: the four trace-point slots, the entry points of a
// statement, the line formatter with its prefix and suffix items, and the hex dump.
//
// Threading: every function may run in any thread at once. All formatting state lives
// on the calling thread's stack; the slots are shared and owned through their busy
// counter (the increment that yields 1 owns a slot, _trace's decrement frees it).
#include "area/vntrcstate_p.h"
#include "frontend/vntrcidentity_p.h"
#include "frontend/vntrcown_p.h"
#include "ring/vntrcring_p.h"

#include "area/vntrcprivate_p.h"
#include "frontend/vntrcprefix_p.h"
#include "platform/vnplatform_p.h"
#include "strings/vnhub_p.h"
#include "vntrc/vnhub.h"

#include <QThread>

#include <atomic>
#include <bit>
#include <cstring>
#include <sched.h>

namespace {

using VnTrcInternal::kPrefixArea;
constexpr int kMessageArea = 4200;
constexpr int kMessageLimit = 4100;
constexpr int kMessageCut = 4096;
constexpr unsigned kPrefixBits = VnTrcFlag::AddTimestamp | VnTrcFlag::AddThreadId
    | VnTrcFlag::AddProcessId | VnTrcFlag::AddModuleName | VnTrcFlag::AddHostName
    | VnTrcFlag::AddStackPointer;
constexpr unsigned kSuffixBits = VnTrcFlag::AddFileLine | VnTrcFlag::AddBitLevel;
constexpr unsigned kNoCondition = 0xFFFFFFFFu;

// What _trace takes over from a trace-point record before it frees the slot.
struct StatementInfo {
    const char* pcFile = nullptr;
    int iLine = 0;
    unsigned uCondition = kNoCondition;
    const void* pvStackMark = nullptr;
    bool bMarkD = false;
    const char* pcModule = nullptr;
};

StatementInfo takeOver(VnTrcTracePointEnv_* record)
{
    StatementInfo info;
    if (!record)
        return info;
    if (record->pvStackMark) {
        info.pcFile = record->pcFile;
        info.iLine = record->iLine;
        info.uCondition = record->uCondition;
        info.pvStackMark = record->pvStackMark;
        info.bMarkD = record->bMarkD;
        info.pcModule = record->pcModule;
        VnAtomic::add(record->iBusy, -1);
    } else {
        info.pcModule = record->pcModule;
    }
    return info;
}

// Frees a trace-point record as takeOver does, taking over nothing.
void freeRecord(VnTrcTracePointEnv_* record)
{
    if (record && record->pvStackMark)
        VnAtomic::add(record->iBusy, -1);
}

// Appends one formatted item at *pos of a buffer of `size` bytes, cut to fit; the
// buffer always stays terminated.
void appendItem(char* buffer, int size, int* pos, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void appendItem(char* buffer, int size, int* pos, const char* format, ...)
{
    if (*pos >= size - 1)
        return;
    va_list args;
    va_start(args, format);
    VnHub::vsprint(buffer + *pos, size - *pos, format, args);
    va_end(args);
    *pos += int(strlen(buffer + *pos));
}

// The calling thread's QThread, asked once per thread (Qt looks it up in thread-local
// data and, for a thread Qt did not start, creates it on the first call).
const void* currentQThread()
{
    VNTRC_HOT_TLS static thread_local const void* t_thread = nullptr;
    if (!t_thread)
        t_thread = QThread::currentThread();
    return t_thread;
}

// The items of this line's prefix, for those that the common flags select.
VnTrcInternal::PrefixItems prefixItems(unsigned flags, const StatementInfo& info, VnTrc* trc)
{
    VnTrcInternal::PrefixItems items;
    items.flags = flags & kPrefixBits;
    if (flags & (VnTrcFlag::AddTimestamp | VnTrcFlag::AddProcessId))
        items.extended = VnTrc::extendedBits() & 3u;
    if (flags & VnTrcFlag::AddHostName)
        items.host = VnTrc::hostName();
    if (flags & VnTrcFlag::AddModuleName) {
        if (info.pcModule)
            items.callersModule = info.pcModule;
        else
            items.module = trc->moduleName();
    }
    if (flags & VnTrcFlag::AddTimestamp)
        items.time = VnTrcInternal::localTimeNow();
    if (flags & VnTrcFlag::AddStackPointer) {
        items.stackMarked = info.uCondition != kNoCondition;
        items.stackMark = unsigned(reinterpret_cast<uintptr_t>(info.pvStackMark));
    }
    if (flags & VnTrcFlag::AddThreadId) {
        items.threadId = VnPlatform::threadId();
        items.threadObject = reinterpret_cast<uintptr_t>(currentQThread());
    }
    if (flags & VnTrcFlag::AddProcessId) {
        if (items.extended & 2)
            items.processName = VnTrcInternal::g_pcProcessName;
        else
            items.pid = VnTrc::pid();
    }
    return items;
}

// The line prefix items that the common flags select, from the calling thread's cache;
// returns its bytes (*length <= 100, the last one the blank before the message).
const char* linePrefix(unsigned flags, const StatementInfo& info, VnTrc* trc, int* length)
{
    VNTRC_HOT_TLS static constinit thread_local VnTrcInternal::PrefixCache t_prefix;
    const VnTrcInternal::PrefixItems items = prefixItems(flags, info, trc);
    const char* prefix = t_prefix.render(items, length);
    if (items.flags & VnTrcFlag::AddTimestamp)
        VnTrcInternal::publishTimeText(
            t_prefix.timeText(), VnTrcInternal::timeKey(items.time, items.extended & 1));
    return prefix;
}

// The part of a source path after its last backslash.
const char* baseName(const char* file)
{
    const char* cut = strrchr(file, '\\');
    return cut ? cut + 1 : file;
}

// The line suffix items; returns the number of bytes written at `out` (room - 1 at most).
int buildSuffix(char* out, int room, unsigned flags, const StatementInfo& info)
{
    int pos = 0;
    if (room < 1)
        return 0;
    out[0] = 0;
    if (flags & VnTrcFlag::AddFileLine)
        appendItem(out, room, &pos, "  %s/%d", baseName(info.pcFile), info.iLine);
    if (flags & VnTrcFlag::AddBitLevel) {
        const unsigned level = VnTrcCondition::levelOf(info.uCondition);
        const char* markD = info.bMarkD ? " D" : "";
        const unsigned mask = VnTrcCondition::bitsOf(info.uCondition);
        if (info.uCondition & VnTrcCondition::kAnyBitMark)
            appendItem(out, room, &pos, " (anybit lev:%u%s) ", level, markD);
        else if (std::popcount(mask) > 1)
            appendItem(out, room, &pos, " (bitmask:0x%x lev:%u%s) ", mask, level, markD);
        else
            appendItem(out, room, &pos, " (bit:%02u lev:%u%s) ",
                mask ? unsigned(std::countr_zero(mask)) : 31u, level, markD);
    }
    return pos;
}

void traceThroughSlot(int index, const char* format, va_list args)
{
    VnTrcTracePointEnv_* slot = &VnTrc_::g_tracePointEnv[index];
    VnTrc* trc = slot->pTrc;
    VnTrcPrivate::traceRecord(trc, slot, format, args);
}

} // namespace

namespace {

// Each thread starts at the slot it had last time, so that threads tracing at the
// same time rarely probe each other's slots; its first statement starts at the slot
// after the one the previous new thread started at. (Were every thread to start at
// slot 0, two threads would both keep finding it free between their statements and
// share it for good: its counter's cache line would then move between their CPUs
// twice a line.)
constexpr unsigned kNoSlotYet = ~0u;
VNTRC_HOT_TLS thread_local unsigned t_preferredSlot = kNoSlotYet;
std::atomic<unsigned> g_nextFirstSlot { 0 };

unsigned preferredSlot()
{
    if (__builtin_expect(t_preferredSlot == kNoSlotYet, 0))
        t_preferredSlot = g_nextFirstSlot.fetch_add(1, std::memory_order_relaxed) & 3u;
    return t_preferredSlot;
}

// Takes slot k when its increment yields 1; otherwise undoes the increment.
bool takeSlot(unsigned k)
{
    VnTrcTracePointEnv_& slot = VnTrc_::g_tracePointEnv[k];
    if (VnAtomic::add(slot.iBusy, 1) == 1) {
        t_preferredSlot = k;
        return true;
    }
    VnAtomic::add(slot.iBusy, -1);
    return false;
}

// The other slots in turn, again and again, yielding after each round: kept out of
// line, so that the usual take of the preferred slot needs no set-up for the loop.
__attribute__((noinline)) VnTrcTracePointEnv_* takeAnySlot()
{
    for (;;) {
        const unsigned start = t_preferredSlot;
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned k = (start + i) & 3u;
            if (takeSlot(k))
                return &VnTrc_::g_tracePointEnv[k];
        }
        sched_yield();
    }
}

} // namespace

VnTrcTracePointEnv_* VnTrcInternal::takeTracePointSlot()
{
    const unsigned k = preferredSlot();
    if (takeSlot(k))
        return &VnTrc_::g_tracePointEnv[k];
    return takeAnySlot();
}

namespace {

// Fills the trace-point record k that the statement took; returns its trace function
// from `functions`.
inline VnTrc::TraceFunction fillRecord(unsigned k, VnTrc* trc, int line, const char* file,
    int* condition, bool markD, const VnTrc::TraceFunction* functions)
{
    VnTrcTracePointEnv_* slot = &VnTrc_::g_tracePointEnv[k];
    slot->pcFile = file;
    slot->iLine = line;
    slot->uCondition = unsigned(*condition);
    slot->pvStackMark = condition;
    slot->bMarkD = markD;
    slot->pTrc = trc;
    return functions[k];
}

// setLineFile when the thread's preferred record is busy: kept out of line, so that the
// usual take needs no registers saved.
__attribute__((noinline)) VnTrc::TraceFunction setLineFileAnySlot(VnTrc* trc, int line,
    const char* file, int condition, bool markD, const VnTrc::TraceFunction* functions)
{
    const unsigned k = unsigned(VnTrcInternal::takeTracePointSlot() - VnTrc_::g_tracePointEnv);
    return fillRecord(k, trc, line, file, &condition, markD, functions);
}

} // namespace

VnTrc::TraceFunction VnTrc::setLineFile(int line, const char* file, int condition, bool markD)
{
    static constexpr TraceFunction kSlotFunctions[4]
        = { &VnTrc::trace0, &VnTrc::trace1, &VnTrc::trace2, &VnTrc::trace3 };
    const unsigned k = preferredSlot();
    if (__builtin_expect(!takeSlot(k), 0))
        return setLineFileAnySlot(this, line, file, condition, markD, kSlotFunctions);
    return fillRecord(k, this, line, file, &condition, markD, kSlotFunctions);
}

void VnTrc::trace0(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    traceThroughSlot(0, format, args);
    va_end(args);
}

void VnTrc::trace1(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    traceThroughSlot(1, format, args);
    va_end(args);
}

void VnTrc::trace2(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    traceThroughSlot(2, format, args);
    va_end(args);
}

void VnTrc::trace3(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    traceThroughSlot(3, format, args);
    va_end(args);
}

void VnTrc::trace(const char* format, ...)
{
    VnTrcTracePointEnv_ record {};
    va_list args;
    va_start(args, format);
    _trace(&record, format, args);
    va_end(args);
}

void VnTrc::traceModule(const char* module, const char* format, ...)
{
    VnTrcTracePointEnv_ record {};
    record.pcModule = module;
    va_list args;
    va_start(args, format);
    _trace(&record, format, args);
    va_end(args);
}

namespace {

// Formats a line's message at `message` (kMessageArea bytes there): its length, cut at
// kMessageCut with the ">>>" mark and without a final "\n"; *suffixRoom is the room
// left for a suffix after the message.
inline int formatMessage(char* message, const char* format, va_list args, int* suffixRoom)
{
    int length = VnHubInternal::formatLineText(message, kMessageLimit, format, args);
    if (length >= kMessageCut) {
        std::memcpy(message + kMessageCut, ">>>", 3);
        length = kMessageCut + 3;
    }
    *suffixRoom = kMessageArea - length;
    if (length > 0 && message[length - 1] == '\n')
        --length;
    return length;
}

// Stores the finished line, then what every line does after it.
inline void finishLine(VnTrc* trc, char* line, int length)
{
    VnTrcPrivate::append(trc, line, length);
    if (VnHubInternal::callerHoldsBuffers())
        VnHub::strWBufRelease();
    VnTrcPrivate::startTraceServer();
}

// A line with prefix or suffix items: they need the statement's record.
__attribute__((noinline)) void traceDecorated(
    VnTrc* trc, VnTrcTracePointEnv_* record, unsigned flags, const char* format, va_list args)
{
    const StatementInfo info = takeOver(record);
    if (!VnTrcInternal::validObject(trc))
        return;
    // One contiguous line: prefix area, then message area (message, suffix, "\n").
    char line[kPrefixArea + kMessageArea];
    char* message = line + kPrefixArea;
    int suffixRoom = 0;
    int length = formatMessage(message, format, args, &suffixRoom);
    char* start = message;
    if (flags & kPrefixBits) {
        int prefixLength = 0;
        const char* prefix = linePrefix(flags, info, trc, &prefixLength);
        start = message - prefixLength;
        std::memcpy(start, prefix, size_t(prefixLength));
    }
    if ((flags & kSuffixBits) && info.pvStackMark && info.pcFile)
        length += buildSuffix(message + length, suffixRoom, flags, info);
    message[length++] = '\n';
    finishLine(trc, start, int(message + length - start));
}

} // namespace

void VnTrc::_trace(VnTrcTracePointEnv_* record, const char* format, va_list args)
{
    // The common flags are read once for the line: one without prefix and suffix items
    // needs nothing of its trace-point record but to free it.
    const unsigned flags = VnTrcInternal::commonFlags();
    if (flags & (kPrefixBits | kSuffixBits)) {
        traceDecorated(this, record, flags, format, args);
        return;
    }
    freeRecord(record);
    if (!VnTrcInternal::validObject(this))
        return;
    char message[kMessageArea];
    int suffixRoom = 0;
    int length = formatMessage(message, format, args, &suffixRoom);
    message[length++] = '\n';
    finishLine(this, message, length);
}

void VnTrc::trcHexWord(const unsigned char* data, int length, int position, unsigned char* hexOut,
    unsigned char* charOut)
{
    static const char kDigits[] = "0123456789ABCDEF";
    auto printable = [](unsigned char c) { return c < 0x20 || c > 0x7F ? '.' : char(c); };
    if (!data || position >= length || position < 0)
        return;
    const unsigned char b0 = data[position];
    if (position == length - 1) {
        hexOut[0] = kDigits[b0 >> 4];
        hexOut[1] = kDigits[b0 & 15];
        charOut[0] = printable(b0);
        return;
    }
    const unsigned char b1 = data[position + 1];
    hexOut[0] = kDigits[b1 >> 4];
    hexOut[1] = kDigits[b1 & 15];
    hexOut[2] = kDigits[b0 >> 4];
    hexOut[3] = kDigits[b0 & 15];
    charOut[0] = printable(b0);
    charOut[1] = printable(b1);
}

void VnTrc::trcHex(const char* module, const char* text, const void* data, int length)
{
    static constexpr int kHexColumn[10] = { 0, 5, 10, 15, 21, 26, 31, 36, 42, 47 };
    static constexpr int kCharColumn[10] = { 63, 65, 67, 69, 71, 74, 76, 78, 80, 82 };
    constexpr int kRowWidth = 84;
    if (length <= 0 || !data)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const char* label = text ? text : "";
    for (int offset = 0; offset < length; offset += 20) {
        if (offset == 1000 && length > 1600) {
            traceModule(module, "%s ...: ...", label);
            offset = ((length - 400) / 20) * 20;
        }
        unsigned char row[kRowWidth + 1];
        std::memset(row, ' ', kRowWidth);
        row[kRowWidth] = 0;
        for (int j = 0; j < 10; ++j)
            trcHexWord(bytes, length, offset + 2 * j, row + kHexColumn[j], row + kCharColumn[j]);
        traceModule(module, "%s %03d:%s", label, offset, reinterpret_cast<const char*>(row));
    }
}
