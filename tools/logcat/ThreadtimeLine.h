// One line of a `logcat -v threadtime` capture, with the modifiers that change its time column:
//   12-22 21:49:55.123  1234  1240 D VelPerfCtrl: Perf Hint Init              (threadtime)
//   2026-12-22 21:49:55.123456 +0000  1234  1240 D VelPerfCtrl: ...           (year, usec, zone)
//   1766440195.123  1234  1240 D VelPerfCtrl: ...                             (epoch or monotonic)
//   12-22 21:49:55.123  1000  1234  1240 D VelPerfCtrl: ...                   (uid, as a bugreport has it)
#pragma once

#include <cstdint>
#include <string_view>

namespace vel::logcat {

struct ThreadtimeLine {
    // Time as written: a calendar date and time (year 0 when the capture leaves it out) or, for
    // the epoch and monotonic forms, seconds only (calendar false).
    bool calendar = true;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    int64_t seconds = 0;  // calendar: 0..60; otherwise the whole seconds written
    int64_t micros = 0;   // fraction of the second, in microseconds
    std::string_view timeText;
    int64_t pid = 0, tid = 0;
    char priority = '?';
    std::string_view tag;
    std::string_view message;
};

// False when the line is not a threadtime line (another format, a banner, noise).
bool ParseThreadtime(std::string_view line, ThreadtimeLine& out);

// Android priority of a logcat letter (V 2 ... F 7), 0 for any other.
int PriorityOf(char letter);

// Turns the times of one capture into microseconds on one clock. Captures that leave out the year
// are placed in a leap year (so 02-29 is a date), or in the bugreport's year when it is known; a
// date that jumps back by more than half a year is taken as the turn of a year, and one that jumps
// forward by as much as a line written just before it.
class CaptureClock {
  public:
    explicit CaptureClock(int defaultYear = 0) : mYear(defaultYear > 0 ? defaultYear : kLeapYear) {}
    int64_t ToMicros(const ThreadtimeLine& line);

  private:
    static constexpr int kLeapYear = 2000;
    int mYear;
    bool mHaveLast = false;
    int64_t mLast = 0;
};

}  // namespace vel::logcat
