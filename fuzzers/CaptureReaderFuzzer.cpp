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
    Feed(vel::logcat::Reconstruction& reconstruction, vel::logcat::PolicyCheck& check)
        : mReconstruction(reconstruction), mCheck(check) {}
    void OnOrigin(const vel::logcat::CaptureCounts& counts) override { mReconstruction.OnOrigin(counts); }
    void OnLibraryLine(const vel::logcat::LibraryLine& line) override {
        if (line.number <= mLast) Fail("line numbers do not increase");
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
    Feed feed(reconstruction, check);
    Bytes bytes(data, size);
    vel::logcat::CaptureCounts counts;
    std::string error;
    // Bytes in memory cannot fail to read; they can hold no line in a layout the reader knows.
    if (vel::logcat::ReadFrom(bytes, feed, counts, error) != vel::logcat::ReadResult::Read &&
        (error != vel::logcat::kNoKnownLayout || counts.layout != vel::logcat::LogLayout::Unknown))
        Feed::Fail("bytes in memory cannot fail to read");
    if (counts.library + counts.unrecognised + counts.scan.overlong + counts.scan.cut > counts.scan.lines)
        Feed::Fail("more lines counted as read than there are");
    sinks.Finish(reconstruction.EndUs());
    std::ostringstream report;
    check.Print(report);
    return 0;
}
