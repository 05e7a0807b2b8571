// The scanner looks for the tag with memmem over whole blocks and counts the line ends in between
// eight bytes at a time, so a line of another tag costs a few instructions, not a parse. Every
// search it makes is local to one call over one stretch of complete lines: the buffer is reused
// from block to block, so a position remembered across blocks would point into other bytes.

#include "LineScanner.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vel::logcat {

namespace {

// Section markers of a bugreport: "------ SYSTEM LOG (logcat ...) ------" opens the part that is a
// log; any other "------ " line at the start of a line closes it. Buffer banners and section
// markers both start with six dashes, so one search finds either.
constexpr std::string_view kSectionStart = "------ ";
constexpr std::string_view kDashes = "------";
constexpr std::string_view kBugreportBanner = "========================================================";
constexpr std::string_view kDumpstateHeader = "== dumpstate: ";
// An LF may follow up to two CRs that belong to the line end (CR LF, CR CR LF).
constexpr int kLineEndCrs = 2;

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Tells the line end of a capture from its first one: an LF (after any CRs) makes LF the line
// end; a CR followed by anything but CR or LF makes a lone CR the line end.
class LineEndDetector {
  public:
    // Feeds the next bytes; true once decided.
    bool Feed(const char* begin, const char* end) {
        for (const char* at = begin; at < end; ++at) {
            if (*at == '\r') {
                ++mCrRun;
            } else if (*at == '\n' || mCrRun > 0) {
                mSeparator = *at == '\n' ? '\n' : '\r';
                return true;
            }
        }
        return false;
    }
    char Separator() const { return mSeparator; }
    // CRs at the end of what was fed, while not decided.
    uint64_t CrRun() const { return mCrRun; }

  private:
    char mSeparator = '\n';
    uint64_t mCrRun = 0;
};

class Splitter {
  public:
    Splitter(std::string_view needle, LineConsumer& consumer, ScanCounts& counts, size_t maxLine)
        : mNeedle(needle), mConsumer(consumer), mCounts(counts), mMaxLine(maxLine) {}

    void SetSeparator(char separator) {
        mSeparator = separator;
        mCounts.crLineEnds = separator == '\r';
    }

    // Handles the complete lines in [begin, end); end follows a separator.
    void Complete(const char* begin, const char* end) {
        Search tag, dashes;
        const char* at = begin;
        while (at < end) {
            if (LineByLine()) {
                const char* lineEnd = LineEnd(at, end);
                One(Text(at, lineEnd));
                at = lineEnd + 1;
                continue;
            }
            const char* next = NextInteresting(begin, at, end, tag, dashes);
            if (next == nullptr) {
                Skip(at, end);
                return;
            }
            const char* lineStart = next;
            while (lineStart > at && lineStart[-1] != mSeparator) --lineStart;
            Skip(at, lineStart);
            const char* lineEnd = LineEnd(next, end);
            One(Text(lineStart, lineEnd));
            at = lineEnd + 1;
        }
    }

    // A line whose text is [begin, end), its line end lost with the bytes thrown away.
    void Whole(const char* begin, const char* end) { One(std::string_view(begin, static_cast<size_t>(end - begin))); }

    // The last line, which has no line end: `length` bytes, of which the buffer may hold fewer.
    void Last(uint64_t length) {
        if (length == 0) return;
        ++mCounts.lines;
        if (length > mMaxLine) {
            ++mCounts.overlong;
        } else {
            ++mCounts.cut;
        }
    }

    // A line found longer than the longest line read, before its end was seen.
    void Overlong() {
        ++mCounts.lines;
        ++mCounts.overlong;
        mFirstLine = false;
    }

  private:
    // One pattern's next match in the stretch searched; kept until passed.
    struct Search {
        const char* at = nullptr;
        bool done = false;
    };

    bool LineByLine() const {
        return mFirstLine || (mCounts.bugreport && !mSeenSection) || mConsumer.WantsEveryLine();
    }

    const char* LineEnd(const char* at, const char* end) const {
        return static_cast<const char*>(std::memchr(at, mSeparator, static_cast<size_t>(end - at)));
    }

    std::string_view Text(const char* begin, const char* lineEnd) const {
        if (mSeparator == '\n')
            for (int i = 0; i < kLineEndCrs && lineEnd > begin && lineEnd[-1] == '\r'; ++i) --lineEnd;
        return std::string_view(begin, static_cast<size_t>(lineEnd - begin));
    }

    // The next byte in [at, end) that starts a match of the needle, or six dashes at the start of
    // a line (a buffer banner or a bugreport section marker). Each byte is searched once per
    // pattern within one call of Complete.
    const char* NextInteresting(const char* begin, const char* at, const char* end, Search& tag, Search& dashes) {
        if (!tag.done && (tag.at == nullptr || tag.at < at)) {
            tag.at = static_cast<const char*>(
                    memmem(at, static_cast<size_t>(end - at), mNeedle.data(), mNeedle.size()));
            tag.done = tag.at == nullptr;
        }
        while (!dashes.done &&
               (dashes.at == nullptr || dashes.at < at || (dashes.at != begin && dashes.at[-1] != mSeparator))) {
            const char* from = dashes.at == nullptr || dashes.at < at ? at : dashes.at + 1;
            dashes.at = static_cast<const char*>(
                    memmem(from, static_cast<size_t>(end - from), kDashes.data(), kDashes.size()));
            dashes.done = dashes.at == nullptr;
        }
        if (dashes.at != nullptr && (tag.at == nullptr || dashes.at < tag.at)) return dashes.at;
        return tag.at;
    }

    // Lines in [begin, end) that nothing looks at: counted only.
    void Skip(const char* begin, const char* end) {
        const size_t count = CountByte(begin, end, mSeparator);
        mCounts.lines += count;
        if (mCounts.bugreport && !mInSystemLog) mCounts.otherSections += count;
    }

    void One(std::string_view line) {
        ++mCounts.lines;
        if (line.size() > mMaxLine) {
            ++mCounts.overlong;
            mFirstLine = false;
            return;
        }
        // A bugreport shows itself by its first line (blank lines before it aside) or by a
        // system-log section wherever it starts.
        if (mFirstLine && !line.empty()) {
            mFirstLine = false;
            mCounts.bugreport = StartsWith(line, kBugreportBanner) || StartsWith(line, kDumpstateHeader);
        }
        if (StartsWith(line, kSystemLogSection)) {
            mCounts.bugreport = true;
            mInSystemLog = true;
            mSeenSection = true;
            return;
        }
        if (mCounts.bugreport) {
            if (StartsWith(line, kSectionStart)) {
                mInSystemLog = false;
                mSeenSection = true;
                return;
            }
            if (!mSeenSection && mCounts.bugreportYear == 0 && StartsWith(line, kDumpstateHeader)) Year(line);
            if (!mInSystemLog) {
                ++mCounts.otherSections;
                return;
            }
        }
        if (mConsumer.WantsEveryLine() || StartsWith(line, kBufferBanner) || line.find(mNeedle) != std::string_view::npos)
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
    size_t mMaxLine;
    char mSeparator = '\n';
    bool mFirstLine = true;
    bool mInSystemLog = false;
    bool mSeenSection = false;
};

}  // namespace

size_t CountByte(const char* begin, const char* end, char separator) {
    size_t count = 0;
    // Eight bytes at a time: a byte equal to the separator becomes zero under the xor, and the
    // exact zero-byte test sets its top bit alone. The marks are summed with one multiplication,
    // which (unlike a popcount without the instruction) costs the same on every target.
    const uint64_t separators = 0x0101010101010101ull * static_cast<unsigned char>(separator);
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    while (end - begin >= 8) {
        uint64_t word;
        std::memcpy(&word, begin, sizeof(word));
        const uint64_t x = word ^ separators;
        const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        count += static_cast<size_t>(((zero >> 7) * kOnes) >> 56);
        begin += 8;
    }
    for (; begin < end; ++begin) count += *begin == separator;
    return count;
}

bool ScanLines(ByteSource& source, std::string_view needle, LineConsumer& consumer, ScanCounts& counts,
               const ScanSizes& sizes) {
    const size_t maxLine = sizes.maxLineBytes;
    const size_t block = sizes.blockBytes > 0 ? sizes.blockBytes : 1;
    Splitter splitter(needle, consumer, counts, maxLine);
    // Room for the longest line with its line end, the bytes of one more that prove it longer,
    // and a block: a line is never judged at a read boundary, only by its length.
    std::vector<char> buffer(maxLine + kLineEndCrs + 1 + block);
    const size_t keepAtMost = maxLine + kLineEndCrs;  // a partial line longer than this is too long
    size_t held = 0;          // bytes of an incomplete line at the front of the buffer
    bool discarding = false;  // inside a line already counted as over-long
    LineEndDetector detector;
    bool decided = false;
    // CRs at the end of the first line, thrown away while its line end was not yet known.
    uint64_t lostCrs = 0;
    char separator = '\n';
    bool ok = true;
    for (;;) {
        const ssize_t count = source.Read(buffer.data() + held, std::min(block, buffer.size() - held));
        if (count < 0) {
            ok = false;
            break;
        }
        if (count == 0) break;
        char* begin = buffer.data();
        char* fresh = begin + held;
        char* end = fresh + count;
        if (!decided) {
            decided = detector.Feed(fresh, end);
            if (!decided) {
                // Still the first line. Its CRs may yet be line ends, so only the bytes before
                // them prove it too long; they are kept, the CRs counted.
                held = static_cast<size_t>(end - begin);
                const size_t heldCrs = static_cast<size_t>(detector.CrRun() - lostCrs);
                if (discarding) {
                    held = 0;
                    lostCrs = detector.CrRun();
                } else if (held - heldCrs > maxLine) {
                    splitter.Overlong();
                    discarding = true;
                    held = 0;
                    lostCrs = detector.CrRun();
                } else if (held > keepAtMost || lostCrs > 0) {
                    // Once some are thrown away, all are: the buffer keeps only the line's text.
                    held -= heldCrs;
                    lostCrs = detector.CrRun();
                }
                continue;
            }
            separator = detector.Separator();
            splitter.SetSeparator(separator);
            if (lostCrs > 0) {
                if (separator == '\r') {
                    // The first line ended at the first CR thrown away; each further one ended an
                    // empty line.
                    if (!discarding) splitter.Whole(begin, fresh);
                    for (uint64_t i = 1; i < lostCrs; ++i) splitter.Whole(fresh, fresh);
                    discarding = false;
                    begin = fresh;
                } else if (!discarding) {
                    // All but two of the CRs belong to the line, which is then too long.
                    splitter.Overlong();
                    discarding = true;
                }
                lostCrs = 0;
            }
        }
        if (discarding) {
            char* lineEnd = static_cast<char*>(std::memchr(begin, separator, static_cast<size_t>(end - begin)));
            if (lineEnd == nullptr) {
                held = 0;
                continue;
            }
            discarding = false;
            begin = lineEnd + 1;
        }
        char* lastEnd = static_cast<char*>(memrchr(begin, separator, static_cast<size_t>(end - begin)));
        if (lastEnd != nullptr) {
            splitter.Complete(begin, lastEnd + 1);
            begin = lastEnd + 1;
        }
        held = static_cast<size_t>(end - begin);
        if (held > keepAtMost) {
            splitter.Overlong();
            discarding = true;
            held = 0;
        } else if (held > 0) {
            std::memmove(buffer.data(), begin, held);
        }
    }
    if (!discarding) splitter.Last(held + lostCrs);
    return ok;
}

}  // namespace vel::logcat
