// The line prefix of a trace line, kept per thread: a line made in the same second as
// the thread's last one, with the same items, rewrites only what changes from line to
// line (the millisecond digits, the stack mark, a module name the statement passes
// itself) instead of building the prefix again.
// Private to the library and its tests; not part of the API.
//
// Threading: a PrefixCache belongs to one thread.
#pragma once

#include "frontend/vntrctime_p.h"

#include <cstdint>

namespace VnTrcInternal {

// Room of the prefix before the message: at most 99 bytes of items and the blank that
// separates them from the message.
constexpr int kPrefixArea = 100;

// What one line's prefix is made of. Fields of items that the flags leave out stay at
// their defaults, so that they do not make two lines look different.
struct PrefixItems {
    unsigned flags = 0; // the prefix bits of the common flags word
    unsigned extended = 0; // extended bits 0 (date with the time) and 1 (process name)
    const char* host = nullptr;
    const char* module = nullptr; // the module item's name: kept while the pointer stays
    const char* callersModule = nullptr; // a name the statement passes: written every line
    LocalTime time;
    bool stackMarked = false; // the statement has a stack mark (else the blank form)
    unsigned stackMark = 0;
    unsigned threadId = 0;
    uintptr_t threadObject = 0;
    unsigned pid = 0;
    const char* processName = nullptr;
};

class PrefixCache {
public:
    constexpr PrefixCache() = default;

    // The prefix of a line with these items: *length bytes (at most kPrefixArea, the
    // last one a blank) that stay valid until the next call.
    const char* render(const PrefixItems& items, int* length);

    // The time text of the last rendered prefix (when it had the time item).
    const char* timeText() const { return m_time; }

private:
    // Whether a line with these items has the layout of the kept text: everything but
    // the millisecond digits, the stack mark and a passed module's name is the same.
    bool sameLayout(const PrefixItems& items) const;
    void rebuild(const PrefixItems& items);
    void rewrite(const PrefixItems& items);

    // A rewritten item may run past the cut at 99 bytes; what lands behind it is never
    // part of the prefix.
    static constexpr int kItemsRoom = kPrefixArea - 1;
    static constexpr int kSlack = 20;
    static constexpr int kNone = -1;

    bool m_valid = false;
    PrefixItems m_items; // what the kept text was made of
    int m_length = 0; // bytes of items, without the final blank
    // Where the rewritten items begin in m_text (kNone: not there or cut off).
    int m_moduleAt = kNone;
    int m_millisAt = kNone;
    int m_stackAt = kNone;
    int m_timeMillisAt = kNone; // in m_time
    char m_text[kPrefixArea + kSlack] = {};
    char m_time[kTimeTextSize] = {};
};

} // namespace VnTrcInternal
