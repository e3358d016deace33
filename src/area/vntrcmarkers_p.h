// The marker texts that stand in a trace file where lines are missing: the two that the
// ring's reader delivers in place of pieces, and the ones the trace server writes. The
// ring, the server's reader and sinks, and the trace line reader all take them from
// here, so that what is written is what is recognised. Private to the library, its
// tools and its tests; not part of the API.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace VnTrcMarkers {

// Delivered by the ring's reader as a piece of its own (30 bytes): writers gave up
// waiting for room.
inline constexpr std::string_view kLost = ">>>> TRACE DATA LOST HERE <<<<";
// Delivered by the ring's reader with its newline (31 bytes): a writer reserved room
// and never filled it.
inline constexpr std::string_view kIncompletePiece = " >>> INCOMPLETE TRACE HERE <<<\n";
inline constexpr std::string_view kIncomplete
    = kIncompletePiece.substr(0, kIncompletePiece.size() - 1);

// Written by the trace server when it starts on a ring another server read before.
inline constexpr std::string_view kRestarted
    = ">>>> TRACE SERVER RESTARTED, LINES MAY BE LOST HERE <<<<";

// ">>>> N LINES DROPPED BY THE name SINK <<<<": a sink could not keep up.
inline constexpr std::string_view kDroppedHead = ">>>> ";
inline constexpr std::string_view kDroppedMiddle = " LINES DROPPED BY THE ";
inline constexpr std::string_view kDroppedTail = " SINK <<<<";

// ">>>> TRACE FILE NOT ROTATED (why), IT GROWS PAST ITS SIZE LIMIT <<<<".
inline constexpr std::string_view kNotRotatedHead = ">>>> TRACE FILE NOT ROTATED (";
inline constexpr std::string_view kNotRotatedTail = "), IT GROWS PAST ITS SIZE LIMIT <<<<";

// The drop marker of sink `name` for `count` lines, without a newline.
inline std::string droppedMarker(uint64_t count, std::string_view name)
{
    char number[24];
    const int n = std::snprintf(number, sizeof number, "%" PRIu64, count);
    std::string text;
    text.reserve(kDroppedHead.size() + size_t(n) + kDroppedMiddle.size() + name.size()
        + kDroppedTail.size() + 1);
    text.append(kDroppedHead).append(number, size_t(n)).append(kDroppedMiddle).append(name);
    text.append(kDroppedTail);
    return text;
}

} // namespace VnTrcMarkers
