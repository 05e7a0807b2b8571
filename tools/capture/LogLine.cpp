// Hand-written because the layouts are logcat's own and have no library; the fields are
// fixed-width numbers and single words, so a cursor over the line is all it takes.

#include "LogLine.h"

#include <algorithm>
#include <cstdlib>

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


bool IsPriority(char letter) { return PriorityOf(letter) != 0; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The time a layout starts with (after any padding), and a zone after it ("+0100", "UTC").
bool Time(Cursor& cursor, std::string_view line, LogLine& out) {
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
    if (cursor.Spaces() == 0) return false;
    // An optional zone: a signed offset or an abbreviation in capitals.
    const std::string_view rest = cursor.Rest();
    size_t zone = 0;
    if (rest.size() > 5 && (rest[0] == '+' || rest[0] == '-') && IsDigit(rest[1]) && IsDigit(rest[2]) &&
        IsDigit(rest[3]) && IsDigit(rest[4]) && rest[5] == ' ') {
        zone = 5;
    } else {
        while (zone < rest.size() && rest[zone] >= 'A' && rest[zone] <= 'Z') ++zone;
        if (zone < 3 || zone > 5 || zone >= rest.size() || rest[zone] != ' ') zone = 0;
    }
    if (zone > 0) {
        out.timeText = line.substr(timeStart, cursor.At() + zone - timeStart);
        for (size_t i = 0; i < zone; ++i) cursor.Take(rest[i]);
        if (cursor.Spaces() == 0) return false;
    }
    return true;
}

// The numbers inside a pid field ("( 1234)", "( 1000: 1234: 1240)", "(root: 1234)"), split at
// spaces and colons: at most three pieces, or -1.
int Pieces(std::string_view field, std::string_view (&pieces)[3]) {
    int count = 0;
    size_t at = 0;
    while (at < field.size()) {
        while (at < field.size() && (field[at] == ' ' || field[at] == ':')) ++at;
        const size_t from = at;
        while (at < field.size() && field[at] != ' ' && field[at] != ':') ++at;
        if (at == from) break;
        if (count == 3) return -1;
        pieces[count++] = field.substr(from, at - from);
    }
    return count;
}

// "[uid:] pid" (tids false) or "[uid:] pid: tid" (tids true), uid any word.
bool PidField(std::string_view field, bool tids, LogLine& out) {
    std::string_view pieces[3];
    const int count = Pieces(field, pieces);
    const int wanted = tids ? 2 : 1;
    if (count != wanted && count != wanted + 1) return false;
    const int first = count - wanted;
    // A uid is a number or a user name.
    for (char c : first == 1 ? pieces[0] : std::string_view())
        if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
    if (!ParseInt(pieces[first], out.pid)) return false;
    return !tids || ParseInt(pieces[first + 1], out.tid);
}

std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// "TAG: message" or "TAG:" at the end, the tag padded with spaces.
bool TagAndMessage(std::string_view rest, LogLine& out) {
    const size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) {
        if (rest.empty() || rest.back() != ':') return false;
        out.tag = TrimRight(rest.substr(0, rest.size() - 1));
        out.message = std::string_view();
    } else {
        out.tag = TrimRight(rest.substr(0, colon));
        out.message = rest.substr(colon + 2);
    }
    return !out.tag.empty();
}

// After "P/": "TAG( [uid:] pid): message" (brief, and time after its time).
bool TagPidMessage(std::string_view rest, LogLine& out) {
    for (size_t open = rest.find('('); open != std::string_view::npos; open = rest.find('(', open + 1)) {
        const size_t close = rest.find(')', open);
        if (close == std::string_view::npos) return false;
        if (close + 1 >= rest.size() || rest[close + 1] != ':') continue;
        if (close + 2 < rest.size() && rest[close + 2] != ' ') continue;
        if (!PidField(rest.substr(open + 1, close - open - 1), false, out)) continue;
        out.tag = TrimRight(rest.substr(0, open));
        out.message = close + 3 <= rest.size() ? rest.substr(close + 3) : std::string_view();
        return !out.tag.empty();
    }
    return false;
}

bool Threadtime(Cursor& cursor, LogLine& out) {
    // [uid] pid tid priority: the priority is the first one-letter word after two or three words.
    std::string_view words[3];
    int count = 0;
    for (;;) {
        const std::string_view word = cursor.Word();
        if (word.empty()) return false;
        if (word.size() == 1 && IsPriority(word[0]) && count >= 2) {
            out.priority = word[0];
            break;
        }
        if (count == 3) return false;
        words[count++] = word;
        if (cursor.Spaces() == 0) return false;
    }
    if (!ParseInt(words[count - 2], out.pid) || !ParseInt(words[count - 1], out.tid)) return false;
    if (!cursor.Take(' ')) return false;
    out.layout = LogLayout::Threadtime;
    return TagAndMessage(cursor.Rest(), out);
}

// "[ TIME [uid] pid: tid P/TAG ]"
bool LongHeader(std::string_view line, LogLine& out) {
    if (line.size() < 2 || line[0] != '[' || line.back() != ']') return false;
    Cursor cursor(line.substr(0, line.size() - 1));
    cursor.Take('[');
    if (!Time(cursor, line, out)) return false;
    const std::string_view rest = cursor.Rest();
    for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/', slash + 1)) {
        if (slash < 2 || rest[slash - 2] != ' ' || !IsPriority(rest[slash - 1])) continue;
        if (!PidField(rest.substr(0, slash - 2), true, out)) return false;
        out.priority = rest[slash - 1];
        out.tag = TrimRight(rest.substr(slash + 1));
        out.message = std::string_view();
        out.layout = LogLayout::Long;
        return !out.tag.empty();
    }
    return false;
}

// The layouts that begin with the priority: brief, tag, process, thread.
bool PriorityFirst(std::string_view line, LogLine& out, bool threadFirst) {
    if (line.size() < 3 || !IsPriority(line[0])) return false;
    out.priority = line[0];
    if (line[1] == '/') {
        const std::string_view rest = line.substr(2);
        if (TagPidMessage(rest, out)) {
            out.layout = LogLayout::Brief;
            return true;
        }
        out.layout = LogLayout::Tag;
        out.pid = 0;
        return TagAndMessage(rest, out);
    }
    if (line[1] != '(') return false;
    const size_t close = line.find(')');
    if (close == std::string_view::npos || (close + 1 < line.size() && line[close + 1] != ' ')) return false;
    const std::string_view field = line.substr(2, close - 2);
    const std::string_view rest = close + 2 <= line.size() ? line.substr(close + 2) : std::string_view();
    // The process layout ends with "  (TAG)"; the thread layout has a tid and no tag.
    const size_t tagOpen = rest.rfind("  (");
    if (threadFirst && PidField(field, true, out)) {
        out.layout = LogLayout::Thread;
        out.message = rest;
        return true;
    }
    if (!rest.empty() && rest.back() == ')' && tagOpen != std::string_view::npos && tagOpen + 4 < rest.size() &&
        PidField(field, false, out)) {
        out.layout = LogLayout::Process;
        out.message = rest.substr(0, tagOpen);
        out.tag = rest.substr(tagOpen + 3, rest.size() - tagOpen - 4);
        return true;
    }
    if (!PidField(field, true, out)) return false;
    out.layout = LogLayout::Thread;
    out.tag = std::string_view();
    out.message = rest;
    return true;
}

}  // namespace

const char* LayoutName(LogLayout layout) {
    switch (layout) {
        case LogLayout::Threadtime: return "threadtime";
        case LogLayout::Long: return "long";
        case LogLayout::Time: return "time";
        case LogLayout::Brief: return "brief";
        case LogLayout::Process: return "process";
        case LogLayout::Thread: return "thread";
        case LogLayout::Tag: return "tag";
        case LogLayout::Unknown: break;
    }
    return "unknown";
}

bool LayoutHasTime(LogLayout layout) {
    return layout == LogLayout::Threadtime || layout == LogLayout::Long || layout == LogLayout::Time;
}

bool LayoutHasPid(LogLayout layout) { return layout != LogLayout::Tag && layout != LogLayout::Unknown; }

bool LayoutHasTag(LogLayout layout) { return layout != LogLayout::Thread && layout != LogLayout::Unknown; }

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

std::string_view WithoutColor(std::string_view line) {
    // "ESC [ digits and semicolons m", as many as there are, at either end.
    auto sequence = [](std::string_view text, size_t at) -> size_t {
        if (at + 1 >= text.size() || text[at] != '\x1b' || text[at + 1] != '[') return 0;
        size_t end = at + 2;
        while (end < text.size() && (IsDigit(text[end]) || text[end] == ';')) ++end;
        return end < text.size() && text[end] == 'm' ? end + 1 - at : 0;
    };
    while (size_t length = sequence(line, 0)) line.remove_prefix(length);
    for (;;) {
        const size_t escape = line.rfind('\x1b');
        if (escape == std::string_view::npos) break;
        const size_t length = sequence(line, escape);
        if (length == 0 || escape + length != line.size()) break;
        line.remove_suffix(length);
    }
    return line;
}

bool ParseThreadtime(std::string_view line, LogLine& out) {
    out = LogLine{};
    Cursor cursor(line);
    return Time(cursor, line, out) && Threadtime(cursor, out);
}

bool ParseLogLine(std::string_view line, LogLine& out, LogLayout expected) {
    out = LogLine{};
    if (line.empty()) return false;
    if (line[0] == '[') return LongHeader(line, out);
    if (IsPriority(line[0])) return PriorityFirst(line, out, expected == LogLayout::Thread);
    Cursor cursor(line);
    if (!Time(cursor, line, out)) return false;
    // After the time: "P/TAG(" is the time layout, anything else threadtime.
    const std::string_view rest = cursor.Rest();
    if (rest.size() > 2 && IsPriority(rest[0]) && rest[1] == '/') {
        out.priority = rest[0];
        out.layout = LogLayout::Time;
        return TagPidMessage(rest.substr(2), out);
    }
    return Threadtime(cursor, out);
}

int64_t CaptureClock::ToMicros(const LogLine& line) {
    if (!line.calendar) {
        const int64_t micros = line.seconds * kMicrosPerSecond + line.micros;
        mHaveLast = true;
        mLast = std::max(mLast, micros);
        return micros;
    }
    auto at = [&](int y) {
        return (DaysFromCivil(y, line.month, line.day) * kSecondsPerDay + line.hour * 3600 + line.minute * 60 +
                line.seconds) * kMicrosPerSecond + line.micros + mOffsetUs;
    };
    int64_t micros = 0;
    if (line.year != 0) {
        if (mYearGuessed && mPlacedYearless) {
            // The year-less lines before were placed in a year of our choosing: the written dates
            // move to it, at the year nearest the last of them.
            int64_t nearest = at(mYear);
            for (const int y : {mYear - 1, mYear + 1})
                if (std::llabs(at(y) - mLast) < std::llabs(nearest - mLast)) nearest = at(y);
            mOffsetUs = nearest - (at(line.year) - mOffsetUs);
        }
        mYearGuessed = false;
        mYear = line.year;
        micros = at(mYear);
    } else {
        mPlacedYearless = true;
        micros = at(mYear);
        if (mHaveLast) {
            // No year written: the turn of a year shows as a date far before the last one.
            if (micros < mLast - kHalfYearMicros) {
                ++mYear;
                micros = at(mYear);
            } else if (micros > mLast + kHalfYearMicros) {
                micros = at(mYear - 1);  // a late line from the old year, written out of order
            }
        }
    }
    mHaveLast = true;
    mLast = std::max(mLast, micros);
    return micros;
}

bool IdsFitPid(const LogLine& line) {
    constexpr int64_t kPidMax = 0x7fffffff;
    return line.pid >= 0 && line.pid <= kPidMax && line.tid >= 0 && line.tid <= kPidMax;
}

}  // namespace vel::logcat
