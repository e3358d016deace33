#include "linereader.h"

#include "area/vntrcmarkers_p.h"

#include <ctime>

#include "area/vntrcatomic_p.h"
#include "area/vntrcprivate_p.h"
#include "ring/vntrcring_p.h"

#include <algorithm>
#include <cstring>

namespace VnSvc {

namespace {

// A partial line longer than this (a writer that never ends its line) is cut.
constexpr size_t kPartialMax = 16384;
// A batch is handed on once it reaches kBatchBytes: room for that and the line that
// takes it past.
constexpr size_t kBatchReserve = LineReader::kBatchBytes + kPartialMax + 4096;

} // namespace

bool LineReader::ringBusy()
{
    return VnTrcInternal::ringUsedSlots() != 0;
}

bool LineReader::ringHasRoom()
{
    VnTrcShmAdmin_* admin = VnTrc_::g_pTrace;
    if (reinterpret_cast<uintptr_t>(admin) <= 1)
        return false;
    if (VnAtomic::load(admin->bClientWaiting) != 0 || VnTrcInternal::ringAnnouncedSlots() > 0)
        return false;
    return 8 * VnTrcInternal::ringUsedSlots() < 7 * VnTrcInternal::ringLineCount();
}

std::shared_ptr<LineBatch> LineReader::newBatch()
{
    auto b = std::make_shared<LineBatch>();
    // Written at its full size from the start (m_used says how much holds lines): a
    // piece is then one copy, without the string's bookkeeping for every line.
    b->text.resize(kBatchReserve);
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    b->takenMs = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    return b;
}

void LineReader::makeRoom(size_t length)
{
    if (!m_batch) {
        m_batch = newBatch();
        m_used = 0;
    }
    std::string& text = m_batch->text;
    if (length > text.size() - m_used)
        text.resize(std::max(2 * text.size(), m_used + length));
}

void LineReader::put(const char* text, size_t length)
{
    if (!m_batch || length > m_batch->text.size() - m_used)
        makeRoom(length);
    std::memcpy(m_batch->text.data() + m_used, text, length);
    m_used += length;
}

void LineReader::addLine(const char* text, size_t length)
{
    put(text, length);
    ++m_batch->lines;
    ++m_linesRead;
}

void LineReader::endLineInBatch()
{
    ++m_batch->lines;
    ++m_linesRead;
    m_partialAt = kNoPartial;
}

void LineReader::endPartialLine()
{
    if (m_partialAt == kNoPartial)
        return;
    put("\n", 1);
    endLineInBatch();
}

void LineReader::markRestart()
{
    static const std::string kRestartLine = std::string(VnTrcMarkers::kRestarted) + '\n';
    endPartialLine();
    addLine(kRestartLine.data(), kRestartLine.size());
    m_dropFragment = VnTrcInternal::ringHeadContinuesLine();
}

void LineReader::addMarker(const char* text, int length)
{
    m_dropFragment = false;
    endPartialLine();
    if (text[length - 1] == '\n') {
        addLine(text, size_t(length));
    } else {
        std::string line(text, size_t(length));
        line.push_back('\n');
        addLine(line.data(), line.size());
    }
}

void LineReader::addPiece(const char* piece, int length)
{
    const bool lineEnd = piece[length - 1] == '\n';
    if (m_dropFragment) {
        m_dropFragment = !lineEnd;
        return;
    }
    if (lineEnd && m_partialAt == kNoPartial) {
        addLine(piece, size_t(length));
        return;
    }
    // The pieces of a longer line go straight to the end of the batch: no second copy
    // of the whole line once its end comes.
    if (m_partialAt == kNoPartial)
        m_partialAt = batchBytes();
    put(piece, size_t(length));
    if (lineEnd)
        endLineInBatch();
    else if (m_used - m_partialAt > kPartialMax)
        endPartialLine();
}

void LineReader::takePiece(void* context, const char* piece, int n)
{
    LineReader* reader = static_cast<LineReader*>(context);
    // The usual piece: a whole line while none is being put together, of another length
    // than either marker.
    if (n > 0 && piece[n - 1] == '\n' && reader->m_partialAt == kNoPartial
        && !reader->m_dropFragment && size_t(n) != VnTrcMarkers::kLost.size()
        && size_t(n) != VnTrcMarkers::kIncompletePiece.size()) {
        reader->addLine(piece, size_t(n));
        return;
    }
    const std::string_view text(piece, size_t(n > 0 ? n : 0));
    if (text == VnTrcMarkers::kLost) {
        ++reader->m_lostMarks;
        reader->addMarker(piece, n);
    } else if (text == VnTrcMarkers::kIncompletePiece)
        reader->addMarker(piece, n);
    else
        reader->addPiece(piece, n);
}

int LineReader::drain(int maxPieces)
{
    // Straight from the ring's slots into the batch, many slots per consume, until the
    // batch is full: a batch that grew past its reserve would be copied to ever larger
    // blocks (4096 pieces of long lines are a megabyte), each of them fresh pages.
    int count = 0;
    while (count < maxPieces && !batchFull()) {
        const size_t room = kBatchBytes - batchBytes();
        const int fit
            = int(std::min(room / size_t(VnTrcInternal::kPieceMax) + 1, size_t(maxPieces)));
        const int n = VnTrcInternal::readPieces(
            std::min(fit, maxPieces - count), &LineReader::takePiece, this);
        if (n <= 0)
            break;
        count += n;
    }
    return count;
}

BatchPtr LineReader::takeBatch()
{
    if (!m_batch || m_batch->lines == 0)
        return nullptr;
    std::shared_ptr<LineBatch> out = std::move(m_batch);
    m_batch.reset();
    const size_t used = m_used;
    m_used = 0;
    if (m_partialAt != kNoPartial) {
        // The line still being put together moves on to the next batch.
        put(out->text.data() + m_partialAt, used - m_partialAt);
        out->text.resize(m_partialAt);
        m_partialAt = 0;
    } else {
        out->text.resize(used);
    }
    return out;
}

} // namespace VnSvc
