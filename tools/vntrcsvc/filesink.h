// The file data sink (common flag bit 18): rotating trace files. The current file is
// the configured name; when the next lines would take it past the size limit it
// becomes name.1, name.1 becomes name.2, and so on, keeping the configured number of
// files in all. Size limit (KiB, 0 = none) and number of files are read from the live
// copies in the shared area before each write, so a change applies at once.
//
// The current file is never given up on a fault: when a rename of the rotation fails
// the sink keeps appending to it (past the limit, with a marker line and a message) and
// tries again a second later. A trace file removed or replaced under the sink (its link
// count drops to 0, or another file takes its name) is noticed before the next write and
// opened again; Reopen (the server's SIGHUP) does the same on request.
//
// While lines stream the sink is woken per megabyte of batches (Sink::setWakeBytes), and
// it reserves the file's blocks a few megabytes ahead of its writes without changing the
// file's size; a file it closes or rotates away gets the blocks past its end back.
//
// A configured file that the path rules refuse (tracepath.h) does not stop the trace:
// the sink writes the default trace file instead, says so once in a message, sets bit
// 27, begins each file it starts there with a line that names the refused path, and
// shows both in target() for the status record. It tries the configured file again
// when the path changes, on Reopen, and when someone clears bit 27.
//
// Threading: as Sink; the control requests come from the reader thread; target() may
// be called from any thread.
#pragma once

#include "sink.h"
#include "tracepath.h"

#include <mutex>
#include <string>

namespace VnSvc {

class FileSink : public Sink {
public:
    enum Request { Empty = 1, SetPath = 2, Reopen = 3 };

    FileSink(const std::string& path, const std::string& defaultPath, size_t capacityLines);
    ~FileSink() override;

    // What the sink writes: the file, and the configured path it refused (with why), or
    // "" when it writes the configured file.
    struct Target {
        std::string file;
        std::string refused;
        std::string why;
    };
    Target target() const;

protected:
    bool writeText(const char* text, size_t size, size_t lines) override;
    // Batches queued one after the other go out with one writev while no rotation
    // falls among them.
    size_t writeBatches(const LineBatch* const* batches, size_t count) override;
    bool recover() override;
    void control(int request, const std::string& argument) override;

private:
    bool open();
    // Opens the directory and the file of path; false with the message of the refusal.
    bool openPath(const std::string& path, std::string& refusal);
    // The file sink writes the default file because the configured one was refused:
    // true when the configured one should be tried again now.
    bool retryConfigured() const;
    // A file of the default path was started (opened, rotated, emptied) while the
    // configured one is refused: its first line says so.
    void noteRefusal();
    void setTarget(const std::string& file, const std::string& refused, const std::string& why);
    void close();
    enum class Rotation { Done, Skipped, Failed };
    // Starts a new current file. Skipped: the rotation failed or waits for its retry,
    // and the lines go on into the current file.
    Rotation rotate();
    // Shifts name.(n-2) .. name to name.(n-1) .. name.1; false with error at the first
    // rename that fails, leaving every file that was not moved in its place.
    bool shiftFiles(unsigned count, std::string& error);
    void rotationFailed(const std::string& error);
    // Before a write: opens the file again when it is no longer at its path.
    bool followPath();
    bool appendLines(const char* text, size_t size);
    // Before size bytes are appended: reserves the file's blocks some megabytes ahead
    // (fallocate, the file's size stays), so that the kernel's page-cache writes do not
    // each reserve their blocks one by one.
    void reserveAhead(size_t size);
    // Before m_fd is closed: gives back the blocks reserved past its end, keeping the
    // time of its last write.
    void releaseReserve();
    // After a write that failed (errno kept): the file is cut back to m_size.
    void cutBackAfterFailedWrite();
    // Whether the open file's last byte (at m_size - 1) is "\n"; true when unreadable.
    bool endsWithLineEnd() const;
    std::string rotatedName(unsigned index) const;
    void empty();

    std::string m_path; // the configured file
    std::string m_defaultPath; // written while m_path is refused
    std::string m_refusal; // why m_path was refused ("": it was not)
    bool m_onDefault = false; // m_fd is the default file in place of a refused one
    TraceFileLocation m_location;
    int m_fd = -1;
    uint64_t m_size = 0;
    uint64_t m_reservedTo = 0; // blocks of m_fd are reserved up to here (0: none)
    bool m_reserving = true; // false where the file system cannot reserve
    bool m_rotationFailing = false; // reported once until a rotation works again
    long m_nextRotationMs = 0; // no new attempt before this (monotonic ms)

    mutable std::mutex m_targetMutex;
    Target m_target;
};

} // namespace VnSvc
