// The reconstruction across a new boot: what the old instance held ends where the boot shows, and
// the new boot's lines follow on the timeline while keeping their own capture times.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Reconstruction.h"

namespace vel::logcat {
namespace {

// Feeds hand-written log lines to a Reconstruction and checks the timeline events, the time
// mapping and the process report that come out. Fed ties the pieces together: its Line method
// numbers a line, has Recognize parse it and passes it on, while the Recorder it owns keeps the
// resulting events in order of arrival. Tests then search that list or ask the reconstruction
// itself. The order of calls matters: StartCapture, where a test uses it, comes before the first
// line, and the origin is set just ahead of that line. The last test needs none of this and calls
// FormatCaptureTime directly.
class Recorder : public timeline::EventSink {
  public:
    void OnEvent(const timeline::Event& event) override { events.push_back(event); }
    void Finish(timeline::TimeUs) override {}
    std::vector<timeline::Event> events;
};

// A fresh Fed is one capture: line numbers, origin and recorded events all carry over from call to
// call, so cases that must not affect each other each build their own.
struct Fed {
    // Declared before reconstruction, because members are built in this order and the
    // reconstruction is constructed from the recorder.
    Recorder recorder;
    Reconstruction reconstruction{recorder};
    uint64_t number = 0;

    // Text must be something Recognize accepts at this priority, since the result is dereferenced
    // at once. The default pid keeps the lines of a test in one process unless it asks for
    // another.
    void Line(int64_t timeUs, int priority, const std::string& text, int64_t pid = 100) {
        LibraryLine line;
        // Incremented before use, so the first line is number 1. Tests that call OnRestart advance
        // the same counter, which gives the restart a number of its own between two lines.
        line.number = ++number;
        line.timeUs = timeUs;
        line.pid = pid;
        line.text = text;
        line.message = *Recognize(priority, text);
        // The first line's own time becomes the origin, and it has to arrive before the line does.
        // With a first line at 100 s, a line at 101 s lands at 1 s on the timeline.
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

constexpr int64_t kSecond = 1000000;

TEST(ReconstructionTest, ANewBootEndsTheHintInForceWhereItShows) {
    Fed fed;
    fed.reconstruction.StartCapture("capture");
    fed.Line(100 * kSecond, 3, "Perf Hint Init");
    fed.Line(100 * kSecond, 3, "PerfController: Enrolling session - 1 for perfController analysis");
    // The log writes the hint id in decimal: 5381 is the 0x1505 expected below.
    fed.Line(101 * kSecond, 3, "Power hint is set successfully with Hint ID - 5381");
    fed.Line(110 * kSecond, 3, "PerfController: Updated session (1) fps info to 240.000000");
    fed.reconstruction.OnRestart(++fed.number, "the clock went back");
    // The new boot's clock starts near 0 again, and the same pid is a new process.
    fed.Line(2 * kSecond, 3, "Perf Hint Init");
    fed.Line(3 * kSecond, 3, "PerfController: Enrolling session - 1 for perfController analysis");

    const auto changes = fed.InForce();
    // An ASSERT, because the next checks index the first two changes. More than two are allowed,
    // as the new boot may add its own.
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[0], (std::pair<timeline::TimeUs, int64_t>{1 * kSecond, 0x1505}));
    // Ended at the old boot's last line, not at the end of the run.
    EXPECT_EQ(changes[1], (std::pair<timeline::TimeUs, int64_t>{10 * kSecond, -1}));
    bool removed = false;
    // The time is part of the match because the new boot enrolls session 1 again: only a removal
    // at 10 s, the old boot's last line, proves that the old session ended there.
    for (const timeline::Event& e : fed.recorder.events)
        removed |= e.type == timeline::EventType::SessionRemoved && e.session == 1u && e.at == 10 * kSecond;
    EXPECT_TRUE(removed) << "the old boot's session must end with it";

    // Times never run back on the timeline, and each maps back to the time its line was written.
    timeline::TimeUs last = 0;
    // Starting from 0 also rules out negative times. Measured from the old origin of 100 s, the
    // new boot's line at 2 s would fall at -98 s.
    for (const timeline::Event& e : fed.recorder.events) {
        EXPECT_GE(e.at, last);
        last = e.at;
    }
    const timeline::Event& newest = fed.recorder.events.back();
    // Strictly later, so that the two boots do not share a timeline time: 10 s has to map back to
    // 110 s in the old boot, while the newest event maps back to 3 s in the new one.
    EXPECT_GT(newest.at, 10 * kSecond);
    EXPECT_EQ(fed.reconstruction.CaptureTimeUs(newest.at), 3 * kSecond);
    EXPECT_EQ(fed.reconstruction.CaptureTimeUs(10 * kSecond), 110 * kSecond);
}

// Each "Perf Hint Init" starts an instance of its process where it shows: what ends the hint
// intervals and the instance counts of the summary and the trace.
TEST(ReconstructionTest, StartsAnInstanceAtEachCreation) {
    Fed fed;
    fed.Line(5 * kSecond, 3, "Perf Hint Init");
    fed.Line(6 * kSecond, 3, "Perf Control is enabled");
    fed.Line(7 * kSecond, 3, "Perf Hint Init");
    fed.Line(8 * kSecond, 3, "Perf Hint Init", 200);
    fed.Line(9 * kSecond, 3, "Perf Control is enabled", 200);
    std::vector<std::string> created;
    for (const timeline::Event& e : fed.recorder.events)
        if (e.type == timeline::EventType::ControllerCreated)
            created.push_back(std::to_string(e.process) + "@" + std::to_string(e.at / kSecond) + ":" + std::to_string(e.line));
    EXPECT_EQ(created, (std::vector<std::string>{"100@0:1", "100@2:3", "200@3:4"}));
}

// With the clock still moving forward across the restart, the origin of 5 s stays in use: the line
// at 9 s lands at 4 s and maps back to 9 s.
TEST(ReconstructionTest, ABootWithoutAJumpBackKeepsTheTimes) {
    Fed fed;
    fed.reconstruction.StartCapture("capture");
    fed.Line(5 * kSecond, 3, "Perf Hint Init");
    fed.reconstruction.OnRestart(++fed.number, "a banner");
    fed.Line(9 * kSecond, 3, "Perf Hint Init");
    EXPECT_EQ(fed.recorder.events.back().at, 4 * kSecond);
    EXPECT_EQ(fed.reconstruction.CaptureTimeUs(4 * kSecond), 9 * kSecond);
}

// "P text" as the tests of the check write them.
void Feed(Fed& fed, const std::vector<std::string>& lines, int64_t pid = 100) {
    int64_t at = 0;
    for (const std::string& line : lines) {
        // D becomes 3, W becomes 5 and any other letter 6. The text starts after the letter and
        // one space, so a line needs at least those two characters.
        const int priority = line[0] == 'D' ? 3 : line[0] == 'W' ? 5 : 6;
        // Lines are 1 ms apart, the first at 1000 microseconds, so no two share a time.
        fed.Line(at += 1000, priority, line.substr(2), pid);
    }
}

// Keeps a handle whose value the log does not tell ("unset") apart from a known 0, which is what a
// release leaves.
std::string HandleText(const std::optional<int64_t>& handle) {
    return handle ? std::to_string(*handle) : "unset";
}

struct HandleCase {
    const char* name;
    std::vector<std::string> lines;  // after "Perf Hint Init" and "Perf Control is enabled"
    std::vector<std::string> handles;  // every change of the lock handle, in order
};

// The whole list is compared, so a missing, repeated or extra change fails the case. An empty list
// means that the line leaves the handle alone, and the two opening lines must not report a change
// either.
TEST(ReconstructionTest, FollowsTheLockHandleAsTheLinesTellIt) {
    const HandleCase cases[] = {
        {"a hint applied: the service's answer is not written", {"D Power hint is set successfully with Hint ID - 5378"},
         {"unset"}},
        {"a failed hint leaves a negative handle of unknown value", {"E Failed to set Power hint"}, {"unset"}},
        {"a blocked hint prints the handle",
         {"E mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = 3"}, {"3"}},
        {"a failed release prints the handle", {"E Failed to release perf lock with perf lock handle 5"}, {"5"}},
        {"a release clears it",
         {"D Power hint is set successfully with Hint ID - 5378", "D Perf Lock is released for HintID - 5378"},
         {"unset", "0"}},
        {"a lock taken: the answer is not written", {"D Perf Lock Decoder(0X41C04000) acquired."}, {"unset"}},
        {"a lock recorded without the client leaves it", {"D Perf Lock Decoder(0X41C04000) control is not enabled."},
         {}},
        {"a failed lock leaves a negative handle of unknown value", {"E Perf Lock Acquire failed."}, {"unset"}},
        {"a lock refused as already held leaves it", {"E Perf Lock has already been acquired."}, {}},
        {"a failed lock reset by release",
         {"E mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = -3",
          "E Last Perf Lock Acquire failed. Resetting the Lock handle."},
         {"-3", "0"}},
    };
    for (const HandleCase& c : cases) {
        Fed fed;
        fed.reconstruction.StartCapture("capture");
        std::vector<std::string> lines = {"D Perf Hint Init", "D Perf Control is enabled"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        Feed(fed, lines);
        std::vector<std::string> handles;
        for (const timeline::Event& e : fed.recorder.events)
            if (e.type == timeline::EventType::HandleChanged) handles.push_back(HandleText(e.handle));
        EXPECT_EQ(handles, c.handles) << c.name;
    }
}

// The three captures differ only in their second line. A missing perf_hint or a missing
// perf_lock_rel is each enough to suppress the end hint at the release.
TEST(ReconstructionTest, SendsTheEndHintOnlyWhenItsEntryPointMayBeBound) {
    const std::pair<const char*, bool> bindings[] = {
        {"D Perf Control is enabled", true},
        {"E Could notfind symbol \"perf_hint\" in /v/lib.so", false},
        {"E Could notfind symbol \"perf_lock_rel\" in /v/lib.so", false},
    };
    for (const auto& [binding, endHint] : bindings) {
        Fed fed;
        fed.reconstruction.StartCapture("capture");
        Feed(fed, {"D Perf Hint Init", binding, "D Power hint is set successfully with Hint ID - 5378",
                   "D Perf Lock is released for HintID - 5378"});
        size_t endHints = 0;
        // The comparison adds 0 or 1, so the check below also catches an end hint sent twice.
        for (const timeline::Event& e : fed.recorder.events) endHints += e.type == timeline::EventType::EndHint;
        EXPECT_EQ(endHints, endHint ? 1u : 0u) << binding;
    }
}

// The second notice about session 11 must not repeat its removal, and session 12, which was never
// enrolled, must not get one at all.
TEST(ReconstructionTest, ASessionShownGoneEndsOnce) {
    Fed fed;
    fed.reconstruction.StartCapture("capture");
    Feed(fed, {"D PerfController: Enrolling session - 11 for perfController analysis",
               "W PerfController: Session (11) has already been removed from PerfController",
               "W PerfController: Session (11) has already been removed from PerfController",
               "E PerfController: Failed to find session entry 12 in mSessionInfo"});
    std::vector<uint32_t> removed;
    for (const timeline::Event& e : fed.recorder.events)
        if (e.type == timeline::EventType::SessionRemoved) removed.push_back(e.session);
    EXPECT_EQ(removed, (std::vector<uint32_t>{11}));
}

struct ClassCase {
    const char* name;
    std::vector<std::string> lines;
    const char* missing;  // the debug classes named as missing, or null
};

// The cases show what counts as evidence: "Perf Hint Init" for class 2 and the enrolling line for
// class 1. The error line "Failed to set Power hint" proves neither, so a capture holding just
// that misses both.
TEST(ReconstructionTest, NamesTheDebugClassesThatNeverShowed) {
    const ClassCase cases[] = {
        {"both shown", {"D Perf Hint Init", "D PerfController: Enrolling session - 1 for perfController analysis"},
         nullptr},
        {"class 1 missing", {"D Perf Hint Init", "E Failed to set Power hint"}, "1"},
        {"class 2 missing", {"D PerfController: Enrolling session - 1 for perfController analysis"}, "2"},
        {"both missing", {"E Failed to set Power hint"}, "1 and 2"},
    };
    for (const ClassCase& c : cases) {
        Fed fed;
        fed.reconstruction.StartCapture("capture");
        Feed(fed, c.lines);
        std::ostringstream out;
        fed.reconstruction.PrintProcesses(out);
        const std::string text = out.str();
        const bool advice = text.find("set the codec base library's log-level word") != std::string::npos;
        if (c.missing == nullptr) {
            // Searched without a class number, so a report naming either class, or both, fails
            // here.
            EXPECT_EQ(text.find("no message of debug class"), std::string::npos) << c.name << "\n" << text;
            EXPECT_FALSE(advice) << c.name << "\n" << text;
        } else {
            // The words after the class number matter: without " in the capture", an expected "1"
            // would also match a report of "1 and 2".
            EXPECT_NE(text.find(std::string("no message of debug class ") + c.missing + " in the capture"),
                      std::string::npos)
                    << c.name << "\n" << text;
            EXPECT_TRUE(advice) << c.name << "\n" << text;
        }
    }
}

// A capture's time as the timeline prints it: milliseconds when the microseconds are whole ones,
// else all six digits; the day from 1970 on, before it too.
TEST(ReconstructionTest, PrintsACaptureTimeInTheDigitsItHas) {
    constexpr int64_t kDay = int64_t{86400} * 1000000;
    // The March case adds up as 59 days (31 + 28), one hour and 61 seconds, giving 03-01 01:01:01.
    // The -1 case needs rounding down to the day before: it is the last microsecond of 31
    // December, not a negative time on 1 January.
    const std::pair<int64_t, const char*> cases[] = {
            {0, "01-01 00:00:00.000"},
            {999, "01-01 00:00:00.000999"},
            {1000, "01-01 00:00:00.001"},
            {1001, "01-01 00:00:00.001001"},
            {999000, "01-01 00:00:00.999"},
            {kDay - 1, "01-01 23:59:59.999999"},
            {59 * kDay + 3600000000 + 61000000, "03-01 01:01:01.000"},  // 1970 is no leap year
            {-1, "12-31 23:59:59.999999"},
            {int64_t{1797977400} * 1000000 + 250, "12-22 22:10:00.000250"},
    };
    for (const auto& [micros, text] : cases) EXPECT_EQ(FormatCaptureTime(micros), text) << micros;
}

}  // namespace
}  // namespace vel::logcat
