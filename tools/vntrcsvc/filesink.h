// The file data sink (common flag bit 18): rotating trace files. The current file is
// the configured name; when the next lines would take it past the size limit it
// becomes name.1, name.1 becomes name.2, and so on, keeping the configured number of
// files in all. Size limit (KiB, 0 = none) and number of files are read from the live
// copies in the shared area before each write, so a change applies at once.
//
// Threading: as Sink; the control requests come from the reader thread.
#pragma once

#include "sink.h"
#include "tracepath.h"

#include <string>

namespace VnSvc {

class FileSink : public Sink {
public:
    enum Request { Empty = 1, SetPath = 2 };

    FileSink(const std::string& path, size_t capacityLines);
    ~FileSink() override;

protected:
    bool writeText(const char* text, size_t size, size_t lines) override;
    bool recover() override;
    void control(int request, const std::string& argument) override;

private:
    bool open();
    void close();
    bool rotate();
    bool appendLines(const char* text, size_t size);
    // Whether the open file's last byte (at m_size - 1) is "\n"; true when unreadable.
    bool endsWithLineEnd() const;
    std::string rotatedName(unsigned index) const;
    void empty();

    std::string m_path;
    TraceFileLocation m_location;
    int m_fd = -1;
    uint64_t m_size = 0;
};

} // namespace VnSvc
