// libFuzzer target: the key-bit-set reader over the settings store, and the writer's
// round trip.
//
// Each input is stored as a key-bit-set file and read into the shared area. The module
// table must stay walkable and never gain a record with an empty name. While the table
// is small (the inputs fill it soon), the running configuration is also written back
// with VnTrcKeyBitSet and read again; every module word must come back as it was (the
// modules a key bit set registers have no strings file, so all their bits are
// written; of "VNTrc" the unnamed bits are not).
//
// The library attaches while it loads, so the process first re-executes itself in a
// world of its own (HMI directory, TMPDIR, IPC namespace): it never touches the trace
// area of a running system, and every run starts with a fresh area.
#include "area/vntrcstate_p.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrckeybitset.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kWorldVariable = "VNTRC_FUZZ_WORLD";
constexpr unsigned kOwnUnnamedBits = 0x00C30080;
constexpr int kMaxPendingChanges = 400;
// Writing and re-reading the whole table costs a lookup per key of every module.
constexpr size_t kMaxModulesForRoundTrip = 64;

void enterOwnWorld(char** argv)
{
    if (getenv(kWorldVariable) != nullptr)
        return;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vntrc-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    const std::string hmi = pattern + "/hmi";
    const std::string tmpDir = pattern + "/tmp";
    mkdir(hmi.c_str(), 0700);
    mkdir(tmpDir.c_str(), 0700);
    setenv(kWorldVariable, pattern.c_str(), 1);
    setenv("VN_HMI_DIRS", hmi.c_str(), 1);
    setenv("TMPDIR", tmpDir.c_str(), 1);
    setenv("VN_TRC_IPC_NAMESPACE", ("fuzz" + std::to_string(getpid())).c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("execv");
    exit(1);
}

std::map<std::string, unsigned> moduleWords()
{
    std::map<std::string, unsigned> words;
    unsigned* puBits = nullptr;
    for (char* n = VnTrc::getFirstModule(&puBits); *n; n = VnTrc::getNextModule(n, &puBits))
        words[n] = VnAtomic::load(*puBits);
    return words;
}

void fail(const char* what)
{
    fprintf(stderr, "fuzz_keybitset: %s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv)
{
    enterOwnWorld(*argv);
    if (!VnTrcInternal::attached())
        fail("no shared area attached");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QString dir = QString::fromLocal8Bit(getenv(kWorldVariable)) + "/case";
    static const bool made = QDir().mkpath(dir);
    (void)made;
    const QString input = dir + "/input.ini";
    const QString saved = dir + "/saved.ini";

    QFile file(input);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail("cannot write the input file");
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();

    if (VnTrc::readTraceConfigFromFile(input) != 1)
        fail("reader did not report a processed file");
    const std::map<std::string, unsigned> loaded = moduleWords();
    if (loaded.count(""))
        fail("a module record with an empty name");
    int switchedOn = 0;
    for (const auto& [name, word] : loaded) {
        if (word & 0x80000000u)
            fail("the reader composed a word with bit 31");
        switchedOn += word != 0;
    }

    if (loaded.size() > kMaxModulesForRoundTrip)
        return 0;
    VnTrcKeyBitSet writer;
    if (writer.createKeyBitSet(saved, false) != 0)
        fail("cannot write the configuration back");
    if (VnTrc::readTraceConfigFromFile(saved) != 1)
        fail("reader did not report the saved file as processed");
    // More than the pending list can hold cannot come back in full.
    if (switchedOn > kMaxPendingChanges)
        return 0;
    const std::map<std::string, unsigned> reread = moduleWords();
    for (const auto& [name, word] : loaded) {
        const auto it = reread.find(name);
        if (it == reread.end())
            fail("a module vanished from the table");
        const unsigned expected = name == "VNTrc" ? word & ~kOwnUnnamedBits : word;
        if (it->second != expected) {
            fprintf(stderr, "module \"%s\": loaded %08x, read back %08x\n", name.c_str(), word,
                it->second);
            fail("round trip changed a module word");
        }
    }
    return 0;
}
