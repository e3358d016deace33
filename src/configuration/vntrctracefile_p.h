// Which trace file the output settings configure: the one answer that the trace server,
// "vntrcctl log" and the key-bit-set writer share.
//
// Not part of the API: a private header of the library, its tools and tests.
#pragma once

#include <QString>

class VnHmiSettingsQt;

namespace VnTrcInternal {

// "VN_TRC_TRACE_FILE" of the store without its comment, or the default trace file path
// (VnTrcConfig::defaultTraceFilePath) when the entry is missing or empty.
QString configuredTraceFile(VnHmiSettingsQt& store);

} // namespace VnTrcInternal
