// The shared area's format: its constants and the places of the admin block's words.
// Private to the library, its tools and its tests; not part of the API.
#pragma once

#include <cstdint>

namespace VnTrcInternal {

constexpr uint32_t kMagic = 0xBEEFFEED;
constexpr uint32_t kVersion = 4;
constexpr int kAdminSize = 8192;
constexpr int kSlotSize = 256;
constexpr int kPieceMax = 253;
constexpr int kLineMax = 10000;
constexpr unsigned kOwnBitSetWord = 0x31041662;
// Slot counts an area may have: the sizing rule's minimum, and the largest count whose
// ring keeps both 16-bit counters in range (the reader keeps R <= 4N + 1, W - R < N).
constexpr int kMinLineCount = 15;
constexpr int kMaxLineCount = 6544;
// Places in the admin block. The first module record is always "VNTrc": its name fills
// 0x4A..0x4F and its bits word, the common flags word, follows at 0x50. A new area's
// header is written up to the end of that record (bits, hash and defined-bits words).
constexpr int kModuleTableOffset = 0x4A;
constexpr int kCommonFlagsOffset = 0x50;
constexpr int kInitialHeaderSize = kCommonFlagsOffset + 3 * 4;
// uServerBits: the output settings changed and are to be read again by the server.
constexpr unsigned kServerBitSettingsChanged = 0x100;

} // namespace VnTrcInternal
