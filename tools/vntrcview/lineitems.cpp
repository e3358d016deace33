// From the line reader's record to the window's columns and filter keys.
#include "lineitems.h"

#include "vntrctracelines.h"

namespace VnTrcView {
namespace {

QByteArray bytes(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// The library's own error and warning lines ("... ERROR:0x..."), and captured log
// messages of those severities, are coloured.
LineKind kindOf(const VnTrcLines::TraceRecord& r)
{
    if (r.isMarker())
        return LineKind::Marker;
    const std::string_view message = r.message();
    if (message.find("ERROR") != std::string_view::npos)
        return LineKind::Error;
    if (message.find("WARNING") != std::string_view::npos)
        return LineKind::Warning;
    return LineKind::Normal;
}

QByteArray bitLevelText(const VnTrcLines::TraceRecord& r)
{
    if (!r.has(VnTrcLines::BitLevel))
        return QByteArray();
    QByteArray text;
    if (r.anyBit)
        text = "any bit";
    else if (r.bit >= 0)
        text = "bit " + QByteArray::number(r.bit);
    else
        text = "bits 0x" + QByteArray::number(r.bitMask, 16);
    // " D" as the line shows it after the level.
    return text + " lev " + QByteArray::number(r.level) + (r.markD ? " D" : "");
}

} // namespace

LineKeys keysOf(const VnTrcLines::TraceRecord& r)
{
    LineKeys keys;
    keys.kind = kindOf(r);
    if (r.has(VnTrcLines::Module))
        keys.module = bytes(r.module());
    if (r.has(VnTrcLines::Process))
        keys.pid = r.pid;
    if (r.has(VnTrcLines::Thread) && r.threadId > 0 && r.threadId <= 0xFFFFFFFFll)
        keys.tid = std::uint32_t(r.threadId);
    if (r.has(VnTrcLines::BitLevel) && r.level >= 1 && r.level <= 8)
        keys.level = std::uint8_t(r.level);
    if (r.has(VnTrcLines::Time) && r.timeMs >= 0) {
        keys.timeMs = r.timeMs;
        keys.date = r.date > 0 ? std::uint32_t(r.date) : 0u;
    }
    keys.items = r.isMarker() ? 0u : r.items;
    if (!r.isMarker()) {
        keys.messageOffset = r.messageSpan.offset;
        keys.messageLength = r.messageSpan.length;
    }
    return keys;
}

void LineBatch::add(const VnTrcLines::TraceRecord& record)
{
    texts.append(bytes(record.raw));
    keys.append(keysOf(record));
}

void LineBatch::addLine(std::string_view line)
{
    add(VnTrcLines::parseLine(line));
}

void LineBatch::addMarker(const QByteArray& text)
{
    LineKeys k;
    k.kind = LineKind::Marker;
    texts.append(text);
    keys.append(k);
}

LineItems splitLine(const QByteArray& line)
{
    const VnTrcLines::TraceRecord r
        = VnTrcLines::parseLine(std::string_view(line.constData(), size_t(line.size())));
    LineItems items;
    items.keys = keysOf(r);
    if (r.isMarker()) {
        items.message = line;
        return items;
    }
    items.host = bytes(r.host());
    items.module = bytes(r.module());
    items.time = bytes(r.time());
    items.stack = bytes(r.stack());
    items.thread = bytes(r.thread());
    items.process = bytes(r.process());
    items.message = bytes(r.message());
    if (r.has(VnTrcLines::FileLine)) {
        const QByteArray file = bytes(r.file());
        const QByteArray number = QByteArray::number(r.line);
        items.source = file.mid(file.lastIndexOf('/') + 1) + ':' + number;
        items.sourcePath = file + ':' + number;
    }
    items.bitLevel = bitLevelText(r);
    return items;
}

} // namespace VnTrcView
