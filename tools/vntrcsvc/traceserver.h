// The trace server: the one reader of the machine's line ring. It holds an exclusive
// lock on its lock file in the trace directory while it runs (a second instance finds
// it held and ends at once), marks itself in the service flags, drains the ring into
// its sinks, follows the control bits of the common flags word and of the server bits
// word, and on its way out writes what it holds and clears its service flags.
//
// Threading: run() on the main thread; stop requests from signal handlers.
#pragma once

#include "filesink.h"
#include "forwarding.h"
#include "linereader.h"
#include "ownsettings.h"
#include "sink.h"
#include "statusrecord.h"
#include "viewsink.h"

#include <memory>
#include <set>
#include <string>

class VnHmiSettingsQt;

namespace VnSvc {

class TraceServer {
public:
    TraceServer();
    ~TraceServer();

    // Runs until terminated (bit 26) or stopped. Returns the exit status.
    int run();
    // Async-signal-safe: asks run() to end after writing what it holds.
    static void requestStop();
    // Async-signal-safe: asks run() to make the file sink open its file again.
    static void requestReopen();

private:
    bool takeServerLock();
    void releaseServerLock();
    void loadSettings();
    // The server's own settings (ownsettings.h), read again with the others; says once
    // per name that an entry of theirs in the shared settings is ignored.
    void loadOwnSettings(VnHmiSettingsQt& shared);
    void followControlBits();
    // Hands the lines read so far to the sinks. mayHold: while the file sink's queue is
    // full and the ring still has room, keep them (m_held) and read no more, so that
    // the writers slow down instead of the file sink dropping lines.
    void distribute(bool mayHold = true);
    // distribute, then wakes the file sink for what its posts queued without waking it
    // (it is woken per megabyte while lines stream): at every control round, before a
    // sleep and on the way out, so that no line waits longer than a control interval.
    void distributeAndWake(bool mayHold = true);
    bool postBatch(const BatchPtr& batch, bool mayHold);

    void drainForExit();

    // The reading loop. Each round reads what the ring holds and says what follows.
    enum class After {
        ReadOn, // another round at once (after a nap)
        Control, // a control round first
        Sleep, // a control round, then sleep on the wake-up semaphore
    };
    void startSinks();
    // Reads until stopped or told to terminate (true).
    bool serveLines();
    After readRound();
    // A round while the file sink's queue is full (m_held).
    After holdRound();
    After afterLines(int pieces);
    void napWhileStreaming(int pieces);
    bool controlDue() const;
    // Hands on the lines, follows the control bits, publishes the status; true when
    // told to terminate.
    bool controlRound();
    void sleepUntilLines();
    void finish(bool terminate);

    int m_lockFd = -1;
    int m_predecessorPid = 0; // a server before this one that was killed, or 0
    std::string m_filePath;
    size_t m_fileQueue = 0;
    size_t m_stdoutQueue = 0;
    size_t m_viewQueue = 0;
    std::unique_ptr<FileSink> m_file;
    std::unique_ptr<StdoutSink> m_stdout;
    std::unique_ptr<ViewSink> m_view;
    Forwarding m_forwarding;
    OwnSettings m_own;
    std::set<std::string> m_sharedOwnReported; // own settings found in the shared file
    std::unique_ptr<LineReader> m_reader;
    BatchPtr m_held; // lines waiting for room in the file sink's queue
    unsigned m_lastSinks = 0;
    bool m_emptyPosted = false; // bit 25 seen and handed to the file sink
    // Reading loop state.
    long m_lastRound = 0; // monotonic ms of the last control round
    long m_lastLinesNs = 0; // monotonic ns of the last round that read lines
    int m_idleRounds = 0; // sleeps with a partial line waiting
    int m_busyRounds = 0; // rounds that found reserved slots not filled yet
    int m_quietRounds = 0; // naps on an empty ring since the last lines
    // Slots the ring held when the reader last looked that it has not read yet: it
    // reads up to there, then naps (see readRound).
    int m_backlog = 0;
    int m_streamPieces = 0; // pieces read since the last nap while lines stream
    long m_napOversleepNs = 0; // how much longer than asked the streaming naps took
    StatusRecord m_status;
};

} // namespace VnSvc
