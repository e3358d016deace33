// The per-thread line prefix: built item by item with the bytes that "%s ",
// "%12.12s ", "at:%s ", "stack:0x%08x ", "tid:%d", "/%x " and "pid:%03u " give, cut at
// 99 bytes like them, then kept for the rest of its second.
#include "frontend/vntrcprefix_p.h"

#include "strings/vnhubtext_p.h"
#include "vntrc/vntrc.h"

namespace VnTrcInternal {

namespace {

// The module item is padded and cut to this width, so rewrite can put another name over the old
// one without moving what follows.
constexpr int kModuleWidth = 12;
constexpr int kStackWidth = 17; // "stack:0x%08x " and its blank form
const char kNoStackMark[] = "stack:           ";
// Both forms must be equally long, because rewrite puts one over the other in place: 8 bytes of
// "stack:0x", 8 hex digits and a blank make 17.
static_assert(sizeof kNoStackMark - 1 == kStackWidth);

void putModule(VnHubInternal::TextOut& out, const char* name)
{
    out.putPadded(name ? name : "", kModuleWidth, kModuleWidth);
}

void putStack(VnHubInternal::TextOut& out, const PrefixItems& items)
{
    if (!items.stackMarked) {
        out.put(kNoStackMark, kStackWidth);
        return;
    } // the low 32 bits keep the column as wide as on 32-bit systems
    out.put("stack:0x", 8);
    out.putUnsigned(items.stackMark, 16, 8);
    out.put(' ');
}

} // namespace

// Names are compared by pointer, not by text. For callersModule only its presence counts, since
// rewrite writes that name again on every line.
bool PrefixCache::sameLayout(const PrefixItems& items) const
{
    const PrefixItems& kept = m_items;
    return m_valid && items.time.seconds == kept.time.seconds && items.flags == kept.flags
        && items.module == kept.module && items.threadId == kept.threadId
        && (items.callersModule != nullptr) == (kept.callersModule != nullptr)
        && items.extended == kept.extended && items.host == kept.host
        && items.threadObject == kept.threadObject && items.pid == kept.pid
        && items.processName == kept.processName;
}

const char* PrefixCache::render(const PrefixItems& items, int* length)
{
    if (sameLayout(items)) {
        rewrite(items);
    } else {
        rebuild(items);
        m_valid = true;
    }
    // Stored only now, because rewrite compares the new milliseconds with those of the line
    // before.
    m_items = items;
    m_text[m_length] = ' '; // a rewritten item that was cut may have run over it
    *length = m_length + 1;
    return m_text;
}

// Relies on the offsets of the last rebuild, so it may run only after sameLayout has agreed. An
// item begins at byte 98 at the latest, so the longest one, 17 bytes, ends by byte 115 of the 120
// in m_text.
void PrefixCache::rewrite(const PrefixItems& items)
{
    if (m_moduleAt != kNone && items.callersModule) {
        VnHubInternal::TextOut out(m_text + m_moduleAt, kModuleWidth);
        putModule(out, items.callersModule);
    }
    // m_time is kept current even when the cut removed the digits from the prefix, because
    // timeText hands it out.
    if (m_timeMillisAt != kNone && items.time.millis != m_items.time.millis) {
        char digits[kMillisDigits];
        putMillis(digits, items.time.millis);
        std::memcpy(m_time + m_timeMillisAt, digits, kMillisDigits);
        if (m_millisAt != kNone)
            std::memcpy(m_text + m_millisAt, digits, kMillisDigits);
    }
    if (m_stackAt != kNone) {
        VnHubInternal::TextOut out(m_text + m_stackAt, kStackWidth);
        putStack(out, items);
    }
}

void PrefixCache::rebuild(const PrefixItems& items)
{
    VnHubInternal::TextOut out(m_text, kItemsRoom);
    // Where the next item begins, when any of it is inside the cut.
    auto here = [&] { return out.full() ? kNone : int(out.position() - m_text); };
    m_moduleAt = m_millisAt = m_stackAt = m_timeMillisAt = kNone;
    const unsigned flags = items.flags;
    if (flags & VnTrcFlag::AddHostName) {
        out.putPadded(items.host ? items.host : "", 0, -1);
        out.put(' ');
    }
    if (flags & VnTrcFlag::AddModuleName) {
        m_moduleAt = here();
        putModule(out, items.callersModule ? items.callersModule : items.module);
        out.put(' ');
    }
    if (flags & VnTrcFlag::AddTimestamp) {
        const int timeLength = formatLocalTime(m_time, items.time, items.extended & 1);
        // The milliseconds end the time text. With three digits, "HH:MM:SS.mmm" gives 12 - 3 = 9.
        m_timeMillisAt = timeLength >= kMillisDigits ? timeLength - kMillisDigits : kNone;
        out.put("at:", 3);
        const int at = here();
        out.put(m_time, size_t(timeLength));
        // The first digit must lie inside the cut. If only later digits fall outside, rewrite
        // still copies all of them and render puts the final blank back.
        if (at != kNone && m_timeMillisAt != kNone && at + m_timeMillisAt < kItemsRoom)
            m_millisAt = at + m_timeMillisAt;
        out.put(' ');
    }
    if (flags & VnTrcFlag::AddStackPointer) {
        m_stackAt = here();
        putStack(out, items);
    }
    if (flags & VnTrcFlag::AddThreadId) {
        out.put("tid:", 4);
        out.putSigned(int(items.threadId));
        out.put('/');
        // Only the low 32 bits are printed, while sameLayout compares the whole value.
        out.putUnsigned(unsigned(items.threadObject), 16);
        out.put(' ');
    }
    if (flags & VnTrcFlag::AddProcessId) {
        if (items.extended & 2) {
            out.putPadded(items.processName ? items.processName : "", 0, -1);
            out.put(' ');
        } else {
            out.put("pid:", 4);
            out.putUnsigned(items.pid, 10, 3);
            out.put(' ');
        }
    }
    // Stays 0 when no flag is set; render then returns a single blank.
    m_length = int(out.position() - m_text);
}

} // namespace VnTrcInternal
