// The condition word of a trace statement and the bits word of a module share one
// layout: the 28 trace bits of the module (bits 0..27), the level field (bits 28..30,
// level 1..8 stored as level - 1) and, in a statement's condition, the any-bit mark
// (bit 31: any bit of the mask suffices). The D mark is not part of the word: it is a
// flag of the statement beside it.
#pragma once

#include "vntrc/vntrcstd.h"

namespace VnTrcCondition {

// Trace bits per module.
constexpr int kBitCount = 28;
constexpr unsigned kBitsMask = (1u << kBitCount) - 1u;
constexpr int kLevelShift = kBitCount;
constexpr unsigned kLevelMask = 7u << kLevelShift;
constexpr unsigned kAnyBitMark = 0x80000000u;
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 8;

// The level field of `level` (1..8; other values wrap into the field).
constexpr unsigned levelWord(unsigned level)
{
    return ((level - 1u) & 7u) << kLevelShift;
}
// The level (1..8) that a word holds.
constexpr unsigned levelOf(unsigned word)
{
    return ((word & kLevelMask) >> kLevelShift) + 1u;
}
// The trace bits of a word.
constexpr unsigned bitsOf(unsigned word)
{
    return word & kBitsMask;
}

static_assert(kBitsMask == 0x0FFFFFFFu && kLevelMask == 0x70000000u);
static_assert((kBitsMask | kLevelMask | kAnyBitMark) == 0xFFFFFFFFu);

} // namespace VnTrcCondition
