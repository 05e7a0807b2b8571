// Hand-written because the format is logcat's own and has no library; the fields are fixed-width
// numbers and single words, so a cursor over the line is all it takes.

#include "ThreadtimeLine.h"

#include <algorithm>

namespace vel::logcat {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kHalfYearMicros = 183 * kSecondsPerDay * kMicrosPerSecond;
constexpr int64_t kMaxEpochSeconds = 1LL << 40;  // keeps every sum in range

class Cursor {
  public:
    explicit Cursor(std::string_view text) : mText(text) {}
    bool AtEnd() const { return mAt >= mText.size(); }
    char Peek() const { return AtEnd() ? '\0' : mText[mAt]; }
    size_t At() const { return mAt; }
    std::string_view Rest() const { return mText.substr(std::min(mAt, mText.size())); }
    std::string_view Slice(size_t from) const { return mText.substr(from, mAt - from); }

    bool Take(char c) {
        if (Peek() != c || AtEnd()) return false;
        ++mAt;
        return true;
    }
    size_t Spaces() {
        const size_t from = mAt;
        while (!AtEnd() && mText[mAt] == ' ') ++mAt;
        return mAt - from;
    }
    // Exactly `digits` digits, or at least one up to `digits` when exact is false.
    bool Number(int digits, bool exact, int64_t& value) {
        value = 0;
        int count = 0;
        while (count < digits && !AtEnd() && mText[mAt] >= '0' && mText[mAt] <= '9') {
            value = value * 10 + (mText[mAt] - '0');
            ++mAt;
            ++count;
        }
        return exact ? count == digits : count > 0;
    }
    // A word up to the next space.
    std::string_view Word() {
        const size_t from = mAt;
        while (!AtEnd() && mText[mAt] != ' ') ++mAt;
        return mText.substr(from, mAt - from);
    }

  private:
    std::string_view mText;
    size_t mAt = 0;
};

bool ParseInt(std::string_view word, int64_t& value) {
    size_t at = 0;
    const bool negative = !word.empty() && word[0] == '-';
    if (negative) ++at;
    if (at >= word.size() || word.size() - at > 12) return false;
    value = 0;
    for (; at < word.size(); ++at) {
        if (word[at] < '0' || word[at] > '9') return false;
        value = value * 10 + (word[at] - '0');
    }
    if (negative) value = -value;
    return true;
}

// The fraction after the '.': 3 digits (milliseconds), 6 (usec) or 9 (nsec), as microseconds.
bool Fraction(Cursor& cursor, int64_t& micros) {
    if (!cursor.Take('.')) return false;
    int64_t value = 0;
    const size_t from = cursor.At();
    if (!cursor.Number(9, false, value)) return false;
    const size_t digits = cursor.At() - from;
    if (digits == 3) micros = value * 1000;
    else if (digits == 6) micros = value;
    else if (digits == 9) micros = value / 1000;
    else return false;
    return true;
}

int64_t DaysFromCivil(int64_t year, int month, int day) {
    // Days since 1970-01-01 of a proleptic Gregorian date.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

int PriorityOf(char letter) {
    switch (letter) {
        case 'V': return 2;
        case 'D': return 3;
        case 'I': return 4;
        case 'W': return 5;
        case 'E': return 6;
        case 'F': return 7;
        default: return 0;
    }
}

bool ParseThreadtime(std::string_view line, ThreadtimeLine& out) {
    Cursor cursor(line);
    out = ThreadtimeLine{};
    const size_t timeStart = (cursor.Spaces(), cursor.At());
    int64_t first = 0;
    const size_t digitsFrom = cursor.At();
    if (!cursor.Number(12, false, first)) return false;
    const size_t firstDigits = cursor.At() - digitsFrom;
    if (cursor.Peek() == '-') {
        int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
        if (firstDigits == 4) {
            out.year = static_cast<int>(first);
            if (!cursor.Take('-') || !cursor.Number(2, true, month)) return false;
        } else if (firstDigits == 2) {
            month = first;
        } else {
            return false;
        }
        if (!cursor.Take('-') || !cursor.Number(2, true, day) || !cursor.Take(' ') || !cursor.Number(2, true, hour) ||
            !cursor.Take(':') || !cursor.Number(2, true, minute) || !cursor.Take(':') ||
            !cursor.Number(2, true, second) || !Fraction(cursor, out.micros))
            return false;
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
        out.month = static_cast<int>(month);
        out.day = static_cast<int>(day);
        out.hour = static_cast<int>(hour);
        out.minute = static_cast<int>(minute);
        out.seconds = second;
    } else {
        if (first > kMaxEpochSeconds || !Fraction(cursor, out.micros)) return false;
        out.calendar = false;
        out.seconds = first;
    }
    out.timeText = line.substr(timeStart, cursor.At() - timeStart);
    // An optional zone, "+0100".
    if (cursor.Spaces() == 0) return false;
    if (cursor.Peek() == '+' || cursor.Peek() == '-') {
        const size_t zoneFrom = cursor.At();
        cursor.Take(cursor.Peek());
        int64_t zone = 0;
        if (!cursor.Number(4, true, zone) || cursor.Spaces() == 0) return false;
        out.timeText = line.substr(timeStart, zoneFrom - timeStart + 5);
    }
    // [uid] pid tid priority: the priority is the first one-letter word after two or three words.
    std::string_view words[3];
    int count = 0;
    for (;;) {
        const std::string_view word = cursor.Word();
        if (word.empty()) return false;
        if (word.size() == 1 && PriorityOf(word[0]) != 0 && count >= 2) {
            out.priority = word[0];
            break;
        }
        if (count == 3) return false;
        words[count++] = word;
        if (cursor.Spaces() == 0) return false;
    }
    if (!ParseInt(words[count - 2], out.pid) || !ParseInt(words[count - 1], out.tid)) return false;
    if (!cursor.Take(' ')) return false;
    // The tag runs to ": " (short tags are padded with spaces before the colon).
    const std::string_view rest = cursor.Rest();
    const size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) {
        // A message may be empty: "TAG:" at the end of the line.
        if (rest.empty() || rest.back() != ':') return false;
        out.tag = rest.substr(0, rest.size() - 1);
        out.message = std::string_view();
    } else {
        out.tag = rest.substr(0, colon);
        out.message = rest.substr(colon + 2);
    }
    while (!out.tag.empty() && out.tag.back() == ' ') out.tag.remove_suffix(1);
    return !out.tag.empty();
}

int64_t CaptureClock::ToMicros(const ThreadtimeLine& line) {
    int64_t seconds = 0;
    if (!line.calendar) {
        seconds = line.seconds;
    } else {
        const int year = line.year != 0 ? line.year : mYear;
        auto at = [&](int y) {
            return (DaysFromCivil(y, line.month, line.day) * kSecondsPerDay + line.hour * 3600 + line.minute * 60 +
                    line.seconds) * kMicrosPerSecond + line.micros;
        };
        int64_t micros = at(year);
        if (line.year == 0 && mHaveLast) {
            // No year written: the turn of a year shows as a date far before the last one.
            if (micros < mLast - kHalfYearMicros) {
                ++mYear;
                micros = at(mYear);
            } else if (micros > mLast + kHalfYearMicros) {
                micros = at(mYear - 1);  // a late line from the old year, written out of order
            }
        }
        if (line.year != 0) mYear = line.year;
        mHaveLast = true;
        mLast = std::max(mLast, micros);
        return micros;
    }
    const int64_t micros = seconds * kMicrosPerSecond + line.micros;
    mHaveLast = true;
    mLast = std::max(mLast, micros);
    return micros;
}

}  // namespace vel::logcat
