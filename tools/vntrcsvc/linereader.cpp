#include "linereader.h"

#include "area/vntrcmarkers_p.h"

#include <ctime>

#include "area/vntrcatomic_p.h"
#include "area/vntrcprivate_p.h"
#include "ring/vntrcring_p.h"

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

bool LineReader::ringHalfFull()
{
    return 2 * VnTrcInternal::ringUsedSlots() >= VnTrcInternal::ringLineCount();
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

LineBatch& LineReader::batch()
{
    if (!m_batch) {
        m_batch = std::make_shared<LineBatch>();
        m_batch->text.reserve(kBatchReserve);
        struct timespec now = {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        m_batch->takenMs = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    }
    return *m_batch;
}

void LineReader::addLine(const char* text, size_t length)
{
    LineBatch& b = batch();
    b.text.append(text, length);
    ++b.lines;
    ++m_linesRead;
}

void LineReader::endPartialLine()
{
    if (m_partial.empty())
        return;
    m_partial.push_back('\n');
    addLine(m_partial.data(), m_partial.size());
    m_partial.clear();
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
    if (lineEnd && m_partial.empty()) {
        addLine(piece, size_t(length));
        return;
    }
    m_partial.append(piece, size_t(length));
    if (lineEnd) {
        addLine(m_partial.data(), m_partial.size());
        m_partial.clear();
    } else if (m_partial.size() > kPartialMax) {
        endPartialLine();
    }
}

void LineReader::takePiece(void* context, const char* piece, int n)
{
    LineReader* reader = static_cast<LineReader*>(context);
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
    // Straight from the ring's slots into the batch, many slots per consume.
    int count = 0;
    while (count < maxPieces) {
        const int n = VnTrcInternal::readPieces(maxPieces - count, &LineReader::takePiece, this);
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
    BatchPtr out = std::move(m_batch);
    m_batch.reset();
    return out;
}

} // namespace VnSvc
