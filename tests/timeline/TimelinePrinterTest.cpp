// The timeline printer: one line per command, expectation, call and message, in the layout a
// reader scans by time and line.

#include <gtest/gtest.h>

#include <sstream>

#include "Events.h"
#include "TimelinePrinter.h"

namespace vel::timeline {
namespace {

using namespace testing;

TEST(TimelinePrinterTest, EachEventTypeHasItsLine) {
    Event command = At(50000, EventType::Command);
    command.text = "dec.onFPSChange(240)";
    command.line = 19;
    Event call = At(50000, EventType::ServiceCall);
    call.text = "perf_hint(0x1505, null, 0, -1) -> 1";
    Event passed = At(50040, EventType::Expectation);
    passed.text = "expect hint 0x1505";
    passed.line = 23;
    passed.passed = true;
    Event failed = passed;
    failed.passed = false;
    failed.detail = "expected hint 0x1505, found none";
    Event created = Created(50000);  // draws nothing here

    std::ostringstream out;
    TimelinePrinter printer(out);
    Feed(printer, {command, Log(50000, kPriorityDebug, "Updated", 19), call, created, passed, failed}, 60000);
    EXPECT_EQ(out.str(),
              "[    0.050s]   19 | dec.onFPSChange(240)\n"
              "[    0.050s]      |   log  D VelPerfCtrl: Updated\n"
              "[    0.050s]      |   call perf_hint(0x1505, null, 0, -1) -> 1\n"
              "[ 0.050040s]   23 | expect hint 0x1505 ... ok\n"
              "[ 0.050040s]   23 | expect hint 0x1505 ... FAILED: expected hint 0x1505, found none\n");
}

TEST(TimelinePrinterTest, ADeviceLogShowsItsProcessItsLinesAndItsOwnTime) {
    TimelineOptions options;
    options.formatTime = [](TimeUs us) { return "+" + std::to_string(us / 1000) + "ms"; };
    options.showProcess = true;
    options.numberLogLines = true;
    Event log = Log(1500000, kPriorityError, "Failed to set Power hint", 812);
    log.process = 4321;
    std::ostringstream out;
    TimelinePrinter printer(out, options);
    Feed(printer, {log}, 1500000);
    EXPECT_EQ(out.str(), "[   +1500ms]   4321  812 |   log  E VelPerfCtrl: Failed to set Power hint\n");
}

// A scenario line or a device's message may hold any byte; the terminal gets none it would act on.
TEST(TimelinePrinterTest, BytesThatCannotBePrintedAreEscaped) {
    Event command = At(0, EventType::Command);
    command.text = std::string("note \"a\0b\x1b[2Jc\xff d\xc3\xa9\"", 20);
    command.line = 2;
    Event failed = At(0, EventType::Expectation);
    failed.text = "expect log contains \"\t\"";
    failed.line = 3;
    failed.detail = "no message\r";
    std::ostringstream out;
    TimelinePrinter printer(out);
    Feed(printer, {command, Log(0, kPriorityWarn, "bell\a"), failed}, 0);
    EXPECT_EQ(out.str(),
              "[    0.000s]    2 | note \"a\\x00b\\x1b[2Jc\\xff d\xc3\xa9\"\n"
              "[    0.000s]      |   log  W VelPerfCtrl: bell\\x07\n"
              "[    0.000s]    3 | expect log contains \"\\x09\" ... FAILED: no message\\x0d\n");
    EXPECT_EQ(Printable(std::string("\xe2\x82", 2)), "\\xe2\\x82");  // a character cut short
}

TEST(TimelinePrinterTest, PriorityLettersAndVirtualTimes) {
    const std::string letters = {PriorityLetter(2), PriorityLetter(3), PriorityLetter(4), PriorityLetter(5),
                                 PriorityLetter(6), PriorityLetter(7), PriorityLetter(1), PriorityLetter(8)};
    EXPECT_EQ(letters, "VDIWEF??");
    EXPECT_EQ(FormatVirtualTime(0), "0.000s");
    EXPECT_EQ(FormatVirtualTime(6650000), "6.650s");
    EXPECT_EQ(FormatVirtualTime(1000001), "1.000001s");
}

}  // namespace
}  // namespace vel::timeline
