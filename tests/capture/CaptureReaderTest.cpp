// The readers on every shape of capture: the threadtime line and its modifiers, the clock across a
// year's end, bad bytes and lines, bugreport sections, gzip and zip, and inputs that are no file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "CaptureReader.h"
#include "LineScanner.h"
#include "LogLine.h"
#include "ReferenceLines.h"
#include "StringSource.h"
#include "TempFolder.h"

namespace vel::logcat {
namespace {

// Drives the capture-reading code bottom up: first the parser of single lines, then the clock that
// turns their times into microseconds, the scanner that picks numbered lines out of raw bytes, the
// reader that makes messages, restarts and reconnections of them, and last whole files on disk.
// Nearly all tests walk a table whose rows hold an input and the expected outcome, with the row's
// name printed on failure. The scanner and the readers push what they find into small consumer
// classes that only record it, and fill a counts struct beside it, so a test compares both the
// callbacks and the totals.
struct ParseCase {
    const char* name;
    const char* line;
    // Rows with false here carry placeholders in the fields below, which the test does not
    // compare.
    bool parses;
    int64_t pid, tid;
    char priority;
    const char* tag;
    const char* message;
    // The time exactly as the line writes it, zone included, but without the uid column: "12-22
    // 21:49:55.123 +0100" keeps its zone, while the 1046 of a bugreport line is left out.
    const char* timeText;
};

// The accepted rows vary one element each around the plain threadtime line, and the refused rows
// break one. The pid rows mark the width limit of this parser: 12 digits are kept whole in 64
// bits, 13 make the line no threadtime line. Whether a pid of that width is acceptable is decided
// later, by the reader.
TEST(ThreadtimeLineTest, ParsesTheFormatAndItsModifiers) {
    const ParseCase cases[] = {
        {"threadtime", "12-22 21:49:55.123  1234  1240 D VelPerfCtrl: Perf Hint Init", true, 1234, 1240, 'D',
         "VelPerfCtrl", "Perf Hint Init", "12-22 21:49:55.123"},
        {"year and usec", "2026-12-22 21:49:55.123456  1234  1240 W VelPerfCtrl: x", true, 1234, 1240, 'W', "VelPerfCtrl",
         "x", "2026-12-22 21:49:55.123456"},
        {"epoch", "1766440195.123  77  78 E VelPerfCtrl: y", true, 77, 78, 'E', "VelPerfCtrl", "y", "1766440195.123"},
        {"monotonic, padded", "    12.500  77  78 I Tag: z", true, 77, 78, 'I', "Tag", "z", "12.500"},
        {"zone", "12-22 21:49:55.123 +0100  1234  1240 D VelPerfCtrl: m", true, 1234, 1240, 'D', "VelPerfCtrl", "m",
         "12-22 21:49:55.123 +0100"},
        {"uid column of a bugreport", "12-22 21:49:55.123  1046  1234  1240 D VelPerfCtrl: m", true, 1234, 1240, 'D',
         "VelPerfCtrl", "m", "12-22 21:49:55.123"},
        {"uid as a name", "12-22 21:49:55.123 mediacodec  1234  1240 D VelPerfCtrl: m", true, 1234, 1240, 'D',
         "VelPerfCtrl", "m", "12-22 21:49:55.123"},
        {"short tag padded", "12-22 21:49:55.123  1  2 I CCodec  : allocate", true, 1, 2, 'I', "CCodec", "allocate",
         "12-22 21:49:55.123"},
        {"empty message", "12-22 21:49:55.123  1  2 I Tag:", true, 1, 2, 'I', "Tag", "", "12-22 21:49:55.123"},
        {"a message that holds \": \"", "12-22 21:49:55.123  1  2 E VelPerfCtrl: a: b", true, 1, 2, 'E', "VelPerfCtrl",
         "a: b", "12-22 21:49:55.123"},
        {"a pid of 12 digits, kept whole", "12-22 21:49:55.123 123456789012  1240 D VelPerfCtrl: m", true,
         123456789012, 1240, 'D', "VelPerfCtrl", "m", "12-22 21:49:55.123"},
        {"a pid of 13 digits", "12-22 21:49:55.123 1234567890123  1240 D VelPerfCtrl: m", false, 0, 0, '?', "", "", ""},
        {"buffer banner", "--------- beginning of main", false, 0, 0, '?', "", "", ""},
        {"brief format", "D/VelPerfCtrl( 1234): Perf Hint Init", false, 0, 0, '?', "", "", ""},
        {"month 13", "13-22 21:49:55.123  1  2 D T: m", false, 0, 0, '?', "", "", ""},
        {"no fraction", "12-22 21:49:55  1  2 D T: m", false, 0, 0, '?', "", "", ""},
        {"two-digit fraction", "12-22 21:49:55.12  1  2 D T: m", false, 0, 0, '?', "", "", ""},
        {"no priority", "12-22 21:49:55.123  1  2 T: m", false, 0, 0, '?', "", "", ""},
        {"pid not a number", "12-22 21:49:55.123  x1  2 D T: m", false, 0, 0, '?', "", "", ""},
        {"cut after the time", "12-22 21:49:55.123", false, 0, 0, '?', "", "", ""},
        {"no colon after the tag", "12-22 21:49:55.123  1  2 D Tag message", false, 0, 0, '?', "", "", ""},
        {"empty", "", false, 0, 0, '?', "", "", ""},
    };
    for (const ParseCase& c : cases) {
        // A fresh line for each row, so a field the parser failed to set cannot pass with the
        // value of the row before.
        LogLine line;
        // An ASSERT, because the fields are worth comparing only when the verdict on the line is
        // right; the first wrong verdict ends the whole test.
        ASSERT_EQ(ParseThreadtime(c.line, line), c.parses) << c.name;
        if (!c.parses) continue;
        EXPECT_EQ(line.pid, c.pid) << c.name;
        EXPECT_EQ(line.tid, c.tid) << c.name;
        EXPECT_EQ(line.priority, c.priority) << c.name;
        EXPECT_EQ(line.tag, c.tag) << c.name;
        EXPECT_EQ(line.message, c.message) << c.name;
        EXPECT_EQ(line.timeText, c.timeText) << c.name;
    }
}

// Wraps a bare time in a minimal threadtime line, since the clock takes parsed lines and not text.
// The clock comes by reference and remembers what it has seen, so successive calls on one clock
// stand for successive lines of one capture. The check is an EXPECT because gtest's ASSERT macros
// return without a value and cannot be used in a function that returns one.
int64_t Micros(CaptureClock& clock, const char* text) {
    LogLine line;
    EXPECT_TRUE(ParseThreadtime(std::string(text) + "  1  1 D T: m", line)) << text;
    return clock.ToMicros(line);
}

// Checks differences between times of one clock, as a time without a year has no absolute value of
// its own. Each group below takes a new clock, so that the year settled by one group does not
// carry over into the next.
TEST(CaptureClockTest, KeepsTimeGoingAcrossTheYearsEnd) {
    constexpr int64_t kSecond = 1000000;
    CaptureClock clock;
    const int64_t before = Micros(clock, "12-31 23:59:59.500");
    // From 23:59:59.500 to 00:00:00.250 is 0.5 s plus 0.25 s, so 750000 microseconds. A clock that
    // left both dates in one year would give a step of nearly a year backwards instead.
    EXPECT_EQ(Micros(clock, "01-01 00:00:00.250") - before, kSecond * 3 / 4);
    // A late line of the old year, after the turn, stays in the old year.
    EXPECT_EQ(Micros(clock, "12-31 23:59:59.900") - before, kSecond * 4 / 10);
    // The leap day of a capture without a year is a date like any other.
    CaptureClock leap;
    // The distance has to be exactly one day: 29 February must neither be refused nor fall
    // together with 1 March.
    EXPECT_EQ(Micros(leap, "03-01 00:00:00.000") - Micros(leap, "02-29 00:00:00.000"), 86400 * kSecond);
    // A written year is used as it stands; usec and epoch keep their resolution.
    CaptureClock written;
    // One microsecond up to midnight and one after it. With the fraction cut to milliseconds the
    // result would not be 2.
    EXPECT_EQ(Micros(written, "2027-01-01 00:00:00.000001") - Micros(written, "2026-12-31 23:59:59.999999"), 2);
    // A written year going back (the clock set back) is not taken as the turn of a year.
    CaptureClock back;
    // From 2026-01-01 to 2027-01-01 are 365 days, and from there to 1 June 31 + 28 + 31 + 30 + 31
    // = 151 more. The sign is negative because a written year leaves nothing to guess: the time
    // really goes back.
    EXPECT_EQ(Micros(back, "2026-01-01 00:00:00.000") - Micros(back, "2027-06-01 00:00:00.000"),
              -(365 + 151) * 86400 * kSecond);
    CaptureClock epoch;
    // The three digits after the point are thousandths of a second, so 195.123 less 194.000 gives
    // 1.123 s, which is 1123000 microseconds.
    EXPECT_EQ(Micros(epoch, "1766440195.123") - Micros(epoch, "1766440194.000"), 1123000);
}

// One file can hold lines with and without a year, for instance when two captures are appended to
// each other. The year assumed for the first kind must then be brought in line with the written
// one, or the two halves would lie years apart.
TEST(CaptureClockTest, PutsYearlessAndWrittenYearsLinesOfOneFileOnOneTimeLine) {
    constexpr int64_t kSecond = 1000000, kHour = 3600 * kSecond;
    struct Case {
        const char* name;
        // The year from a bugreport's header, or 0 when there is none and the clock has to assume
        // one.
        int bugreportYear;
        std::vector<const char*> times;
        std::vector<int64_t> afterFirst;  // each time's distance from the first
    };
    // The expected distances show which year a year-less line has to land in. 12-31 23:59:59
    // followed by 2027-01-01 00:00:01 is 2 s, so the first line belongs to 2026. 02-28 23:00
    // followed by 2027-03-01 00:30 is one and a half hours, because 2027 has no 29 February; in a
    // leap year it would be a day more.
    const Case cases[] = {
        {"a year-less capture, then one with -v year", 0,
         {"12-22 21:00:00.000", "12-22 21:00:01.000", "2026-12-22 21:00:05.000", "2026-12-22 21:00:06.500"},
         {0, kSecond, 5 * kSecond, 6500000}},
        {"year-less lines after written ones take the written year", 0,
         {"12-22 21:00:00.000", "2026-12-22 21:00:05.000", "12-22 21:00:07.000"}, {0, 5 * kSecond, 7 * kSecond}},
        {"the written year begins across the year's end from the year-less lines", 0,
         {"12-31 23:59:59.000", "2027-01-01 00:00:01.000"}, {0, 2 * kSecond}},
        {"the written year's end, not the guessed one's leap day, counts", 0,
         {"02-28 23:00:00.000", "2027-02-28 23:30:00.000", "2027-03-01 00:30:00.000"}, {0, kHour / 2, 3 * kHour / 2}},
        {"a bugreport's year is no guess: its lines stay in it", 2026,
         {"12-22 21:00:00.000", "2026-12-22 21:00:05.000"}, {0, 5 * kSecond}},
        {"a capture days later stays days later", 0,
         {"12-22 21:00:00.000", "2026-12-25 21:00:00.000"}, {0, 72 * kHour}},
    };
    for (const Case& c : cases) {
        // One clock reads all times of a row in their order, as it would the lines of one file.
        CaptureClock clock(c.bugreportYear);
        std::vector<int64_t> distances;
        int64_t first = 0;
        for (size_t i = 0; i < c.times.size(); ++i) {
            const int64_t at = Micros(clock, c.times[i]);
            // Distances are taken from the first time, so the table does not depend on the
            // absolute year the clock settles on for lines that name none.
            if (i == 0) first = at;
            distances.push_back(at - first);
        }
        EXPECT_EQ(distances, c.afterFirst) << c.name;
    }
}

// Collects what the scanner hands on.
class Collect : public LineConsumer {
  public:
    // The text is copied into a string, so the record does not depend on how long the bytes behind
    // the view stay in place.
    void OnLine(uint64_t number, std::string_view text) override { lines.emplace_back(number, std::string(text)); }
    // With false the consumer is given only the lines that hold the searched text, which is what
    // the expected lists of the scanner tests contain; the others still count towards the line
    // numbers and totals.
    bool WantsEveryLine() const override { return false; }
    std::vector<std::pair<uint64_t, std::string>> lines;
};

struct ScanCase {
    const char* name;
    std::string text;
    std::vector<std::pair<uint64_t, std::string>> lines;  // handed on, with their numbers
    // Counts all lines of the input, among them the dropped overlong ones and an unfinished last
    // line: "a\nb..." without a final line end is 2.
    uint64_t total;
    uint64_t overlong;
};

// The line numbers handed on must be those of the whole input, so a line that is skipped, overlong
// or full of odd bytes still takes a number. In the 1 MiB row the dropped line is number 2 and the
// tagged one after it is 3.
TEST(LineScannerTest, HandsOnTaggedLinesWithTheirNumbersWhateverTheBytes) {
    const std::string tag = " D VelPerfCtrl: ";
    // Ten bytes over the limit before the tag even begins, so the line is overlong whether or not
    // the text after the x's is counted.
    const std::string huge(kMaxLineBytes + 10, 'x');
    // The length is given because a string built from the literal alone would end at the NUL and
    // hold just "a".
    const std::string nul("a\0b", 3);
    const std::vector<ScanCase> cases = {
        {"plain lines", "one\n2" + tag + "m\nthree\n", {{2, "2" + tag + "m"}}, 3, 0},
        {"CRLF line ends", "a\r\nb" + tag + "m\r\n", {{2, "b" + tag + "m"}}, 2, 0},
        {"a last line without its line end is cut, not read", "a\nb" + tag + "m", {}, 2, 0},
        {"NUL bytes and bytes that are not UTF-8", nul + "\n\xff\xfe" + tag + nul + "\n",
         {{2, "\xff\xfe" + tag + nul}}, 2, 0},
        {"a line over 1 MiB is counted once and dropped", "a\n" + huge + tag + "m\nb" + tag + "m\n",
         {{3, "b" + tag + "m"}}, 3, 1},
        {"an endless line at the end", "a" + tag + "m\n" + huge, {{1, "a" + tag + "m"}}, 2, 1},
        {"the tag twice on a line", "x" + tag + tag + "\n", {{1, "x" + tag + tag}}, 1, 0},
        {"empty input", "", {}, 0, 0},
    };
    for (const ScanCase& c : cases) {
        // The first size is larger than any text here, so the input can come in one piece. Seven
        // is shorter than the 11 letters of VelPerfCtrl, so no single piece can hold the searched
        // text and a match has to be found across pieces.
        for (size_t piece : {size_t{1} << 30, size_t{7}}) {
            if (piece == 7 && c.text.size() > 100000) continue;  // byte-sized pieces of a huge line: slow only
            StringSource source(c.text, piece);
            Collect collect;
            ScanCounts counts;
            ASSERT_TRUE(ScanLines(source, "VelPerfCtrl", collect, counts)) << c.name;
            // Compared inside EXPECT_TRUE, since EXPECT_EQ would print the lines themselves on a
            // failure, with their NUL and non-UTF-8 bytes or a megabyte of x's; the message gives
            // the two counts instead.
            EXPECT_TRUE(collect.lines == c.lines) << c.name << " in pieces of " << piece << ": " << collect.lines.size()
                                                  << " lines handed on, " << c.lines.size() << " expected";
            EXPECT_EQ(counts.lines, c.total) << c.name;
            EXPECT_EQ(counts.overlong, c.overlong) << c.name;
        }
    }
}

// Checks that numbering stays right when nearly all lines are passed over. Each round adds 30000
// filler lines of 46 bytes, about 1.4 MB, and then one tagged line, so the tagged lines come out
// as numbers 30001, 60002 and so on up to 150005.
TEST(LineScannerTest, CountsLinesAcrossBlocks) {
    // Tagged lines far apart, so that blocks split the text between them.
    std::string text;
    std::vector<std::pair<uint64_t, std::string>> expected;
    uint64_t number = 0;
    for (int block = 0; block < 5; ++block) {
        for (int i = 0; i < 30000; ++i, ++number) text += "12-22 21:00:00.000  1  1 I Other: filler line\n";
        // Raised before the line is recorded, because line numbers start at 1: after 30000 filler
        // lines the tagged one is 30001.
        ++number;
        expected.emplace_back(number, "tagged VelPerfCtrl " + std::to_string(block));
        text += expected.back().second + "\n";
    }
    StringSource source(text, 1 << 30);
    Collect collect;
    ScanCounts counts;
    ASSERT_TRUE(ScanLines(source, "VelPerfCtrl", collect, counts));
    EXPECT_EQ(collect.lines, expected);
    // The last tagged line ends the text, so its number is also the total, 150005.
    EXPECT_EQ(counts.lines, number);
}

TEST(LineScannerTest, ReadsOnlyTheSystemLogOfABugreport) {
    const std::string text =
            "========================================================\n"
            "== dumpstate: 2026-12-22 21:40:00\n"
            "------ KERNEL LOG (dmesg) ------\n"
            "x VelPerfCtrl kernel\n"
            "------ SYSTEM LOG (logcat -v threadtime -v printable -v uid -d *:v) ------\n"
            "a VelPerfCtrl system\n"
            "------ 0.1s was the duration of 'SYSTEM LOG' ------\n"
            "b VelPerfCtrl after\n"
            "------ SYSTEM LOG (logcat -v threadtime -d *:v) ------\n"
            "c VelPerfCtrl second\n";
    StringSource source(text, 1 << 30);
    Collect collect;
    ScanCounts counts;
    ASSERT_TRUE(ScanLines(source, "VelPerfCtrl", collect, counts));
    EXPECT_TRUE(counts.bugreport);
    EXPECT_EQ(counts.bugreportYear, 2026);
    EXPECT_EQ(collect.lines, (std::vector<std::pair<uint64_t, std::string>>{{6, "a VelPerfCtrl system"},
                                                                            {10, "c VelPerfCtrl second"}}));
}

// A bugreport shows itself by its first line that is not blank: a line past the longest is that
// first line too, and a banner after it makes no bugreport of the text.
TEST(LineScannerTest, AFirstLinePastTheLongestIsTheFirstLine) {
    ScanSizes sizes;
    // A small limit lets a short text lie exactly on it, one byte past it and far past it.
    sizes.maxLineBytes = 64;
    for (const size_t first : {size_t{64}, size_t{65}, size_t{200}}) {
        const std::string text = std::string(first, 'x') + "\n" +
                                 "========================================================\n"
                                 "== dumpstate: 2026-12-22 21:40:00\n"
                                 "a VelPerfCtrl line\n";
        StringSource source(text, 1 << 30);
        Collect collect;
        ScanCounts counts;
        ASSERT_TRUE(ScanLines(source, "VelPerfCtrl", collect, counts, sizes));
        // Were the text taken for a bugreport, the tagged line would be lost too, since no SYSTEM
        // LOG section ever opens; the last check of the loop relies on this.
        EXPECT_FALSE(counts.bugreport) << first;
        // The limit itself is still allowed, and the line end does not count towards it: 64 bytes
        // are a normal line, 65 are overlong.
        EXPECT_EQ(counts.overlong, first > 64 ? 1u : 0u) << first;
        EXPECT_EQ(collect.lines, (std::vector<std::pair<uint64_t, std::string>>{{4, "a VelPerfCtrl line"}})) << first;
    }
}

// What the reader hands on: each message with its line, each new boot and each reconnection.
class Record : public LibraryLineConsumer {
  public:
    // The three lists grow together, so the same index in each of them speaks of the same message.
    void OnLibraryLine(const LibraryLine& line) override {
        lines.emplace_back(line.number, std::string(line.text));
        pids.push_back(line.pid);
        times.push_back(line.timeUs);
    }
    // The number is that of the line at which the new boot shows, and the reason is kept as text
    // so that a test can check its wording.
    void OnRestart(uint64_t number, std::string_view why) override { restarts.emplace_back(number, std::string(why)); }
    void OnReconnect(uint64_t number, std::string_view why) override {
        reconnections.emplace_back(number, std::string(why));
    }
    // For a message joined from several lines, the number is that of its first line and the text
    // holds all its parts.
    std::vector<std::pair<uint64_t, std::string>> lines;
    std::vector<int64_t> pids;
    std::vector<int64_t> times;
    std::vector<std::pair<uint64_t, std::string>> restarts;
    std::vector<std::pair<uint64_t, std::string>> reconnections;
};

// The members with defaults come last, so a row can stop after the unrecognised count when it
// expects no joined messages, reconnections or disorder.
struct ReadCase {
    const char* name;
    std::string text;
    std::vector<uint64_t> lines;     // of the messages read
    std::vector<uint64_t> restarts;  // lines where a new boot shows
    // Lines that carry the controller's tag but whose text is no known message. They are counted
    // here and not handed on, so their numbers are missing from the list of messages.
    uint64_t unrecognised;
    uint64_t joined = 0;  // messages read from more than one line
    std::vector<uint64_t> reconnections = {};  // lines where the log shows it was reconnected
    uint64_t outOfOrder = 0;  // lines earlier than the latest before them (a small disorder)
};

// Builds one complete threadtime line of the controller with pid 5 and priority D. The final line
// end matters: without it the line would count as cut and not be read. A row that needs another
// priority or pid writes its line out by hand.
std::string Ctl(const std::string& time, const std::string& message, int tid = 5) {
    return time + "  5  " + std::to_string(tid) + " D VelPerfCtrl: " + message + "\n";
}

// Each row gives a whole capture and the numbers of the lines at which something must show. The
// rows come in groups: which part of a bugreport is read, when split messages are joined, when
// time going back is disorder or a new boot, when a repeated buffer banner is a reconnection, and
// how the long layout is read.
TEST(CaptureReaderTest, ReadsBugreportsCutLinesSplitMessagesAndNewBoots) {
    // Two messages the reader knows, so a line holding one of them goes missing only because of
    // where it stands and not because of its text.
    const std::string init = "Perf Hint Init", bound = "Perf Control is enabled";
    const std::string banner = "========================================================\n";
    const std::string sections = "------ SYSTEM LOG (logcat -v threadtime -v printable -v uid -d *:v) ------\n" +
                                 Ctl("12-22 21:00:00.000", init) +
                                 "------ 0.2s was the duration of 'SYSTEM LOG' ------\n"
                                 "------ EVENT LOG (logcat -b events -v threadtime -v printable -v uid -d *:v) ------\n" +
                                 Ctl("12-22 21:00:01.000", bound) +
                                 "------ RADIO LOG (logcat -b radio -v threadtime -v printable -v uid -d *:v) ------\n" +
                                 Ctl("12-22 21:00:02.000", bound);
    // The same time, pid, tid and priority for both parts of a split message. Parts are joined
    // only under an identical header and on neighbouring lines; the rows with tid 6 and with a
    // foreign line in between show both conditions failing.
    const std::string failed = "12-22 21:00:00.100  5  5 E VelPerfCtrl: ";
    // In the two size rows the opening words take 27 bytes, so the first part is exactly half the
    // longest line. A second part one byte shorter is joined, one of the full half is not, and
    // both then count as unrecognised. For time, one second back (21:00:05 to 21:00:04) is only
    // disorder, while 66 seconds back (21:00:06 to 20:59:00) is a new boot. Disorder is measured
    // against the latest time so far: after 10.000, both 9.000 and 9.500 count, and a second
    // 10.000 does not.
    const std::vector<ReadCase> cases = {
        {"a bugreport with a blank first line: its system log only", "\n" + banner + "== dumpstate: 2026-12-22\n" + sections,
         {5}, {}, 0},
        {"a bugreport whose system log is not its first section",
         banner + "------ KERNEL LOG (dmesg) ------\n" + Ctl("12-22 20:00:00.000", bound) + sections, {5}, {}, 0},
        {"blank lines, then a bugreport whose first section is another",
         "\n\r\n" + banner + "------ KERNEL LOG (dmesg) ------\n" + Ctl("12-22 20:00:00.000", bound) + sections, {7}, {},
         0},
        {"a bugreport text without its header, the system log further on",
         "some preface\n" + sections, {3}, {}, 0},
        {"a last line cut mid-write is not read",
         Ctl("12-22 21:00:00.000", init) + "12-22 21:00:00.100  5  5 D VelPerfCtrl: Power hint is set successfully with Hint ID - 53",
         {1}, {}, 0},
        {"a message split over two lines with one header is one message",
         Ctl("12-22 21:00:00.000", init) + failed + "Failed to open /vendor/lib64/libperf\n" + failed +
                 "client.so, Error: \"dlopen failed\"\n" + Ctl("12-22 21:00:00.200", bound),
         {1, 2, 4}, {}, 0, 1},
        {"two parts that together are one byte short of the longest line are joined",
         failed + "Failed to open /a, Error: \"" + std::string(kMaxLineBytes / 2 - 27, 'a') + "\n" + failed +
                 std::string(kMaxLineBytes / 2 - 1 - 1, 'b') + "\"\n",
         {1}, {}, 0, 1},
        {"two parts that together reach the longest line are not: the rest is dropped",
         failed + "Failed to open /a, Error: \"" + std::string(kMaxLineBytes / 2 - 27, 'a') + "\n" + failed +
                 std::string(kMaxLineBytes / 2 - 1, 'b') + "\"\n",
         {}, {}, 2},
        {"lines of another header are not joined",
         failed + "Failed to open /vendor/lib64/libperf\n" + "12-22 21:00:00.100  5  6 E VelPerfCtrl: client.so, Error: \"x\"\n" +
                 Ctl("12-22 21:00:00.200", bound),
         {3}, {}, 2},
        {"a message after an unknown line with its header is read alone",
         failed + "a message of another version\n" + failed + "Perf library path does not exist\n", {2}, {}, 1},
        {"lines a line apart are not joined",
         failed + "Failed to open /a\n" + "12-22 21:00:00.100  7  7 I Other: x\n" + failed + "b, Error: \"c\"\n", {}, {}, 2},
        {"small disorder of merged buffers is no new boot",
         Ctl("12-22 21:00:05.000", init) + Ctl("12-22 21:00:04.000", bound) + Ctl("12-22 21:00:06.000", bound), {1, 2, 3},
         {}, 0, 0, {}, 1},
        {"each line before the latest is out of order, not only the one after it",
         Ctl("12-22 21:00:10.000", init) + Ctl("12-22 21:00:09.000", bound) + Ctl("12-22 21:00:09.500", bound) +
                 Ctl("12-22 21:00:10.000", bound),
         {1, 2, 3, 4}, {}, 0, 0, {}, 2},
        {"the time going back further is a new boot",
         Ctl("12-22 21:00:05.000", init) + Ctl("12-22 21:00:06.000", bound) + Ctl("12-22 20:59:00.000", init) +
                 Ctl("12-22 20:59:01.000", bound),
         {1, 2, 3, 4}, {3}, 0},
        {"a buffer beginning again and the time going back a little is a reconnection, no new boot",
         "--------- beginning of main\n" + Ctl("12-22 21:00:05.000", init) + "--------- beginning of system\n" +
                 Ctl("12-22 21:00:04.900", bound) + "--------- beginning of main\n" + Ctl("12-22 21:00:04.500", init),
         {2, 4, 6}, {}, 0, 0, {5}, 1},
        {"a buffer beginning again at the same time is a reconnection",
         "--------- beginning of main\n" + Ctl("12-22 21:00:05.000", init) + "--------- beginning of system\n" +
                 Ctl("12-22 21:00:05.000", bound) + "--------- beginning of main\n" + Ctl("12-22 21:00:05.000", init),
         {2, 4, 6}, {}, 0, 0, {5}},
        {"adb reconnected after a reboot: the buffer begins again days later",
         "--------- beginning of main\n" + Ctl("12-22 21:00:05.000", init) + "--------- beginning of main\n" +
                 Ctl("12-31 08:00:00.000", init),
         {2, 4}, {}, 0, 0, {3}},
        {"adb reconnected without a reboot: the buffer read again from its start is no new boot as well",
         "--------- beginning of main\n" + Ctl("12-22 21:00:05.000", init) + Ctl("12-22 21:10:00.000", bound) +
                 "--------- beginning of main\n" + Ctl("12-22 21:00:05.000", init) + Ctl("12-22 21:10:00.000", bound),
         {2, 3, 5, 6}, {}, 0, 0, {4}},
        {"each reconnection begins the buffers afresh: a buffer after it is no second reconnection",
         "--------- beginning of main\n--------- beginning of system\n" + Ctl("12-22 21:00:05.000", init) +
                 "--------- beginning of main\n" + Ctl("12-22 21:00:06.000", init) +
                 "--------- beginning of system\n" + Ctl("12-22 21:00:07.000", bound),
         {3, 5, 7}, {}, 0, 0, {4}},
        {"logcat's switch to another buffer is no reconnection",
         "--------- beginning of main\n" + Ctl("12-22 21:00:05.000", init) + "--------- switch to main\n" +
                 Ctl("12-22 21:00:06.000", bound),
         {2, 4}, {}, 0},
        {"long entries: a message of one line is not joined, one split over two is",
         "[ 12-22 21:00:00.000  5:  5 D/VelPerfCtrl ]\n" + init + "\n\n[ 12-22 21:00:00.100  5:  5 E/VelPerfCtrl ]\n"
                 "Failed to open /vendor/lib64/libperf\nclient.so, Error: \"dlopen failed\"\n\n",
         {1, 4}, {}, 0, 1},
        {"a line of another layout inside a long entry is a line of its message (the two unknown), not one of its own",
         "[ 12-22 21:00:00.000  5:  5 D/VelPerfCtrl ]\n" + init + "\n" + Ctl("12-22 21:00:00.100", bound) + "\n" +
                 "[ 12-22 21:00:00.200  5:  5 D/VelPerfCtrl ]\n" + bound + "\n\n",
         {5}, {}, 1},
        {"the monotonic clock starting again is a new boot",
         "  120.000  5  5 D VelPerfCtrl: " + init + "\n" + "  121.000  5  5 D VelPerfCtrl: " + bound + "\n" +
                 "    3.000  5  5 D VelPerfCtrl: " + init + "\n",
         {1, 2, 3}, {3}, 0},
        {"after a new boot the time is measured from the new one",
         Ctl("12-22 21:00:05.000", init) + Ctl("12-22 20:00:00.000", init) + Ctl("12-22 20:00:01.000", bound), {1, 2, 3},
         {2}, 0},
    };
    for (const ReadCase& c : cases) {
        // Each row is read twice with the input divided differently, and both runs must meet the
        // same expectations: how the bytes arrive must not show in the messages, numbers or
        // counts.
        for (const std::vector<size_t>& pieces : {std::vector<size_t>{}, std::vector<size_t>{3}}) {
            reference::PieceSource source(c.text, pieces);
            Record record;
            CaptureCounts counts;
            std::string error;
            // Read is expected even of the rows that hand on no message at all: it is enough that
            // the capture has lines in a known layout.
            ASSERT_EQ(ReadFrom(source, record, counts, error), ReadResult::Read) << c.name << ": " << error;
            std::vector<uint64_t> lines, restarts, reconnections;
            // The table holds line numbers only, so the texts and reasons recorded beside them are
            // dropped here; a later test checks their wording.
            for (const auto& line : record.lines) lines.push_back(line.first);
            for (const auto& restart : record.restarts) restarts.push_back(restart.first);
            for (const auto& reconnection : record.reconnections) reconnections.push_back(reconnection.first);
            EXPECT_EQ(lines, c.lines) << c.name;
            EXPECT_EQ(restarts, c.restarts) << c.name;
            // The counter and the callbacks are reported separately, so they are checked against
            // the same list to keep them in step.
            EXPECT_EQ(counts.restarts, c.restarts.size()) << c.name;
            EXPECT_EQ(reconnections, c.reconnections) << c.name;
            EXPECT_EQ(counts.reconnections, c.reconnections.size()) << c.name;
            EXPECT_EQ(counts.unrecognised, c.unrecognised) << c.name;
            EXPECT_EQ(counts.joined, c.joined) << c.name;
            EXPECT_EQ(counts.outOfOrder, c.outOfOrder) << c.name;
        }
    }
}

// The line parser alone accepts a pid of 12 digits, so the reader has to turn it away. The limit
// is the largest value of a 32-bit pid_t: 2147483647 is read whole and 2147483648 is refused. A
// tid is held to the same limit, and each layout gets its own row because each writes the ids in a
// different place.
TEST(CaptureReaderTest, RefusesALineWhosePidNoPidTHoldsInEveryLayout) {
    const std::string init = "Perf Hint Init";
    struct Case {
        const char* name;
        std::string text;
        // Holds the pid of the good line only. A pid cut down to 32 bits instead of refused would
        // show up here as an additional, wrong number.
        std::vector<int64_t> pids;  // of the lines read
        uint64_t refused;
    };
    const Case cases[] = {
        {"threadtime, a 12-digit pid", Ctl("12-22 21:00:00.000", init) +
                                               "12-22 21:00:01.000 123456789012  6 D VelPerfCtrl: " + init + "\n",
         {5}, 1},
        {"threadtime, a 12-digit tid", Ctl("12-22 21:00:00.000", init) +
                                               "12-22 21:00:01.000  6 123456789012 D VelPerfCtrl: " + init + "\n",
         {5}, 1},
        {"threadtime, the widest pid a pid_t holds is read whole",
         "12-22 21:00:01.000 2147483647  6 D VelPerfCtrl: " + init + "\n" +
                 "12-22 21:00:02.000 2147483648  6 D VelPerfCtrl: " + init + "\n",
         {2147483647}, 1},
        {"time", "12-22 21:00:00.000 D/VelPerfCtrl( 7): " + init + "\n12-22 21:00:01.000 D/VelPerfCtrl(123456789012): " +
                         init + "\n",
         {7}, 1},
        {"brief", "D/VelPerfCtrl( 7): " + init + "\nD/VelPerfCtrl(123456789012): " + init + "\n", {7}, 1},
        {"process", "D( 7) " + init + "  (VelPerfCtrl)\nD(123456789012) " + init + "  (VelPerfCtrl)\n", {7}, 1},
        {"thread", "D( 7: 8) " + init + "\nD(123456789012: 8) " + init + "\n", {7}, 1},
        {"long", "[ 12-22 21:00:00.000  7: 8 D/VelPerfCtrl ]\n" + init + "\n\n[ 12-22 21:00:01.000 123456789012: 8 "
                 "D/VelPerfCtrl ]\n" + init + "\n\n",
         {7}, 1},
        {"another tag's wide pid is not the controller's", Ctl("12-22 21:00:00.000", init) +
                                                                 "12-22 21:00:01.000 123456789012  6 D Other: " + init +
                                                                 "\n",
         {5}, 0},
    };
    for (const Case& c : cases) {
        reference::PieceSource source(c.text, {});
        Record record;
        CaptureCounts counts;
        std::string error;
        ASSERT_EQ(ReadFrom(source, record, counts, error), ReadResult::Read) << c.name << ": " << error;
        EXPECT_EQ(record.pids, c.pids) << c.name;
        EXPECT_EQ(counts.wideIds, c.refused) << c.name;
        // A refused line is counted once, as a wide id, and not a second time as an unknown
        // message.
        EXPECT_EQ(counts.unrecognised, 0u) << c.name;
    }
}

// Four lines cover all three cases: 1 and 2 are the halves of one message, 3 lies an hour earlier
// and so begins a new boot, and 4 breaks off in "Pow" without a line end. Two messages remain.
TEST(CaptureReaderTest, SaysWhatItJoinedCutAndWhyABootIsNew) {
    const std::string failed = "12-22 21:00:00.100  5  5 E VelPerfCtrl: ";
    const std::string text = failed + "Failed to open /vendor/lib64/libperf\n" + failed + "client.so, Error: \"x\"\n" +
                             Ctl("12-22 20:00:00.000", "Perf Hint Init") + "12-22 20:00:00.100  5  5 D VelPerfCtrl: Pow";
    reference::PieceSource source(text, {});
    Record record;
    CaptureCounts counts;
    std::string error;
    ASSERT_EQ(ReadFrom(source, record, counts, error), ReadResult::Read) << error;
    // An ASSERT, since the next line indexes the list; the same goes for the restarts further
    // down.
    ASSERT_EQ(record.lines.size(), 2u);
    // The parts are joined with a line end between them, even though the path was broken in the
    // middle, so whoever reads the message has to allow for it there.
    EXPECT_EQ(record.lines[0].second, "Failed to open /vendor/lib64/libperf\nclient.so, Error: \"x\"");
    EXPECT_EQ(counts.joined, 1u);
    EXPECT_EQ(counts.scan.cut, 1u);
    // The cut line is not read but still counts as a line of the input.
    EXPECT_EQ(counts.scan.lines, 4u);
    ASSERT_EQ(record.restarts.size(), 1u);
    // Names the time before the step first and the earlier one after it, both as the log writes
    // them.
    EXPECT_EQ(record.restarts[0].second, "the time goes back from 12-22 21:00:00.100 to 12-22 20:00:00.000");
}

// Here the absolute time is checked, not a distance: the header's 2027 must give the year-less
// line the same microseconds as a line that writes 2027 itself.
TEST(CaptureReaderTest, PlacesABugreportsLinesInTheYearOfItsHeader) {
    const std::string text = "========================================================\n"
                             "== dumpstate: 2027-03-01 10:00:00\n"
                             "------ SYSTEM LOG (logcat -v threadtime -d *:v) ------\n" +
                             Ctl("02-28 23:00:00.000", "Perf Hint Init");
    reference::PieceSource source(text, {});
    Record record;
    CaptureCounts counts;
    std::string error;
    ASSERT_EQ(ReadFrom(source, record, counts, error), ReadResult::Read) << error;
    LogLine written;
    ASSERT_TRUE(ParseLogLine("2027-02-28 23:00:00.000  5  5 D T: m", written));
    CaptureClock clock;
    EXPECT_EQ(counts.scan.bugreportYear, 2027);
    EXPECT_EQ(counts.originUs, clock.ToMicros(written));

    // A header line inside a section is a line of the log, not the bugreport's year: after a
    // section began, before the system log or in it.
    for (const std::string& section : {std::string("------ SYSTEM LOG (logcat -v threadtime -d *:v) ------\n"),
                                       std::string("------ KERNEL LOG (dmesg) ------\n")}) {
        // The banner still makes the text a bugreport, but a section has begun before the
        // dumpstate line, so that line is log content. The second SYSTEM LOG header makes sure a
        // readable section follows in both variants.
        const std::string inside = "========================================================\n" + section +
                                   "== dumpstate: 2027-03-01 00:00:05\n" +
                                   "------ SYSTEM LOG (logcat -v threadtime -d *:v) ------\n" +
                                   Ctl("02-28 23:59:59.000", "Perf Hint Init");
        reference::PieceSource again(inside, {});
        CaptureCounts late;
        Record lines;
        ASSERT_EQ(ReadFrom(again, lines, late, error), ReadResult::Read) << error;
        // 0 means no year was found. The one line read below shows that the system log was still
        // recognised.
        EXPECT_EQ(late.scan.bugreportYear, 0) << section;
        EXPECT_EQ(lines.lines.size(), 1u) << section;
    }
}

TEST(CaptureReaderTest, TakesTheOriginFromTheFirstLineInAKnownLayout) {
    // A line cut after its priority is no line: the origin is the next one's time.
    const std::string text = "12-22 22:09:00.000 100 100 D\n" + Ctl("12-22 22:10:00.000", "Perf Hint Init");
    reference::PieceSource source(text, {});
    Record record;
    CaptureCounts counts;
    std::string error;
    ASSERT_EQ(ReadFrom(source, record, counts, error), ReadResult::Read) << error;
    // The skipped line is a minute earlier, so taking it by mistake would show as 22:09 here.
    EXPECT_EQ(counts.origin, "12-22 22:10:00.000");
    EXPECT_EQ(counts.layout, LogLayout::Threadtime);
}

// Reading real files through OpenCapture.
class Files : public TempFolder {
  public:

};

// Keeps only the messages and leaves the other callbacks at their defaults, which is enough to
// count what a file yields.
class Lines : public LibraryLineConsumer {
  public:
    void OnLibraryLine(const LibraryLine& line) override { texts.emplace_back(line.text); }
    std::vector<std::string> texts;
};

// Four lines, of which two are the controller's, hence the 2 expected of each readable file below.
// The banner takes the first 28 bytes, so substr(28) gives the log without it.
const std::string kLog = "--------- beginning of main\n"
                         "12-22 21:00:00.000  5  5 D VelPerfCtrl: Perf Hint Init\n"
                         "12-22 21:00:00.001  5  6 I Other: noise\n"
                         "12-22 21:00:00.002  5  5 D VelPerfCtrl: Perf Control is enabled\n";

struct FileCase {
    const char* name;
    // A function and not a finished path, because the file has to be made inside the folder of the
    // running fixture; the test calls it just before reading.
    std::function<std::string(Files&)> make;  // the path to read
    bool readable;
    const char* error;  // part of the reason when not readable
    size_t library;  // lines of the controller handed on, when readable
};

// Each row makes its own file and states either how many controller lines it yields or a part of
// the reason for refusing it. Archives are told apart from text by content as well as structure,
// so damaged ones must end in a reason that names the zip or gzip and not be read as text.
TEST_F(Files, ReadsEveryFormatAndRefusesWhatIsNoCapture) {
    const std::vector<FileCase> cases = {
        {"plain text", [](Files& f) { return f.Write("log.txt", kLog); }, true, "", 2},
        {"gzip", [](Files& f) { return f.Archive("log.txt.gz", {{"data", kLog}}, true); }, true, "", 2},
        {"zip named by main_entry.txt",
         [](Files& f) {
             // The decoy's name alone would make it the bugreport, and it comes first in the
             // archive. It holds no log line, so the row passes only if main_entry.txt decides.
             // The name in there is followed by a line end, which must not become part of it.
             return f.Archive("br.zip", {{"bugreport-a.txt", "decoy"}, {"main_entry.txt", "report.txt\n"},
                                         {"report.txt", kLog}},
                              false);
         },
         true, "", 2},
        {"main_entry.txt naming a zip inside the zip, which is no text",
         [](Files& f) {
             std::ifstream in(f.Archive("inner.zip", {{"bugreport-a.txt", kLog}}, false), std::ios::binary);
             // The extra parentheses around the first iterator are needed: without them C++ takes
             // the line for the declaration of a function. The same form recurs in the rows below.
             const std::string inner((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             return f.Archive("br.zip", {{"main_entry.txt", "inner.zip\n"}, {"inner.zip", inner}}, false);
         },
         false, "the bugreport entry inner.zip is a zip, not text", 0},
        {"a bugreport entry of binary bytes",
         [](Files& f) { return f.Archive("br.zip", {{"bugreport-a.txt", std::string("\x7f" "ELF\0\0\0", 7)}}, false); },
         false, "the bugreport entry bugreport-a.txt is binary data, not text", 0},
        {"zip without main_entry.txt",
         [](Files& f) { return f.Archive("br.zip", {{"FS/x.txt", "x"}, {"bugreport-dev-2026.txt", kLog}}, false); },
         true, "", 2},
        {"zip without a bugreport", [](Files& f) { return f.Archive("br.zip", {{"notes.txt", kLog}}, false); }, false,
         "holds no bugreport text", 0},
        {"truncated zip",
         [](Files& f) {
             std::ifstream in(f.Archive("whole.zip", {{"bugreport-a.txt", kLog}}, false), std::ios::binary);
             std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             // A zip entry begins with a header of 30 bytes followed by its name, here 15 letters,
             // so 40 bytes end inside the name. The central directory at the end of the file is
             // gone as well.
             return f.Write("cut.zip", bytes.substr(0, 40));
         },
         false, "zip", 0},
        {"a zip's four magic bytes alone", [](Files& f) { return f.Write("magic.zip", std::string("PK\x03\x04", 4)); },
         false, "corrupt zip: no end of central directory record", 0},
        {"zip whose entry data is damaged",
         [](Files& f) {
             std::string text;
             // The changing number keeps the text from compressing to almost nothing, so that
             // bytes 200 to 259, altered below, lie within the compressed data.
             for (int i = 0; i < 2000; ++i) text += kLog.substr(28) + std::to_string(i * 7919) + "\n";
             std::ifstream in(f.Archive("whole.zip", {{"bugreport-a.txt", text}}, false), std::ios::binary);
             std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             // XOR with a value other than zero changes each of the 60 bytes for certain. The
             // directory at the end stays whole, so the damage shows only when the entry is
             // inflated.
             for (size_t at = 200; at < 260; ++at) bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
             return f.Write("damaged.zip", bytes);
         },
         false, "corrupt zip", 0},
        {"gzip cut inside its stream",
         [](Files& f) {
             std::string text;
             for (int i = 0; i < 2000; ++i) text += kLog.substr(28) + std::to_string(i * 7919) + "\n";
             std::ifstream in(f.Archive("whole.gz", {{"data", text}}, true), std::ios::binary);
             std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             // The first half keeps the gzip header intact but loses the end of the stream, so the
             // break is met only after some text has already come out.
             return f.Write("cut.gz", bytes.substr(0, bytes.size() / 2));
         },
         false, "gzip", 0},
        // unzip -t reads it too: a size the headers claim bounds nothing, the data is read as it inflates.
        {"zip entry declaring far more than it holds",
         [](Files& f) {
             std::ifstream in(f.Archive("whole.zip", {{"bugreport-a.txt", kLog}}, false), std::ios::binary);
             std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             // The uncompressed size of the local header and of the central directory's record.
             const std::string huge = "\xf0\xff\xff\xff";
             // Little-endian for 4294967280, close to the 4 GiB that the field can express. It
             // stays below 0xffffffff, which in a zip means that the real size stands in a zip64
             // field.
             bytes.replace(22, 4, huge);
             // The signature of a central directory record; its uncompressed size lies 24 bytes
             // in, against 22 in the local header. Both are changed so that the two headers still
             // agree.
             const size_t central = bytes.find("PK\x01\x02");
             if (central != std::string::npos) bytes.replace(central + 24, 4, huge);
             return f.Write("bomb.zip", bytes);
         },
         true, "", 2},
        {"gzip magic and garbage", [](Files& f) { return f.Write("bad.gz", std::string("\x1f\x8b\x08garbage", 10)); },
         false, "gzip", 0},
        {"missing file", [](Files& f) { return f.mDir + "/none.txt"; }, false, "No such file", 0},
        {"directory", [](Files& f) { return f.mDir; }, false, "is a directory", 0},
        {"FIFO nobody writes to",
         [](Files& f) {
             const std::string path = f.mDir + "/fifo";
             // Opening a FIFO for reading normally waits until someone opens it for writing.
             // Nobody does here, so the read has to come back by itself and report an input
             // without lines; otherwise the test would hang.
             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
             return path;
         },
         false, "no line in a format vel_logcat reads", 0},
        {"empty file", [](Files& f) { return f.Write("empty.txt", ""); }, false, "no line in a format vel_logcat reads",
         0},
    };
    for (const FileCase& c : cases) {
        Lines lines;
        CaptureCounts counts;
        std::string error;
        const ReadResult result = ReadCapture(c.make(*this), lines, counts, error);
        EXPECT_EQ(result == ReadResult::Read, c.readable) << c.name << ": " << error;
        // The wrong verdict has been reported just above, and a file that was read has no reason
        // to compare.
        if (result == ReadResult::Read && !c.readable) continue;
        if (!c.readable) {
            // Only a part of the reason is looked for, so the words around it may change without
            // breaking the table.
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        }
        // A capture that breaks off has handed on the lines before the break: those count.
        if (c.readable) {
            EXPECT_EQ(lines.texts.size(), c.library) << c.name;
        }
    }
}

// Adds to the four lines of the log one of each kind that is counted: an unknown text, a known
// message 1 ms earlier than the line before it, binary noise without the tag, and an overlong
// line.
TEST_F(Files, CountsWhatItSkips) {
    const std::string text = kLog +
                             "12-22 21:00:00.003  5  5 D VelPerfCtrl: a text of another version\n"
                             "12-22 21:00:00.002  5  5 W VelPerfCtrl: PerfController: Session (3) has already been "
                             "removed from PerfController\n"
                             "binary \x01\x02 noise\n" +
                             "12-22 21:00:00.004  5  5 D VelPerfCtrl: " + std::string(3 << 19, 'x') + "\n";
    Lines lines;
    CaptureCounts counts;
    std::string error;
    ASSERT_EQ(ReadCapture(Write("log.txt", text), lines, counts, error), ReadResult::Read);
    EXPECT_EQ(counts.scan.lines, 8u);
    EXPECT_EQ(counts.scan.overlong, 1u);
    // The two messages of the log and the session warning. The overlong line carries the tag but
    // counts neither here nor as unrecognised, since it is dropped before its text is looked at.
    EXPECT_EQ(counts.library, 3u);
    EXPECT_EQ(counts.unrecognised, 1u);
    EXPECT_EQ(counts.outOfOrder, 1u);
    // The origin comes from the first line with a time; the banner above it has none.
    EXPECT_EQ(counts.origin, "12-22 21:00:00.000");
}

}  // namespace
}  // namespace vel::logcat
