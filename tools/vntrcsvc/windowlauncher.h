// Starts the trace-view window "vntrcview" for the person at the display, never with
// more rights than theirs: the window runs as the owner of the display (the owner of
// the XAUTHORITY file, of the X socket /tmp/.X11-unix/X<n> or of the Wayland socket;
// a non-root owner before root), with that user's groups, a clean environment and "/"
// as its working directory. A server that is not root starts a window only for its
// own user. The program is the vntrcview installed beside this vntrcsvc, by its
// absolute path (never looked up through PATH). At most one window started by the
// server runs at a time.
//
// Threading: the view sink's socket thread only (status() from any thread).
#pragma once

#include <mutex>
#include <string>
#include <sys/types.h>

namespace VnSvc {

class WindowLauncher {
public:
    // Starts the window unless one of ours still runs; says why when it does not.
    // Returns the pid, or 0.
    int launch();
    // Reaps an ended window.
    void reap();
    // The uid the last window was started for, or -1.
    long windowUid() const { return m_windowUid; }
    // Notes why no window is started (no display, switched off), without a message.
    void note(const std::string& text);
    // One line for the status record: what happened at the last start, "" before any.
    std::string status() const;

    // Whose display the environment names: uid and a description of what told it;
    // false with why set when nobody's can be found.
    static bool displayOwner(uid_t& uid, std::string& what, std::string& why);
    // The vntrcview beside the running vntrcsvc, or "" with why set.
    static std::string windowProgram(std::string& why);

private:
    void setStatus(const std::string& text, bool problem);

    int m_pid = 0;
    long m_windowUid = -1;
    mutable std::mutex m_mutex;
    std::string m_status; // under m_mutex
    std::string m_lastProblem; // the last problem reported (once each)
};

} // namespace VnSvc
