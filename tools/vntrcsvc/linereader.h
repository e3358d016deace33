// Takes pieces out of the line ring and puts them together into whole lines: pieces
// are joined until one ends with "\n"; the reader's markers (lost data, incomplete
// trace) become lines of their own, ending whatever partial line came before them.
// Lines are collected into batches that the server hands to its sinks.
//
// Threading: the server's reader thread only (the ring has one reader).
#pragma once

#include "sink.h"

#include <cstdint>
#include <string>

namespace VnSvc {

class LineReader {
public:
    // A batch is handed to the sinks once it holds this much text (or at the next
    // control round): fewer, larger writes and wake-ups of the sinks under load.
    static constexpr size_t kBatchBytes = 64 * 1024;

    // Reads at most maxPieces pieces, fewer once the batch is full. Returns the number read; 0
    // means the ring had nothing to deliver right now.
    int drain(int maxPieces);
    // Ends a partial line that waited too long (its writer stopped in the middle).
    void endPartialLine();
    // Adds the restart marker as a line: a server before this one was killed, and the
    // lines it held may be lost before the ones that follow. When it was killed in the
    // middle of a line, the rest of that line (which the marker covers) is dropped.
    void markRestart();
    // Hands out the lines collected so far (null when there are none).
    BatchPtr takeBatch();
    size_t batchBytes() const { return m_batch ? m_used : 0; }
    // True once the batch holds kBatchBytes: drain stops there until it is taken.
    bool batchFull() const { return batchBytes() >= kBatchBytes; }
    bool hasPartialLine() const { return m_partialAt != kNoPartial; }
    uint64_t linesRead() const { return m_linesRead; }
    // Lost-data markers met in the ring: places where writers dropped lines.
    uint64_t lostMarks() const { return m_lostMarks; }
    // True when the ring holds reserved slots (W != R), filled or not.
    static bool ringBusy();
    // True while the ring can take more lines without a writer waiting: no writer
    // waits for room and less than seven eighths of the slots are reserved.
    static bool ringHasRoom();

private:
    static void takePiece(void* context, const char* piece, int length);
    void addPiece(const char* piece, int length);
    void addMarker(const char* text, int length);
    // Appends text to the batch (a new one when there is none).
    void put(const char* text, size_t length);
    // Out of the way of put: a new batch, or a larger one.
    [[gnu::noinline]] void makeRoom(size_t length);
    void addLine(const char* text, size_t length);
    void endLineInBatch();
    static std::shared_ptr<LineBatch> newBatch();

    static constexpr size_t kNoPartial = size_t(-1);

    // Its text is kept at least m_used bytes long; the first m_used hold the lines.
    std::shared_ptr<LineBatch> m_batch;
    size_t m_used = 0;
    // Where the line being put together from pieces begins at the end of m_batch's
    // text (kNoPartial: none).
    size_t m_partialAt = kNoPartial;
    uint64_t m_linesRead = 0;
    uint64_t m_lostMarks = 0;
    // Pieces up to the next line end belong to a line an earlier server began to read.
    bool m_dropFragment = false;
};

} // namespace VnSvc
