#include "CaptureReader.h"

#include <cstring>

#include "PerfettoReader.h"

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

// The capture's first bytes, read to tell its format, handed out again before the rest.
class PrefixedSource : public ByteSource {
  public:
    PrefixedSource(std::string head, ByteSource& rest) : mHead(std::move(head)), mRest(rest) {
        mFormat = rest.Format();
        mEntry = rest.Entry();
    }
    ssize_t Read(char* buffer, size_t size) override {
        if (mAt < mHead.size()) {
            const size_t count = std::min(size, mHead.size() - mAt);
            std::memcpy(buffer, mHead.data() + mAt, count);
            mAt += count;
            return static_cast<ssize_t>(count);
        }
        const ssize_t count = mRest.Read(buffer, size);
        if (count < 0) mError = mRest.Error();
        return count;
    }

  private:
    std::string mHead;
    ByteSource& mRest;
    size_t mAt = 0;
};

// How much is read before the format is told: enough for a trace's first packet, and for a pipe
// whatever one read gives (a live capture must not wait for more).
constexpr size_t kHeadBytes = 64 * 1024;

}  // namespace

ReadResult ReadCapture(const std::string& path, LibraryLineConsumer& consumer, CaptureCounts& counts,
                       std::string& error) {
    counts = CaptureCounts{};
    std::unique_ptr<ByteSource> source = OpenCapture(path, error);
    if (!source) return ReadResult::Unreadable;
    return ReadFrom(*source, consumer, counts, error);
}

ReadResult ReadFrom(ByteSource& source, LibraryLineConsumer& consumer, CaptureCounts& counts, std::string& error) {
    counts.format = source.Format();
    counts.entry = source.Entry();
    std::string head(kHeadBytes, '\0');
    const ssize_t got = source.Read(head.data(), head.size());
    if (got < 0) {
        error = "read failed after line 0: " + source.Error();
        return ReadResult::Unreadable;
    }
    head.resize(static_cast<size_t>(got));
    const bool trace = LooksLikePerfettoTrace(head);
    PrefixedSource whole(std::move(head), source);
    if (trace) {
        counts.perfetto = true;
        return ReadPerfettoTrace(whole, consumer, counts, counts.trace, error);
    }
    Parser parser(consumer, counts);
    if (!ScanLines(whole, kLibraryTag, parser, counts.scan)) {
        error = "read failed after line " + std::to_string(counts.scan.lines) + ": " + whole.Error();
        return ReadResult::Unreadable;
    }
    return ReadResult::Read;
}

}  // namespace vel::logcat
