// Reads a trace file together with its rotations, oldest first (name.N, ..., name.1,
// name), as records (see vntrctracelines.h), and with follow on keeps reading the
// current file as it grows, is rotated (renamed to name.1 and started anew), replaced
// (another file under the name) or emptied (truncated), like "tail -F".
//
//   VnTrcLines::TraceFileReader reader(path, {.follow = true});
//   if (!reader.open()) fail(reader.error());
//   for (;;) { reader.read(show); reader.waitForChange(200); }   // read() never blocks
//
// Following keeps the file it reads open across its rotation and reads it to its end
// before it goes on, so a rotation between two looks loses nothing. The files rotated
// in between are opened at once, in the order of their names, from a look at the names
// during which nothing moved; a file that has no name any more is placed by the renames
// away from the name counted (directory change notifications) before it was created.
// Those already rotated away (deleted as the oldest) before the reader looked are told
// by a Skipped marker record in their place.
//
// A file whose first line is an RFC 5424 message (the store of a central syslog
// collector) is read as such: each line one record, split by parseSyslogLine.
//
// The path may come from a settings file that every user can write: the files are
// opened without following a symlink (unless allowSymlink) and must be plain files, so
// a planted FIFO or device cannot block or feed the reader. A line longer than
// kMaxLineBytes is cut into records of that size.
//
// Threading: one reader belongs to one thread.
#pragma once

#include "vntrcdayplacer.h"
#include "vntrctracelines.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace VnTrcLines {

class TraceFileReader {
public:
    struct Options {
        bool rotations = true; // read name.N ... name.1 before name
        bool follow = false; // keep reading name as it grows and rotates
        bool allowSymlink = false; // open name (not its rotations) through a symlink
        // false: every line of the file is handed out as it is (kind Line, raw and
        // message only, no continuations joined, no markers told): for showing the
        // lines unchanged, several times faster.
        bool splitItems = true;
    };
    using Sink = LineJoiner::Sink;
    static constexpr size_t kMaxLineBytes = 64 * 1024;
    static constexpr unsigned kMaxRotations = 1000;

    explicit TraceFileReader(std::string path)
        : TraceFileReader(std::move(path), Options())
    {
    }
    TraceFileReader(std::string path, Options options);
    ~TraceFileReader();
    TraceFileReader(const TraceFileReader&) = delete;
    TraceFileReader& operator=(const TraceFileReader&) = delete;

    // Opens the files. Fails (see error()) when name is missing and there are no
    // rotations, unless following, which waits for the file to appear; and when a file
    // is not a plain file.
    bool open();
    // Hands every record that is complete now to sink, at most maxRecords of them (0:
    // no limit); returns how many. Never blocks. Without follow, reaching the end of
    // name also hands out the last line and the record held for a continuation.
    size_t read(const Sink& sink, size_t maxRecords = 0);
    // Skips what the files hold now: reading goes on with what is written from here.
    void skipToEnd();
    // Right after open(): reading starts at the first whole line of the last bytes of
    // the files (for the last lines of a large trace without reading all of it).
    // True when the files hold no more than that: reading starts at their beginning.
    bool seekToLastBytes(uint64_t bytes);
    // Without follow: everything has been read. With follow: read() has caught up.
    bool atEnd() const { return m_atEnd; }
    // Why open() failed, or the last problem while following (file not plain, ...).
    const std::string& error() const { return m_error; }
    // The files opened by open(), in reading order.
    const std::vector<std::string>& files() const { return m_names; }
    // What the files hold, as told by their first line: trace lines, or the messages of
    // a syslog store (RFC 5424, one a line; see vntrcsyslogline.h), which are split
    // into the same items. Unknown until a line was read.
    enum class Format { Unknown, Trace, Syslog };
    Format format() const { return m_format; }
    // Bytes taken from the files so far.
    uint64_t bytesRead() const { return m_bytesRead; }
    // How often the current file was found rotated or replaced, and truncated.
    unsigned rotationsSeen() const { return m_rotationsSeen; }
    unsigned truncationsSeen() const { return m_truncationsSeen; }
    // Files rotated away unread, as told by Skipped markers (an unknown number counts 1).
    uint64_t filesSkipped() const { return m_filesSkipped; }
    // Following: a descriptor that becomes readable when the trace directory changes
    // (for a poll loop or a socket notifier; -1 when there is none: poll by time).
    int changeFd() const { return m_notifyFd; }
    // Following: waits until the trace directory changes or timeoutMs passed.
    void waitForChange(int timeoutMs) const;

private:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0; // 0: no file under this name
        bool operator==(const Identity&) const = default;
    };
    struct File {
        std::string name;
        int fd = -1;
        Identity id;
        // Renames away from the name counted before the file was created: it orders
        // files that are no longer under any name (empty: not known).
        std::optional<int64_t> generation;
    };
    // The file queued last, after which the next files are looked for.
    struct Last {
        Identity id; // ino 0: none yet
        std::optional<int64_t> generation;
        struct timespec written { }; // its last write, when the renames are not counted
    };
    // The names as they were at one moment: name.1, name.2, ... (newest first) and name.
    struct Look {
        std::vector<Identity> rotations;
        std::vector<struct timespec> written;
        Identity current;
        bool operator==(const Look& o) const
        {
            return rotations == o.rotations && current == o.current;
        }
    };
    // The files to read after last, oldest first, and what is gone in between.
    struct Plan {
        size_t rotations = 0; // name.rotations ... name.1
        bool gap = false;
        uint64_t lost = 0; // files gone unread (0 with gap: not known how many)
    };
    enum class Settled { Done, Moving, Failed };

    int openPlain(const std::string& name, bool followLink);
    void watchDirectory();
    void drainChanges();
    std::string rotationName(size_t index) const;
    Look lookAtNames() const;
    Plan planAfter(const Look& look, const Last& last, std::optional<int64_t> created) const;
    // Opens the files written after last, oldest first, as one consistent look at the
    // names shows them (the file under the name last; left out when there is none and
    // current is not required). Moving: the files were being rotated at every one of
    // attempts looks; nothing is opened.
    Settled openAfter(
        const Last& last, int attempts, bool requireCurrent, std::vector<File>& out, Plan& plan);
    void closeFiles(std::vector<File>& files);
    // Queues files (see openAfter) as the ones to read now, the last one first told
    // skipped ones before them.
    void queue(std::vector<File> files, const Plan& plan, const Sink& sink);
    // Hands out a Skipped marker for files gone unread (0: how many is not known).
    void tellSkipped(uint64_t files, const Sink& sink);
    bool openAll();
    void closeAll();
    // Reads the file at m_index into lines; false at its end (nothing more now).
    bool fill();
    void rememberTail();
    bool tailUnchanged(int fd) const;
    bool deliverLines(const Sink& sink, size_t maxRecords, size_t* count);
    void deliver(std::string_view line, const Sink& sink);
    void endPiece(const Sink& sink, size_t* count);
    void nextFile(const Sink& sink, size_t* count);
    // Following: looks whether name was rotated, replaced, created or truncated.
    bool checkCurrent(const Sink& sink, size_t* count);
    // Following: the current file was emptied (shorter, or other bytes before the
    // read position); reading starts again at its beginning.
    bool checkTruncated(const Sink& sink, size_t* count);

    std::string m_path;
    Options m_options;
    std::vector<File> m_files;
    std::vector<std::string> m_names;
    size_t m_index = 0;
    uint64_t m_offset = 0; // read position in the current file
    std::vector<char> m_buffer;
    std::string m_tail; // the last bytes read from the current file
    size_t m_begin = 0, m_end = 0; // unconsumed bytes of m_buffer
    bool m_dropPartial = false; // the first bytes are the end of a line cut by a seek
    LineJoiner m_joiner;
    // Puts the lines without a date on their day (TraceRecord::day) by the files' dates.
    DayPlacer m_placer;
    // What follows is read from the start of the file at m_index, or after a gap.
    void startPlacing(bool afterGap);
    TraceRecord m_plain; // the record of a line when items are not split
    std::string m_error;
    bool m_atEnd = false;
    Format m_format = Format::Unknown;
    uint64_t m_bytesRead = 0;
    unsigned m_rotationsSeen = 0;
    unsigned m_truncationsSeen = 0;
    uint64_t m_filesSkipped = 0;
    // Change notifications of the trace directory: files renamed away from the name so
    // far (rotations).
    int m_notifyFd = -1;
    uint64_t m_created = 0;
    bool m_createdKnown = true; // false once a notification was lost
    Last m_last;
    // Looks in a row that found the files being rotated; past a limit a lasting gap in
    // the names is taken as it is.
    int m_movingLooks = 0;
};

} // namespace VnTrcLines
