// What the player makes of a run: the semantic events come from the service calls, the
// controller's state and the failures' messages, so the figures hold whatever the log level, and
// each command adds events for what it changed only.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Player.h"
#include "Scenario.h"
#include "StandIns.h"
#include "Summary.h"

namespace vel::replay {
namespace {

using timeline::Event;
using timeline::EventType;
using timeline::Holder;
using Figures = timeline::SummaryWriter::Figures;

// Cuts the path before its last slash, so /a/b/x.so gives /a/b; a path without a slash comes back
// whole. The parser adds the slash and the file name of the chosen variant itself.
std::string ClientDir() {
    const std::string path = VEL_CLIENT_FULL_PATH;
    return path.substr(0, path.rfind('/'));
}

// Counts the events of each type it is given.
class CountingSink : public timeline::EventSink {
  public:
    // A type met for the first time starts from 0, because operator[] creates its entry. For the
    // same reason the tests can read a type that never came and get 0.
    void OnEvent(const Event& event) override { ++counts[event.type]; }
    void Finish(timeline::TimeUs) override {}
    std::map<EventType, int> counts;
};

// One run and the figures it must give. The function receives default Figures and sets what
// differs, so a figure a case leaves alone is still checked, against its default.
struct Case {
    const char* name;
    const char* scenario;
    std::function<void(Figures&)> expected;
};

// gtest prints a failing parameter through this operator. The tests are named by index alone, so
// this is where the name of the case shows up. It has to stay in the namespace of Case to be
// found.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// Each row plays as its own test. The figures in force are keyed by id, holder and whether a
// handle was held, and are given in microseconds, so the times written in the scenario add up to
// them.
const Case kCases[] = {
        {"a direct powerHint of the end hint's number is a hint applied",
         "client full\nanswer perf_hint next 4\ncontroller.powerHint(0x1503)\n+1s note \"end\"\n", [](Figures& f) {
             // The number is applied from 0, and the note at 1s does nothing but make the run last
             // 1000000 us. No end hint is expected, although the hint has that number.
             f.applied = {{0x1503, 1}};
             f.inForce = {{{0x1503, Holder::Hint, true}, 1000000}};
         }},
        {"the hint after a release is the end hint",
         "client full\ncontroller.powerHint(0x1502)\n+1s controller.release()\n", [](Figures& f) {
             // The hint that follows the release is counted under endHints and not in applied, so
             // applied keeps the single 0x1502, in force from 0 to 1s.
             f.applied = {{0x1502, 1}};
             f.hintReleases = 1;
             f.endHints = 1;
             f.inForce = {{{0x1502, Holder::Hint, true}, 1000000}};
         }},
        {"a boost of limit 0 is still a boost, not a lock", "client full\ncontroller.schedBoost(0)\n",
         [](Figures& f) { f.boosts = 1; }},
        {"a hint without a client is a failed hint",
         "client none\nd = Create(\"c\", 1, 1, true)\nd.onStarted(640, 480, false, false)\nd.onFPSChange(30)\n",
         [](Figures& f) {
             // Nothing was applied, so nothing is in force. The failure shows up as one failed
             // hint and as its two messages, once each.
             f.hintFailures = 1;
             f.errors = {{"Perf library path does not exist", 1},
                         {"mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = 0", 1}};
         }},
        {"a lock requested while one is held is a failed lock",
         "client full\ncontroller.acquire(0, 1)\n+2s controller.acquire(0, 2)\n+1s controller.acquire(0, 7)\n"
         "+1s controller.release()\n",
         [](Figures& f) {
             // The lock is taken at 0 and released at 4s. The refused requests at 2s and 3s do not
             // interrupt it, hence one span of 4000000 us. Kind 7 is refused for its kind even
             // though a lock is held at that moment.
             f.locksTaken = 1;
             f.lockFailures = 2;
             f.lockReleases = 1;
             f.endHints = 1;
             f.inForce = {{{0x41c04000, Holder::Lock, true}, 4000000}};
             f.errors = {{"Perf Lock has already been acquired.", 1}, {"Perf Lock requested for invalid component kind 7.", 1}};
         }},
        {"a hint answered with handle 0 stays recorded with nothing held",
         "client full\nanswer perf_hint next 0\nd = Create(\"c\", 1, 1, true)\nd.onStarted(640, 480, false, false)\n"
         "+1s d.onFPSChange(30)\n+1s d.onStopped()\n+1s note \"end\"\n",
         [](Figures& f) {
             // The hint is sent at 1s and the run ends at 3s, which gives 2000000 us. The stop at
             // 2s ends nothing, since no handle was held, so neither a release nor an end hint is
             // counted.
             f.applied = {{0x1502, 1}};
             f.inForce = {{{0x1502, Holder::Hint, false}, 2000000}};
         }},
        {"with the debug log off the figures are the same",
         "client full\nloglevel 0\nd = Create(\"c\", 1, 7, true)\nd.onStarted(3840, 2160, false, false)\n"
         "+1s d.onFPSChange(240)\n+1s d.onFPSChange(200)\nanswer perf_lock_rel next 3\n+1s d.onFPSChange(240)\n"
         "+1s d.onFPSChange(100)\n",
         [](Figures& f) {
             // The hint is in force from 1s to 2s and again from 3s to 4s, together 2000000 us.
             // The scripted answer is set after the release at 2s, so it meets the one at 4s,
             // which then counts as a failure and not as a release.
             f.applied = {{0x1505, 2}};
             f.hintReleases = 1;
             f.endHints = 1;
             f.releaseFailures = 1;
             f.inForce = {{{0x1505, Holder::Hint, true}, 2000000}};
             f.errors = {{"Failed to release perf lock with perf lock handle 2", 1}};
         }},
};

// Both sides are compared as this text, so a mismatch prints the two runs in full. A figure that
// is not written here is not compared: one added to Figures has to be added here too.
std::string Show(const Figures& f) {
    std::ostringstream out;
    for (const auto& [id, n] : f.applied) out << "applied " << timeline::Hex(id) << " x" << n << "; ";
    // The lock numbers stand for taken, failed, released and failed releases, in that order. The
    // case with two refused requests reads 1/2/1/0.
    out << "failed " << f.hintFailures << ", released " << f.hintReleases << ", end " << f.endHints << "; locks "
        << f.locksTaken << "/" << f.lockFailures << "/" << f.lockReleases << "/" << f.releaseFailures << "; boosts "
        << f.boosts << "/" << f.boostRefusals << ";";
    // The third part of the key is marked when false, so a hint answered with handle 0 reads
    // "unheld" and cannot match a held one of the same length.
    for (const auto& [key, us] : f.inForce)
        out << " " << timeline::Hex(std::get<0>(key)) << (std::get<1>(key) == Holder::Hint ? " hint" : " lock")
            << (std::get<2>(key) ? "" : " unheld") << " " << us << "us";
    for (const auto& [text, n] : f.errors) out << " E" << n << " \"" << text << "\"";
    return out.str();
}

class ReplayPlayerTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayPlayerTest, FiguresFollowFromWhatTheControllerDid) {
    const Case& c = GetParam();
    const Scenario scenario = ParseScenario("s.scn", c.scenario, ClientDir());
    // The message is evaluated on failure alone, so errors[0] is not touched when the list is
    // empty.
    ASSERT_TRUE(scenario.errors.empty()) << scenario.errors[0].message;
    std::ostringstream out;
    // The stream is there because the writer needs one; its text is not checked, the test asks for
    // the figures instead.
    timeline::SummaryWriter summary(out, {});
    const PlayResult result = Play(scenario, summary);
    // What is still in force when the commands run out counts up to this time, so it has to be the
    // end the player reports.
    summary.Finish(result.endUs);
    Figures expected;
    c.expected(expected);
    EXPECT_EQ(Show(summary.FiguresOf(1)), Show(expected));
}

// gtest allows no spaces or punctuation in a test name, so the index stands in for the case's
// text. Inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Runs, ReplayPlayerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

// Memory follows the events: an update is one rate event however many sessions are enrolled.
TEST(ReplayPlayerEventsTest, EachCommandAddsEventsForWhatItChangedOnly) {
    // More updates than sessions, so some sessions are updated again: 100 over 40 gives d0 to d19
    // three updates and the others two. One event per enrolled session would make 4000 instead of
    // 100.
    constexpr int kSessions = 40;
    constexpr int kUpdates = 100;
    std::string text = "client full\nloglevel 0\n";
    for (int i = 0; i < kSessions; ++i)
        text += "d" + std::to_string(i) + " = Create(\"c\", 1, " + std::to_string(i) + ", true)\nd" + std::to_string(i) +
                ".onStarted(640, 480, false, false)\n";
    // The rate is 1 every time, so d0 gets the same value at i = 0, 40 and 80, and each of these
    // still has to add its event.
    for (int i = 0; i < kUpdates; ++i) text += "+1ms d" + std::to_string(i % kSessions) + ".onFPSChange(1)\n";
    text += "d0.onStopped()\nd0.onStopped()\n";
    const Scenario scenario = ParseScenario("s.scn", text, ClientDir());
    ASSERT_TRUE(scenario.errors.empty());
    CountingSink counts;
    Play(scenario, counts);
    EXPECT_EQ(counts.counts[EventType::Process], 1);
    EXPECT_EQ(counts.counts[EventType::ControllerCreated], 1);
    EXPECT_EQ(counts.counts[EventType::Binding], 1);
    // Two opening lines, a Create and an onStarted for each of 40 sessions, 100 updates and two
    // stops: 2 + 80 + 100 + 2 = 184.
    EXPECT_EQ(counts.counts[EventType::Command], 2 + 2 * kSessions + kUpdates + 2);
    EXPECT_EQ(counts.counts[EventType::SessionEnrolled], kSessions);
    EXPECT_EQ(counts.counts[EventType::RateChanged], kUpdates);
    EXPECT_EQ(counts.counts[EventType::SessionRemoved], 1) << "the second stop removes nothing";
    EXPECT_EQ(counts.counts[EventType::Log], 1) << "only the warning of the second stop is written";
}

// The controller's own session calls, made directly, change the sessions as the observers' do:
// each adds the events of what it changed, for the session it names.
TEST(ReplayPlayerEventsTest, DirectSessionCallsAddTheEventsOfTheirSession) {
    // Records the session events in order of arrival with the session they name, so one comparison
    // covers order, number and session. Other types are passed over.
    class Sessions : public timeline::EventSink {
      public:
        void OnEvent(const Event& event) override {
            if (event.type == EventType::SessionEnrolled) seen.push_back("enrolled " + std::to_string(event.session));
            if (event.type == EventType::RateChanged) seen.push_back("rate " + std::to_string(event.session));
            if (event.type == EventType::SessionRemoved) seen.push_back("removed " + std::to_string(event.session));
        }
        void Finish(timeline::TimeUs) override {}
        std::vector<std::string> seen;
    };
    // The powerHint between the two updates must add nothing to the list, which is why exactly two
    // rate entries are expected.
    const Scenario scenario = ParseScenario("s.scn",
                                            "client full\ncontroller.AddSession(4, false, false, 1, 1920, 1080)\n"
                                            "+1s controller.updateSessionStats(4, 30)\n+1s controller.powerHint(0x1502)\n"
                                            "+1s controller.updateSessionStats(4, 60)\n+1s controller.RemoveSession(4)\n",
                                            ClientDir());
    ASSERT_TRUE(scenario.errors.empty()) << scenario.errors[0].message;
    Sessions sessions;
    Play(scenario, sessions);
    EXPECT_EQ(sessions.seen, (std::vector<std::string>{"enrolled 4", "rate 4", "rate 4", "removed 4"}));
}

// A boost's event carries the limit it was asked for (the call's duration argument), taken or
// refused, whatever else the call passes.
TEST(ReplayPlayerEventsTest, ABoostCarriesItsLimitTakenOrRefused) {
    // Keeps whether the boost was taken next to its value, in order, so a refusal with the wrong
    // limit cannot pass for a right one.
    class Boosts : public timeline::EventSink {
      public:
        void OnEvent(const Event& event) override {
            if (event.type == EventType::Boost || event.type == EventType::BoostRefused)
                seen.emplace_back(event.type == EventType::Boost, event.value);
        }
        void Finish(timeline::TimeUs) override {}
        std::vector<std::pair<bool, int64_t>> seen;
    };
    // The answer -1 is set for the next call alone, so the boosts of 7 and 0 are taken and the
    // third, of 3, is refused.
    const Scenario scenario = ParseScenario("s.scn",
                                            "client full\ncontroller.schedBoost(7)\n+1s controller.schedBoost(0)\n"
                                            "answer perf_lock_acq next -1\n+1s controller.schedBoost(3)\n",
                                            ClientDir());
    ASSERT_TRUE(scenario.errors.empty()) << scenario.errors[0].message;
    Boosts boosts;
    Play(scenario, boosts);
    EXPECT_EQ(boosts.seen, (std::vector<std::pair<bool, int64_t>>{{true, 7}, {true, 0}, {false, 3}}));
}

}  // namespace
}  // namespace vel::replay
