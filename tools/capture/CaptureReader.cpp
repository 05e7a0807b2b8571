#include "CaptureReader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "PartSeam.h"
#include "PerfettoReader.h"
#include "TracesBeside.h"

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

class Parser : public SeamConsumer {
  public:
    Parser(LibraryLineConsumer& consumer, CaptureCounts& counts)
        : mConsumer(consumer), mCounts(counts), mScan(&counts.scan) {}

    // The counts of the log being scanned (one log of several has its own), for its header's year.
    void Scanning(const ScanCounts& part) { mScan = &part; }

    void OnLine(uint64_t number, std::string_view raw) override {
        const std::string_view text = WithoutColor(raw);
        if (StartsWith(text, kBufferBanner)) {
            Banner(number, text.substr(kBufferBanner.size()));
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
        if (!IdsFitPid(parsed)) {
            // No device writes such a pid: the line is refused, not read with its pid cut short.
            const bool library = LayoutHasTag(parsed.layout)
                                         ? parsed.tag == kLibraryTag
                                         : Recognize(PriorityOf(parsed.priority), parsed.message).has_value();
            if (library) ++mCounts.wideIds;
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

    void OnConnection(uint64_t number, bool continuous) override {
        mBuffers.clear();
        if (!continuous)
            Reconnect(number, "a log begins with a divider and repeats none of the last lines before it");
    }

  private:
    // A buffer's divider comes once in a connection: once more, and the log was reconnected.
    void Banner(uint64_t number, std::string_view buffer) {
        const std::string name(buffer);
        if (mBuffers.count(name) > 0) Reconnect(number, "the buffer " + name + " begins again");
        if (mBuffers.size() < kMostBuffers) mBuffers.insert(name);
    }

    void Reconnect(uint64_t number, const std::string& why) {
        ++mCounts.reconnections;
        mReconnected = true;
        mBuffers.clear();
        Flush();
        mConsumer.OnReconnect(number, why);
    }

    // The line's time on the capture's clock; tells a new boot when the time goes back.
    int64_t Time(uint64_t number, const LogLine& parsed) {
        if (!mClockReady) {
            mClock = CaptureClock(mScan->bugreportYear);
            mClockReady = true;
        }
        const int64_t timeUs = mClock.ToMicros(parsed);
        if (!mCounts.haveOrigin) {
            // The clock starts at the capture's first timestamp, whatever its tag.
            mCounts.haveOrigin = true;
            mCounts.origin = std::string(parsed.timeText);
            mCounts.originUs = timeUs;
            if (parsed.year == 0 && mScan->bugreportYear == 0) mCounts.assumedYear = CaptureClock::GuessedYear();
            mConsumer.OnOrigin(mCounts);
        } else if (mReconnected) {
            // Nothing runs across a reconnection, whichever way the time goes there.
        } else if (timeUs < mLastUs - kReorderUs) {
            Restart(number, "the time goes back from " + mLastText + " to " + std::string(parsed.timeText));
        } else if (timeUs < mLastUs) {
            ++mCounts.outOfOrder;
        }
        if (timeUs >= mLastUs || mRestarted || mReconnected || mLastText.empty()) {
            mLastUs = timeUs;
            mLastText.assign(parsed.timeText);
        }
        mRestarted = false;
        mReconnected = false;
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
    const ScanCounts* mScan;
    CaptureClock mClock;
    bool mClockReady = false;
    int64_t mLastUs = 0;       // the latest time so far (since the last new boot or reconnection)
    std::string mLastText;     // as written
    bool mRestarted = false;
    bool mReconnected = false;  // a reconnection, no timed line since
    std::set<std::string> mBuffers;  // those begun in the current connection
    Header mPending;  // a line under the tag that is no message yet, and the lines joined to it
    Header mEntry;    // the long entry of the controller being read
    bool mInEntry = false;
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

ReadResult ReadFrom(ByteSource& source, LibraryLineConsumer& consumer, CaptureCounts& counts, std::string& error,
                    const ScanSizes& sizes) {
    counts.format = source.Format();
    counts.traceEntries = source.TraceEntries();
    std::optional<TextBesideTraces> beside;
    if (!counts.traceEntries.empty()) beside.emplace(consumer);
    Parser parser(beside ? static_cast<LibraryLineConsumer&>(*beside) : consumer, counts);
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
        parser.Scanning(part);
        seam.SetLaterPart(!source.MainPart());
        const bool read = ScanLines(*input, kLibraryTag, seam, part, sizes);
        seam.EndPart();
        parser.Finish();
        counts.scan.lines += part.lines;
        counts.scan.overlong += part.overlong;
        counts.scan.cut += part.cut;
        counts.scan.crLineEnds = counts.scan.crLineEnds || part.crLineEnds;
        counts.scan.otherSections += part.otherSections;
        counts.scan.bugreport = counts.scan.bugreport || part.bugreport;
        if (part.bugreportYear != 0) counts.scan.bugreportYear = part.bugreportYear;
        if (!read) {
            error = "read failed after line " + std::to_string(part.lines) +
                    (source.MainPart() ? "" : " of " + source.Entry()) + ": " + input->Error();
            return ReadResult::Unreadable;
        }
        counts.repeated = seam.Dropped();
        if (source.MainPart()) break;
        if (!source.NextPart()) {
            error = source.Error();
            return ReadResult::Unreadable;
        }
        ++counts.persistedLogs;
        seam.StartPart();
    }
    if (beside) ReadTracesBeside(source, *beside, consumer, counts);
    const bool fromTrace = std::any_of(counts.tracesBeside.begin(), counts.tracesBeside.end(),
                                       [](const TraceBeside& t) { return t.asCapture; });
    if (beside && !fromTrace) beside->Release();
    if (counts.layout == LogLayout::Unknown && !fromTrace) {
        error = std::string(kNoKnownLayout);
        return ReadResult::Unreadable;
    }
    return ReadResult::Read;
}

}  // namespace vel::logcat
