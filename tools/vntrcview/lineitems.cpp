// From the line reader's record to the window's columns and filter keys.
#include "lineitems.h"

#include "vntrcsyslogline.h"
#include "vntrctimeorder.h"
#include "vntrctracelines.h"

#include <cstdlib>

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
    if (r.has(VnTrcLines::Host))
        keys.host = bytes(r.host());
    if (r.has(VnTrcLines::Process))
        keys.pid = r.pid;
    if (r.has(VnTrcLines::Thread) && r.threadId > 0 && r.threadId <= 0xFFFFFFFFll)
        keys.tid = std::uint32_t(r.threadId);
    if (r.has(VnTrcLines::BitLevel) && r.level >= 1 && r.level <= 8)
        keys.level = std::uint8_t(r.level);
    if (r.has(VnTrcLines::Time) && r.timeMs >= 0) {
        // The time filter compares this machine's time: another station's time stamp
        // is taken into it.
        std::int32_t date = 0, ms = 0;
        VnTrcLines::localDateTime(r, &date, &ms);
        keys.timeMs = ms;
        keys.date = date > 0 ? std::uint32_t(date) : 0u;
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

namespace {

// A syslog store's time stamp as written, its station's offset included.
QByteArray syslogTime(const VnTrcLines::TraceRecord& r)
{
    const int offset = r.utcOffsetMinutes;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
        std::abs(offset) % 60);
    return bytes(r.time()).append(text);
}

} // namespace

LineItems splitLine(const QByteArray& line)
{
    // A line of a syslog store is split as such (the window keeps the lines as read).
    const std::string_view text(line.constData(), size_t(line.size()));
    VnTrcLines::TraceRecord r;
    if (!VnTrcLines::looksLikeSyslog(text) || !VnTrcLines::parseSyslogLine(text, r))
        VnTrcLines::parseLine(text, r);
    LineItems items;
    items.keys = keysOf(r);
    if (r.isMarker()) {
        items.host = bytes(r.host());
        items.message = r.syslog ? bytes(r.message()) : line;
        return items;
    }
    items.host = bytes(r.host());
    items.module = bytes(r.module());
    items.time = r.hasUtcOffset ? syslogTime(r) : bytes(r.time());
    items.stack = bytes(r.stack());
    items.thread = bytes(r.thread());
    items.process = bytes(r.process());
    // A syslog store names the process beside its id.
    if (!r.app().empty() && !(r.extended & VnTrcLines::ExtendedName))
        items.process += ' ' + bytes(r.app());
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
