// Every layout logcat writes, with its modifiers in many mixes: one set of controller lines with
// one planted contradiction, written out in each, must give exactly that contradiction through
// the check (or be refused); the parser's fields per layout; and the lines a reader must not take.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CaptureReader.h"
#include "LogLine.h"
#include "PolicyCheck.h"
#include "ReferenceLines.h"

namespace vel::logcat {
namespace {

// Builds a small log in many mixes of logcat's layouts and modifiers, reads it back through
// ReadFrom into a PolicyCheck, and expects one contradiction at a known line. A Mix chooses the
// form and kEntries holds the content; Write joins them, calling Lines for an entry, which builds
// its columns with Time, Number and Padded. Write also notes the line number of the planted entry
// and the count of controller entries, for the first test to compare with the results. The other
// tests call ParseLogLine and WithoutColor directly on single lines.
struct Mix {
    const char* name;
    const char* layout;  // logcat's -v name
    // Time lets nsec win over usec and epoch over monotonic, and with either of those clocks year
    // has no effect. These flags change nothing in brief, process, thread, tag and raw, because
    // Lines asks for a time only in threadtime, long and time.
    bool year = false, usec = false, nsec = false, zone = false, epoch = false, monotonic = false;
    const char* uid = nullptr;  // the uid column as written, or none
    bool color = false;
    // Comes after the colour reset. Whichever characters it holds, the reader must count them as
    // one line end, because the expected line number assumes so.
    const char* lineEnd = "\n";
};

struct Entry {
    // Must stay below 60000: Time puts the whole seconds straight into the seconds field behind a
    // fixed 22:10, with no carry into the minutes.
    int64_t ms;  // after 2026-12-22 22:10:00.000
    int pid, tid;
    char priority;
    const char* tag;
    const char* message;
};

// Controller lines of one process among other tags and processes; the second hint applied is
// the contradiction (a total of 70 fps cannot take the low-rate hint).
const Entry kEntries[] = {
    {0, 2480, 2480, 'D', "VelPerfCtrl", "Perf Hint Init"},
    {1, 612, 640, 'I', "ActivityManager", "Start proc 2480:com.example.player/u0a77"},
    {3, 2480, 2480, 'D', "VelPerfCtrl", "Perf Control is enabled"},
    {20, 2480, 2497, 'D', "VelPerfCtrl", "PerfController: Enrolling session - 5 for perfController analysis"},
    {21, 2480, 2498, 'D', "VelPerfCtrl", "PerfController: Enrolling session - 6 for perfController analysis"},
    {90, 2480, 2497, 'D', "VelPerfCtrl", "PerfController: Updated session (5) fps info to 20.000000"},
    {110, 2480, 2501, 'I', "BufferQueueProducer", "connect: api=3"},
    {140, 2480, 2498, 'D', "VelPerfCtrl", "PerfController: Updated session (6) fps info to 20.000000"},
    {140, 2480, 2498, 'D', "VelPerfCtrl", "Power hint is set successfully with Hint ID - 5378"},
    {1500, 2480, 2498, 'D', "VelPerfCtrl", "PerfController: Updated session (6) fps info to 60.000000"},
    {1500, 2480, 2498, 'D', "VelPerfCtrl", "Perf Lock is released for HintID - 5378"},
    {2400, 903, 903, 'W', "CCodec", "query failed after returning 12 values (BAD_INDEX)"},
    {2500, 2480, 2497, 'D', "VelPerfCtrl", "PerfController: Updated session (5) fps info to 50.000000"},
    {2500, 2480, 2497, 'D', "VelPerfCtrl", "Power hint is set successfully with Hint ID - 5378"},
    {3000, 2480, 2480, 'I', "MediaCodec", "[c2.vel.avc.decoder] flushing"},
};
// An index from 0, so an entry inserted above it must move it. The first hint, at index 8, has the
// same text, so the check must tell the two apart by what came before: rates of 20 and 20 there,
// against 50 for session 5 and 60 for session 6 here.
constexpr size_t kContradiction = 13;  // the entry the check must report
constexpr int64_t kEpochOfStart = 1797977400;  // 2026-12-22 22:10:00 UTC

// With left set, the spaces go after the text, otherwise before it. Text already as wide comes
// back whole, and that early return also keeps the unsigned subtraction from wrapping round. At
// width 8 CCodec gains two spaces, while VelPerfCtrl, with 11 letters, stays as it is.
std::string Padded(const std::string& text, size_t width, bool left) {
    if (text.size() >= width) return text;
    const std::string pad(width - text.size(), ' ');
    return left ? text + pad : pad + text;
}

std::string Number(int value) { return Padded(std::to_string(value), 5, false); }

// For 1500 ms, year with usec and zone gives 2026-12-22 22:10:01.500000 +0000, and epoch gives
// 1797977401.500. Monotonic gives 1235.500 behind one space, since the seconds fill at least five
// columns.
std::string Time(const Mix& mix, int64_t ms) {
    char text[64];
    const int64_t fraction = ms % 1000;
    // The width here and the scale below must be chosen alike. The leading zeros matter: 20 ms has
    // to read .020, because .20 would be 200 ms.
    std::string digits = mix.nsec ? "%09lld" : mix.usec ? "%06lld" : "%03lld";
    const long long scaled = static_cast<long long>(mix.nsec ? fraction * 1000000 : mix.usec ? fraction * 1000 : fraction);
    char fractionText[16];
    std::snprintf(fractionText, sizeof(fractionText), digits.c_str(), scaled);
    if (mix.epoch || mix.monotonic) {
        const long long seconds = static_cast<long long>((mix.epoch ? kEpochOfStart : 1234) + ms / 1000);
        std::snprintf(text, sizeof(text), "%5lld.%s", seconds, fractionText);
    } else {
        const int64_t second = ms / 1000;
        std::snprintf(text, sizeof(text), "%s12-22 22:10:%02lld.%s", mix.year ? "2026-" : "",
                      static_cast<long long>(second), fractionText);
    }
    return std::string(text) + (mix.zone ? " +0000" : "");
}

// The lines logcat writes for one entry in the mix's layout.
std::vector<std::string> Lines(const Mix& mix, const Entry& entry) {
    const std::string layout = mix.layout, tag = entry.tag, message = entry.message;
    const std::string priority(1, entry.priority);
    const std::string uid = mix.uid ? Padded(mix.uid, 5, false) : "";
    const std::string pid = Number(entry.pid), tid = Number(entry.tid);
    // Inside parentheses or brackets a colon joins the uid to the pid, while threadtime sets it
    // apart with a space. So two numbers in parentheses can be uid and pid, or pid and tid.
    const std::string uidColon = mix.uid ? uid + ":" : "";
    if (layout == "threadtime")
        return {Time(mix, entry.ms) + " " + (mix.uid ? uid + " " : "") + pid + " " + tid + " " + priority + " " +
                Padded(tag, 8, true) + ": " + message};
    // One entry takes three lines here: header, message and a blank one. The reader has to join
    // the header to the line below it to get one controller message.
    if (layout == "long")
        return {"[ " + Time(mix, entry.ms) + " " + uidColon + pid + ":" + tid + " " + priority + "/" +
                        Padded(tag, 8, true) + " ]",
                message, ""};
    if (layout == "time")
        return {Time(mix, entry.ms) + " " + priority + "/" + Padded(tag, 8, true) + "(" + uidColon + pid + "): " + message};
    if (layout == "brief") return {priority + "/" + Padded(tag, 8, true) + "(" + uidColon + pid + "): " + message};
    if (layout == "process") return {priority + "(" + uidColon + pid + ") " + message + "  (" + tag + ")"};
    if (layout == "thread") return {priority + "(" + uidColon + pid + ":" + tid + ") " + message};
    if (layout == "tag") return {priority + "/" + Padded(tag, 8, true) + ": " + message};
    return {message};  // raw
}

struct Written {
    std::string text;
    uint64_t contradictionLine = 0;
    // Counts entries by the tag in the table, so the 11 of 15 also holds for long and for thread,
    // which writes no tag.
    size_t controllerLines = 0;
};

Written Write(const Mix& mix) {
    Written out;
    uint64_t number = 0;
    // All text is added through here, so number stays in step with it. Blank lines get no colour,
    // which leaves the separator of the long layout empty but for its line end.
    auto add = [&](const std::string& line) {
        ++number;
        out.text += (mix.color && !line.empty() ? "\x1b[38;5;75m" + line + "\x1b[0m" : line) + mix.lineEnd;
    };
    add("--------- beginning of main");
    for (size_t i = 0; i < std::size(kEntries); ++i) {
        if (i == kContradiction) out.contradictionLine = number + 1;
        if (std::string(kEntries[i].tag) == "VelPerfCtrl") ++out.controllerLines;
        for (const std::string& line : Lines(mix, kEntries[i])) add(line);
    }
    return out;
}

// Passes the library lines that the reader finds on to the policy check. The test makes a new one
// for each mix, so no session or contradiction carries over from the mix before.
class Check : public LibraryLineConsumer {
  public:
    Check() { check.StartCapture("capture"); }
    void OnLibraryLine(const LibraryLine& line) override { check.OnMessage(line.number, line.pid, line.message); }
    PolicyCheck check{CheckMode::ObserversOnly};  // the planted line contradicts the observers
};

TEST(LogLayoutTest, EveryLayoutAndModifierGivesThePlantedContradictionOrIsRefused) {
    // Filled by position: year, usec, nsec, zone, epoch, monotonic, uid, color, line end. What is
    // left off keeps its default. A field added in the middle of Mix would shift these values, so
    // a new one belongs at the end.
    std::vector<Mix> mixes = {
        {"threadtime", "threadtime"},
        {"threadtime, year usec zone", "threadtime", true, true, false, true},
        {"threadtime, nsec uid", "threadtime", false, false, true, false, false, false, "1046"},
        {"threadtime, epoch", "threadtime", false, false, false, false, true},
        {"threadtime, monotonic", "threadtime", false, false, false, false, false, true},
        {"threadtime, color", "threadtime", false, false, false, false, false, false, nullptr, true},
        {"threadtime, printable uid as a name", "threadtime", false, false, false, false, false, false, "media"},
        {"threadtime, CR LF", "threadtime", false, false, false, false, false, false, nullptr, false, "\r\n"},
        {"threadtime, CR CR LF", "threadtime", false, false, false, false, false, false, nullptr, false, "\r\r\n"},
        {"threadtime, lone CR", "threadtime", false, false, false, false, false, false, nullptr, false, "\r"},
        {"threadtime, year zone color CR CR LF", "threadtime", true, false, false, true, false, false, nullptr, true,
         "\r\r\n"},
        {"long", "long"},
        {"long, usec uid color", "long", false, true, false, false, false, false, "1046", true},
        {"long, epoch CR CR LF", "long", false, false, false, false, true, false, nullptr, false, "\r\r\n"},
        {"long, year nsec zone lone CR", "long", true, false, true, true, false, false, nullptr, false, "\r"},
        {"time", "time"},
        {"time, year zone uid", "time", true, false, false, true, false, false, "1046"},
        {"time, epoch color", "time", false, false, false, false, true, false, nullptr, true},
        {"time, monotonic usec CR LF", "time", false, true, false, false, false, true, nullptr, false, "\r\n"},
        {"brief", "brief"},
        {"brief, uid", "brief", false, false, false, false, false, false, "1046"},
        {"brief, color CR LF", "brief", false, false, false, false, false, false, nullptr, true, "\r\n"},
        {"process", "process"},
        {"process, uid color", "process", false, false, false, false, false, false, "1046", true},
        {"thread", "thread"},
        {"thread, uid color", "thread", false, false, false, false, false, false, "1046", true},
        {"tag", "tag"},
        {"tag, color lone CR", "tag", false, false, false, false, false, false, nullptr, true, "\r"},
        {"raw", "raw"},
        {"raw, color", "raw", false, false, false, false, false, false, nullptr, true},
    };
    for (const Mix& mix : mixes) {
        const Written written = Write(mix);
        reference::PieceSource source(written.text, {});
        Check check;
        CaptureCounts counts;
        std::string error;
        const ReadResult result = ReadFrom(source, check, counts, error);
        // Raw lines have no header to know them by, so the whole capture must be refused, even
        // though the messages are the controller's own. The continue skips the checks that assume
        // a capture was read.
        if (std::string(mix.layout) == "raw") {
            EXPECT_EQ(result, ReadResult::Unreadable) << mix.name;
            EXPECT_EQ(error, kNoKnownLayout) << mix.name;
            EXPECT_EQ(counts.library, 0u) << mix.name;
            continue;
        }
        ASSERT_EQ(result, ReadResult::Read) << mix.name << ": " << error;
        EXPECT_STREQ(LayoutName(counts.layout), mix.layout) << mix.name;
        EXPECT_EQ(counts.library, written.controllerLines) << mix.name;
        // The four entries under other tags must not be counted as unrecognised either, not even
        // in thread, where no tag sets them apart.
        EXPECT_EQ(counts.unrecognised, 0u) << mix.name;
        EXPECT_EQ(counts.restarts, 0u) << mix.name;
        const auto& found = check.check.Contradictions();
        ASSERT_EQ(found.size(), 1u) << mix.name << "\n" << written.text;
        EXPECT_EQ(found[0].line, written.contradictionLine) << mix.name << ": " << found[0].why;
        // The tag layout writes no pid, so 0 is expected there; in the others the pid must come
        // through, also beside a uid column.
        EXPECT_EQ(found[0].pid, std::string(mix.layout) == "tag" ? 0 : 2480) << mix.name;
    }
}

struct ParseCase {
    const char* name;
    const char* line;
    LogLayout layout;  // Unknown: not a line in any layout
    int64_t pid, tid;
    char priority;
    const char* tag;
    const char* message;
    const char* timeText;
};

// The second value to compare is the time exactly as written, zone included. Fields that a layout
// does not write must come back as 0 or empty, such as the tid in brief or the tag in thread.
TEST(LogLayoutTest, ParsesEachLayoutsFields) {
    // Some cases show where fields are cut. With three numbers the first is a uid, so 1046: 1834:
    // 1851 gives pid 1834 and tid 1851. In D/a(b( 12): m the pid starts at the last opening
    // parenthesis, leaving the tag a(b. In D/Tag( ): m the parentheses hold no number, so the line
    // falls to the tag layout.
    const ParseCase cases[] = {
        {"long header", "[ 12-22 21:49:55.123  1234: 1240 D/VelPerfCtrl ]", LogLayout::Long, 1234, 1240, 'D',
         "VelPerfCtrl", "", "12-22 21:49:55.123"},
        {"long header, uid and a padded tag", "[ 12-22 21:49:55.123456  1046: 1234: 1240 I/CCodec   ]", LogLayout::Long,
         1234, 1240, 'I', "CCodec", "", "12-22 21:49:55.123456"},
        {"long header, five-digit pids run together", "[ 1766440195.123 12345:23456 W/T ]", LogLayout::Long, 12345,
         23456, 'W', "T", "", "1766440195.123"},
        {"time", "12-22 21:49:55.123 D/VelPerfCtrl( 1234): Perf Hint Init", LogLayout::Time, 1234, 0, 'D',
         "VelPerfCtrl", "Perf Hint Init", "12-22 21:49:55.123"},
        {"time, zone abbreviation", "12-22 21:49:55.123 UTC E/Tag( 77): x", LogLayout::Time, 77, 0, 'E', "Tag", "x",
         "12-22 21:49:55.123 UTC"},
        {"brief, padded tag", "I/CCodec  ( 1834): allocate", LogLayout::Brief, 1834, 0, 'I', "CCodec", "allocate", ""},
        {"brief, uid", "D/VelPerfCtrl(media: 1834): m", LogLayout::Brief, 1834, 0, 'D', "VelPerfCtrl", "m", ""},
        {"brief, a tag holding a parenthesis", "D/a(b( 12): m", LogLayout::Brief, 12, 0, 'D', "a(b", "m", ""},
        {"brief, empty message", "D/Tag( 12):", LogLayout::Brief, 12, 0, 'D', "Tag", "", ""},
        {"process", "D( 1834) Perf Hint Init  (VelPerfCtrl)", LogLayout::Process, 1834, 0, 'D', "VelPerfCtrl",
         "Perf Hint Init", ""},
        {"process, uid", "W( 1046: 1834) a (b) c  (VelPerfCtrl)", LogLayout::Process, 1834, 0, 'W', "VelPerfCtrl",
         "a (b) c", ""},
        {"thread", "D( 1834: 1851) Perf Hint Init", LogLayout::Thread, 1834, 1851, 'D', "", "Perf Hint Init", ""},
        {"thread, uid", "E( 1046: 1834: 1851) x", LogLayout::Thread, 1834, 1851, 'E', "", "x", ""},
        {"tag", "D/VelPerfCtrl: Perf Hint Init", LogLayout::Tag, 0, 0, 'D', "VelPerfCtrl", "Perf Hint Init", ""},
        {"tag, padded", "I/CCodec  : a: b", LogLayout::Tag, 0, 0, 'I', "CCodec", "a: b", ""},
        {"threadtime cut after the priority", "12-22 22:09:00.000 100 100 D", LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"threadtime with no space after the priority", "12-22 22:09:00.000 100 100 DTag: m", LogLayout::Unknown, 0,
         0, '?', "", "", ""},
        {"raw", "Perf Hint Init", LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"a message line of a long entry", "PerfController: Updated session (6) fps info to 20.000000",
         LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"long header without its bracket", "[ 12-22 21:49:55.123  1234: 1240 D/VelPerfCtrl", LogLayout::Unknown, 0, 0,
         '?', "", "", ""},
        {"thread with a pid that is not a number", "D( 12x: 5) m", LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"brief without the colon", "D/Tag( 12) m", LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"a priority letter that logcat never writes", "X/Tag( 12): m", LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"time, zone abbreviation with a Z", "12-22 21:49:55.123 NZDT  1  2 D T: m", LogLayout::Threadtime, 1, 2, 'D',
         "T", "m", "12-22 21:49:55.123 NZDT"},
        {"tag, a tag that looks like an empty pid field", "D/Tag( ): m", LogLayout::Tag, 0, 0, 'D', "Tag( )", "m", ""},
        {"long header whose time is none", "[ not a time 1: 2 D/T ]", LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"long header without the priority's slash", "[ 12-22 21:49:55.123  1234: 1240 D VelPerfCtrl ]",
         LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"long header with a pid field of one number", "[ 12-22 21:49:55.123  1234 D/T ]", LogLayout::Unknown, 0, 0,
         '?', "", "", ""},
        {"thread with four numbers", "D( 1: 2: 3: 4) m", LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"threadtime cut after the tid", "12-22 21:49:55.123  1234  1240", LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"banner", "--------- beginning of main", LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"empty", "", LogLayout::Unknown, 0, 0, '?', "", "", ""},
        // Near misses of a layout, each one character from a line that parses.
        {"threadtime with a one-digit hour", "12-22 1:49:55.123  1234  1240 D VelPerfCtrl: m", LogLayout::Unknown, 0, 0,
         '?', "", "", ""},
        {"threadtime with a pid of a lone minus", "12-22 21:49:55.123  -  1240 D VelPerfCtrl: m", LogLayout::Unknown, 0,
         0, '?', "", "", ""},
        {"threadtime with a negative pid, a number still", "12-22 21:49:55.123  -5  1240 D VelPerfCtrl: m",
         LogLayout::Threadtime, -5, 1240, 'D', "VelPerfCtrl", "m", "12-22 21:49:55.123"},
        {"a uid column with no time before it", "u0_a123  3107  3140 D VelPerfCtrl: Perf Hint Init", LogLayout::Unknown,
         0, 0, '?', "", "", ""},
        {"thread with no space after the parenthesis", "D( 3107: 3140)x", LogLayout::Unknown, 0, 0, '?', "", "", ""},
        {"thread with nothing after the parenthesis", "D( 3107: 3140)", LogLayout::Thread, 3107, 3140, 'D', "", "", ""},
    };
    for (const ParseCase& c : cases) {
        LogLine line;
        const bool parses = ParseLogLine(c.line, line);
        ASSERT_EQ(parses, c.layout != LogLayout::Unknown) << c.name << ": " << LayoutName(line.layout);
        // The other fields of a refused line go unchecked, so what the table gives for them beside
        // Unknown is filler.
        if (!parses) continue;
        EXPECT_EQ(line.layout, c.layout) << c.name << ": " << LayoutName(line.layout);
        EXPECT_EQ(line.pid, c.pid) << c.name;
        EXPECT_EQ(line.tid, c.tid) << c.name;
        EXPECT_EQ(line.priority, c.priority) << c.name;
        EXPECT_EQ(line.tag, c.tag) << c.name;
        EXPECT_EQ(line.message, c.message) << c.name;
        EXPECT_EQ(line.timeText, c.timeText) << c.name;
    }
    // A capture read as thread lines keeps reading the one shape both layouts share as a thread line.
    LogLine line;
    // The shape is two numbers, then a message ending in two spaces and a parenthesis. Read as
    // process it would be uid 1834, pid 1851 and tag b. The third argument settles it as thread,
    // so the tid is 1851 and (b) stays in the message.
    ASSERT_TRUE(ParseLogLine("D( 1834: 1851) a  (b)", line, LogLayout::Thread));
    EXPECT_EQ(line.layout, LogLayout::Thread);
    EXPECT_EQ(line.tid, 1851);
    EXPECT_EQ(line.message, "a  (b)");
}

TEST(LogLayoutTest, RemovesColourEscapesAtBothEnds) {
    EXPECT_EQ(WithoutColor("\x1b[38;5;75mD/T: m\x1b[0m"), "D/T: m");
    // Escapes can be stacked, so stripping has to go on at both ends until none is left; here two
    // go from the front and two from the back.
    EXPECT_EQ(WithoutColor("\x1b[1m\x1b[31mx\x1b[0m\x1b[0m"), "x");
    EXPECT_EQ(WithoutColor("a \x1b[31m b"), "a \x1b[31m b");  // inside a message: kept as written
    EXPECT_EQ(WithoutColor("\x1b[31"), "\x1b[31");            // not a whole escape
}

}  // namespace
}  // namespace vel::logcat
