// Attaching to the shared area with real processes: creation, reuse, re-creation,
// damaged files, failure, sharing of switches and concurrent registration.
#include "area/vntrcprivate_p.h"
#include "support/testsupport.h"
#include "support/testworld.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using VnTest::readFile;
using VnTest::writeFile;

namespace {

// A world of its own with the attach probe.
struct World : VnTest::World {
    explicit World(const char* name)
        : VnTest::World(name)
    {
    }
    // Runs the helper to its end with args as its commands and returns its output. A result other
    // than 0 is recorded as a failure, but the output still comes back, so the caller's checks run
    // too.
    std::string probe(const std::vector<std::string>& args) const
    {
        std::string out;
        EXPECT_EQ(runHelper("attach_probe", args, &out), 0);
        return out;
    }
    // For a process that must stay alive beside others; the test reads its output or waits for it
    // later.
    VnTest::Child start(const std::vector<std::string>& args) const
    {
        return startHelper("attach_probe", args);
    }
    // Makes the trace directory first, because a test may call this before any process has run.
    // The section header is added here, so callers pass only the key lines, each with its newline.
    void settings(const QByteArray& lines) const
    {
        QDir().mkpath(trace());
        writeFile(trace() + "/vntrccfg.ini", "[config]\n" + lines);
    }
    // Gives up after 10000 ms and returns false; callers assert on it, since going on without the
    // other process would test nothing.
    bool waitForFile(const QString& f) const
    {
        return VnTest::waitFor([&] { return QFile::exists(f); }, 10000);
    }
};

// Finds part anywhere in text, so nothing after it is checked. Expected module lists therefore end
// in " \n": a further module before the line end would break the match.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(Attach, FirstProcessCreatesTheAreaFromTheSettings)
{
    World w("first");
    const std::string out = w.probe({ "info", "register", "MyMod", "modules" });
    // The size is 8192 bytes plus 256 for each line slot: 8192 + 4000 * 256 = 1032192. The other
    // sizes in these tests follow the same sum.
    EXPECT_TRUE(contains(out, "attached=1 size=1032192 lines=4000 required=4000 filesize=10000"))
        << out;
    // The library's own module comes first although the probe registered only MyMod.
    EXPECT_TRUE(contains(out, "VNTrc=0 MyMod=0 \n")) << out;
    EXPECT_EQ(QFileInfo(w.area()).size(), 1032192);
    EXPECT_EQ(QFileInfo(w.trace()).permissions() & QFile::WriteOther, QFile::WriteOther);
}

// Counts are rounded up to a multiple of 16, with 16 as the least: 17 gives 32 and 4001 gives
// 4016, while 0 and -5 give 16. Text that is no number falls back to 4000. Sixteen slots of 256
// bytes fill 4096 bytes, so each step adds one such block to the size.
TEST(Attach, SlotCountsFromTheSettings)
{
    struct Case {
        const char* setting;
        const char* expected;
    } cases[] = {
        { "VN_TRC_SHM_BUFFER_SIZE=0\n", "size=12288 lines=16" },
        { "VN_TRC_SHM_BUFFER_SIZE=-5\n", "size=12288 lines=16" },
        { "VN_TRC_SHM_BUFFER_SIZE=16\n", "size=12288 lines=16" },
        { "VN_TRC_SHM_BUFFER_SIZE=17\n", "size=16384 lines=32" },
        { "VN_TRC_SHM_BUFFER_SIZE=4001\nVN_TRC_FILESIZE=77\n",
            "size=1036288 lines=4016 required=4016 filesize=77" },
        { "VN_TRC_SHM_BUFFER_SIZE=junk\n", "size=1032192 lines=4000" },
        // A comment after "#" is no part of a value.
        { "VN_TRC_SHM_BUFFER_SIZE=17   # more room\nVN_TRC_FILESIZE=77 # KiB\n",
            "size=16384 lines=32 required=32 filesize=77" },
    };
    int k = 0;
    for (const Case& c : cases) {
        // A new world for each case, as an area left by the case before would bring its own
        // required count along.
        World w(("sizes" + std::to_string(k++)).c_str());
        w.settings(c.setting);
        const std::string out = w.probe({ "info" });
        EXPECT_TRUE(contains(out, c.expected)) << c.setting << " -> " << out;
    }
}

TEST(Attach, SecondProcessReusesTheAreaAndSharesSwitches)
{
    World w("shared");
    const QString ready = w.hmi() + "/ready";
    // Process a registers the module, reports ready, and then waits for the switch bits that
    // process b sets through the shared area.
    VnTest::Child a = w.start({ "register", "Shared", "ready", ready.toStdString(), "await",
        "Shared", "3000000f", "10000", "get", "Shared" });
    ASSERT_TRUE(w.waitForFile(ready));
    // Written only after a has attached: the smaller count must not shrink an area that is in use.
    w.settings("VN_TRC_SHM_BUFFER_SIZE=16\n");
    const std::string b = w.probe({ "info", "register", "Shared", "set", "Shared", "3000000f" });
    EXPECT_TRUE(contains(b, "lines=4000")) << "an area in use keeps its size: " << b;
    // The output is read to its end before the wait, so a child with much to print cannot block on
    // a full pipe.
    const std::string outA = a.readAll();
    EXPECT_EQ(a.wait(), 0);
    // The bits set by b are read back in a, which shows that both processes work on the same area
    // and not on copies.
    EXPECT_TRUE(contains(outA, "ok\nbits=3000000f")) << outA;
}

TEST(Attach, RequiredLineCountTakesEffectWhenAlone)
{
    World w("required");
    // This process has already attached when it asks for 5008 lines, so the request is only
    // recorded; the next process, being alone, builds the area in the new size.
    w.probe({ "info", "required", "5008" });
    const std::string out = w.probe({ "info" });
    EXPECT_TRUE(contains(out, "size=1290240 lines=5008 required=5008 filesize=10000")) << out;
    EXPECT_EQ(QFileInfo(w.area()).size(), 1290240);
}

// Requests above the largest slot count the 16-bit ring counters allow (6545 to 6560
// round up to 6560; above 8,388,607 the byte size overflows an int) end at 6544 slots on
// every path that sizes an area: the settings file, setRequiredLineCount and the required
// count found in an existing area's header.
TEST(Attach, SlotCountCapOnEveryPath)
{
    // 6544 is itself a multiple of 16, and 8192 + 6544 * 256 = 1683456.
    const char* const kCapped = "size=1683456 lines=6544 required=6544";
    const char* requests[] = { "6544", "6545", "6553", "8000", "8388607", "8388608", "2147483647" };
    int k = 0;
    // Each path starts from a world of its own, because the required count survives in the area
    // from one probe to the next. The three names share one k, which moves on only with the last.
    for (const char* n : requests) {
        World fromSettings(("capsettings" + std::to_string(k)).c_str());
        fromSettings.settings(QByteArray("VN_TRC_SHM_BUFFER_SIZE=") + n + "\n");
        std::string out = fromSettings.probe({ "info" });
        EXPECT_TRUE(contains(out, kCapped)) << "settings " << n << ": " << out;

        World fromCall(("caprequired" + std::to_string(k)).c_str());
        out = fromCall.probe({ "info", "required", n, "info" });
        // Within the asking process the area keeps its 4000 lines; only the required count
        // changes, and it is already capped when stored.
        EXPECT_TRUE(contains(out, "lines=4000 required=6544")) << "required " << n << ": " << out;
        out = fromCall.probe({ "info" });
        EXPECT_TRUE(contains(out, kCapped)) << "required " << n << ", next attach: " << out;

        // The required count written into the header of an area nobody uses.
        World fromHeader(("capheader" + std::to_string(k++)).c_str());
        // Makes a sound area first, so that the word written next is the only thing wrong with it.
        fromHeader.probe({ "info" });
        const int fd = ::open(QFile::encodeName(fromHeader.area()).constData(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const int32_t required = int32_t(std::strtol(n, nullptr, 10));
        // Offset 0x18 holds the required line count as a 32-bit number. It is written uncapped, so
        // the cap has to be applied when the header is read.
        ASSERT_EQ(::pwrite(fd, &required, sizeof required, 0x18), ssize_t(sizeof required));
        ::close(fd);
        out = fromHeader.probe({ "info" });
        EXPECT_TRUE(contains(out, kCapped)) << "header " << n << ": " << out;
        EXPECT_EQ(QFileInfo(fromHeader.area()).size(), 1683456) << n;
    }
}

// An area whose header claims more slots than the cap is never taken as it is: a
// process alone re-creates it, a process that is not alone refuses it.
TEST(Attach, AreaAboveTheSlotCapIsNotAccepted)
{
    World w("overcap");
    w.probe({ "info" });
    {
        // File length, line count and size are all set to match 8000 slots, so the header agrees
        // with its file and only the cap speaks against it. The enclosing block closes the file,
        // which flushes these writes before the copy below is read.
        QFile area(w.area());
        ASSERT_TRUE(area.resize(8192 + 8000 * 256));
        ASSERT_TRUE(area.open(QIODevice::ReadWrite));
        const int32_t lines = 8000, size = 8192 + 8000 * 256;
        area.seek(0x04);
        area.write(reinterpret_cast<const char*>(&lines), 4);
        area.seek(0x0C);
        area.write(reinterpret_cast<const char*>(&size), 4);
        area.seek(0x18);
        area.write(reinterpret_cast<const char*>(&lines), 4);
    }
    // Copied now because the holder, alone when it attaches, replaces the damaged area with a
    // fresh one.
    const QByteArray damaged = readFile(w.area());
    const QString ready = w.hmi() + "/ready";
    // A holder of the reference lock that never attaches: it keeps the next process from
    // being alone. The attach_probe holds it by attaching, so it needs an area it accepts:
    // copy the damaged file in after it attached.
    VnTest::Child holder = w.start({ "info", "ready", ready.toStdString(), "sleep", "2000" });
    ASSERT_TRUE(w.waitForFile(ready));
    // Removing the name first makes the copy a new file; the holder's mapping stays on the old one
    // and is not disturbed.
    QFile::remove(w.area());
    writeFile(w.area(), damaged);
    const std::string notAlone = w.probe({ "info" });
    // With the holder alive the process may not re-create the area, so refusing is all that is
    // left.
    EXPECT_TRUE(contains(notAlone, "attached=0")) << notAlone;
    EXPECT_TRUE(contains(readFile(w.debugFile()).toStdString(), "reading shmsize failed"));
    // Once the holder has ended, the next process is alone and may build the area anew.
    holder.wait();
    const std::string alone = w.probe({ "info" });
    EXPECT_TRUE(contains(alone, "attached=1 size=1032192 lines=4000")) << alone;
}

// A damaged header does not lock out the processes that attach while another keeps
// the area mapped: the slot count and the size follow from the file's size, and the
// attach mends the words it can tell are wrong.
TEST(Attach, DamagedHeaderWordsAreMendedWhileOthersAreAttached)
{
    // Each case spoils one header word: 0x04 is the line count, 0x0C the size, 0x10 the waiting
    // writers and 0x18 the required line count. Values just off the mark are included, such as
    // 4001 lines in a file for 4000 and a size of 1032191, one byte short.
    struct Case {
        const char* name;
        int offset;
        int32_t value;
    } cases[] = {
        { "line count 1", 0x04, 1 },
        { "line count 0", 0x04, 0 },
        { "line count -1", 0x04, -1 },
        { "line count one more than the file holds", 0x04, 4001 },
        { "line count above the cap", 0x04, 20000 },
        { "size 0", 0x0C, 0 },
        { "size not whole pages", 0x0C, 1032191 },
        { "size beyond the file", 0x0C, 8192 + 6544 * 256 },
        { "required line count 0", 0x18, 0 },
        { "waiting writers INT_MAX", 0x10, INT32_MAX },
    };
    World w("mended");
    w.probe({ "info" });
    const QString ready = w.hmi() + "/ready";
    // Stays attached through all the cases, so that no probe is alone and none can pass by
    // re-creating the area. It is ended by a signal below, long before its sleep is over.
    VnTest::Child holder = w.start({ "info", "ready", ready.toStdString(), "sleep", "30000" });
    ASSERT_TRUE(w.waitForFile(ready));
    const QByteArray path = QFile::encodeName(w.area());
    for (const Case& c : cases) {
        const int fd = ::open(path.constData(), O_RDWR);
        ASSERT_GE(fd, 0);
        int32_t old = 0;
        ASSERT_EQ(::pread(fd, &old, 4, c.offset), 4);
        // Written in place into the same file, so the holder's mapping sees the damage as well.
        ASSERT_EQ(::pwrite(fd, &c.value, 4, c.offset), 4);
        const std::string out = w.probe({ "info", "register", "M" });
        EXPECT_TRUE(contains(out, "attached=1 size=1032192 lines=4000 required=4000"))
            << c.name << ": " << out;
        EXPECT_TRUE(contains(out, "registered=1")) << c.name << ": " << out;
        int32_t now = 0;
        ASSERT_EQ(::pread(fd, &now, 4, c.offset), 4);
        // The probe is not expected to mend this word, so the test restores it; otherwise the
        // damage would carry over into a later case.
        if (c.offset == 0x10)
            ASSERT_EQ(::pwrite(fd, &old, 4, c.offset), 4); // a live count: put back by hand
        else
            EXPECT_EQ(now, old) << c.name << ": the word is mended";
        ::close(fd);
    }
    EXPECT_TRUE(readFile(w.debugFile()).contains("the area's header was damaged"));
    ::kill(holder.pid, SIGTERM);
    // The result is not checked, because the holder was ended by the signal.
    holder.wait();
}

// Calls the calculation directly, without processes or files. Rounding comes before the cap in
// effect: 6545 would round up to 6560 and ends at 6544. The extremes INT32_MIN and INT32_MAX must
// give the least and the largest area, not an overflowed size.
TEST(Attach, ShmAdjustStaysInRangeForEveryRequest)
{
    struct Case {
        int requested, lines, size;
    } cases[] = {
        { INT32_MIN, 16, 12288 },
        { -1, 16, 12288 },
        { 15, 16, 12288 },
        { 17, 32, 16384 },
        { 4000, 4000, 1032192 },
        { 6544, 6544, 1683456 },
        { 6545, 6544, 1683456 },
        { 6560, 6544, 1683456 },
        { 8388608, 6544, 1683456 },
        { INT32_MAX, 6544, 1683456 },
    };
    for (const Case& c : cases) {
        int lines = 0, size = 0;
        VnTrcPrivate::shmAdjust(c.requested, lines, size);
        EXPECT_EQ(lines, c.lines) << c.requested;
        EXPECT_EQ(size, c.size) << c.requested;
    }
}

TEST(Attach, DamagedFilesAreRecreatedWhenAlone)
{
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // 1048576 bytes, more than the 1032192 of a default area, so this case cannot be rejected
    // merely for being too short.
    QByteArray random(1 << 20, 0);
    for (char& c : random)
        c = char(rng());
    struct Case {
        const char* name;
        std::function<void(const QString&)> damage;
    } cases[] = {
        { "zero length", [](const QString& f) { writeFile(f, {}); } },
        { "random bytes", [&](const QString& f) { writeFile(f, random); } },
        { "short", [](const QString& f) { writeFile(f, QByteArray(91, 0)); } },
        { "truncated", [](const QString& f) { QFile::resize(f, 8192); } },
        { "wrong magic",
            [](const QString& f) {
                QByteArray d = readFile(f);
                // One changed byte of the magic at 0x20 is enough; the rest of the file stays
                // valid.
                d[0x20] = 0;
                writeFile(f, d);
            } },
        { "version 3",
            [](const QString& f) {
                QByteArray d = readFile(f);
                // The version is at 0x24. The file is otherwise sound, so the version alone must
                // cause the re-creation.
                d[0x24] = 3;
                writeFile(f, d);
            } },
    };
    int k = 0;
    for (const Case& c : cases) {
        World w(("damaged" + std::to_string(k++)).c_str());
        // Leaves a module record behind as a marker: if it is missing afterwards, the area was
        // built anew and not patched up.
        w.probe({ "register", "Old" });
        c.damage(w.area());
        const std::string out = w.probe({ "info", "modules" });
        EXPECT_TRUE(contains(out, "attached=1 size=1032192")) << c.name << ": " << out;
        // The line end directly after VNTrc=0 shows that Old is gone.
        EXPECT_TRUE(contains(out, "VNTrc=0 \n")) << c.name << ": " << out;
    }
}

TEST(Attach, DamagedRingWordIsWiped)
{
    World w("ringword");
    w.probe({ "register", "Old" });
    QByteArray d = readFile(w.area());
    // The low half of the word is R and the high half W, low byte first: 5, 0 is R = 5 and 1, 0 is
    // W = 1. A reader cannot be ahead of the writer, so the word is impossible.
    const char word[4] = { 5, 0, 1, 0 }; // W = 1, R = 5
    d.replace(0, 4, QByteArray(word, 4));
    writeFile(w.area(), d);
    const std::string out = w.probe({ "modules" });
    EXPECT_TRUE(contains(out, "VNTrc=0 \n")) << out;
}

// The attach judges the ring word by the same test as the reader: every word the
// protocol cannot produce wipes the area, every word it can produce is kept.
TEST(Attach, RingWordJudgedLikeTheReaderDoes)
{
    World w("ringwordtable");
    w.probe({ "register", "Old" });
    // Every case starts from this copy, because a wiped area has lost the Old record that the
    // check looks for.
    const QByteArray fresh = readFile(w.area());
    int32_t n = 0;
    std::memcpy(&n, fresh.constData() + 4, 4);
    ASSERT_GE(n, 15);
    // W goes into the upper 16 bits and R into the lower: word(1, 5) is 0x00010005.
    const auto word = [](int wr, int rd) { return int32_t(uint32_t(wr) << 16 | uint32_t(rd)); };
    struct Case {
        const char* name;
        // The ring may hold N - 1 lines at most. With N = 4000, W = 4002 and R = 3 mean 3999 in
        // use and are kept, while W = 4003 means 4000 and is wiped. In the counter limit and
        // negative cases W equals R, so the difference alone would look like an empty ring; the
        // range of the counters has to be judged too.
        int32_t word;
        bool wiped;
    } cases[] = {
        { "empty ring", word(7, 7), false },
        { "N - 1 slots in use", word(n - 1 + 3, 3), false },
        { "N slots in use", word(n + 3, 3), true },
        { "2N slots in use", word(2 * n, 0), true },
        { "R beyond W", word(1, 5), true },
        { "W past the counter limit", word(0x7FF0, 0x7FF0), true },
        { "negative word", -1, true },
    };
    for (const Case& c : cases) {
        QByteArray d = fresh;
        d.replace(0, 4, QByteArray(reinterpret_cast<const char*>(&c.word), 4));
        writeFile(w.area(), d);
        const std::string out = w.probe({ "modules" });
        // Old is listed only if the area was kept, so its presence must be the opposite of wiped.
        EXPECT_EQ(contains(out, "Old="), !c.wiped) << c.name << ": " << out;
        // VNTrc is expected either way, as each process registers the library's own module when it
        // loads.
        EXPECT_TRUE(contains(out, "VNTrc=")) << c.name << ": " << out;
    }
}

TEST(Attach, ForeignFileWhileOthersAreAttachedFailsCleanly)
{
    World w("foreign");
    const QString ready = w.hmi() + "/ready";
    // Asks for info only after its sleep, that is, after the file has been replaced; the sleep
    // must outlast the probe of process b.
    VnTest::Child a
        = w.start({ "register", "M", "ready", ready.toStdString(), "sleep", "4000", "info" });
    ASSERT_TRUE(w.waitForFile(ready));
    // Replace the file under the attached process (which keeps its own mapping).
    const QString other = w.area() + ".new";
    // Written under another name and then renamed over the area, so the file that a has mapped is
    // never changed. The 4096 bytes do not even fill the 8192 in front of the slots.
    writeFile(other, QByteArray(4096, 'x'));
    ASSERT_EQ(
        ::rename(QFile::encodeName(other).constData(), QFile::encodeName(w.area()).constData()), 0);
    const std::string b = w.probe({ "info", "register", "M" });
    // While a is attached, b may not replace the foreign file, so it runs without an area and its
    // registration fails too. The probe still ends with 0: the failure does not bring the process
    // down.
    EXPECT_TRUE(contains(b, "attached=0")) << b;
    EXPECT_TRUE(contains(b, "registered=0")) << b;
    EXPECT_TRUE(readFile(w.debugFile()).contains("VnTrc::init reading shmsize failed errno:"));
    const std::string outA = a.readAll();
    EXPECT_EQ(a.wait(), 0);
    // Process a goes on with the mapping it had and notices nothing.
    EXPECT_TRUE(contains(outA, "attached=1")) << outA;
}

TEST(Attach, UnusableTraceDirectoryTurnsTracingOff)
{
    World w("unusable");
    // A plain file takes the directory's name, so the directory cannot be created and no area can
    // be placed in it.
    writeFile(w.hmi() + "/trace", "a file where the directory should be");
    const std::string out = w.probe({ "info", "register", "M", "settings" });
    EXPECT_TRUE(contains(out, "attached=0")) << out;
    EXPECT_TRUE(contains(out, "registered=0")) << out;
    // The settings are still answered without an area, here with their default values.
    EXPECT_TRUE(contains(out, "filesize=10000 numfiles=1 extended=1")) << out;
}

TEST(Attach, ConcurrentRegistrationsOfOneNewModuleMakeOneRecord)
{
    World w("concurrent");
    // Creates the area beforehand, so that the children compete only for the module's record and
    // not for the creation.
    w.probe({ "info" });
    const QString gate = w.hmi() + "/gate";
    std::vector<VnTest::Child> children;
    // The children wait for the gate file, which appears only after all eight have been started;
    // their registrations then come as close together as possible.
    for (int i = 0; i < 8; ++i)
        children.push_back(w.start({ "gate", gate.toStdString(), "register", "NewMod" }));
    writeFile(gate, "go");
    for (auto& c : children) {
        // Each child must succeed, both the one that adds the record and those that find it.
        EXPECT_TRUE(contains(c.readAll(), "registered=1"));
        EXPECT_EQ(c.wait(), 0);
    }
    const std::string out = w.probe({ "modules" });
    // A second NewMod record would stand before the line end and break the match.
    EXPECT_TRUE(contains(out, "VNTrc=0 NewMod=0 \n")) << out;
}

TEST(Attach, StringsFileIsRewrittenOnlyWhenTheDescriptorChanges)
{
    World w("strings");
    w.probe({ "register", "Str" });
    const QString file = w.trace() + "/.vntrc_Str";
    const QByteArray first = readFile(file);
    ASSERT_EQ(first.size(), 776);
    struct stat before { };
    ::stat(QFile::encodeName(file).constData(), &before);
    // Lets the clock of the file system move on, so that a rewrite would show in the modification
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.probe({ "register", "Str" });
    struct stat same { };
    ::stat(QFile::encodeName(file).constData(), &same);
    // The second registration had the same descriptor, so the file must not have been written
    // again.
    EXPECT_EQ(before.st_mtim.tv_nsec, same.st_mtim.tv_nsec);
    w.probe({ "register", "Str", "changed" });
    // A changed description alone is enough for a rewrite; the module name and its file stay the
    // same.
    EXPECT_TRUE(readFile(file).contains("description of bit 5 (changed)\n"));
}
