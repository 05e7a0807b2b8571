// The scanner looks for the tag with memmem over whole blocks and counts the line ends in between
// eight bytes at a time, so a line of another tag costs a few instructions, not a parse.

#include "LineScanner.h"

#include <cstring>
#include <vector>

namespace vel::logcat {

namespace {

constexpr size_t kBlockBytes = 1024 * 1024;
// Section markers of a bugreport: "------ SYSTEM LOG (logcat ...) ------" opens the part that is a
// threadtime log; any other "------ " line at the start of a line closes it.
constexpr std::string_view kSectionStart = "------ ";
constexpr std::string_view kSystemLog = "------ SYSTEM LOG";
constexpr std::string_view kBugreportBanner = "========================================================";
constexpr std::string_view kDumpstateHeader = "== dumpstate: ";

std::string_view WithoutLineEnd(const char* begin, const char* end) {
    if (end > begin && end[-1] == '\r') --end;
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

class Splitter {
  public:
    Splitter(std::string_view needle, LineConsumer& consumer, ScanCounts& counts)
        : mNeedle(needle), mConsumer(consumer), mCounts(counts) {}

    // Handles the complete lines in [begin, end); end follows a '\n'.
    void Complete(const char* begin, const char* end) {
        const char* at = begin;
        while (at < end) {
            // Line by line at the start (to tell a bugreport, and read its header) and while asked.
            if (mFirstLine || (mCounts.bugreport && !mSeenSection) || mConsumer.WantsEveryLine()) {
                const char* lineEnd = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
                One(WithoutLineEnd(at, lineEnd), false);
                at = lineEnd + 1;
                continue;
            }
            const char* next = NextInteresting(at, end);
            if (next == nullptr) {
                Skip(at, end);
                return;
            }
            const char* lineStart = next;
            while (lineStart > at && lineStart[-1] != '\n') --lineStart;
            Skip(at, lineStart);
            const char* lineEnd = static_cast<const char*>(std::memchr(next, '\n', static_cast<size_t>(end - next)));
            One(WithoutLineEnd(lineStart, lineEnd));
            at = lineEnd + 1;
        }
    }

    // The last line, which has no '\n'.
    void Last(const char* begin, const char* end) {
        if (begin < end) One(WithoutLineEnd(begin, end));
    }

    void Overlong() {
        ++mCounts.lines;
        ++mCounts.overlong;
        mFirstLine = false;
    }

  private:
    // The next byte in [at, end) that starts a match of the needle or of a section marker. The
    // matches found are kept until passed, so each byte of a block is searched once.
    const char* NextInteresting(const char* at, const char* end) {
        if (end != mSearchEnd) {
            mSearchEnd = end;
            mTagAt = mSectionAt = nullptr;
            mTagDone = mSectionDone = false;
        }
        if (!mTagDone && (mTagAt == nullptr || mTagAt < at)) {
            mTagAt = static_cast<const char*>(memmem(at, static_cast<size_t>(end - at), mNeedle.data(), mNeedle.size()));
            mTagDone = mTagAt == nullptr;
        }
        if (!mCounts.bugreport) return mTagAt;
        while (!mSectionDone && (mSectionAt == nullptr || mSectionAt < at)) {
            const char* from = mSectionAt == nullptr || mSectionAt < at ? at : mSectionAt;
            mSectionAt = static_cast<const char*>(
                    memmem(from, static_cast<size_t>(end - from), kSectionStart.data(), kSectionStart.size()));
            if (mSectionAt == nullptr) {
                mSectionDone = true;
            } else if (mSectionAt != at && mSectionAt[-1] != '\n') {
                at = mSectionAt + 1;  // a marker inside a line: look further on
            }
        }
        if (mSectionAt != nullptr && (mTagAt == nullptr || mSectionAt < mTagAt)) return mSectionAt;
        return mTagAt;
    }

    // Lines in [begin, end) that nothing looks at: counted only.
    void Skip(const char* begin, const char* end) {
        const size_t count = CountNewlines(begin, end);
        mCounts.lines += count;
        if (mCounts.bugreport && !mInSystemLog) mCounts.otherSections += count;
    }

    // A line the search stopped at, or any line when every one was asked for (wanted).
    void One(std::string_view line, bool wanted = true) {
        ++mCounts.lines;
        if (line.size() > kMaxLineBytes) {
            ++mCounts.overlong;
            mFirstLine = false;
            return;
        }
        if (mFirstLine) {
            mFirstLine = false;
            mCounts.bugreport = StartsWith(line, kBugreportBanner) || StartsWith(line, kDumpstateHeader);
        }
        if (mCounts.bugreport) {
            if (StartsWith(line, kSectionStart)) {
                mInSystemLog = StartsWith(line, kSystemLog);
                mSeenSection = true;
                return;
            }
            if (!mSeenSection && mCounts.bugreportYear == 0 && StartsWith(line, kDumpstateHeader)) Year(line);
            if (!mInSystemLog) {
                ++mCounts.otherSections;
                return;
            }
        }
        if (wanted || mConsumer.WantsEveryLine() || line.find(mNeedle) != std::string_view::npos)
            mConsumer.OnLine(mCounts.lines, line);
    }

    void Year(std::string_view line) {
        int year = 0;
        size_t at = kDumpstateHeader.size();
        for (int digits = 0; digits < 4; ++digits, ++at) {
            if (at >= line.size() || line[at] < '0' || line[at] > '9') return;
            year = year * 10 + (line[at] - '0');
        }
        mCounts.bugreportYear = year;
    }

    std::string_view mNeedle;
    LineConsumer& mConsumer;
    ScanCounts& mCounts;
    bool mFirstLine = true;
    bool mInSystemLog = false;
    bool mSeenSection = false;
    const char* mSearchEnd = nullptr;
    const char* mTagAt = nullptr;
    const char* mSectionAt = nullptr;
    bool mTagDone = false;
    bool mSectionDone = false;
};

}  // namespace

size_t CountNewlines(const char* begin, const char* end) {
    size_t count = 0;
    // Eight bytes at a time: a byte equal to '\n' becomes zero under the xor, and the exact
    // zero-byte test sets its top bit alone. The marks are summed with one multiplication, which
    // (unlike a popcount without the instruction) costs the same on every target.
    constexpr uint64_t kNewlines = 0x0a0a0a0a0a0a0a0aull;
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    while (end - begin >= 8) {
        uint64_t word;
        std::memcpy(&word, begin, sizeof(word));
        const uint64_t x = word ^ kNewlines;
        const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        count += static_cast<size_t>(((zero >> 7) * kOnes) >> 56);
        begin += 8;
    }
    for (; begin < end; ++begin) count += *begin == '\n';
    return count;
}

bool ScanLines(ByteSource& source, std::string_view needle, LineConsumer& consumer, ScanCounts& counts) {
    Splitter splitter(needle, consumer, counts);
    std::vector<char> buffer(kMaxLineBytes + kBlockBytes);
    size_t held = 0;        // bytes of an incomplete line at the front of the buffer
    bool discarding = false; // inside a line already counted as over-long
    for (;;) {
        const ssize_t count = source.Read(buffer.data() + held, buffer.size() - held);
        if (count < 0) {
            if (!discarding) splitter.Last(buffer.data(), buffer.data() + held);
            return false;
        }
        if (count == 0) break;
        char* begin = buffer.data();
        char* end = begin + held + static_cast<size_t>(count);
        if (discarding) {
            char* newline = static_cast<char*>(std::memchr(begin + held, '\n', static_cast<size_t>(count)));
            if (newline == nullptr) {
                held = 0;
                continue;
            }
            discarding = false;
            begin = newline + 1;
        }
        char* lastNewline = static_cast<char*>(memrchr(begin, '\n', static_cast<size_t>(end - begin)));
        if (lastNewline != nullptr) {
            splitter.Complete(begin, lastNewline + 1);
            begin = lastNewline + 1;
        }
        held = static_cast<size_t>(end - begin);
        if (held >= kMaxLineBytes) {
            splitter.Overlong();
            discarding = true;
            held = 0;
        } else if (held > 0) {
            std::memmove(buffer.data(), begin, held);
        }
    }
    if (!discarding) splitter.Last(buffer.data(), buffer.data() + held);
    return true;
}

}  // namespace vel::logcat
