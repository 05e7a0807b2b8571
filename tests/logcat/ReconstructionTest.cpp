// The reconstruction across a new boot: what the old instance held ends where the boot shows, and
// the new boot's lines follow on the timeline while keeping their own capture times.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Reconstruction.h"

namespace vel::logcat {
namespace {

// Feeds hand-written log lines to a Reconstruction and checks the events it sends. Fed turns each
// text into a recognized library line, numbers it and passes it on, while Recorder keeps the
// resulting events in the order they arrive. The first line fed also sets the origin, so the tests
// expect event times relative to it and use CaptureTimeUs to get back to the written time. The
// later tests run tables of cases, with a new Fed for each case so that no state carries over. The
// last one reads the printed process report instead of the events.
class Recorder : public timeline::EventSink {
  public:
    void OnEvent(const timeline::Event& event) override { events.push_back(event); }
    // The end time is dropped, so the tests see only what arrives through OnEvent.
    void Finish(timeline::TimeUs) override {}
    std::vector<timeline::Event> events;
};

struct Fed {
    Recorder recorder;
    // Must stay below recorder: members are initialized in the order they are declared, and this
    // one is built with a reference to it.
    Reconstruction reconstruction{recorder};
    // The number of the last line fed, counted from 1. Tests also raise it for a restart, which
    // thus takes a line number of its own.
    uint64_t number = 0;

    void Line(int64_t timeUs, int priority, const std::string& text, int64_t pid = 100) {
        LibraryLine line;
        line.number = ++number;
        line.timeUs = timeUs;
        line.pid = pid;
        line.text = text;
        // The result is dereferenced unchecked, so every text fed here must be one that Recognize
        // knows at that priority.
        line.message = *Recognize(priority, text);
        // The origin has to arrive before the first line. With a first line at 100 s, a line at
        // 101 s lands at 1 s on the timeline.
        if (number == 1) {
            CaptureCounts counts;
            counts.haveOrigin = true;
            counts.originUs = timeUs;
            reconstruction.OnOrigin(counts);
        }
        reconstruction.OnLibraryLine(line);
    }
    // The hint in force of pid after every InForce event, with its timeline time.
    std::vector<std::pair<timeline::TimeUs, int64_t>> InForce() const {
        std::vector<std::pair<timeline::TimeUs, int64_t>> changes;
        for (const timeline::Event& e : recorder.events)
            if (e.type == timeline::EventType::InForce) changes.emplace_back(e.at, e.value);
        return changes;
    }
};

// Times are in microseconds.
constexpr int64_t kSecond = 1000000;

TEST(ReconstructionTest, ANewBootEndsTheHintInForceWhereItShows) {
    Fed fed;
    fed.reconstruction.StartCapture("capture");
    fed.Line(100 * kSecond, 3, "Perf Hint Init");
    fed.Line(100 * kSecond, 3, "PerfController: Enrolling session - 1 for perfController analysis");
    fed.Line(101 * kSecond, 3, "Power hint is set successfully with Hint ID - 5381");
    fed.Line(110 * kSecond, 3, "PerfController: Updated session (1) fps info to 240.000000");
    // The restart takes line number 5, so the new boot's lines are 6 and 7.
    fed.reconstruction.OnRestart(++fed.number, "the clock went back");
    // The new boot's clock starts near 0 again, and the same pid is a new process.
    fed.Line(2 * kSecond, 3, "Perf Hint Init");
    // Same pid and same session number as in the old boot, so nothing but the restart tells the
    // two sessions apart.
    fed.Line(3 * kSecond, 3, "PerfController: Enrolling session - 1 for perfController analysis");

    const auto changes = fed.InForce();
    // Stops the test here when there are fewer than two changes, as the next checks index both.
    ASSERT_GE(changes.size(), 2u);
    // 0x1505 is 5381, the id in the line written at 101 s, one second after the origin.
    EXPECT_EQ(changes[0], (std::pair<timeline::TimeUs, int64_t>{1 * kSecond, 0x1505}));
    // Ended at the old boot's last line, not at the end of the run.
    EXPECT_EQ(changes[1], (std::pair<timeline::TimeUs, int64_t>{10 * kSecond, -1}));
    bool removed = false;
    // The removal has to fall exactly at 10 s, the time of the old boot's last line (110 s less
    // the origin of 100 s).
    for (const timeline::Event& e : fed.recorder.events)
        removed |= e.type == timeline::EventType::SessionRemoved && e.session == 1u && e.at == 10 * kSecond;
    EXPECT_TRUE(removed) << "the old boot's session must end with it";

    // Times never run back on the timeline, and each maps back to the time its line was written.
    timeline::TimeUs last = 0;
    for (const timeline::Event& e : fed.recorder.events) {
        // Equal times are allowed, since one line can cause several events.
        EXPECT_GE(e.at, last);
        last = e.at;
    }
    const timeline::Event& newest = fed.recorder.events.back();
    // Measured from the old origin, 3 s would be -97 s; the new boot has to be moved behind the
    // old one instead.
    EXPECT_GT(newest.at, 10 * kSecond);
    EXPECT_EQ(fed.reconstruction.CaptureTimeUs(newest.at), 3 * kSecond);
    // The moment where the boots meet still maps to the old boot's clock.
    EXPECT_EQ(fed.reconstruction.CaptureTimeUs(10 * kSecond), 110 * kSecond);
}

TEST(ReconstructionTest, ABootWithoutAJumpBackKeepsTheTimes) {
    Fed fed;
    fed.reconstruction.StartCapture("capture");
    fed.Line(5 * kSecond, 3, "Perf Hint Init");
    fed.reconstruction.OnRestart(++fed.number, "a banner");
    fed.Line(9 * kSecond, 3, "Perf Hint Init");
    // The clock went on from 5 s to 9 s across the restart, so the gap stays 4 s and nothing is
    // moved.
    EXPECT_EQ(fed.recorder.events.back().at, 4 * kSecond);
    EXPECT_EQ(fed.reconstruction.CaptureTimeUs(4 * kSecond), 9 * kSecond);
}

}  // namespace
}  // namespace vel::logcat
