// A process that attaches to the trace area and runs the commands of its command line
// in order, printing one line per command to standard output:
//   info                      attached, area size, line count, required count, file size
//   modules                   the module table, one "name=bits" per module
//   register NAME [VARIANT]   registers NAME (VARIANT changes one description)
//   set NAME VALUE            stores VALUE (hex) into NAME's bits word
//   get NAME                  prints NAME's bits word
//   await NAME VALUE MS       waits until NAME's bits word is VALUE; prints ok or timeout
//   required N                setRequiredLineCount(N)
//   settings                  fileSize, numTraceFiles, extendedBits
//   sleep MS                  stays attached for MS milliseconds
//   ready FILE                creates FILE (tells the test that the process is attached)
//   gate FILE                 waits until FILE exists (lets a test start many at once)
#include "area/vntrcprivate_p.h"
#include "area/vntrcstate_p.h"

#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* g_names[VnTrcCondition::kBitCount];
const char* g_descs[VnTrcCondition::kBitCount];
const char* g_altDescs[VnTrcCondition::kBitCount];
// Never destroyed: the trace objects it points to live for the whole process.
std::map<std::string, VnTrc*>& g_handles = *new std::map<std::string, VnTrc*>;

void fillDescriptor()
{
    static std::string storage[3][VnTrcCondition::kBitCount];
    for (int i = 0; i < VnTrcCondition::kBitCount; ++i) {
        storage[0][i] = "bit" + std::to_string(i);
        storage[1][i] = "description of bit " + std::to_string(i);
        storage[2][i] = storage[1][i] + (i == 5 ? " (changed)" : "");
        g_names[i] = storage[0][i].c_str();
        g_descs[i] = storage[1][i].c_str();
        g_altDescs[i] = storage[2][i].c_str();
    }
    constexpr int kLastBit = VnTrcCondition::kBitCount - 1;
    storage[0][kLastBit] = "!internal";
    g_names[kLastBit] = storage[0][kLastBit].c_str();
}

unsigned* bitsOf(const char* name)
{
    unsigned* bits = nullptr;
    VnTrc::findModule(name, &bits);
    return bits;
}

} // namespace

int main(int argc, char** argv)
{
    fillDescriptor();
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        auto arg = [&](int k) { return i + k < argc ? argv[i + k] : ""; };
        if (cmd == "info") {
            const bool attached = VnTrcInternal::attached();
            VnTrcShmAdmin_* a = attached ? VnTrc_::g_pTrace : nullptr;
            printf("attached=%d size=%d lines=%d required=%d filesize=%u\n", attached ? 1 : 0,
                a ? a->iShmSize : 0, a ? a->iLineCount : 0, a ? a->iRequiredLineCount : 0,
                a ? a->uFileSize : 0);
        } else if (cmd == "modules") {
            unsigned* bits = nullptr;
            for (char* n = VnTrc::getFirstModule(&bits); *n; n = VnTrc::getNextModule(n, &bits))
                printf("%s=%x ", n, *bits);
            printf("\n");
        } else if (cmd == "register") {
            static std::list<std::string>& names = *new std::list<std::string>;
            names.emplace_back(arg(1)); // trace objects keep the name for the whole process
            const char* name = names.back().c_str();
            const bool alt = std::string(arg(2)) == "changed";
            VnTrc*& h = g_handles[name];
            VnTrcPrivate::init(name, g_names, alt ? g_altDescs : g_descs, &h, 1, 2);
            printf("registered=%d\n", VnTrcInternal::validObject(h) ? 1 : 0);
            i += alt ? 2 : 1;
        } else if (cmd == "set") {
            if (unsigned* b = bitsOf(arg(1)))
                VnAtomic::store(*b, unsigned(strtoul(arg(2), nullptr, 16)));
            printf("set\n");
            i += 2;
        } else if (cmd == "get") {
            unsigned* b = bitsOf(arg(1));
            printf("bits=%x\n", b ? VnAtomic::load(*b) : 0xDEADu);
            i += 1;
        } else if (cmd == "await") {
            const unsigned want = unsigned(strtoul(arg(2), nullptr, 16));
            const auto end
                = std::chrono::steady_clock::now() + std::chrono::milliseconds(atoi(arg(3)));
            bool ok = false;
            while (!ok && std::chrono::steady_clock::now() < end) {
                unsigned* b = bitsOf(arg(1));
                ok = b && VnAtomic::load(*b) == want;
                if (!ok)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            printf(ok ? "ok\n" : "timeout\n");
            i += 3;
        } else if (cmd == "required") {
            VnTrc::setRequiredLineCount(atoi(arg(1)));
            i += 1;
        } else if (cmd == "settings") {
            printf("filesize=%u numfiles=%u extended=%u\n", VnTrc::fileSize(),
                VnTrc::numTraceFiles(), VnTrc::extendedBits());
        } else if (cmd == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(atoi(arg(1))));
            i += 1;
        } else if (cmd == "ready") {
            QFile f(QString::fromLocal8Bit(arg(1)));
            f.open(QIODevice::WriteOnly);
            i += 1;
        } else if (cmd == "gate") {
            while (access(arg(1), F_OK) != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            i += 1;
        } else {
            fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
