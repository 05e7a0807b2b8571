// The check against the policy: what it must flag and what an unseen part of the capture (its
// start, a silent removal, a hidden class, the service's answers, a direct call of an operation)
// must excuse, with observers only and against the whole contract.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Messages.h"
#include "PolicyCheck.h"

namespace vel::logcat {
namespace {

// Feeds short hand-written log captures to PolicyCheck and compares the line numbers it flags or
// notes, and the words of its report, with the expected ones. Small builders make the message
// lines; Check() parses them, hands them to a fresh checker in order and copies the results out;
// tables of captures then run through it in the observers-only mode, the contract mode or both.
// Line numbers tie everything together: they count from 1 through the list, so adding or moving a
// line in a capture shifts the numbers expected of it. Some later tests drive a PolicyCheck by
// hand, because the bounds they look at are not among the results Check() copies out.
const char kRestart[] = "RESTART";  // a new boot shows before this line (it takes a line number)

// What one run leaves behind, copied out so that it outlives the checker, which is local to
// Check(). The tests compare these vectors whole, so the order of the findings and a line reported
// twice would both show.
struct Checked {
    std::vector<uint64_t> flagged, noted;
    std::string report;
    // The stretches of a process left out of the check after a direct call. The contract mode is
    // expected to leave this empty, since there a direct call is an allowed explanation and no
    // reason to stop checking.
    std::vector<PolicyCheck::Unchecked> unchecked;
};

// "P text" lines of one process; the pid may be given first ("1300 D ...").
Checked Check(const std::vector<std::string>& lines, CheckMode mode = CheckMode::ObserversOnly) {
    // Each call builds its own checker, so no process state passes from one capture to the next.
    // That is why almost every case can use pid 100 without regard to the others.
    PolicyCheck check(mode);
    // The name given here is the prefix the report puts before a line number, so the expected
    // texts read "capture:5: ..." and must change with it.
    check.StartCapture("capture");
    uint64_t number = 0;
    for (const std::string& raw : lines) {
        // Counted before anything can skip the line, so a restart marker and a line that is not
        // recognised both use up a number. An expected number is therefore the line's plain
        // position in the list.
        ++number;
        if (raw == kRestart) {
            // The restart goes to the checker as an event of its own, without a pid, because a new
            // boot ends what was known of all processes and not of one.
            check.OnRestart(number);
            continue;
        }
        std::string text = raw;
        int64_t pid = 100;
        // The message builders all start with a priority letter, so a leading digit can only be a
        // pid. For example "200 D Perf Hint Init" gives the pid 200 and the text "D Perf Hint
        // Init", while "D Perf Hint Init" alone stays with pid 100.
        if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
            const size_t space = text.find(' ');
            pid = std::stoll(text.substr(0, space));
            text = text.substr(space + 1);
        }
        // These are Android's log priorities: debug 3, warning 5 and error 6. A letter other than
        // D or W counts as an error, so a new kind of line with another priority needs its own
        // branch here.
        const int priority = text[0] == 'D' ? 3 : text[0] == 'W' ? 5 : 6;
        // Drops the priority letter and the space after it, so a line needs at least these two
        // characters in front of its message. The named string must also live until OnMessage()
        // has returned, which a temporary passed to Recognize() here would not do.
        const std::string body = text.substr(2);  // the message's texts point into it
        const auto message = Recognize(priority, body);
        if (!message) {
            // A mistyped capture line would otherwise vanish without a trace, and a case that
            // expects no finding would still pass. The failure is recorded without ending the run,
            // so the remaining lines keep their numbers and are still checked.
            ADD_FAILURE() << "not a message of the controller: " << raw;
            continue;
        }
        check.OnMessage(number, pid, *message);
    }
    Checked checked;
    // Only the line numbers are kept, in the order the checker lists them. A test that also cares
    // about the reason reads it from the report text or from the checker itself.
    for (const Contradiction& c : check.Contradictions()) checked.flagged.push_back(c.line);
    for (const Note& n : check.Notes()) checked.noted.push_back(n.line);
    std::ostringstream out;
    // Printed after the last line, so the report covers the whole capture, with the closing
    // "check:" verdict lines that several tests search for.
    check.Print(out);
    checked.report = out.str();
    checked.unchecked = check.UncheckedParts();
    return checked;
}

// A shorter form of Check() for tests that need the flagged lines and perhaps the report. The
// report is written only when a place for it is given, and it replaces what the string held
// before, so one string can serve several runs in a row.
std::vector<uint64_t> Flagged(const std::vector<std::string>& lines, std::string* report = nullptr,
                              CheckMode mode = CheckMode::ObserversOnly) {
    Checked checked = Check(lines, mode);
    if (report != nullptr) *report = checked.report;
    return checked.flagged;
}

// This and the next line make up a creation: the first starts a new instance, the second reports
// its client as bound. Some cases leave out one or both on purpose, since an unseen creation gives
// the checker an unknown start and many more states that can explain a line.
const std::string kInit = "D Perf Hint Init";
const std::string kEnabled = "D Perf Control is enabled";
std::string Enrol(int id) { return "D PerfController: Enrolling session - " + std::to_string(id) + " for perfController analysis"; }
// The rate is passed as text, not as a number, so that a case fixes the exact digits of the log
// line. This allows "216.999985" without any rounding on the way, and also "nan" and "-inf".
std::string Rate(int id, const char* fps) {
    return "D PerfController: Updated session (" + std::to_string(id) + ") fps info to " + fps;
}
// The log line carries the hint in decimal while the cases and the report write it in hexadecimal:
// Set(0x1502) makes a line ending in 5378, and the report speaks of "hint 0x1502".
std::string Set(int hint) { return "D Power hint is set successfully with Hint ID - " + std::to_string(hint); }
// The same message serves for hints and for per-kind locks, and only the number tells them apart.
// Released(0x1502) releases a hint, while Released(0x41C00000) or Released(0) stands for a lock
// taken by acquire().
std::string Released(int hint) { return "D Perf Lock is released for HintID - " + std::to_string(hint); }
// The priority letter is part of the message, since Recognize() gets the priority together with
// the text. This one is a warning, unlike the similar failed lookup below, which is an error.
std::string Removed(int id) {
    return "W PerfController: Session (" + std::to_string(id) + ") has already been removed from PerfController";
}
std::string NotFound(int id) {
    return "E PerfController: Failed to find session entry " + std::to_string(id) + " in mSessionInfo";
}
// The handle decides what the line tells about the state before it. In the cases, 0 goes with
// nothing held and 3 with a lock held, so the same message can be explainable with one handle and
// a contradiction with the other.
std::string Blocked(int handle) {
    return "E mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = " + std::to_string(handle);
}
std::string ReleaseFailed(int handle) {
    return "E Failed to release perf lock with perf lock handle " + std::to_string(handle);
}
std::string EndHintAnswered(int handle) {
    return "E Release hint has returned unexpected handle " + std::to_string(handle);
}
const std::string kBoost = "D Perf Lock acquired for sched_boost";
const std::string kHintFailed = "E Failed to set Power hint";

// The same lines with the creation in front, and without it.
std::vector<std::string> Created(std::vector<std::string> lines) {
    lines.insert(lines.begin(), {kInit, kEnabled});
    return lines;
}

// One capture with what each mode must say about it. The rows fill the fields by position, so a
// row that sets only the contract's lines has to write an empty list for the noted ones first, as
// in "{7}, {}, {7}".
struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<uint64_t> flagged;  // line numbers, from 1, with observers only
    // These come from the observers-only run. The contract run must note the same lines too,
    // unless it flags them, but it may note more, so its notes are not compared for equality.
    std::vector<uint64_t> noted = {};  // lines reported as a direct call, never as a contradiction
    // What the whole contract flags, where a direct call of some operation cannot explain the line
    // either.
    std::vector<uint64_t> contract = {};
};

// Built once, on first use, and shared by the two tests that walk it, so every capture is judged
// in both modes. A new row needs its contract result thought through as well: leaving it out
// states that the whole contract flags nothing.
const std::vector<Case>& Cases() {
    // The rates in the rows follow from a total that starts at -1 and adds each session's rate.
    // One session at 60 fps gives 59, above the low range of 0.0 to 45.0 for hint 0x1502, and two
    // at 50 fps give 99. The 2160p range for hint 0x1505 runs from 216.0 to 264.0, so 217 and 265
    // fps are the rates of a single session that just reach its ends.
    static const std::vector<Case> cases = {
        // Must catch.
        {"low hint right after an update whose total is above the low range",
         Created({Enrol(7), Rate(7, "60.000000"), Set(0x1502)}), {5}},
        {"low hint with two sessions each too fast on its own", Created({Enrol(1), Enrol(2), Rate(1, "50.000000"),
                                                                         Rate(2, "50.000000"), Set(0x1502)}),
         {7}},
        {"2160p hint after an update that takes the total above its range",
         Created({Enrol(7), Rate(7, "240.000000"), Set(0x1505), Rate(7, "300.000000"), Released(0x1505),
                  Rate(7, "300.000000"), Set(0x1505)}),
         {9}},
        {"2160p hint right after enrolment data shows a low total",
         Created({Enrol(7), Rate(7, "100.000000"), Set(0x1505)}), {5}},
        {"hint while a session that a later update proves enrolled had no rate",
         Created({Enrol(1), Enrol(2), Rate(1, "30.000000"), Set(0x1502), Rate(2, "30.000000")}), {7}},
        {"release of a hint that is not the one in force",
         Created({Enrol(7), Rate(7, "30.000000"), Set(0x1502), Rate(7, "120.000000"), Released(0x1505)}), {7}, {},
         {7}},
        {"update of a session never enrolled in the instance", Created({Enrol(1), Rate(9, "30.000000")}), {4}, {}, {4}},
        {"class 1 hidden: a session may have been enrolled unseen", Created({Rate(9, "30.000000")}), {}},
        {"a boost without an enrolment before it", Created({Enrol(1), Rate(1, "30.000000"), Set(0x1502), kBoost}),
         {6}},
        {"binding reported again without a new instance", Created({Enrol(1), kEnabled}), {4}},
        {"the same hint applied twice in a row", Created({Enrol(7), Rate(7, "30.000000"), Set(0x1502),
                                                          Rate(7, "31.000000"), Set(0x1502)}),
         {7}},
        {"a direct lock is noted, and nothing after it is held against the policy",
         Created({"D Perf Lock Decoder(0X41C04000) acquired.", Set(0x1505), Set(0x1505)}), {}, {3}},
        {"a direct lock without the client is noted too, and is no call's with the client bound",
         Created({"D Perf Lock Encoder(0X41C00000) control is not enabled.", Set(0x1502)}), {}, {3}, {3}},
        {"a refused direct lock is noted", Created({"E Perf Lock has already been acquired.", Set(0x1502)}), {}, {3}},
        {"a failed direct lock is noted", Created({"E Perf Lock Acquire failed.", Set(0x1502)}), {}, {3}},
        {"a direct lock of a bad kind is noted",
         Created({"E Perf Lock requested for invalid component kind 7.", Set(0x1502)}), {}, {3}},
        {"a direct release of a failed lock is noted, and is no call's without a failure before it",
         Created({"E Last Perf Lock Acquire failed. Resetting the Lock handle.", Set(0x1502)}), {}, {3}, {3}},
        {"releasing a lock proves a direct acquire even with its line hidden, and suspends the check",
         {Enrol(1), Rate(1, "30.000000"), Set(0x1502), Released(0x41C00000), Set(0x1505)}, {}, {4}},
        {"a hint the policy never applies is a direct call of powerHint()", Created({Set(0x1503), Set(0x1505)}), {},
         {3}},
        {"releasing a hint the policy never applies proves a direct powerHint()", {Released(0x1510), Set(0x1505)}, {},
         {1}},
        {"releasing the kind-0 lock proves a direct acquire too", {Released(0), Set(0x1505), Set(0x1505)}, {}, {1}},
        {"the next creation checks the process again after a direct call",
         Created({"D Perf Lock Decoder(0X41C04000) acquired.", kInit, kEnabled, Enrol(7), Rate(7, "60.000000"),
                  Set(0x1502)}),
         {8}, {3}},
        {"a new boot checks the process again after a direct call",
         Created({"D Perf Lock Decoder(0X41C04000) acquired.", kRestart, kInit, kEnabled, Enrol(7),
                  Rate(7, "60.000000"), Set(0x1502)}),
         {9}, {3}},
        {"a hint in force does not run across a new boot",
         Created({Enrol(7), Rate(7, "30.000000"), Set(0x1502), kRestart, Set(0x1502)}), {}},
        {"without a new boot the same hint twice is flagged",
         Created({Enrol(7), Rate(7, "30.000000"), Set(0x1502), Set(0x1502)}), {6}},
        {"a pid reused while class 2 is hidden starts a new instance unseen",
         {Enrol(1), Set(0x1502), Enrol(1), Set(0x1502)}, {}},
        {"with class 2 shown a reused pid writes its creation, so the same hint twice is flagged",
         {Enrol(1), Rate(1, "30.000000"), Set(0x1502), Enrol(1), Set(0x1502)}, {5}},
        // The range ends, to the six decimals printed: a total is outside only when no rate that
        // prints so can bring it inside.
        {"low end: 1.000000 gives the total 0.0, inside", Created({Enrol(7), Rate(7, "1.000000"), Set(0x1502)}), {}},
        {"low end: 0.999999 gives a total below 0.0", Created({Enrol(7), Rate(7, "0.999999"), Set(0x1502)}), {5}},
        {"low range top: 46.000099 (46.0001 as a float) gives 45.000099",
         Created({Enrol(7), Rate(7, "46.000099"), Set(0x1502)}), {5}},
        {"2160p bottom: 217.000000 gives 216.0, inside",
         Created({Enrol(7), Rate(7, "217.000000"), Set(0x1505)}), {}},
        {"2160p bottom: 216.999985 (the float below 217) gives a total below 216.0",
         Created({Enrol(7), Rate(7, "216.999985"), Set(0x1505)}), {5}},
        {"2160p top: 265.000031 (the float above 265) gives a total above 264.0",
         Created({Enrol(7), Rate(7, "265.000031"), Set(0x1505)}), {5}},
        {"a hint right after an enrolment, with no rate reported yet", Created({Enrol(1), Set(0x1502)}), {4}},
        {"a session updated again without being enrolled after a new instance, behind a failed release",
         Created({Enrol(1), Rate(1, "-1.000000"), Blocked(3), Rate(1, "nan"), Set(0x1505), Enrol(1),
                  Rate(1, "-1.000000"), ReleaseFailed(5)}),
         // Against the contract a new process hiding class 2 could block that hint, not write the update.
         {5, 10}, {}, {6}},
        {"a session that kept an unseen record is the only one a 2160p hint allows, and its removal the release",
         {Enrol(1), Rate(2, "50.000000"), Set(0x1505), ReleaseFailed(5), Enrol(2), Rate(1, "266.000000"), Enrol(2),
          Set(0x1505)},
         {6}},
        {"releases that no hint in force explains, around a failed allocation",
         Created({Enrol(2), Released(0x1502), "E Perf library path does not exist",
                  "E Get: Failed to allocate VelPerfController", Released(0x1505), Rate(1, "240.000000"), Enrol(2),
                  Released(0x1505)}),
         // Line 10 too: after line 7 nothing applies 0x1505 again.
         {4, 7}, {}, {4, 7, 10}},
        {"a session not found, then enrolled afresh: no hint it could explain was in force before",
         {NotFound(1), Enrol(1), Rate(0, "30.000000"), Released(0x1505), Rate(1, "30.000000")}, {4}},
        {"a failed release with nothing held, then what follows from an unknown start",
         {Enrol(1), Released(0x1502), ReleaseFailed(5), NotFound(1), EndHintAnswered(4), kHintFailed}, {3}},
        {"a blocked hint with the handle 0 reported as nothing held, then a blocked one with a lock held",
         Created({Enrol(1), Blocked(0), Blocked(3), ReleaseFailed(5)}), {4}, {}, {4}},
        // Must not flag.
        {"a removal warning at an unseen start allows a single 2160p session", {Removed(1), Set(0x1505)}, {}},
        {"a refused hint with a lock held, from an update the capture shows without its enrolment",
         {Enrol(2), Rate(1, "217.000000"), Blocked(3)}, {}},
        {"a release after a rate that is not a number: an unnamed session kept the hint", {Enrol(1),
                                                                                           Rate(1, "nan"),
                                                                                           Released(0x1505)},
         {}},
        {"a low hint after a 2160p one, the session gone in between", {Set(0x1505), Rate(1, "266.000000"),
                                                                      NotFound(1), Set(0x1502)},
         {}},
        {"the end hint answered after a boost: class 1 is not known to be shown", {kBoost, EndHintAnswered(0)}, {}},
        {"low hint with the creation unseen: an unnamed session can explain it",
         {Enrol(7), Rate(7, "60.000000"), Set(0x1502)}, {}},
        {"2160p hint with the creation unseen", {Enrol(7), Rate(7, "100.000000"), Set(0x1505)}, {}},
        {"proof of enrolment with the creation unseen: the enrolment may have kept an older record",
         {Enrol(1), Enrol(2), Rate(1, "30.000000"), Set(0x1502), Rate(2, "30.000000")}, {}},
        {"a silent removal of the session without a rate explains the hint",
         Created({Enrol(1), Enrol(2), Rate(1, "30.000000"), Set(0x1502)}), {}},
        {"a silent removal of the faster session explains the low total",
         Created({Enrol(1), Enrol(2), Rate(1, "10.000000"), Rate(2, "40.000000"), Set(0x1502)}), {}},
        {"the policy's own road: low hint, release, 2160p hint",
         Created({Enrol(7), Rate(7, "30.000000"), Set(0x1502), Rate(7, "240.000000"), Released(0x1502), Set(0x1505),
                  Rate(7, "100.000000"), Released(0x1505)}),
         {}},
        {"the total starts at -1: one session at 46 fps is still low", Created({Enrol(7), Rate(7, "46.000000"), Set(0x1502)}),
         {}},
        {"the range ends count: 265 fps is still 2160p", Created({Enrol(7), Rate(7, "265.000000"), Set(0x1505)}), {}},
        {"a hint answered with handle 0 lets the next one go without a release",
         Created({Enrol(7), Rate(7, "30.000000"), Set(0x1502), Rate(7, "240.000000"), Set(0x1505)}), {}},
        {"a refused hint is tried again at the next update",
         Created({Enrol(7), Rate(7, "30.000000"), kHintFailed, Rate(7, "31.000000"), Set(0x1502)}), {}},
        {"a second removal warns and evaluates", Created({Enrol(7), Rate(7, "30.000000"), Set(0x1502), Removed(7),
                                                          Released(0x1502)}),
         {}},
        {"a printed -1.000000 may be the unknown rate itself, which vetoes the hint",
         Created({Enrol(1), Enrol(2), Rate(1, "30.000000"), Rate(2, "10.000000"), Set(0x1502), Rate(2, "-1.000000"),
                  Released(0x1502), Rate(1, "20.000000")}),
         {}},
        {"class 1 hidden: updates alone show nothing to contradict",
         {kInit, kEnabled, Rate(1, "30.000000"), Rate(1, "300.000000")}, {}},
        {"a boost session enrols without an evaluation", Created({Enrol(3), kBoost, Enrol(4), Rate(4, "30.000000"),
                                                                  Rate(3, "10.000000"), Set(0x1502)}),
         {}},
        {"processes are checked apart", {"200 " + kInit, "200 " + kEnabled, "200 " + Enrol(1), Enrol(1),
                                         Rate(1, "30.000000"), Set(0x1502), "200 " + Rate(1, "30.000000"),
                                         "200 " + Set(0x1502)},
         {}},
        {"a new instance starts from an empty table", Created({Enrol(1), Rate(1, "30.000000"), Set(0x1502), kInit,
                                                               kEnabled, Enrol(2), Rate(1, "30.000000")}),
         {9}, {}, {9}},
        // The possible states of a capture's unseen start, and what a join of two tables keeps.
        {"a capture starting at an end hint's answer, then an enrolment", {EndHintAnswered(7), Enrol(21)}, {}},
        {"a capture starting at a failed release of a positive handle, then a blocked hint",
         {ReleaseFailed(7), Blocked(-1)}, {2}, {}, {2}},
        {"a session narrowed to kind 1 after a hint, removed, then an end hint and a boost",
         Created({Enrol(21), Rate(21, "240.000000"), Set(0x1505), Rate(21, "30.000000"), Removed(21),
                  EndHintAnswered(7), kBoost}),
         {7, 9}, {}, {9}},
        // A session shown absent comes back only by an enrolment, whose line class 1 shows: its
        // update right after needs class 1 hidden, and its enrolment then a new process.
        {"a session shown absent, then updated: class 1 is hidden, and a later enrolment contradicts it",
         {Rate(21, "30.000000"), Removed(21), Rate(21, "30.000000"), Blocked(-1), Enrol(21), EndHintAnswered(7),
          "E Could notfind symbol \"perf_lock_acq\" in /x.so"},
         {5, 7}},
        {"a session shown absent may come back unseen while class 1 is hidden",
         {Removed(21), Rate(21, "30.000000"), Rate(21, "30.000000")}, {}},
        {"a session shown absent, then enrolled, may be updated", {Removed(21), Enrol(21), Rate(21, "30.000000")}, {}},
        {"a new instance may be a new process whose log level hides class 1",
         Created({Enrol(1), Rate(1, "30.000000"), Set(0x1502), kInit, kEnabled, Rate(2, "30.000000")}), {}},
    };
    return cases;
}

TEST(PolicyCheckTest, FlagsExactlyTheLinesNoStateExplains) {
    for (const Case& c : Cases()) {
        // Runs in the default observers-only mode, where both lists must match exactly. An extra
        // finding fails a case just as a missing one does, which is what gives the rows with empty
        // lists their worth.
        const Checked checked = Check(c.lines);
        EXPECT_EQ(checked.flagged, c.flagged) << c.name << "\n" << checked.report;
        EXPECT_EQ(checked.noted, c.noted) << c.name << "\n" << checked.report;
    }
}

TEST(PolicyCheckTest, AgainstTheWholeContractFlagsOnlyWhatNoCallExplainsAndNotesTheRest) {
    // Membership is enough for the notes, because the contract run may add notes that a row does
    // not list.
    auto has = [](const std::vector<uint64_t>& lines, uint64_t line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    for (const Case& c : Cases()) {
        const Checked checked = Check(c.lines, CheckMode::Contract);
        // Most lines flagged for the observers are expected to be missing here, since a direct
        // call can explain them. A line stays flagged only where no operation could write it, such
        // as an update of a session that was never enrolled.
        EXPECT_EQ(checked.flagged, c.contract) << c.name << "\n" << checked.report;
        // A line only a direct call writes (a lock's, a hint the policy never applies) is a note.
        for (uint64_t line : c.noted)
            if (!has(c.contract, line)) {
                EXPECT_TRUE(has(checked.noted, line)) << c.name << ": line " << line << " not noted\n"
                                                      << checked.report;
            }
        // A note needs a direct call, which the observers-only check never lets pass: up to its
        // first finding (after which it starts from the unknown or stops), it flags or notes the
        // line too.
        const Checked observers = Check(c.lines);
        // Flags and notes are put together because either one shows that the observers alone did
        // not explain the line. Which of the two it was does not matter for this comparison.
        std::vector<uint64_t> found = observers.flagged;
        found.insert(found.end(), observers.noted.begin(), observers.noted.end());
        // With nothing found, the limit becomes the largest number, so every note of the contract
        // run is compared with an empty list and fails. A capture that the observers explain
        // completely must therefore give no note at all under the contract.
        const uint64_t first = found.empty() ? UINT64_MAX : *std::min_element(found.begin(), found.end());
        for (uint64_t line : checked.noted)
            if (line <= first) {
                EXPECT_TRUE(has(found, line)) << c.name << ": line " << line
                                              << " noted, but the observers alone explain it\n"
                                              << checked.report;
            }
        EXPECT_TRUE(checked.unchecked.empty()) << c.name << ": every line is checked against the contract";
    }
}

TEST(PolicyCheckTest, ReportStatesItsAssumptionsAndNamesTheLine) {
    // One string serves both modes in turn. The second call replaces the first report, so the
    // search further down for the absence of "observers only" sees the contract's report alone.
    std::string report;
    Flagged(Created({Enrol(7), Rate(7, "60.000000"), Set(0x1502)}), &report);
    EXPECT_NE(report.find("capture:5: hint 0x1502 applied"), std::string::npos) << report;
    EXPECT_NE(report.find("driven through its observers only"), std::string::npos) << report;
    EXPECT_NE(report.find("log-level word stays the same"), std::string::npos) << report;
    // The line breaks at both ends pin the verdict to a whole line. Without them a longer line
    // that merely contains these words would pass too.
    EXPECT_NE(report.find("\ncheck: 1 contradiction (observers only)\n"), std::string::npos) << report;
    Flagged(Created({Enrol(7), Rate(7, "30.000000"), Set(0x1502), Released(0x1505)}), &report, CheckMode::Contract);
    EXPECT_NE(report.find("capture:6: no call of the controller's operations writes"), std::string::npos) << report;
    EXPECT_NE(report.find("allows a direct call of any of the controller's operations"), std::string::npos) << report;
    // The contract's report must not carry the other mode's label. The observers' verdict ends in
    // "(observers only)", and this one ends right after the count.
    EXPECT_EQ(report.find("observers only"), std::string::npos) << report;
    EXPECT_NE(report.find("\ncheck: 1 contradiction\n"), std::string::npos) << report;
}

// A capture and one piece of the report it must produce. Only that piece is searched for, so the
// other lines of the report may change without touching the row.
struct Wording {
    const char* name;
    std::vector<std::string> lines;
    std::string text;  // must appear in the report as written
};

TEST(PolicyCheckTest, SaysWhyInTheTermsOfTheLines) {
    // Where a text ends in a line break, the message must end there as well. "session 1 is updated
    // but was never enrolled" followed by the break proves that no creation is named, while the
    // row after it expects the longer form with "since" and the line of the creation.
    const Wording cases[] = {
        {"a rate no line showed is any rate", {Enrol(1), EndHintAnswered(4)}, "session 1 (any rate, possibly removed)"},
        {"a rate that is not finite", Created({Enrol(1), Rate(1, "-inf"), Set(0x1502)}),
         "the table can hold session 1 (a rate that is not finite, possibly removed)"},
        {"a session enrolled without a rate yet", Created({Enrol(1), Set(0x1502)}),
         "the table can hold session 1 (no rate yet, possibly removed)"},
        {"a printed rate as printed", Created({Enrol(7), Rate(7, "60.000000"), Set(0x1502)}),
         "session 7 (60.000000 fps, possibly removed)"},
        {"after a contradiction nothing is known to have been dropped",
         {Enrol(1), EndHintAnswered(4), kEnabled, Rate(1, "30.000000")},
         "capture:4: session 1 is updated but was never enrolled\n"},
        {"an update after its failed lookup, since the creation",
         Created({Enrol(1), NotFound(1), Rate(1, "216.000000")}),
         "capture:5: session 1 is updated but was never enrolled since \"Perf Hint Init\" at line 1\n"},
        {"a class the lines before hide", {Removed(21), Rate(21, "30.000000"), Enrol(21)},
         "capture:3: \"PerfController: Enrolling session - %d for perfController analysis\" is of debug class 1, but "
         "the lines before it can be written only with that class hidden\n"},
        {"an enrolment right after a creation it cannot follow", {Enrol(1), kInit, Enrol(1)},
         "for session 1 cannot be written here; no session can be enrolled"},
        {"no hint in force is called none", {Released(0x1505), Released(0x1502)},
         "hint 0x1502 released, but the hint in force can only be none, or"},
        {"the kind-0 lock in hexadecimal", {Enrol(2), Released(0)},
         "capture:2: note: the per-kind lock 0x0 released: only a direct call of acquire() takes it"},
        {"a hint without a client is blamed on the client",
         {kInit, "E Perf library path does not exist", Enrol(1), Rate(1, "30.000000"), Set(0x1502)},
         "hint 0x1502 applied, but the client is not bound since line 2 (\"Perf library path does not exist\"), so "
         "no hint can be applied whatever the sessions' rates"},
        {"a direct hint in the verdict", Created({Set(0x1503)}),
         "check: pid 100 checked up to line 3: a direct call of powerHint() at line 3 of capture\n"},
        {"a direct hint shown by its release", {Released(0x1510)},
         "capture:1: note: hint 0x1510 released: the policy applies only 0x1502 and 0x1505, so only a direct call of "
         "powerHint() applied it"},
        {"a direct call in the verdict, with where the check starts again",
         Created({"D Perf Lock Decoder(0X41C04000) acquired.", kInit}),
         "check: pid 100 checked up to line 3: a direct call of acquire() at line 3 of capture; checked again from "
         "line 4 (its next \"Perf Hint Init\")\ncheck: no contradiction (observers only)\n"},
        {"a session merged from a state without a rate and one with keeps both",
         {Rate(21, "30.000000"), Blocked(-1), Enrol(21), EndHintAnswered(7)},
         "capture:4: \"Release hint has returned unexpected handle %d\" cannot be written here; the table can hold "
         "session 21 (no rate yet or 30.000000 fps, possibly removed), sessions the capture does not name\n"},
        {"a new instance forgets the last one's failed binding",
         {"E Could notfind symbol \"perf_lock_acq\" in /x.so", kEnabled, kInit, Set(0x1502)},
         "capture:4: hint 0x1502 applied, but the client is not bound, so no hint can be applied whatever the sessions' "
         "rates\n"},
        {"one contradiction in the singular", Created({Enrol(7), Rate(7, "60.000000"), Set(0x1502)}),
         "\ncheck: 1 contradiction (observers only)\n"},
        {"two in the plural", Created({Enrol(7), Rate(7, "60.000000"), Set(0x1502), kInit, kEnabled, Enrol(8),
                                       Rate(8, "60.000000"), Set(0x1502)}),
         "\ncheck: 2 contradictions (observers only)\n"},
    };
    for (const Wording& c : cases) {
        // Uses the observers-only mode, so the reasons speak of what the sessions' table can hold
        // and not of a direct call that could explain the line.
        const Checked checked = Check(c.lines);
        // The search is for the exact text, spaces and punctuation included, and the whole report
        // is shown on failure so that the new wording can be compared with the expected one.
        EXPECT_NE(checked.report.find(c.text), std::string::npos) << c.name << "\n" << checked.report;
    }
}

// Against the whole contract, a note names what explains a line the observers' operations cannot
// write, or can write only where the sessions' rates call for it: the shapes of the library's own
// runs with direct calls, each in its smallest capture. An empty text: no note, since the
// observers' operations write the line there.
TEST(PolicyCheckTest, NamesTheDirectCallThatExplainsALineTheObserversCannotWrite) {
    const std::string noHint = "E Could notfind symbol \"perf_hint\" in /vendor/lib64/libvelperf_client.so";
    const Wording cases[] = {
        {"init() again writes the binding again", Created({Enrol(1), kEnabled}),
         "capture:4: note: explained only by a direct call of init() between lines 3 and 4\n"},
        {"schedBoost() after a rate update", Created({Enrol(1), Rate(1, "30.000000"), Set(0x1502), kBoost}),
         "capture:6: note: explained only by a direct call of schedBoost() between lines 5 and 6"},
        {"powerHint(-1) without perf_hint writes the policy's own error again",
         {kInit, noHint, Enrol(1), Rate(1, "30.000000"), Blocked(0), Blocked(0), Enrol(2)},
         "capture:6: note: explained only by a direct call of powerHint() or PowerHintEvaluator() between lines 1 and "
         "6: \"mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = %d\" cannot be written "
         "here"},
        {"a hint applied with a rate outside its range", Created({Enrol(7), Rate(7, "60.000000"), Set(0x1502)}),
         "capture:5: note: explained only by a direct call of powerHint() or PowerHintEvaluator() between lines 1 and "
         "5: hint 0x1502 applied, but it needs every session of kind 1 with a reported rate and a total"},
        {"a release the rates do not call for", Created({Enrol(7), Rate(7, "30.000000"), Set(0x1502), Enrol(8),
                                                         Rate(7, "30.000000"), Released(0x1502)}),
         "capture:8: note: explained only by a direct call of release() or PowerHintEvaluator() between lines 1 and 8: "
         "hint 0x1502 released, but"},
        {"a hint the rates call for", Created({Enrol(7), Rate(7, "30.000000"), Set(0x1502)}), ""},
        {"acquire() at the capture's first line", {"D Perf Lock Decoder(0X41C04000) acquired."},
         "capture:1: note: explained only by a direct call of acquire() before line 1"},
        {"a lock released that was taken before the capture began", {Enrol(1), kBoost, Released(0x41C00000)},
         "capture:3: note: explained only by a direct call of acquire() or powerHint() before the capture\n"},
        {"a lock released that no acquire() in the instance took: a new process in the pid",
         Created({Enrol(1), kBoost, Released(0x41C00000)}),
         "capture:5: note: explained only by a new process in pid 100 whose log level hides \"Perf Hint Init\" "
         "between lines 4 and 5\n"},
        {"a lock taken, then released by the policy", Created({"D Perf Lock Decoder(0X41C04000) acquired.", Enrol(1),
                                                               Released(0x41C04000)}),
         "capture:3: note: explained only by a direct call of acquire() between lines 2 and 3"},
        {"a hint no evaluation applies", Created({Enrol(1), Set(0x1503)}),
         "capture:4: note: explained only by a direct call of powerHint() between lines 3 and 4"},
        {"a failed release with nothing held, from a new process with both classes hidden",
         Created({Enrol(1), ReleaseFailed(5)}),
         "capture:4: note: explained only by a new process in pid 100 whose log level hides \"Perf Hint Init\" "
         "between lines 2 and 4"},
    };
    for (const Wording& c : cases) {
        const Checked checked = Check(c.lines, CheckMode::Contract);
        // The empty text needs its own branch, because searching for an empty string succeeds in
        // any report and the row would then test nothing. Here it stands for a capture that must
        // give no note.
        if (c.text.empty()) {
            EXPECT_TRUE(checked.noted.empty()) << c.name << "\n" << checked.report;
        } else {
            EXPECT_NE(checked.report.find(c.text), std::string::npos) << c.name << "\n" << checked.report;
            // Exactly one note is allowed, so a direct call must not leave the checker in a state
            // where the lines after it need explaining again.
            EXPECT_EQ(checked.noted.size(), 1u) << c.name << "\n" << checked.report;
        }
        // Holds for the rows with and without a note: once a call explains the line, it must not
        // also be counted as a contradiction.
        EXPECT_TRUE(checked.flagged.empty()) << c.name << "\n" << checked.report;
    }
}

// Against the contract a process keeps the sessions its lines enrolled, up to a bound past which
// every session may be enrolled: an update of one never enrolled is flagged below it, not past it.
TEST(PolicyCheckTest, KeepsABoundedSetOfSessionsAgainstTheContract) {
    // One count well below the bound and one above it. The bound itself is not named here, so
    // changing it breaks this test only if it leaves the gap between the two counts.
    for (const int enrolled : {10, 1100}) {
        std::vector<std::string> lines = {kInit, kEnabled};
        for (int id = 0; id < enrolled; ++id) lines.push_back(Enrol(id));
        // The enrolled ids run from 0 to 1099 at most, so 99999 is certain not to be among them,
        // and this update is the only line that can be flagged.
        lines.push_back(Rate(99999, "30.000000"));
        const Checked checked = Check(lines, CheckMode::Contract);
        // Numbers count from 1, so the size of the list is also the number of its last line: with
        // 10 sessions that is 2 + 10 + 1 = 13. The 1000 only tells the two runs apart and is not
        // the checker's own bound.
        const std::vector<uint64_t> expected =
                enrolled < 1000 ? std::vector<uint64_t>{lines.size()} : std::vector<uint64_t>{};
        // Only the start of the report is shown on failure, since the larger capture has over a
        // thousand lines.
        EXPECT_EQ(checked.flagged, expected) << enrolled << " enrolled\n" << checked.report.substr(0, 400);
    }
}

// Code that calls the controller directly writes a note every few lines: each is told as it is
// found, but the verdict repeats only the first ones, so that memory does not grow with them.
TEST(PolicyCheckTest, KeepsABoundedNumberOfNotesForTheVerdictAndTellsEveryOne) {
    // Counts every finding at the moment it is made. The checker's own list stops growing at its
    // bound, so it alone could not show that the later notes were still told.
    struct Counting : ContradictionListener {
        size_t contradictions = 0, notes = 0;
        void OnContradiction(const Contradiction&) override { ++contradictions; }
        void OnNote(const Note&) override { ++notes; }
    } counting;
    PolicyCheck check;
    // The listener is set before the first message so that no finding is missed. It is declared
    // ahead of the checker and is therefore destroyed after it, which keeps the pointer valid for
    // the checker's whole life.
    check.SetListener(&counting);
    check.StartCapture("capture");
    // The 321 beyond the bound is the number that the verdict must name as not repeated, so the
    // two have to change together.
    const size_t boosts = PolicyCheck::kNotesKept + 321;
    uint64_t number = 0;
    // The cut text is a temporary that the message points into. It lives to the end of the whole
    // call expression, so Recognize() and OnMessage() must stay in one statement here. All these
    // lines are debug lines, hence the fixed priority 3.
    for (const std::string& text : {kInit, kEnabled, Enrol(1), Rate(1, "30.000000"), Set(0x1502)})
        check.OnMessage(++number, 100, *Recognize(3, text.substr(2)));
    for (size_t i = 0; i < boosts; ++i) check.OnMessage(++number, 100, *Recognize(3, kBoost.substr(2)));
    // Every boost must reach the listener, those past the bound included. Each one needs a direct
    // call of its own, since no evaluation or enrolment stands between two of them.
    EXPECT_EQ(counting.notes, boosts);
    EXPECT_EQ(counting.contradictions, 0u);
    // Stops the test on a wrong size, because the checks after it read the last element.
    ASSERT_EQ(check.Notes().size(), PolicyCheck::kNotesKept);
    EXPECT_EQ(check.Notes().back().line, 5 + PolicyCheck::kNotesKept);
    EXPECT_EQ(check.Notes().back().call, "schedBoost()");
    std::ostringstream out;
    check.Print(out);
    EXPECT_NE(out.str().find("\ncheck: 321 more notes, shown where their lines are, not repeated here\n"),
              std::string::npos)
            << out.str().substr(out.str().size() - 400);
}

TEST(PolicyCheckTest, RestartEndsTheUncheckedPartOfEveryProcess) {
    const Checked checked = Check({"D Perf Lock Decoder(0X41C04000) acquired.",
                                   "200 E Last Perf Lock Acquire failed. Resetting the Lock handle.", kRestart,
                                   Set(0x1502)});
    // Stops the test on a wrong count, since the two entries are read by index further down.
    ASSERT_EQ(checked.unchecked.size(), 2u) << checked.report;
    for (const PolicyCheck::Unchecked& u : checked.unchecked) {
        // The check resumes at the number of the restart marker itself, not at the next message.
        // Pid 200 writes nothing after the marker, so its end cannot depend on a later line of its
        // own.
        EXPECT_EQ(u.resumed, 3u) << u.pid;
        EXPECT_TRUE(u.byRestart) << u.pid;
    }
    // The stretches are expected in the order of the lines that opened them, which here is also
    // the order of the pids.
    EXPECT_EQ(checked.unchecked[0].call, "acquire()");
    EXPECT_EQ(checked.unchecked[1].call, "release()");
    EXPECT_EQ(checked.noted, (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(checked.flagged.empty()) << checked.report;
}

// The number and the message decide together. Released with 0, 0x41C00000 or 0x41C04000 is a lock
// and points to acquire(), while 0x41C00001 is none of the locks and points to powerHint(). The
// same 0x41C00000 in a line that reports a hint as set is powerHint() again.
TEST(PolicyCheckTest, NamesTheActuatorEachDirectCallLineShows) {
    // Which call a note blames decides what the verdict tells the user to look for: a lock
    // released is an acquire() even when its value would also pass for a hint nobody applies.
    const struct {
        std::string line;
        const char* call;
    } rows[] = {
        {"D Perf Lock Decoder(0X41C04000) acquired.", "acquire()"},
        {"D Perf Lock Encoder(0X41C00000) control is not enabled.", "acquire()"},
        {"E Perf Lock has already been acquired.", "acquire()"},
        {"E Perf Lock Acquire failed.", "acquire()"},
        {"E Perf Lock requested for invalid component kind 7.", "acquire()"},
        {"E Last Perf Lock Acquire failed. Resetting the Lock handle.", "release()"},
        {Released(0), "acquire()"},
        {Released(0x41C04000), "acquire()"},
        {Released(0x41C00000), "acquire()"},
        {Released(0x41C00001), "powerHint()"},
        {Released(0x1503), "powerHint()"},
        {Set(0x1503), "powerHint()"},
        {Set(0x41C00000), "powerHint()"},
    };
    // Each row is a capture of one line without a creation, so the checker starts from the
    // unknown. Whatever it notes then follows from the line alone and not from anything that came
    // before it.
    for (const auto& row : rows) {
        const Checked checked = Check({row.line});
        EXPECT_EQ(checked.noted, (std::vector<uint64_t>{1})) << row.line << "\n" << checked.report;
        // Guards the reads of the first entry below. A failure here ends the whole test, so the
        // rows after it are not tried.
        ASSERT_EQ(checked.unchecked.size(), 1u) << row.line << "\n" << checked.report;
        EXPECT_EQ(checked.unchecked[0].call, row.call) << row.line;
        // The unchecked stretch begins at the line that shows the call, not at the line after it.
        EXPECT_EQ(checked.unchecked[0].from, 1u) << row.line;
    }
}

TEST(PolicyCheckTest, ExplainsAProofOfEnrolmentByTheLineItContradicts) {
    std::string report;
    Flagged(Created({Enrol(1), Enrol(2), Rate(1, "30.000000"), Set(0x1502), Rate(2, "30.000000")}), &report);
    EXPECT_NE(report.find("capture:7: session 2 is updated without being enrolled again, so it was still enrolled at "
                          "line 6 (hint 0x1502 applied)"),
              std::string::npos)
            << report;
}

// Against the contract the rates are held against the lines as far as a bound on the work
// allows: a process whose states stay costly (class 1 never shown, many sessions at varied rates)
// is let go, the verdict says so, and its next instance is held against them again.
TEST(PolicyCheckTest, HoldsTheRatesAgainstTheContractWithinABoundOnTheWork) {
    std::vector<std::string> lines;
    // Thirty ids take turns for a hundred rounds. Because 30 is a multiple of 3, each session gets
    // the same rate every time: ids 0, 3, 6 and so on, ten in all, stay at 240 fps and the other
    // twenty at 30 fps. With no enrolment shown, the checker has to allow for many sets of
    // sessions at once.
    for (int i = 0; i < 3000; ++i) lines.push_back(Rate(i % 30, i % 3 ? "30.000000" : "240.000000"));
    // Remembers where the expensive part ends, which is 3000 lines. The expected note and the
    // shorter capture below are both worked out from it.
    const size_t costly = lines.size();
    for (const std::string& line : Created({Enrol(7), Rate(7, "60.000000"), Set(0x1502)})) lines.push_back(line);
    const Checked checked = Check(lines, CheckMode::Contract);
    EXPECT_TRUE(checked.flagged.empty()) << checked.report;
    EXPECT_EQ(checked.noted, std::vector<uint64_t>{costly + 5}) << checked.report;
    // The text stops before the line number on purpose: where the bound is reached depends on how
    // the work is counted, and the test should not fix that.
    EXPECT_NE(checked.report.find("check: the sessions' rates were not held against the lines of 1 process instance "
                                  "past a bound on their work, the first from line "),
              std::string::npos)
            << checked.report;
    // The work is counted the same whether the closures were worked out now or remembered from
    // the first check on this thread: the same capture gives the same report.
    EXPECT_EQ(Check(lines, CheckMode::Contract).report, checked.report);
    // A few lines cost little: the same capture's last instance alone says nothing of a bound.
    const Checked alone = Check(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(costly),
                                                         lines.end()),
                                CheckMode::Contract);
    EXPECT_EQ(alone.noted, std::vector<uint64_t>{5}) << alone.report;
    EXPECT_EQ(alone.report.find("were not held"), std::string::npos) << alone.report;
    // A capture begun mid-run starts from every state the controller may be in, the costliest
    // lines of all: its first lines are within what the bound keeps in hand.
    const Checked midRun = Check({Rate(21, "29.970030"), Set(0x1502), Rate(22, "24.000000"), Released(0x1502),
                                  Enrol(23), NotFound(24), Removed(21)},
                                 CheckMode::Contract);
    // There is no creation in front of these lines, and the sessions, rates and messages are
    // mixed, yet the whole of it must fit within the work allowed.
    EXPECT_EQ(midRun.report.find("were not held"), std::string::npos) << midRun.report;
}

TEST(PolicyCheckTest, KeepsABoundedTableWhateverTheSessionsEnrolled) {
    // A session per video, none of their removals written: the kept table must not grow with them.
    PolicyCheck check(CheckMode::ObserversOnly);
    // Driven by hand instead of through Check(), because the size of the kept table is asked from
    // the checker itself.
    check.StartCapture("capture");
    uint64_t number = 0;
    for (const std::string& text : {kInit, kEnabled}) check.OnMessage(++number, 100, *Recognize(3, text.substr(2)));
    // Each session adds two lines, an enrolment and a rate, and neither a removal nor a hint is
    // ever written. The checker can therefore not drop a session on the word of a line and has to
    // limit the table by itself.
    for (int id = 0; id < 100; ++id) {
        check.OnMessage(++number, 100, *Recognize(3, Enrol(id).substr(2)));
        // Odd ids get 30 fps and even ids 240 fps, so a table that merely merged sessions with
        // equal rates would still have to deal with two kinds.
        check.OnMessage(++number, 100, *Recognize(3, Rate(id, id % 2 ? "30.000000" : "240.000000").substr(2)));
    }
    EXPECT_TRUE(check.Contradictions().empty());
    // The limit is far below the 100 sessions enrolled, so a table that grew by one entry for each
    // would fail. If the checker needs more entries for a good reason, this number is the one to
    // revisit.
    EXPECT_LE(check.MostSessionsKept(), 25u);
    // Without this, a figure that was never updated would satisfy the limit above.
    EXPECT_GT(check.MostSessionsKept(), 0u);
}

// Each process remembers the steps it took, to take them again at once; only the few that wrote
// last keep them, so that memory does not grow with the processes of a capture, and a process
// that gave them up goes on from the states it was in (also when its last steps were remembered
// ones, and it gives them up mid-cycle).
TEST(PolicyCheckTest, RemembersStepsForTheLatestProcessesOnlyAndLosesNoState) {
    // A life has 85 lines: three to start, twenty rounds of four, and two at the end. The repeated
    // rounds are what makes remembered steps useful, and the last two lines show whether the
    // states were still right afterwards.
    std::vector<std::string> life = {kInit, kEnabled, Enrol(7)};
    // One round is a full cycle. 30 fps gives the total 29 and calls for the low hint, and 120 fps
    // gives 119, which lies in neither range, so the hint is released. The round ends with nothing
    // in force and can start again.
    for (int i = 0; i < 20; ++i)
        for (const std::string& line : {Rate(7, "30.000000"), Set(0x1502), Rate(7, "120.000000"), Released(0x1502)})
            life.push_back(line);
    // 60 fps gives the total 59, above the low range, so the hint on the next line has no
    // explanation. Had a process lost its state on the way and started again from the unknown, an
    // unnamed session could explain it and the line would not be flagged.
    life.push_back(Rate(7, "60.000000"));
    life.push_back(Set(0x1502));  // the one contradiction of each life
    // Each process writes `chunk` lines of its life in turn; the line numbers of each life's lines.
    auto play = [&life](PolicyCheck& check, int processes, size_t chunk) {
        // Takes the checker from outside, so that the caller can ask it about its memory after the
        // run. It returns the line numbers each process used, since these depend on how the lives
        // are interleaved.
        check.StartCapture("capture");
        std::vector<std::vector<uint64_t>> numbers(static_cast<size_t>(processes));
        uint64_t number = 0;
        // The chunk sets how the lives are mixed. With the size of a whole life the processes run
        // one after another, and with 1 they change at every line. The last chunk may be shorter,
        // which the minimum in the inner loop takes care of.
        for (size_t from = 0; from < life.size(); from += chunk)
            for (int p = 0; p < processes; ++p)
                for (size_t i = from; i < std::min(life.size(), from + chunk); ++i) {
                    const std::string& text = life[i];
                    const int priority = text[0] == 'D' ? 3 : text[0] == 'W' ? 5 : 6;
                    // The pids start at 1000 and stay apart, so each process has its own states,
                    // while the line numbers run on through the whole capture.
                    check.OnMessage(++number, 1000 + p, *Recognize(priority, text.substr(2)));
                    numbers[static_cast<size_t>(p)].push_back(number);
                }
        return numbers;
    };
    PolicyCheck one(CheckMode::ObserversOnly);
    play(one, 1, life.size());
    // What a single process remembers is the measure for the bound on many. It is taken from a run
    // instead of being written as a number, so it follows changes in how steps are stored.
    const size_t alone = one.SetsRemembered();
    // If nothing were remembered, the bound checked later would be zero against zero and would
    // hold without testing anything.
    ASSERT_GT(alone, 0u) << "a repeating life is remembered";
    // The reason of this one contradiction is compared with those of all the other runs, so it has
    // to exist.
    ASSERT_EQ(one.Contradictions().size(), 1u);
    // A chunk of 13 does not divide evenly into rounds of four lines: each turn ends one line
    // further into the cycle than the one before. Processes thus give up their remembered steps at
    // every point of a round.
    for (const size_t chunk : {life.size(), size_t{1}, size_t{13}}) {
        // Three times as many processes as may remember, so most of them must have given up their
        // steps by the end.
        constexpr int kProcesses = 3 * PolicyCheck::kRememberingProcesses;
        PolicyCheck check(CheckMode::ObserversOnly);
        const auto numbers = play(check, kProcesses, chunk);
        // Only as many processes as the constant allows may hold steps, each no more than the
        // single run did. Without that limit the figure could come close to three times this
        // product.
        EXPECT_LE(check.SetsRemembered(), PolicyCheck::kRememberingProcesses * alone) << "chunk " << chunk;
        std::vector<uint64_t> flagged, expected;
        for (const Contradiction& c : check.Contradictions()) {
            flagged.push_back(c.line);
            // The reason must be word for word that of the undisturbed run, although the line
            // numbers differ. This compares the states behind the finding and not only the fact
            // that there was one.
            EXPECT_EQ(c.why, one.Contradictions()[0].why) << "chunk " << chunk;
        }
        // The contradiction is the last line of every life, so the last number recorded for each
        // process is the one expected, and no other line may be flagged.
        for (const auto& lines : numbers) expected.push_back(lines.back());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(flagged, expected) << "chunk " << chunk;
    }
}

TEST(PolicyCheckTest, KeepsCheckingAfterAContradiction) {
    // After the first contradiction the process starts from the unknown again, so a later line
    // that only the creation could rule out is not flagged, and a later creation checks anew.
    EXPECT_EQ(Flagged(Created({Enrol(7), Rate(7, "60.000000"), Set(0x1502), kInit, kEnabled, Enrol(8),
                               Rate(8, "60.000000"), Set(0x1502)})),
              (std::vector<uint64_t>{5, 10}));
}

}  // namespace
}  // namespace vel::logcat
