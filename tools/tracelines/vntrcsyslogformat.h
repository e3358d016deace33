// What the trace server's syslog sink writes and the readers of a syslog store read:
// the lengths RFC 5424 allows its header fields and names, and the structured data
// elements that carry a trace line's items and its sequence number.
//
// Threading: constants.
#pragma once

#include <cstddef>
#include <string_view>

namespace VnTrcLines::Syslog {

constexpr size_t kHostMax = 255;
constexpr size_t kAppNameMax = 48;
constexpr size_t kProcIdMax = 128;
constexpr size_t kMsgIdMax = 32;
constexpr size_t kSdNameMax = 32;
constexpr int kPriMax = 191;
// The element of a line's items (our private enterprise number) and the standard one
// of its sequenceId.
constexpr std::string_view kTraceElement = "vntrc@32473";
constexpr std::string_view kMetaElement = "meta";

} // namespace VnTrcLines::Syslog
