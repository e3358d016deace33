// The version record: one constant text identifying this build, found in the library
// file by its "@(#)" marker and returned by vnVerGetVersion.
//
// Threading: the record is constant; any thread may read it at any time.
#include "vntrc/vnver.h"

#ifndef VNTRC_VERSION_TEXT
#error "the version and build definitions come from src/CMakeLists.txt"
#endif

#define VNVER_STRINGIFY2(x) #x
#define VNVER_STRINGIFY(x) VNVER_STRINGIFY2(x)

// Tool-set suffix of the library name: compiler and its major version, Qt major version.
#if defined(__clang__)
#define VNVER_COMPILER "clang" VNVER_STRINGIFY(__clang_major__)
#elif defined(__GNUC__)
#define VNVER_COMPILER "gcc" VNVER_STRINGIFY(__GNUC__)
#else
#define VNVER_COMPILER "cc"
#endif
#define VNVER_TOOLSET VNVER_COMPILER "_qt" VNVER_STRINGIFY(VNTRC_QT_MAJOR)

namespace {

// Eight lines, no "\n" after the last. `used` keeps the array in the file even if a
// compiler saw no reference to it: it is what "what"-style tools search for.
// clang-format off
__attribute__((used)) const char kVersionRecord[] =
    "@(#) $program_version_id:\n"
    VNTRC_VERSION_TEXT "\n"
    VNTRC_FULL_VERSION_TEXT "\n"
    VNTRC_BUILD_DATE "\n"
    VNTRC_BUILD_TIME "\n"
    "\n"
    "VnTrc HMI tracing\n"
    "vntrc_" VNVER_TOOLSET;
// clang-format on

} // namespace

const char* vnVerGetVersion()
{
    return kVersionRecord;
}
