// The summary counts what the events say the controller did, per process, and times what was in
// force; the same events give the same figures whatever tool produced them.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <tuple>

#include "Events.h"
#include "Summary.h"

namespace vel::timeline {
namespace {

using namespace testing;
using Figures = SummaryWriter::Figures;

// Flattens the figures into one line so that a failed comparison prints both sides readably.
// Warnings and errors appear here just as a number of distinct texts, which is why the cases
// compare those two maps separately.
std::string Show(const Figures& f) {
    std::ostringstream out;
    out << "applied";
    for (const auto& [id, n] : f.applied) out << " " << Hex(id) << "x" << n;
    out << "; failed " << f.hintFailures << ", released " << f.hintReleases << ", end " << f.endHints << "; locks "
        << f.locksTaken << "/" << f.lockFailures << "/" << f.lockReleases << "/" << f.releaseFailures << "; boosts "
        << f.boosts << "/" << f.boostRefusals << "; warnings " << f.warnings.size() << ", errors " << f.errors.size()
        << "; in force";
    // The key holds the value, its holder and whether a handle was held, so the same hint with and
    // without a handle has two separate times. A key whose flag is false prints as "unheld".
    for (const auto& [key, us] : f.inForce)
        out << " " << Hex(std::get<0>(key)) << (std::get<1>(key) == Holder::Hint ? " hint" : " lock")
            << (std::get<2>(key) ? "" : " unheld") << " " << us;
    out << "; expectations " << f.passed << "/" << f.failed;
    return out.str();
}

// The expected function receives freshly made Figures and fills in what the events should change.
// A figure it does not touch is therefore expected to keep its initial value, so each case also
// checks that nothing else was counted.
struct Case {
    const char* name;
    std::vector<Event> events;
    TimeUs end;
    std::function<void(Figures&)> expected;
};

// Each case uses process 1, the default of the event constructors, because the test asks for the
// figures of that process alone.
const Case kCases[] = {
        {"a hint applied then released is counted once each and timed between",
         {ProcessNamed(0, "s"), Created(0), Semantic(10, EventType::HintApplied, 0x1505),
          InForce(10, 0x1505, Holder::Hint, 1), Semantic(40, EventType::HintReleased, 0x1505),
          Semantic(40, EventType::EndHint), InForce(40, -1, Holder::None, 0)},
         100,
         [](Figures& f) {
             // The id maps to the number of times it was applied. That count comes from
             // HintApplied; the InForce event beside it feeds the time and adds nothing here.
             f.applied = {{0x1505, 1}};
             f.hintReleases = 1;
             f.endHints = 1;
             // In force from 10 until the -1 at 40, which is 30, although the run goes on to 100.
             // Handle 1 makes the key's last part true.
             f.inForce = {{{0x1505, Holder::Hint, true}, 30}};
         }},
        {"a hint answered with handle 0 is recorded with nothing held, up to the end",
         {ProcessNamed(0, "s"), Created(0), Semantic(10, EventType::HintApplied, 0x1502),
          InForce(10, 0x1502, Holder::Hint, 0)},
         110,
         [](Figures& f) {
             f.applied = {{0x1502, 1}};
             // No event ends this hint, so the end of the run does: 110 - 10 = 100. Handle 0 makes
             // the key's last part false.
             f.inForce = {{{0x1502, Holder::Hint, false}, 100}};
         }},
        {"an unknown handle counts as held",
         {ProcessNamed(0, "s"), Created(0), InForce(10, 0x1502, Holder::Hint, std::nullopt)}, 20,
         [](Figures& f) { f.inForce = {{{0x1502, Holder::Hint, true}, 10}}; }},
        {"a lock and a hint of the same run are timed apart, and re-setting a value splits nothing",
         {ProcessNamed(0, "s"), Created(0), InForce(0, 0x41c04000, Holder::Lock, 3), InForce(5, -1, Holder::None, 0),
          InForce(5, 0x1502, Holder::Hint, 4), InForce(8, 0x1502, Holder::Hint, 4)},
         10,
         [](Figures& f) { f.inForce = {{{0x1502, Holder::Hint, true}, 5}, {{0x41c04000, Holder::Lock, true}, 5}}; }},
        {"nothing is in force before the controller exists",
         {ProcessNamed(0, "s"), InForce(0, 0x1502, Holder::Hint, 1), Created(50)}, 60, [](Figures&) {}},
        {"a new instance ends what the previous one held",
         {ProcessNamed(0, "s"), Created(0), InForce(0, 0x1505, Holder::Hint, 1), Created(30)}, 90,
         [](Figures& f) { f.inForce = {{{0x1505, Holder::Hint, true}, 30}}; }},
        {"the end of a process ends its interval before the run ends",
         {ProcessNamed(0, "s"), Created(0), InForce(0, 0x1505, Holder::Hint, 1), At(25, EventType::ProcessEnded)}, 90,
         [](Figures& f) { f.inForce = {{{0x1505, Holder::Hint, true}, 25}}; }},
        {"every kind of failure and boost has a figure of its own",
         {ProcessNamed(0, "s"), Created(0), Semantic(1, EventType::HintFailed), Semantic(1, EventType::HintFailed, 0x1502),
          Semantic(2, EventType::LockTaken, 0x41c04000), Semantic(2, EventType::LockFailed),
          Semantic(3, EventType::LockReleased, 0x41c04000), Semantic(3, EventType::ReleaseFailed),
          Semantic(4, EventType::Boost, 2500), Semantic(4, EventType::BoostRefused, 2500),
          Semantic(4, EventType::BoostRefused, 2500)},
         5,
         [](Figures& f) {
             // One failure comes with the default value -1 and the other with 0x1502; both count,
             // so a failure needs no known hint id.
             f.hintFailures = 2;
             f.locksTaken = 1;
             f.lockFailures = 1;
             f.lockReleases = 1;
             f.releaseFailures = 1;
             f.boosts = 1;
             // The same value refused twice counts twice, and neither refusal adds to boosts,
             // which holds the one that was accepted.
             f.boostRefusals = 2;
         }},
        {"warnings and errors are counted by text, debug lines not at all",
         {ProcessNamed(0, "s"), Log(1, kPriorityWarn, "w"), Log(2, kPriorityWarn, "w"), Log(3, kPriorityError, "e"),
          Log(4, 7, "fatal"), Log(5, kPriorityDebug, "d")},
         5,
         [](Figures& f) {
             // Two messages with the same text share one entry with the count 2. No controller was
             // created in this case, so messages count without one.
             f.warnings = {{"w", 2}};
             // Priority 7, one above error, is counted among the errors under its own text.
             f.errors = {{"e", 1}, {"fatal", 1}};
         }},
};

// Runs the table with a new writer for each case, so no figure carries over from one case to the
// next.
TEST(SummaryWriterTest, FiguresFollowFromTheSemanticEvents) {
    for (const Case& c : kCases) {
        std::ostringstream out;
        SummaryWriter summary(out, {});
        Feed(summary, c.events, c.end);
        Figures expected;
        c.expected(expected);
        // Compared as text for the sake of the failure message; the two checks below add the
        // warning and error texts, which Show reduces to counts.
        EXPECT_EQ(Show(summary.FiguresOf(1)), Show(expected)) << c.name;
        EXPECT_EQ(summary.FiguresOf(1).warnings, expected.warnings) << c.name;
        EXPECT_EQ(summary.FiguresOf(1).errors, expected.errors) << c.name;
    }
}

// The call and the message below both describe a successful hint 0x1502, the message in decimal:
// 5378 is 0x1502. Without a HintApplied event neither may reach the applied count.
TEST(SummaryWriterTest, ServiceCallsAndLogTextsAloneCountNoHint) {
    // The figures come from semantic events only: a tool that adds no meaning counts nothing.
    Event call = At(1, EventType::ServiceCall);
    call.text = "perf_hint(0x1502, null, 0, -1) -> 1";
    // The structured call is filled in as well as its text, so the test covers a writer that would
    // read either of them.
    call.call = {"perf_hint", {0x1502, 0, -1}, {}, false, 1};
    std::ostringstream out;
    SummaryWriter summary(out, {});
    Feed(summary, {ProcessNamed(0, "s"), Created(0), call, Log(1, kPriorityDebug, "Power hint is set successfully with Hint ID - 5378")}, 2);
    EXPECT_TRUE(summary.FiguresOf(1).applied.empty());
}

// Two processes share one stream, and each block must use its own events and its own starting
// time.
TEST(SummaryWriterTest, PrintsOneBlockPerProcessWithItsOwnDuration) {
    std::ostringstream out;
    SummaryWriter summary(out, {"capture", false});
    // A passed expectation belongs to process 20 so that the last check means something: there is
    // a result to print, and the capture options must still leave the line out.
    Event expectation = At(5, EventType::Expectation, 20);
    expectation.passed = true;
    // Process 20 is named first although its time is later, which shows that blocks follow the
    // order of first appearance and not time or process number.
    Feed(summary,
         {ProcessNamed(1000000, "pid 20", 20), ProcessNamed(0, "pid 10", 10), Created(0, 10),
          Semantic(0, EventType::HintApplied, 0x1502, 10), InForce(0, 0x1502, Holder::Hint, 0, 10),
          Created(1000000, 20), Semantic(1500000, EventType::HintApplied, 0x1505, 20),
          InForce(1500000, 0x1505, Holder::Hint, 7, 20), expectation},
         3000000);
    const std::string text = out.str();
    // Process 20 is named at 1000000 and the run ends at 3000000, hence 2 seconds. Its hint starts
    // at 1500000 and lasts to the end, hence 1.5 seconds.
    const std::string first = "summary of pid 20 (2.000000s capture)\n"
                              "  hints applied:    1 (0x1505 x1), failed 0\n"
                              "  hints released:   0, end hints sent 0\n"
                              "  time in force:    hint 0x1505 1.500000s\n";
    // Process 10 starts at 0 and so spans the full 3 seconds. Its hint was answered with handle 0,
    // which adds the remark that nothing was held. The leading line break is the blank line
    // between blocks.
    const std::string second = "\nsummary of pid 10 (3.000000s capture)\n"
                               "  hints applied:    1 (0x1502 x1), failed 0\n"
                               "  hints released:   0, end hints sent 0\n"
                               "  time in force:    hint 0x1502 3.000000s (recorded, nothing held)\n";
    // Position 0 requires the output to begin with this block, with nothing printed before it; the
    // second block may stand anywhere after it.
    EXPECT_EQ(text.find(first), 0u) << text;
    EXPECT_NE(text.find(second), std::string::npos) << text;
    EXPECT_EQ(text.find("expectations"), std::string::npos) << "a capture has no expectations line\n" << text;
}

// A device's message may hold control bytes; the summary quotes it as the timeline shows it.
TEST(SummaryWriterTest, MessageTextsAreQuotedPrintable) {
    std::ostringstream out;
    SummaryWriter summary(out, {});
    // The error text is built with an explicit length of 9, three letters, the NUL and five
    // letters, because a plain literal would stop at the NUL and lose "short".
    Feed(summary,
         {ProcessNamed(0, "s"), Created(0), Log(1, kPriorityWarn, "clear\x1b[2J"),
          Log(2, kPriorityError, std::string("cut\0short", 9))},
         3);
    const std::string text = out.str();
    // The doubled backslash in the expected text stands for one printed backslash: the escape byte
    // becomes the four visible characters \x1b, while the "[2J" after it is printable and stays.
    EXPECT_NE(text.find("    1 x W \"clear\\x1b[2J\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    1 x E \"cut\\x00short\"\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vel::timeline
