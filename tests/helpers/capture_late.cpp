// Modes of a fresh process for the capture tests:
//   tao LIB      loads the TAO stand-in LIB after the library and traces a line every
//                15 ms until TAO's level is 100; prints the lines it took ("never").
//   qt-warning   says one qWarning and one qDebug and ends.
#include "frontend/vntrcown_p.h"
#include "vntrc/vntrc.h"

#include <QtGlobal>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kMaxLines = 200;
constexpr useconds_t kLinePauseUs = 15000;
constexpr unsigned kTaoRaisedLevel = 100;

int taoLoadedLate(const char* library)
{
    VnTrc* own = VnTrcInternal::ownModuleObj();
    if (own == nullptr)
        return 2;
    own->trace("before TAO is loaded");
    void* handle = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
    const auto* level = handle ? static_cast<unsigned*>(dlsym(handle, "TAO_debug_level")) : nullptr;
    if (level == nullptr)
        return 3;
    for (int line = 1; line <= kMaxLines; ++line) {
        own->trace("line %d", line);
        if (__atomic_load_n(level, __ATOMIC_RELAXED) == kTaoRaisedLevel) {
            std::printf("%d\n", line);
            return 0;
        }
        usleep(kLinePauseUs);
    }
    std::printf("never\n");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "tao") == 0)
        return taoLoadedLate(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "qt-warning") == 0) {
        if (VnTrcInternal::ownModuleObj() == nullptr)
            return 2;
        qWarning("a warning nobody traces");
        qDebug("a debug message nobody traces");
        return 0;
    }
    std::fprintf(stderr, "usage: capture_late tao LIB | qt-warning\n");
    return 2;
}
