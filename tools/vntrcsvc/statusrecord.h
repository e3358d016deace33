// The server's status record: a small text file in the trace directory that the control
// tool reads to show the server's pid, its trace file (and a configured one it refused),
// the lost-data marks it has seen and when it last drained the ring. Replaced whole (written
// beside, then renamed), so a reader never sees half a record; removed when the server ends.
//
// Threading: the server's reader thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VnSvc {

// This server's instance: 16 hex digits, random at its start, in the status record
// ("instance") and in every forwarded message, so that (host, instance, sequenceId)
// names one message across restarts and across two trace areas of one host.
const std::string& serverInstanceId();

class StatusRecord {
public:
    StatusRecord();
    ~StatusRecord();

    // The ring delivered lines just now.
    void noteDrain();
    // What the file sink writes: the file, and the configured file it refused and why
    // (both "" when it writes the configured file).
    struct TraceFile {
        std::string file;
        std::string refused;
        std::string why;
    };
    // Writes the record when the last one is older than the publishing interval.
    void publish(const TraceFile& traceFile, uint64_t linesRead, uint64_t lostMarks);
    // What became of the trace-view window (one line; "" leaves it out).
    void setWindow(const std::string& text) { m_window = text; }
    // The forwarding targets' state (Forwarding::statusLines), "forward LINE" each.
    void setForwarding(std::vector<std::string> lines) { m_forwarding = std::move(lines); }
    // Removes the record (the server ends).
    void remove();

private:
    void write(const TraceFile& traceFile, uint64_t linesRead, uint64_t lostMarks);

    std::string m_path;
    std::string m_tempPath;
    long long m_lastDrainWallMs = 0;
    long m_lastPublishMs = 0;
    bool m_published = false;
    std::string m_window;
    std::vector<std::string> m_forwarding;
};

} // namespace VnSvc
