#include "CaptureReader.h"

namespace vel::logcat {

namespace {

class Parser : public LineConsumer {
  public:
    Parser(LibraryLineConsumer& consumer, CaptureCounts& counts) : mConsumer(consumer), mCounts(counts) {}

    void OnLine(uint64_t number, std::string_view text) override {
        ThreadtimeLine parsed;
        if (!ParseThreadtime(text, parsed)) {
            if (text.find(kLibraryTag) != std::string_view::npos) ++mCounts.unrecognised;
            return;
        }
        if (!mCounts.haveOrigin) {
            // The clock starts at the capture's first timestamp, whatever its tag.
            if (!mClockReady) {
                mClock = CaptureClock(mCounts.scan.bugreportYear);
                mClockReady = true;
            }
            mCounts.haveOrigin = true;
            mCounts.origin = std::string(parsed.timeText);
            mCounts.originUs = mClock.ToMicros(parsed);
            mLastUs = mCounts.originUs;
            mConsumer.OnOrigin(mCounts);
        }
        if (parsed.tag != kLibraryTag) return;
        const int64_t timeUs = mClock.ToMicros(parsed);
        if (timeUs < mLastUs) ++mCounts.outOfOrder;
        mLastUs = std::max(mLastUs, timeUs);
        const std::optional<Message> message = Recognize(PriorityOf(parsed.priority), parsed.message);
        if (!message) {
            ++mCounts.unrecognised;
            return;
        }
        LibraryLine line;
        line.number = number;
        line.timeUs = timeUs;
        line.timeText = parsed.timeText;
        line.pid = parsed.pid;
        line.tid = parsed.tid;
        line.text = parsed.message;
        line.message = *message;
        ++mCounts.library;
        mConsumer.OnLibraryLine(line);
    }

    bool WantsEveryLine() const override { return !mCounts.haveOrigin; }

  private:
    LibraryLineConsumer& mConsumer;
    CaptureCounts& mCounts;
    CaptureClock mClock;
    bool mClockReady = false;
    int64_t mLastUs = 0;
};

}  // namespace

ReadResult ReadCapture(const std::string& path, LibraryLineConsumer& consumer, CaptureCounts& counts,
                       std::string& error, const CaptureOptions& options) {
    counts = CaptureCounts{};
    std::unique_ptr<ByteSource> source = OpenCapture(path, error, options);
    if (!source) return ReadResult::Unreadable;
    return ReadFrom(*source, consumer, counts, error);
}

ReadResult ReadFrom(ByteSource& source, LibraryLineConsumer& consumer, CaptureCounts& counts, std::string& error) {
    counts.format = source.Format();
    counts.entry = source.Entry();
    counts.encoding = source.Encoding();
    Parser parser(consumer, counts);
    if (!ScanLines(source, kLibraryTag, parser, counts.scan)) {
        error = "read failed after line " + std::to_string(counts.scan.lines) + ": " + source.Error();
        return ReadResult::Unreadable;
    }
    return ReadResult::Read;
}

}  // namespace vel::logcat
