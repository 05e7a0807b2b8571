#include "CaptureReader.h"

#include <cstring>
#include <optional>

#include "PartSeam.h"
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
                       std::string& error, const CaptureOptions& options) {
    counts = CaptureCounts{};
    std::unique_ptr<ByteSource> source = OpenCapture(path, error, options);
    if (!source) return ReadResult::Unreadable;
    return ReadFrom(*source, consumer, counts, error);
}

ReadResult ReadFrom(ByteSource& source, LibraryLineConsumer& consumer, CaptureCounts& counts, std::string& error) {
    counts.format = source.Format();
    counts.traceEntries = source.TraceEntries();
    Parser parser(consumer, counts);
    // A capture of several logs (a bugreport zip's persisted logs, then its text) is read log after
    // log, each counted from its first line, and lines repeated where two meet are read once.
    SeamFilter seam(parser);
    const bool severalParts = !source.MainPart();
    ByteSource* input = &source;
    std::optional<PrefixedSource> prefixed;
    if (!severalParts) {
        // A single log may be a Perfetto trace, told by its first bytes.
        // Reads go on only while the bytes so far could still start one (a text's first line is not
        // waited for: a live capture shows its lines as they come).
        std::string head;
        std::string block(kHeadBytes, '\0');
        do {
            const ssize_t got = source.Read(block.data(), kHeadBytes - head.size());
            if (got < 0) {
                error = "read failed after line 0: " + source.Error();
                return ReadResult::Unreadable;
            }
            if (got == 0) break;
            head.append(block.data(), static_cast<size_t>(got));
        } while (head.size() < std::min(kHeadBytes, PerfettoHeadWanted(head)));
        const bool trace = LooksLikePerfettoTrace(head);
        prefixed.emplace(std::move(head), source);
        input = &*prefixed;
        if (trace) {
            counts.entry = source.Entry();
            counts.perfetto = true;
            return ReadPerfettoTrace(*input, consumer, counts, counts.trace, error);
        }
    }
    for (;;) {
        counts.entry = source.Entry();
        counts.encoding = source.Encoding();
        if (severalParts) consumer.OnPart(source.MainPart() ? std::string() : source.Entry());
        ScanCounts part;
        seam.SetLaterPart(!source.MainPart());
        const bool read = ScanLines(*input, kLibraryTag, seam, part);
        counts.scan.lines += part.lines;
        counts.scan.overlong += part.overlong;
        counts.scan.otherSections += part.otherSections;
        counts.scan.bugreport = counts.scan.bugreport || part.bugreport;
        if (part.bugreportYear != 0) counts.scan.bugreportYear = part.bugreportYear;
        if (!read) {
            error = "read failed after line " + std::to_string(part.lines) +
                    (source.MainPart() ? "" : " of " + source.Entry()) + ": " + input->Error();
            return ReadResult::Unreadable;
        }
        seam.EndPart();
        counts.repeated = seam.Dropped();
        if (source.MainPart()) break;
        if (!source.NextPart()) {
            error = source.Error();
            return ReadResult::Unreadable;
        }
        ++counts.persistedLogs;
        seam.StartPart();
    }
    return ReadResult::Read;
}

}  // namespace vel::logcat
