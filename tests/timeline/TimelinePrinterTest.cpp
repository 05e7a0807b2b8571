// The timeline printer: one line per command, expectation, call and message, in the layout a
// reader scans by time and line.

#include <gtest/gtest.h>

#include <sstream>

#include "Escape.h"
#include "Events.h"
#include "TimelinePrinter.h"

namespace vel::timeline {
namespace {

using namespace testing;
using cli::Printable;

// Events at the same time print in the order they are fed. The time is right-aligned in ten
// columns, with three decimals when it is a whole millisecond and six when it is not, so 50000
// gives "    0.050s" and 50040 gives " 0.050040s".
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
    // The copy keeps the time, text and line of the passed event, so the two expected lines differ
    // only in their ending: ok, or FAILED followed by the detail.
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
    // The formatter replaces only the text of the time. 1500000 / 1000 gives "+1500ms", which the
    // printer still pads to ten columns.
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

// The prefix (time, process, line) has a buffer of 64 bytes: a time of any length gives the whole
// prefix cut to 63 bytes, whichever of its three parts the cut falls in, and never more.
TEST(TimelinePrinterTest, APrefixPastItsBufferIsCutAtSixtyThreeBytes) {
    // The fixed parts of the prefix take 17 bytes, so 40 gives 57 and fits whole. 48 gives 65 and
    // loses the "| ", 50 cuts into the line number, 55 into the process, 62 drops the closing
    // bracket and 63 loses part of the time itself.
    for (const size_t length : {40u, 48u, 49u, 50u, 55u, 56u, 57u, 58u, 59u, 60u, 61u, 62u, 63u, 100u}) {
        TimelineOptions options;
        options.formatTime = [length](TimeUs) { return std::string(length, 't'); };
        options.showProcess = true;
        options.numberLogLines = true;
        Event log = Log(0, kPriorityWarn, "m", 812);
        log.process = 4321;
        std::ostringstream out;
        TimelinePrinter printer(out, options);
        Feed(printer, {log}, 0);
        const std::string whole = "[" + std::string(length, 't') + "]   4321  812 | ";
        // Only the prefix is cut; the message after it must come out complete.
        EXPECT_EQ(out.str(), whole.substr(0, 63) + "  log  W VelPerfCtrl: m\n") << length;
    }
}

// A scenario line or a device's message may hold any byte; the terminal gets none it would act on.
TEST(TimelinePrinterTest, BytesThatCannotBePrintedAreEscaped) {
    Event command = At(0, EventType::Command);
    // The length is given because the text holds a NUL, at which the constructor taking just a
    // pointer would stop. The 20 bytes run through the closing quote, and the last two before it
    // are a valid two-byte character that must stay.
    command.text = std::string("note \"a\0b\x1b[2Jc\xff d\xc3\xa9\"", 20);
    command.line = 2;
    Event failed = At(0, EventType::Expectation);
    failed.text = "expect log contains \"\t\"";
    failed.line = 3;
    // The detail is printed from a field of its own, so it needs its own unprintable byte to show
    // that it is escaped as well as the text.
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

// A multi-byte character passes only as a complete, valid sequence. Otherwise its bytes are
// escaped one by one as \x and two lowercase hex digits.
TEST(TimelinePrinterTest, ValidUtf8StaysAtEveryLengthAndEveryOtherByteIsEscaped) {
    struct Row {
        const char* name;
        std::string text, shown;
    };
    // The rows sit at the edges of the valid lead bytes: c2 and f4 are accepted, c1 and f5 are
    // not. In the row with a lead before ASCII only e0 is escaped, and scanning resumes at the
    // very next byte, so "AB" survives.
    const Row rows[] = {
            {"the lowest two-byte character", "\xc2\x80", "\xc2\x80"},
            {"the highest two-byte character", "\xdf\xbf", "\xdf\xbf"},
            {"the lowest three-byte lead", "\xe0\xa0\x80", "\xe0\xa0\x80"},
            {"a word of three-byte characters", "\xe0\xa4\xa8\xe0\xa4\xae", "\xe0\xa4\xa8\xe0\xa4\xae"},
            {"the highest three-byte lead", "\xef\xbf\xbd", "\xef\xbf\xbd"},
            {"the lowest four-byte lead", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
            {"the highest four-byte lead", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
            {"an overlong lead", "\xc1\xbf", "\\xc1\\xbf"},
            {"a lead past the last plane", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
            {"a continuation byte alone", "a\x80z", "a\\x80z"},
            {"a lead followed by ASCII", "\xe0\x41\x42", "\\xe0AB"},
            {"a four-byte character cut short", "\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
            {"DEL and the last control byte", "\x7f\x1f", "\\x7f\\x1f"},
            {"space and tilde stay", " ~", " ~"},
    };
    for (const Row& row : rows) EXPECT_EQ(Printable(row.text), row.shown) << row.name;
}

TEST(TimelinePrinterTest, PriorityLettersAndVirtualTimes) {
    // Priorities 2 to 7 have letters; 1 and 8 lie just outside that range and give a question
    // mark.
    const std::string letters = {PriorityLetter(2), PriorityLetter(3), PriorityLetter(4), PriorityLetter(5),
                                 PriorityLetter(6), PriorityLetter(7), PriorityLetter(1), PriorityLetter(8)};
    EXPECT_EQ(letters, "VDIWEF??");
    EXPECT_EQ(FormatVirtualTime(0), "0.000s");
    EXPECT_EQ(FormatVirtualTime(6650000), "6.650s");
    // One microsecond past a whole millisecond is enough to switch to six decimals, so no part of
    // the time is rounded away.
    EXPECT_EQ(FormatVirtualTime(1000001), "1.000001s");
}

}  // namespace
}  // namespace vel::timeline
