// Faults of the shared area and its directory, with real processes: 16 processes
// registering 50 modules each at the same moment, a trace directory that cannot be
// written, and an area file whose header is intact but whose module table and line
// slots are random bytes. (Damaged headers, short and truncated files are the attach
// tests' matter.)
#include "support/testsupport.h"
#include "support/testworld.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <sys/mount.h>

namespace {

// A world of its own with the attach probe.
struct World : VnTest::World {
    explicit World(const char* name)
        : VnTest::World(name)
    {
    }
    std::vector<std::string> argv(std::vector<std::string> args) const
    {
        args.insert(args.begin(), VnTest::helper("attach_probe"));
        return args;
    }
    std::string probe(const std::vector<std::string>& args, int* status = nullptr) const
    {
        std::string out;
        const int rc = runHelper("attach_probe", args, &out);
        if (status)
            *status = rc;
        return out;
    }
};

// The module table as "name=bits" words, as attach_probe's "modules" prints it.
std::vector<std::string> moduleNames(const std::string& out)
{
    std::vector<std::string> names;
    const size_t at = out.rfind("VNTrc=");
    if (at == std::string::npos)
        return names;
    std::istringstream in(out.substr(at, out.find('\n', at) - at));
    std::string word;
    while (in >> word)
        names.push_back(word.substr(0, word.find('=')));
    return names;
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

// Proves: registrations racing from 16 processes at once, 800 in all, neither duplicate
// a module nor lose one without a word. The 8 KiB module table holds about 400 records
// of these names, so it runs full on the way: every name ends up either in the table
// exactly once, registered by its process, or refused to its process with the "out of
// modules" line in the debug file; the table stays walkable.
TEST(FaultArea, SixteenProcessesRegisterFiftyModulesEachAtOnce)
{
    constexpr int kProcesses = 16;
    constexpr int kModules = 50;
    World w("register");
    w.probe({ "info" });
    const QString gate = w.hmi() + "/gate";
    std::vector<VnTest::Child> children;
    for (int p = 0; p < kProcesses; ++p) {
        std::vector<std::string> args { "gate", gate.toStdString() };
        for (int m = 0; m < kModules; ++m) {
            char name[16];
            snprintf(name, sizeof name, "P%02dM%02d", p, m);
            args.insert(args.end(), { "register", name });
        }
        children.push_back(VnTest::spawn(w.argv(args), true, w.env()));
    }
    VnTest::writeFile(gate, "go");
    int registered = 0, refused = 0, refusingProcesses = 0;
    for (VnTest::Child& c : children) {
        const std::string out = c.readAll();
        EXPECT_EQ(c.wait(), 0);
        registered += int(count(out, "registered=1"));
        refused += int(count(out, "registered=0"));
        refusingProcesses += count(out, "registered=0") > 0 ? 1 : 0;
    }
    EXPECT_EQ(registered + refused, kProcesses * kModules);

    const std::vector<std::string> names = moduleNames(w.probe({ "modules" }));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "VNTrc");
    const std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << "a module was added twice";
    EXPECT_EQ(int(names.size()) - 1, registered);
    for (const std::string& n : names)
        EXPECT_TRUE(n == "VNTrc" || (n.size() == 6 && n[0] == 'P' && n[3] == 'M')) << n;
    if (refused > 0) {
        EXPECT_GE(int(names.size()), 300) << "the table refused modules long before it was full";
        // Each refusing process says so, once: the debug file takes one line per cause
        // and minute from a process.
        EXPECT_EQ(int(count(VnTest::readFile(w.debugFile()).toStdString(),
                      "VnTrc::init out of modules (increase VN_TRC_SHM_ADMIN_PAGECOUNT)\n")),
            refusingProcesses);
    }
    RecordProperty("registered", registered);
}

// The trace directory made read-only under the processes' feet: as root, permission
// bits would not stop a write, so the directory is bind-mounted read-only over itself
// (needs the right to mount, else skipped). Proves: a process that starts then cannot
// attach turns tracing off cleanly (no crash, registration refused, the area untouched);
// once the directory is writable again the next process attaches to the
// same area, whose switches survived.
TEST(FaultArea, ReadOnlyTraceDirectoryTurnsTracingOffUntilItIsWritableAgain)
{
    World w("readonly");
    w.probe({ "register", "Kept", "set", "Kept", "5" });
    const QByteArray area = VnTest::readFile(w.area());
    const QByteArray dir = QFile::encodeName(w.trace());
    if (::mount(dir.constData(), dir.constData(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts are not permitted here";
    const bool readOnly
        = ::mount(nullptr, dir.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr)
        == 0;
    struct Unmount {
        QByteArray dir;
        ~Unmount() { ::umount2(dir.constData(), MNT_DETACH); }
    } unmount { dir };
    ASSERT_TRUE(readOnly) << "remounting read-only failed: " << strerror(errno);
    ASSERT_FALSE(QFile(w.trace() + "/probe").open(QIODevice::WriteOnly));

    int status = -1;
    const std::string out = w.probe({ "info", "register", "New", "settings" }, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("attached=0"), std::string::npos) << out;
    EXPECT_NE(out.find("registered=0"), std::string::npos) << out;
    // Nothing was written: the area is as the last process left it. (The attach fails at
    // the init lock file, which it cannot open, and says nothing, as the attach rules
    // want for that step.)
    EXPECT_EQ(VnTest::readFile(w.area()), area);

    ::umount2(dir.constData(), MNT_DETACH);
    const std::string again = w.probe({ "info", "register", "New", "get", "Kept" });
    EXPECT_NE(again.find("attached=1"), std::string::npos) << again;
    EXPECT_NE(again.find("registered=1"), std::string::npos) << again;
    EXPECT_NE(again.find("bits=5"), std::string::npos) << again;
}

// Proves: an area file whose header is valid but whose module table and line slots are
// random bytes (a file overwritten in part while nobody was attached) does not crash the
// walk of the table, a registration or the ring's reader: the table is cut at its end,
// lengths are kept to a slot, and the next module still registers or is refused cleanly.
TEST(FaultArea, RandomBytesBehindAValidHeaderAreReadSafely)
{
    World w("randombody");
    w.probe({ "register", "Old" });
    QByteArray d = VnTest::readFile(w.area());
    ASSERT_GE(d.size(), 8192 + 16 * 256);
    std::mt19937 rng(42);
    for (int i = 0x5C; i < d.size(); ++i)
        d[i] = char(rng());
    // A ring word with five reserved slots, so that the reader looks at the random slots.
    const char word[4] = { 0, 0, 5, 0 }; // W = 5, R = 0
    d.replace(0, 4, QByteArray(word, 4));
    VnTest::writeFile(w.area(), d);

    int status = -1;
    const std::string out
        = w.probe({ "info", "modules", "register", "After", "get", "After" }, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("attached=1"), std::string::npos) << out;

    std::string read;
    EXPECT_EQ(VnTest::run({ VnTest::helper("ring_writer"), "fill", "1" }, &read, w.env()), 0)
        << read;
    std::istringstream in(read);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("read ", 0) == 0) {
            EXPECT_LE(line.size(), 5u + 253u) << line;
        }
}
