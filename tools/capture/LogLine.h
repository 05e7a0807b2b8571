// One line of a logcat capture in any of the layouts logcat writes, told apart by its shape:
//   12-22 21:49:55.123  1234  1240 D VelPerfCtrl: Perf Hint Init       threadtime
//   [ 12-22 21:49:55.123  1234: 1240 D/VelPerfCtrl ]                   long (the header; the message
//                                                                      lines follow, then a blank line)
//   12-22 21:49:55.123 D/VelPerfCtrl( 1234): Perf Hint Init            time
//   D/VelPerfCtrl( 1234): Perf Hint Init                               brief
//   D( 1234) Perf Hint Init  (VelPerfCtrl)                             process
//   D( 1234: 1240) Perf Hint Init                                      thread (no tag)
//   D/VelPerfCtrl: Perf Hint Init                                      tag (no pid)
// with the modifiers that change a layout: the time as `year` (2026-12-22 ...), `usec` or `nsec`
// (6 or 9 digits), `zone` (+0100 or an abbreviation after the time), `epoch` or `monotonic`
// (seconds only); `uid` (a uid or name before the pid); `color` (ANSI escapes around the line,
// removed by WithoutColor); `printable` changes only the message's bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace vel::logcat {

enum class LogLayout { Unknown, Threadtime, Long, Time, Brief, Process, Thread, Tag };

// The name logcat's -v option gives the layout ("threadtime", ...); "unknown" for Unknown.
const char* LayoutName(LogLayout layout);
// Whether lines in the layout carry a time, a pid, a tag.
bool LayoutHasTime(LogLayout layout);
bool LayoutHasPid(LogLayout layout);
bool LayoutHasTag(LogLayout layout);

struct LogLine {
    LogLayout layout = LogLayout::Unknown;
    // Time as written (when the layout has one): a calendar date and time (year 0 when the
    // capture leaves it out) or, for the epoch and monotonic forms, seconds only (calendar false).
    bool calendar = true;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    int64_t seconds = 0;  // calendar: 0..60; otherwise the whole seconds written
    int64_t micros = 0;   // fraction of the second, in microseconds
    std::string_view timeText;
    int64_t pid = 0, tid = 0;  // as written, up to 12 digits; 0 where the layout has none
    char priority = '?';
    std::string_view tag;      // empty in the thread layout
    std::string_view message;  // empty for a long header
};

// The line without the ANSI colour escapes logcat's `color` modifier puts at its start and end.
std::string_view WithoutColor(std::string_view line);

// Parses a line (colour already removed) in whichever layout it has. False when it is in none
// (a banner, raw text, noise, a long message line). `expected`, the layout of the capture so far,
// settles the one ambiguous shape: "D( 1000: 1234) text  (x)" is a process line with a uid, or a
// thread line whose message ends in "  (x)".
bool ParseLogLine(std::string_view line, LogLine& out, LogLayout expected = LogLayout::Unknown);

// Parses a threadtime line only (the layout of a bugreport's system log).
bool ParseThreadtime(std::string_view line, LogLine& out);

// Android priority of a logcat letter (V 2 ... F 7), 0 for any other.
int PriorityOf(char letter);

// Whether the line's pid and tid are ones a device can write: a pid_t holds them (0 to 2^31 - 1).
// A line with a wider one was not written by logcat, and is refused rather than cut to 32 bits.
bool IdsFitPid(const LogLine& line);

// Turns the times of one capture into microseconds on one clock. Captures that leave out the year
// are placed in a leap year (so 02-29 is a date), or in the bugreport's year when it is known; a
// date that jumps back by more than half a year is taken as the turn of a year, and one that jumps
// forward by as much as a line written just before it. Lines with the year written that follow
// lines placed in a guessed year (a year-less capture, then one with `-v year`, in one file) join
// the same time line: the first of them is placed at its date nearest the lines before, and every
// later line keeps its written distance from it.
class CaptureClock {
  public:
    explicit CaptureClock(int defaultYear = 0)
        : mYear(defaultYear > 0 ? defaultYear : kLeapYear), mYearGuessed(defaultYear <= 0) {}
    int64_t ToMicros(const LogLine& line);
    // The year a capture that names none is placed in.
    static constexpr int GuessedYear() { return kLeapYear; }

  private:
    static constexpr int kLeapYear = 2000;
    int mYear;
    bool mYearGuessed;          // mYear is the leap year chosen, not one the capture gave
    bool mPlacedYearless = false;
    int64_t mOffsetUs = 0;      // what written dates move by to join the guessed year's lines
    bool mHaveLast = false;
    int64_t mLast = 0;
};

}  // namespace vel::logcat
