// Reading trace files: rotations oldest first, following a file as it grows, is
// rotated (once or several times between two looks), replaced and emptied, partial and
// overlong lines, planted symlinks and FIFOs, and the rotating files of the real trace
// server while it writes them.
#include "support/testsupport.h"

#include "vntrctracefilereader.h"

#include "area/vntrcatomic_p.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcconfig.h"

#include <gtest/gtest.h>

#include <QDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using VnTrcLines::TraceFileReader;
using VnTrcLines::TraceRecord;

namespace {

class FileReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        dir = QDir::tempPath().toStdString() + "/reader" + std::to_string(getpid()) + "_"
            + std::to_string(++counter);
        QDir().mkpath(QString::fromStdString(dir));
        path = dir + "/vntrc.out";
    }
    void TearDown() override { QDir(QString::fromStdString(dir)).removeRecursively(); }

    static void write(const std::string& name, const std::string& text, bool append = true)
    {
        FILE* f = std::fopen(name.c_str(), append ? "ab" : "wb");
        ASSERT_NE(f, nullptr) << name;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // The raw text of every record read now.
    static std::vector<std::string> readNow(TraceFileReader& reader)
    {
        std::vector<std::string> out;
        reader.read([&out](const TraceRecord& r) { out.push_back(r.raw); });
        return out;
    }

    std::string dir;
    std::string path;
};

using Lines = std::vector<std::string>;

} // namespace

TEST_F(FileReader, ReadsRotationsOldestFirstAndFollowsGrowthRotationReplacementAndTruncation)
{
    write(path + ".2", "a1\na2\n");
    write(path + ".1", "b1\n");
    write(path, "c1\nc2");
    TraceFileReader reader(path, { .rotations = true, .follow = true });
    ASSERT_TRUE(reader.open()) << reader.error();
    EXPECT_EQ(reader.files(), (Lines { path + ".2", path + ".1", path }));
    EXPECT_EQ(readNow(reader), (Lines { "a1", "a2", "b1", "c1" })) << "c2 has no line end yet";
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(readNow(reader), Lines {});

    write(path, "\nc3\n");
    EXPECT_EQ(readNow(reader), (Lines { "c2", "c3" }));

    // Rotated: a last line lands in the old file, then the server starts a new one.
    write(path, "c4\n");
    ASSERT_EQ(::rename((path + ".1").c_str(), (path + ".2").c_str()), 0);
    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
    EXPECT_EQ(readNow(reader), Lines { "c4" }) << "the old file, no new one yet";
    write(path, "d1\n");
    EXPECT_EQ(readNow(reader), (Lines { "d1" }));
    EXPECT_EQ(reader.rotationsSeen(), 1u);

    // Rotated three times between two looks: the files in between are read too.
    write(path, "d2\n");
    for (const char* next : { "e1\n", "f1\n", "g1\n" }) {
        for (int i = 4; i >= 1; --i)
            ::rename((path + "." + std::to_string(i)).c_str(),
                (path + "." + std::to_string(i + 1)).c_str());
        ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
        write(path, next);
    }
    EXPECT_EQ(readNow(reader), (Lines { "d2", "e1", "f1", "g1" }));

    // Replaced by another file under the name.
    write(dir + "/other", "h1\nh2\n");
    ASSERT_EQ(::rename((dir + "/other").c_str(), path.c_str()), 0);
    EXPECT_EQ(readNow(reader), (Lines { "h1", "h2" }));

    // Emptied and written again (bit 25, or a single file that starts over).
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    write(path, "i1\n");
    EXPECT_EQ(readNow(reader), (Lines { "i1" }));
    EXPECT_EQ(reader.truncationsSeen(), 1u);

    // Removed, then created again.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(readNow(reader), Lines {});
    write(path, "j1\n");
    EXPECT_EQ(readNow(reader), (Lines { "j1" }));
}

TEST_F(FileReader, FollowTellsFilesRotatedAwayBeforeTheyWereRead)
{
    // Three files kept: a rotation moves name.1 over name.2 (the oldest goes) and name
    // to name.1, then a new name starts.
    const auto rotate = [&](const std::string& firstLine) {
        ::rename((path + ".1").c_str(), (path + ".2").c_str());
        ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
        write(path, firstLine);
    };
    write(path, "a1\n");
    TraceFileReader reader(path, { .rotations = true, .follow = true });
    ASSERT_TRUE(reader.open()) << reader.error();
    EXPECT_EQ(readNow(reader), Lines { "a1" });
    write(path, "a2\n");

    // Once between two looks: nothing missing, no marker.
    rotate("b1\n");
    EXPECT_EQ(readNow(reader), (Lines { "a2", "b1" }));
    EXPECT_EQ(reader.filesSkipped(), 0u);

    // Four times: b (the file being read) and c went before the reader looked again; b
    // is still read to its end through its open descriptor, c is lost.
    write(path, "b2\n");
    for (const char* first : { "c1\n", "d1\n", "e1\n", "f1\n" })
        rotate(first);
    const std::string marker = VnTrcLines::skippedMarkerText(1);
    EXPECT_EQ(readNow(reader), (Lines { "b2", marker, "d1", "e1", "f1" }));
    EXPECT_EQ(reader.filesSkipped(), 1u);

    const TraceRecord r = VnTrcLines::parseLine(marker);
    EXPECT_EQ(r.kind, VnTrcLines::Kind::Skipped);
    EXPECT_EQ(r.skippedFiles, 1u);
    EXPECT_EQ(
        VnTrcLines::parseLine(VnTrcLines::skippedMarkerText(0)).kind, VnTrcLines::Kind::Skipped);

    // Replaced by another file (not a rotation): nothing was skipped.
    write(dir + "/other", "g1\n");
    ASSERT_EQ(::rename((dir + "/other").c_str(), path.c_str()), 0);
    EXPECT_EQ(readNow(reader), Lines { "g1" });
    EXPECT_EQ(reader.filesSkipped(), 1u);
}

namespace {

// Rotates a file as the trace server's file sink does, as fast as it can: lines
// "r INDEX" written in whole, kLinesPerFile to a file, three files kept (name.1 is
// moved over name.2 first, then name to name.1, then a new name is created and the old
// descriptor closed).
class Rotator {
public:
    static constexpr int kLinesPerFile = 20;
    Rotator(std::string path, int lines)
        : m_path(std::move(path))
        , m_lines(lines)
    {
    }
    void run()
    {
        int fd = create();
        for (int i = 0; i < m_lines; ++i) {
            if (i > 0 && i % kLinesPerFile == 0) {
                ::rename((m_path + ".1").c_str(), (m_path + ".2").c_str());
                ::rename(m_path.c_str(), (m_path + ".1").c_str());
                const int next = create();
                ::close(fd);
                fd = next;
            }
            const std::string line = "r " + std::to_string(i) + " " + std::string(30, 'x') + "\n";
            if (::write(fd, line.data(), line.size()) != ssize_t(line.size()))
                ADD_FAILURE() << "write: " << std::strerror(errno);
        }
        ::close(fd);
    }

private:
    int create() const
    {
        return ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    std::string m_path;
    int m_lines;
};

} // namespace

// Files rotated faster than the reader looks, with the reader pausing at random points:
// every line read comes after the ones read before it, none twice, and every gap comes
// right after a marker that counts exactly the files gone.
TEST_F(FileReader, FollowKeepsTheOrderOfFilesRotatedFasterThanItReads)
{
    constexpr int kLines = 200000;
    Rotator rotator(path, kLines);
    write(path, "");
    TraceFileReader reader(path, { .rotations = true, .follow = true });
    ASSERT_TRUE(reader.open()) << reader.error();
    std::thread writer([&] { rotator.run(); });

    int next = 0, disorder = 0, untoldGaps = 0, miscounted = 0;
    uint64_t told = 0; // files the last marker said are gone, 0: no marker, or unknown
    bool afterMarker = false;
    std::string firstFault;
    const auto fault = [&](int index, const char* what) {
        if (firstFault.empty())
            firstFault = what + std::string(": line ") + std::to_string(index) + " after "
                + std::to_string(next - 1);
    };
    const auto take = [&](const TraceRecord& r) {
        if (r.kind == VnTrcLines::Kind::Skipped) {
            afterMarker = true;
            told = r.skippedFiles;
            return;
        }
        int index = -1;
        if (std::sscanf(r.raw.c_str(), "r %d ", &index) != 1)
            return;
        if (index < next) {
            ++disorder;
            fault(index, "out of order");
        } else if (index > next && !afterMarker) {
            ++untoldGaps;
            fault(index, "gap without a marker");
        } else if (index > next && told > 0
            && uint64_t(index - next) != told * Rotator::kLinesPerFile) {
            ++miscounted;
            fault(index, ("marker of " + std::to_string(told) + " files").c_str());
        }
        next = index + 1;
        afterMarker = false;
        told = 0;
    };
    unsigned pause = 1;
    const bool all = VnTest::waitFor(
        [&] {
            reader.read(take);
            // Pauses of 0 to 400 microseconds: sometimes the reader keeps up, sometimes
            // several files go by between two looks.
            pause = pause * 1103515245u + 12345u;
            ::usleep((pause >> 16) % 400);
            return next >= kLines;
        },
        60000);
    writer.join();
    EXPECT_TRUE(all) << "last line read " << next - 1 << "; " << reader.error();
    EXPECT_EQ(disorder, 0) << firstFault;
    EXPECT_EQ(untoldGaps, 0) << firstFault;
    EXPECT_EQ(miscounted, 0) << firstFault;
    EXPECT_GT(reader.rotationsSeen(), 100u);
}

TEST_F(FileReader, WithoutFollowEndsWithThePartialLastLineAndCutsOverlongLines)
{
    const std::string longLine(TraceFileReader::kMaxLineBytes * 2 + 10, 'x');
    write(path, "one\n" + longLine + "\nlast without end");
    TraceFileReader reader(path);
    ASSERT_TRUE(reader.open());
    std::vector<size_t> sizes;
    Lines texts;
    reader.read([&](const TraceRecord& r) {
        sizes.push_back(r.raw.size());
        texts.push_back(r.raw.substr(0, 4));
    });
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(sizes,
        (std::vector<size_t> {
            3, TraceFileReader::kMaxLineBytes, TraceFileReader::kMaxLineBytes, 10, 16 }));
    EXPECT_EQ(texts.back(), "last");
    EXPECT_EQ(reader.bytesRead(), 4 + longLine.size() + 1 + 16);

    // In chunks of at most 2 records.
    TraceFileReader chunked(path);
    ASSERT_TRUE(chunked.open());
    size_t total = 0;
    for (int round = 0; round < 10 && !chunked.atEnd(); ++round) {
        const size_t n = chunked.read([](const TraceRecord&) {}, 2);
        EXPECT_LE(n, 2u);
        total += n;
    }
    EXPECT_EQ(total, 5u);
}

TEST_F(FileReader, RefusesSymlinksFifosAndMissingFiles)
{
    TraceFileReader missing(path);
    EXPECT_FALSE(missing.open());
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
    TraceFileReader waiting(path, { .follow = true });
    EXPECT_TRUE(waiting.open()) << "following waits for the file";

    write(dir + "/secret", "secret\n");
    ASSERT_EQ(::symlink((dir + "/secret").c_str(), path.c_str()), 0);
    TraceFileReader link(path);
    EXPECT_FALSE(link.open());
    EXPECT_NE(link.error().find("symbolic link"), std::string::npos) << link.error();
    TraceFileReader allowed(path, { .allowSymlink = true });
    ASSERT_TRUE(allowed.open()) << allowed.error();
    EXPECT_EQ(readNow(allowed), Lines { "secret" });
    ASSERT_EQ(::unlink(path.c_str()), 0);

    // A planted link among the rotations is not followed either.
    write(path, "current\n");
    ASSERT_EQ(::symlink((dir + "/secret").c_str(), (path + ".1").c_str()), 0);
    TraceFileReader rotation(path);
    EXPECT_FALSE(rotation.open());
    ASSERT_EQ(::unlink((path + ".1").c_str()), 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);

    // A FIFO neither blocks the open nor is read.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    TraceFileReader fifo(path);
    EXPECT_FALSE(fifo.open());
    EXPECT_NE(fifo.error().find("not a plain file"), std::string::npos) << fifo.error();
}

TEST(FileReaderServer, FollowsTheRotatingFilesOfTheTraceServerWithoutLossOrRepeat)
{
    // The server of this test's world writes the file sink with 32 KiB files; a writer
    // process puts numbered lines through the ring while the reader follows.
    VnTrc* own = VnTrc::vnTrcObj()();
    ASSERT_NE(own, nullptr);
    VnTrc::setFileSize(32);
    VnTrc::setNumTraceFiles(200);
    VnAtomic::orBits(own->commonBits(), 0x00040000u);
    const std::string path = VnTrcConfig::defaultTraceFilePath().toStdString();

    TraceFileReader reader(path, { .rotations = true, .follow = true });
    ASSERT_TRUE(reader.open()) << reader.error();
    constexpr int kLines = 10000;
    VnTest::Child writer = VnTest::spawn(
        { VnTest::helper("server_writer"), "--lines", std::to_string(kLines), "--length", "100" },
        true);
    int next = 0;
    bool ordered = true;
    const bool all = VnTest::waitFor(
        [&] {
            reader.read([&](const TraceRecord& r) {
                int index = -1;
                if (std::sscanf(r.raw.c_str(), "w %d ", &index) == 1) {
                    if (ordered && index != next)
                        ADD_FAILURE() << "line " << index << " after " << next - 1 << " in "
                                      << reader.files().size() << " files, rotations "
                                      << reader.rotationsSeen();
                    ordered = ordered && index == next;
                    next = index + 1;
                }
            });
            return next >= kLines;
        },
        20000);
    EXPECT_EQ(writer.wait(), 0);
    writer.readAll();
    EXPECT_TRUE(all) << "read " << next << " lines; " << reader.error();
    EXPECT_TRUE(ordered) << reader.error();
    EXPECT_GT(reader.files().size(), 15u) << "the lines went through many files";
}

TEST(FileReaderServer, RotationFasterThanThePollLosesNothingUntold)
{
    // 64 KiB files, three of them, a writer at full speed and a reader that looks only
    // every 200 ms: most files are rotated away between two looks. Every line read is
    // in order, and every gap in the numbers comes right after a marker that says so.
    VnTrc* own = VnTrc::vnTrcObj()();
    ASSERT_NE(own, nullptr);
    VnTrc::setFileSize(64);
    VnTrc::setNumTraceFiles(3);
    VnAtomic::orBits(own->commonBits(), 0x00040000u);
    const std::string path = VnTrcConfig::defaultTraceFilePath().toStdString();

    // The file is there, and being read, before the lines come.
    VnTest::Child first = VnTest::spawn(
        { VnTest::helper("server_writer"), "--tag", "p", "--lines", "1", "--length", "100" }, true);
    EXPECT_EQ(first.wait(), 0);
    TraceFileReader reader(path, { .rotations = true, .follow = true });
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            bool seen = false;
            if (reader.files().empty())
                reader.open();
            reader.read([&](const TraceRecord& r) { seen = seen || r.raw.rfind("p 0 ", 0) == 0; });
            return seen;
        },
        10000))
        << reader.error();
    constexpr int kLines = 60000;
    // Lines of 100 bytes: 655 to a file of 64 KiB.
    constexpr int kLinesPerFile = 64 * 1024 / 100;
    VnTest::Child writer = VnTest::spawn({ VnTest::helper("server_writer"), "--tag", "q", "--lines",
                                             std::to_string(kLines), "--length", "100" },
        true);
    int next = 0;
    bool afterMarker = false;
    uint64_t skippedNow = 0;
    int untoldGaps = 0, disorder = 0, lines = 0, missing = 0;
    uint64_t filesTold = 0;
    std::string firstFault;
    const auto take = [&](const TraceRecord& r) {
        if (r.isMarker()) {
            skippedNow = r.kind == VnTrcLines::Kind::Skipped ? r.skippedFiles : 0;
            afterMarker = true;
            return;
        }
        int index = -1;
        if (std::sscanf(r.raw.c_str(), "q %d ", &index) != 1)
            return;
        ++lines;
        if (next >= 0 && index < next) {
            ++disorder;
            if (firstFault.empty())
                firstFault = "line " + std::to_string(index) + " after " + std::to_string(next - 1)
                    + (afterMarker ? " after a marker" : "");
        } else if (index > next && !afterMarker) {
            ++untoldGaps;
            if (firstFault.empty())
                firstFault = "line " + std::to_string(index) + " after " + std::to_string(next - 1);
        } else if (index > next && skippedNow > 0) {
            // (A gap after another marker, lines the ring lost under load, is told too.)
            missing += index - next;
            filesTold += skippedNow;
        }
        next = index + 1;
        afterMarker = false;
        skippedNow = 0;
    };
    const bool all = VnTest::waitFor(
        [&] {
            reader.read(take);
            if (next < kLines)
                ::usleep(200 * 1000);
            return next >= kLines;
        },
        30000);
    EXPECT_EQ(writer.wait(), 0);
    writer.readAll();
    EXPECT_TRUE(all) << "last line read " << next - 1 << "; " << reader.error();
    EXPECT_EQ(disorder, 0) << firstFault << "; rotations " << reader.rotationsSeen();
    EXPECT_EQ(untoldGaps, 0) << firstFault << "; rotations " << reader.rotationsSeen();
    EXPECT_GT(reader.filesSkipped(), 0u) << "read " << lines << " of " << kLines
                                         << " lines: the rotations did not outrun the reader";
    // The markers' counts match the lines missing (a file may hold a server line too).
    EXPECT_EQ(filesTold, reader.filesSkipped());
    EXPECT_NEAR(double(missing) / kLinesPerFile, double(filesTold), 1.0 + double(filesTold) / 50)
        << missing << " lines missing";
    VnTrc::setNumTraceFiles(200);
}
