// Shared by the benchmark programs: the text every peer formats (an 80-byte line), the
// module that the statements trace under, a reader thread that drains the ring, and a
// count of heap allocations made by the calling thread.
#pragma once

#include "vntrc_p.h"
#include "vntrcprivate.h"

#include "vntrc/vntrcpoint.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace Bench {

// "value 12345 text " + 62 characters + "\n" = 80 bytes.
inline const char* const kFormat = "value %d text %s";
inline const char* const kText = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kValue = 12345;

inline VnTrc* own() { return VnTrc::vnTrcObj()(); }

// Removes the built trace server from PATH: the benchmark's own reader is the one reader.
inline void dropServerFromPath()
{
    const char* path = getenv("PATH");
    std::string in(path ? path : ""), out;
    size_t start = 0;
    while (start <= in.size()) {
        size_t end = in.find(':', start);
        if (end == std::string::npos)
            end = in.size();
        const std::string dir = in.substr(start, end - start);
        if (dir.find("vntrcsvc") == std::string::npos)
            out += (out.empty() ? "" : ":") + dir;
        start = end + 1;
    }
    setenv("PATH", out.c_str(), 1);
}

// Drains the ring while it lives, like a trace server that batches: it reads while
// there are lines and looks again 100 us after it found the ring empty.
class Reader {
public:
    Reader()
        : m_thread([this] {
              char buffer[300];
              while (!m_stop.load(std::memory_order_relaxed)) {
                  if (VnTrcPrivate::get(own(), buffer) >= 0) {
                      m_pieces.fetch_add(1, std::memory_order_relaxed);
                      VnTrcPrivate::releaseClient();
                  } else {
                      VnTrcPrivate::releaseClient();
                      std::this_thread::sleep_for(std::chrono::microseconds(100));
                  }
              }
          })
    {
    }
    ~Reader()
    {
        m_stop = true;
        m_thread.join();
    }
    long pieces() const { return m_pieces.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_pieces{0};
    std::thread m_thread;
};

} // namespace Bench
