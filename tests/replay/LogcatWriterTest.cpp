// The capture the replay writes: logcat's threadtime layout on a fixed date, pid and tid.

#include <gtest/gtest.h>

#include <sstream>

#include "LogcatWriter.h"

namespace vel::replay {
namespace {

// Checks the writer at two levels: Timestamp is called directly with virtual microseconds, and
// whole lines come from hand-built events sent through OnEvent, then Finish, into a string stream
// that is compared byte for byte. Log fixes the type and tag, so a test's log events differ only
// in time, priority and text.
timeline::Event Log(timeline::TimeUs at, int priority, const std::string& text) {
    timeline::Event event;
    event.type = timeline::EventType::Log;
    event.at = at;
    event.priority = priority;
    event.tag = "VelPerfCtrl";
    event.text = text;
    return event;
}

TEST(LogcatWriterTest, VirtualTimeIsADateFromTheFirstOfJanuary) {
    struct Case {
        timeline::TimeUs us;
        const char* stamp;
    };
    // 3723004000 us is 3600 s + 120 s + 3 s + 4 ms, hence 01:02:03.004. Day 31 counted from zero
    // is the first of February, and day 364 is the last of December only when the year has 365
    // days.
    const Case cases[] = {
            {0, "01-01 00:00:00.000"},
            {50999, "01-01 00:00:00.050"},  // milliseconds are cut, not rounded, as logcat does
            {3723004000, "01-01 01:02:03.004"},
            {86400000000 + 1000, "01-02 00:00:00.001"},
            {31 * 86400000000LL, "02-01 00:00:00.000"},
            {364 * 86400000000LL, "12-31 00:00:00.000"},
    };
    for (const Case& c : cases) EXPECT_EQ(LogcatWriter::Timestamp(c.us), c.stamp) << c.us;
}

TEST(LogcatWriterTest, EachMessageLineGetsAThreadtimeHeader) {
    std::ostringstream out;
    LogcatWriter writer(out);
    timeline::Event command;
    command.type = timeline::EventType::Command;
    command.text = "dec.onFPSChange(240)";
    writer.OnEvent(command);  // only log lines are written
    writer.OnEvent(Log(50000, 3, "PerfController: Updated session (7) fps info to 240.000000"));
    // One event makes two lines here: the newline in the text splits it, and both halves carry the
    // same time, ids, priority and tag. Priority 6 appears as E, 3 above as D.
    writer.OnEvent(Log(1500000, 6, "Failed to open /a\nb.so, Error: \"x\""));
    writer.Finish(1500000);
    EXPECT_EQ(out.str(),
              "01-01 00:00:00.050     1     1 D VelPerfCtrl: PerfController: Updated session (7) fps info to 240.000000\n"
              "01-01 00:00:01.500     1     1 E VelPerfCtrl: Failed to open /a\n"
              "01-01 00:00:01.500     1     1 E VelPerfCtrl: b.so, Error: \"x\"\n");
}

}  // namespace
}  // namespace vel::replay
