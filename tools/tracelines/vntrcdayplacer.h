// Puts trace lines whose time stamp has no date (extended bit 0 off: only the time of
// day) on a day, from the dates the trace files give:
//  - a line with a date of its own is on that day and sets the day for the lines after;
//  - a file's modification time is when its last line was written: the lines of the
//    next file (the rotation after it) start on that day, and the first file read
//    (or the first after a gap) ends on the day of its own modification time;
//  - time going back from one line to the next is midnight passed: the next day. Lines
//    of several processes come a little out of order, and the clock goes back an hour
//    when summer time ends, so only a step back of more than kDisorderMs counts; a line
//    more than a day less kDisorderMs later than the one before is a late line of the
//    day before (another process wrote it just before midnight).
// Lines within one file are taken as written in order; a file that spans several
// midnights without a line for a whole day between cannot tell the days apart.
//
//   DayPlacer placer;
//   placer.fileStarted(st.st_mtim);    // a file is opened for reading
//   record.day = placer.place(record); // in file order
//   placer.fileEnded(st.st_mtim);      // read to its end (its time at that moment)
//   placer.lose();                     // a gap (files skipped, a seek, emptied)
//
// Threading: one placer belongs to one reader.
#pragma once

#include "vntrctracelines.h"

#include <cstdint>
#include <ctime>

namespace VnTrcLines {

class DayPlacer {
public:
    // A file is opened for reading: when no line before it is known, its last line is
    // on the day of its modification time.
    void fileStarted(const timespec& modified);
    // The file read so far ends here: the next line is at or after its modification time.
    void fileEnded(const timespec& modified);
    // What comes next does not follow on what was read (files skipped, a seek, a file
    // emptied): the day is taken from the next file's modification time again.
    void lose() { m_anchored = false; }
    // The day of the record (year*10000 + month*100 + day): its own date, else placed;
    // 0 without a time stamp or a file date to place it by.
    int32_t place(const TraceRecord& r);

    // How far back the time may step between lines of the same day.
    static constexpr int32_t kDisorderMs = 2 * 3600 * 1000;
    static constexpr int32_t kDayMs = 24 * 3600 * 1000;
    // The local date and time of day of a file's modification time (0 when unknown).
    static void localTime(const timespec& modified, int32_t* date, int32_t* ms);
    // The date days after (or before, days < 0) date.
    static int32_t addDays(int32_t date, int days);

private:
    bool m_anchored = false; // m_day and m_lastMs hold a known point before the next line
    int32_t m_day = 0;
    int32_t m_lastMs = 0;
    int32_t m_endDate = 0; // the modification time of the file being read
    int32_t m_endMs = 0;
};

} // namespace VnTrcLines
