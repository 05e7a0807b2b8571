#include "CaptureReader.h"

#include <algorithm>
#include <set>

namespace vel::logcat {

namespace {

// Banners name a handful of buffers; a capture that names more is noise, and is not kept.
constexpr size_t kMostBuffers = 16;

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A line's header kept beyond the line's own call: what makes two lines parts of one message.
struct Header {
    uint64_t number = 0;  // the first line
    uint64_t last = 0;    // the last line joined
    int lines = 0;
    int64_t timeUs = 0;
    std::string timeText;
    int64_t pid = 0, tid = 0;
    char priority = '?';
    std::string text;  // the message so far, its lines joined with '\n'

    void Start(uint64_t at, const LogLine& line, int64_t us) {
        number = last = at;
        lines = 1;
        timeUs = us;
        timeText.assign(line.timeText);
        pid = line.pid;
        tid = line.tid;
        priority = line.priority;
        text.assign(line.message);
    }
    bool Same(const LogLine& line) const {
        return line.timeText == timeText && line.pid == pid && line.tid == tid && line.priority == priority;
    }
};

class Parser : public LineConsumer {
  public:
    Parser(LibraryLineConsumer& consumer, CaptureCounts& counts) : mConsumer(consumer), mCounts(counts) {}

    void OnLine(uint64_t number, std::string_view raw) override {
        const std::string_view text = WithoutColor(raw);
        if (StartsWith(text, kBufferBanner)) {
            Banner(text.substr(kBufferBanner.size()));
            return;
        }
        LogLine parsed;
        const bool known = ParseLogLine(text, parsed, mCounts.layout);
        if (mInEntry) {
            // The lines of a long entry run to a blank line (or, in a cut capture, the next header).
            if (text.empty()) {
                FinishEntry();
                return;
            }
            if (!known || parsed.layout != LogLayout::Long) {
                Append(mEntry, number, text);
                return;
            }
            FinishEntry();
        }
        if (!known) {
            if (text.find(kLibraryTag) != std::string_view::npos) ++mCounts.unrecognised;
            return;
        }
        if (mCounts.layout == LogLayout::Unknown) mCounts.layout = parsed.layout;
        const bool timed = LayoutHasTime(parsed.layout);
        const int64_t timeUs = timed ? Time(number, parsed) : 0;
        const bool tagged = LayoutHasTag(parsed.layout);
        if (tagged && parsed.tag != kLibraryTag) {
            Flush();
            return;
        }
        if (parsed.layout == LogLayout::Long) {
            Flush();
            mEntry.Start(number, parsed, timeUs);
            mEntry.text.clear();
            mEntry.lines = 0;
            mInEntry = true;
            return;
        }
        const std::optional<Message> message = Recognize(PriorityOf(parsed.priority), parsed.message);
        if (mPending.lines > 0 && mPending.lines < kMaxJoinedLines && number == mPending.last + 1 &&
            mPending.Same(parsed)) {
            // The joined lines win over the line alone: that is what a split message looks like.
            Append(mPending, number, parsed.message);
            if (Deliver(mPending)) return;
            if (!message) return;
            // The line alone is a message: the lines before it were none.
            --mPending.lines;
        }
        Flush();
        if (message) {
            Emit(number, timeUs, parsed.timeText, parsed.pid, parsed.tid, parsed.message, *message);
            return;
        }
        // No tag, no telling which lines are the controller's beyond its messages.
        if (!tagged) return;
        mPending.Start(number, parsed, timeUs);
    }

    bool WantsEveryLine() const override {
        return mCounts.layout == LogLayout::Unknown || mCounts.layout == LogLayout::Thread || mInEntry;
    }

    // The end of the capture: what is still being joined is read as it stands.
    void Finish() {
        if (mInEntry) FinishEntry();
        Flush();
    }

  private:
    void Banner(std::string_view buffer) {
        const std::string name(buffer);
        if (mBuffers.count(name) > 0) {
            mBannerAgain = true;
        } else if (mBuffers.size() < kMostBuffers) {
            mBuffers.insert(name);
        }
    }

    // The line's time on the capture's clock; tells a new boot when the time goes back.
    int64_t Time(uint64_t number, const LogLine& parsed) {
        if (!mClockReady) {
            mClock = CaptureClock(mCounts.scan.bugreportYear);
            mClockReady = true;
        }
        const int64_t timeUs = mClock.ToMicros(parsed);
        if (!mCounts.haveOrigin) {
            // The clock starts at the capture's first timestamp, whatever its tag.
            mCounts.haveOrigin = true;
            mCounts.origin = std::string(parsed.timeText);
            mCounts.originUs = timeUs;
            mConsumer.OnOrigin(mCounts);
        } else if (timeUs < mLastUs - kReorderUs) {
            Restart(number, "the time goes back from " + mLastText + " to " + std::string(parsed.timeText));
        } else if (mBannerAgain && timeUs < mLastUs) {
            Restart(number, "a buffer begins again and the time goes back from " + mLastText + " to " +
                                    std::string(parsed.timeText));
        } else if (timeUs < mLastUs) {
            ++mCounts.outOfOrder;
        }
        mBannerAgain = false;
        if (timeUs >= mLastUs || mRestarted || mLastText.empty()) {
            mLastUs = timeUs;
            mLastText.assign(parsed.timeText);
        }
        mRestarted = false;
        return timeUs;
    }

    void Restart(uint64_t number, const std::string& why) {
        ++mCounts.restarts;
        mRestarted = true;
        mBuffers.clear();
        mConsumer.OnRestart(number, why);
    }

    static void Append(Header& header, uint64_t number, std::string_view text) {
        // A message is never longer than a line; what goes beyond is noise and is dropped.
        if (header.text.size() + text.size() < kMaxLineBytes) {
            if (header.lines > 0) header.text += '\n';
            header.text.append(text);
        }
        header.last = number;
        ++header.lines;
    }

    // Hands on the joined message when it is one of the controller's.
    bool Deliver(Header& header) {
        const std::optional<Message> message = Recognize(PriorityOf(header.priority), header.text);
        if (!message) return false;
        if (header.lines > 1) ++mCounts.joined;
        Emit(header.number, header.timeUs, header.timeText, header.pid, header.tid, header.text, *message);
        header.lines = 0;
        return true;
    }

    // Lines kept for joining that make no message: each under the tag and not recognised.
    void Flush() {
        mCounts.unrecognised += static_cast<uint64_t>(mPending.lines);
        mPending.lines = 0;
    }

    void FinishEntry() {
        mInEntry = false;
        if (!Deliver(mEntry)) ++mCounts.unrecognised;
        mEntry.lines = 0;
    }

    void Emit(uint64_t number, int64_t timeUs, std::string_view timeText, int64_t pid, int64_t tid,
              std::string_view text, const Message& message) {
        LibraryLine line;
        line.number = number;
        line.timeUs = timeUs;
        line.timeText = timeText;
        line.pid = pid;
        line.tid = tid;
        line.text = text;
        line.message = message;
        ++mCounts.library;
        mConsumer.OnLibraryLine(line);
    }

    LibraryLineConsumer& mConsumer;
    CaptureCounts& mCounts;
    CaptureClock mClock;
    bool mClockReady = false;
    int64_t mLastUs = 0;       // the latest time so far (since the last new boot)
    std::string mLastText;     // as written
    bool mRestarted = false;
    bool mBannerAgain = false;  // a buffer's banner came a second time, no timed line since
    std::set<std::string> mBuffers;
    Header mPending;  // a line under the tag that is no message yet, and the lines joined to it
    Header mEntry;    // the long entry of the controller being read
    bool mInEntry = false;
};

}  // namespace

ReadResult ReadCapture(const std::string& path, LibraryLineConsumer& consumer, CaptureCounts& counts,
                       std::string& error) {
    counts = CaptureCounts{};
    std::unique_ptr<ByteSource> source = OpenCapture(path, error);
    if (!source) return ReadResult::Unreadable;
    return ReadFrom(*source, consumer, counts, error);
}

ReadResult ReadFrom(ByteSource& source, LibraryLineConsumer& consumer, CaptureCounts& counts, std::string& error,
                    const ScanSizes& sizes) {
    counts.format = source.Format();
    counts.entry = source.Entry();
    Parser parser(consumer, counts);
    const bool read = ScanLines(source, kLibraryTag, parser, counts.scan, sizes);
    parser.Finish();
    if (!read) {
        error = "read failed after line " + std::to_string(counts.scan.lines) + ": " + source.Error();
        return ReadResult::Unreadable;
    }
    if (counts.layout == LogLayout::Unknown) {
        error = std::string(kNoKnownLayout);
        return ReadResult::Unreadable;
    }
    return ReadResult::Read;
}

}  // namespace vel::logcat
