// libFuzzer entry for the device-log reader: every input is a capture's bytes, read through the
// scanner, the threadtime parser and the recogniser into the reconstruction, the shared summary
// and trace writers, and the policy check. Nothing may crash, and what is counted must add up.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "CaptureReader.h"
#include "PolicyCheck.h"
#include "Reconstruction.h"
#include "Summary.h"
#include "TraceWriter.h"

namespace {

class Bytes : public vel::logcat::ByteSource {
  public:
    Bytes(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    // Hands the bytes out in uneven pieces, so that lines cross the reads.
    ssize_t Read(char* buffer, size_t size) override {
        const size_t piece = std::min({size, mSize - mAt, size_t{1} + (mAt * 7919) % 4093});
        std::copy_n(mData + mAt, piece, buffer);
        mAt += piece;
        return static_cast<ssize_t>(piece);
    }

  private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

class Feed : public vel::logcat::LibraryLineConsumer {
  public:
    Feed(vel::logcat::Reconstruction& reconstruction, vel::logcat::PolicyCheck& check,
         const vel::logcat::CaptureCounts& counts)
        : mReconstruction(reconstruction), mCheck(check), mCounts(counts) {}
    void OnOrigin(const vel::logcat::CaptureCounts& counts) override { mReconstruction.OnOrigin(counts); }
    void OnLibraryLine(const vel::logcat::LibraryLine& line) override {
        // A trace's lines come in time order, which need not be the order of their packets.
        if (!mCounts.perfetto && line.number <= mLast) Fail("line numbers do not increase");
        mLast = line.number;
        mReconstruction.OnLibraryLine(line);
        mCheck.OnMessage(line.number, line.pid, line.message);
    }
    static void Fail(const char* why) {
        std::fprintf(stderr, "capture reader: %s\n", why);
        std::abort();
    }

  private:
    vel::logcat::Reconstruction& mReconstruction;
    vel::logcat::PolicyCheck& mCheck;
    const vel::logcat::CaptureCounts& mCounts;
    uint64_t mLast = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace timeline = vel::timeline;
    std::ostringstream summaryText, traceText;
    timeline::FanOut sinks;
    timeline::SummaryWriter summary(summaryText, {"capture", false});
    timeline::TraceWriter trace(traceText, {"vel_logcat", "fuzz", "capture", std::nullopt, "capture"});
    sinks.Add(summary);
    sinks.Add(trace);
    vel::logcat::Reconstruction reconstruction(sinks);
    vel::logcat::PolicyCheck check;
    check.StartCapture("fuzz");
    reconstruction.StartCapture("fuzz");
    vel::logcat::CaptureCounts counts;
    Feed feed(reconstruction, check, counts);
    Bytes bytes(data, size);
    std::string error;
    // Bytes in memory cannot fail to read; a text can hold no line in a layout the reader knows, and
    // a trace can be malformed.
    if (vel::logcat::ReadFrom(bytes, feed, counts, error) != vel::logcat::ReadResult::Read && !counts.perfetto &&
        (error != vel::logcat::kNoKnownLayout || counts.layout != vel::logcat::LogLayout::Unknown))
        Feed::Fail("bytes in memory cannot fail to read");
    // A trace's lines are its log events; a text's are the lines the scanner met.
    const uint64_t lines = counts.perfetto ? counts.trace.logEvents : counts.scan.lines;
    const uint64_t dropped = counts.perfetto ? 0 : counts.scan.overlong + counts.scan.cut;
    if (counts.library + counts.unrecognised + dropped > lines)
        Feed::Fail("more lines counted as read than there are");
    sinks.Finish(reconstruction.EndUs());
    std::ostringstream report;
    check.Print(report);
    return 0;
}
