// The trace writer: the document is complete and valid whatever arrives, slices cover what was in
// force and each session's life, counters change only where their value does.

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Events.h"
#include "TraceWriter.h"

namespace vel::timeline {
namespace {

using namespace testing;
using nlohmann::json;

// With no origin set, the trace's "otherData" has no "origin" key. The last string, "scenario",
// names the first track, as the track declarations test checks.
const TraceOptions kOptions = {"vel_replay", "s.scn", "virtual", std::nullopt, "scenario"};

// Runs the events through a writer and returns the text it wrote as parsed JSON, so each test
// judges the document a reader would load. The checks for validity and numeric counters therefore
// run in every test that gets its trace here.
json Trace(const std::vector<Event>& events, TimeUs end, const TraceOptions& options = kOptions) {
    std::ostringstream out;
    {
        // The inner scope destroys the writer before out is read, so whatever the writer still
        // puts out on destruction is part of the text that gets parsed.
        TraceWriter writer(out, options);
        Feed(writer, events, end);
    }
    // With exceptions off, a malformed document comes back as a discarded value, and the
    // expectation below can print the whole text instead of the test ending in a parse error.
    json trace = json::parse(out.str(), nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(trace.is_discarded()) << out.str();
    // Perfetto's importer refuses a counter sample that is not a number: none may be anything else.
    for (const auto& event : trace["traceEvents"]) {
        // Phase "C" marks a counter sample. Slices ("X"), instants ("i") and metadata ("M") may
        // hold strings or null in their args, so they are passed over.
        if (event["ph"] != "C") continue;
        for (const auto& [series, value] : event["args"].items()) EXPECT_TRUE(value.is_number()) << event;
    }
    return trace;
}

// Picks events by phase and one top-level string field. Matches keep their order in the document,
// which is why the tests can index the result. The check with contains has to come before the
// lookup, because reading a missing key of a const json object is not defined.
std::vector<json> Select(const json& trace, const std::string& ph, const std::string& key, const std::string& value) {
    std::vector<json> found;
    for (const auto& event : trace["traceEvents"])
        if (event["ph"] == ph && event.contains(key) && event[key] == value) found.push_back(event);
    return found;
}

// A counter's samples as (ts, value) with null as NaN, for comparison.
std::vector<std::pair<int64_t, double>> Samples(const json& trace, const std::string& name) {
    // Each series of an event gives its own pair, in document order, so two samples at the same
    // time both stay visible and a repeated value shows up as an extra entry.
    std::vector<std::pair<int64_t, double>> samples;
    for (const auto& event : Select(trace, "C", "name", name))
        for (const auto& [series, value] : event["args"].items())
            samples.emplace_back(event["ts"], value.is_null() ? NAN : value.get<double>());
    return samples;
}

// Compares position by position, so order and count matter as well as values. NaN is unequal to
// itself, hence the separate test that accepts two NaNs as the same sample. Doubles are compared
// exactly, which suits the small whole numbers used here.
bool SameSamples(const std::vector<std::pair<int64_t, double>>& a, const std::vector<std::pair<int64_t, double>>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].first != b[i].first || !(a[i].second == b[i].second || (std::isnan(a[i].second) && std::isnan(b[i].second))))
            return false;
    return true;
}

TEST(TraceWriterTest, DocumentIsCompleteWithNoEventsAndWithTheRunLeftOpen) {
    const json empty = Trace({}, 0);
    EXPECT_TRUE(empty["traceEvents"].is_array());
    EXPECT_EQ(empty["displayTimeUnit"], "ms");
    // Comparing the whole object also proves that no "origin" key is written when the options hold
    // none.
    EXPECT_EQ(empty["otherData"], (json{{"tool", "vel_replay"}, {"source", "s.scn"}, {"clock", "virtual"}}));

    // A writer destroyed without Finish still closes the document, at the latest time it saw.
    std::ostringstream out;
    {
        TraceWriter writer(out, {"vel_logcat", "a.txt", "capture", std::string("01-01 10:00:00.000"), "capture"});
        writer.OnEvent(ProcessNamed(0, "pid 1"));
        writer.OnEvent(Created(0));
        writer.OnEvent(Enrolled(5, 3));
        // The length is given because a plain C string would stop at the NUL. Eleven bytes take in
        // "cut ", the bad byte, the NUL and " shor", leaving off the final "t". The time 70 is the
        // latest the writer sees, so it becomes the end of the open session.
        writer.OnEvent(Log(70, kPriorityError, std::string("cut \xff\0 short", 11)));
    }
    const json open = json::parse(out.str(), nullptr, false);
    ASSERT_FALSE(open.is_discarded()) << out.str();
    EXPECT_EQ(open["otherData"]["origin"], "01-01 10:00:00.000");
    const auto sessions = Select(open, "X", "cat", "session");
    ASSERT_EQ(sessions.size(), 1u);
    // The session was enrolled at 5 and nothing removed it, so its slice runs to the last event:
    // 70 - 5 = 65.
    EXPECT_EQ(sessions[0]["dur"], 65);
    const auto errors = Select(open, "i", "cat", "error");
    ASSERT_EQ(errors.size(), 1u);
    // The expected name is joined from two pieces because the second begins with a NUL and needs
    // its own length of 6: the NUL, the space and "shor".
    EXPECT_EQ(errors[0]["name"], std::string("cut \xef\xbf\xbd") + std::string("\0 shor", 6))
            << "a byte that is not UTF-8 becomes U+FFFD, the rest stays, NUL included";
}

TEST(TraceWriterTest, HintAndLockSlicesSayWhatWasHeld) {
    // The lock takes over from the hint at 300 and gives way to "none" at 400. Its handle is 0, so
    // the args below must show a zero handle as a value and not leave it out.
    Event lock = InForce(300, 0x41c04000, Holder::Lock, 0);
    lock.kind = 1;
    lock.line = 12;
    const json trace = Trace({ProcessNamed(0, "s"), Created(0), InForce(100, 0x1505, Holder::Hint, 2),
                              InForce(200, 0x1502, Holder::Hint, 0), lock, InForce(400, -1, Holder::None, 0),
                              InForce(500, 0x1234, Holder::Hint, std::nullopt)},
                             600);
    const auto hints = Select(trace, "X", "cat", "hint");
    ASSERT_EQ(hints.size(), 3u);
    struct Row {
        const char* name;
        int64_t ts, dur;
        json handle, held;
    };
    // The three rows cover the three states of a handle: 2 is held, 0 is not held, and an absent
    // one gives null for both fields. Each slice ends where the next state starts, so the first
    // two last 100 each, and the last runs from 500 to the end at 600. An opcode with no
    // description is named by its number alone.
    const Row rows[] = {{"0x1505 2160p high frame rate", 100, 100, 2, true},
                        {"0x1502 low frame rate", 200, 100, 0, false},
                        {"0x1234", 500, 100, nullptr, nullptr}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hints[i]["name"], rows[i].name);
        EXPECT_EQ(hints[i]["ts"], rows[i].ts) << rows[i].name;
        EXPECT_EQ(hints[i]["dur"], rows[i].dur) << rows[i].name;
        EXPECT_EQ(hints[i]["tid"], TraceWriter::kHintTrack) << rows[i].name;
        EXPECT_EQ(hints[i]["args"]["handle"], rows[i].handle) << rows[i].name;
        EXPECT_EQ(hints[i]["args"]["held"], rows[i].held) << rows[i].name;
    }
    const auto locks = Select(trace, "X", "cat", "lock");
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0]["name"], "lock Decoder 0x41c04000");
    EXPECT_EQ(locks[0]["tid"], TraceWriter::kLockTrack);
    // The exact comparison shows that a lock's args differ from a hint's: there is no "held" key,
    // while the kind and the source line are present.
    EXPECT_EQ(locks[0]["args"], (json{{"opcode", 0x41c04000}, {"handle", 0}, {"kind", 1}, {"line", 12}}));
    // Hints and locks share this one counter, although their slices are on separate tracks. -1
    // stands for nothing in force, both at the start and after the lock ends at 400.
    EXPECT_TRUE(SameSamples(Samples(trace, "hint in force"),
                            {{0, -1}, {100, 0x1505}, {200, 0x1502}, {300, 0x41c04000}, {400, -1}, {500, 0x1234}}));
}

// A counter has no gaps in Perfetto: a rate with no number to draw (-1.0, not finite) is -1 on the
// counter, named by an instant on the session's track, and the rate ends with its session.
TEST(TraceWriterTest, RateCountersStartAtTheFirstKnownRateAndNameWhatHasNoNumber) {
    // Session 7 has known rates from 30 and session 8 from 50, so the first total is 240 + 30 - 1
    // = 269 at 50. At 70 it is 100 + 30 - 1 = 129. Session 8 loses its number at 75, and its
    // removal at 80 leaves 100 - 1 = 99.
    const json trace = Trace({ProcessNamed(0, "s"), Created(0), Enrolled(10, 7, 3840, 2160), Enrolled(10, 8),
                              Rate(20, 7, -1.0f), Rate(30, 7, 240.0f), Rate(40, 7, 240.0f), Rate(50, 8, 30.0f),
                              Rate(60, 7, NAN), Rate(65, 7, NAN), Rate(70, 7, 100.0f), Rate(75, 8, -1.0f), Removed(80, 8),
                              Removed(90, 7)},
                             100);
    // The report of -1.0 at 20 draws nothing because no rate was known yet. The repeats at 40 and
    // 65 add no sample, and the removal at 90 brings the counter back to -1.
    EXPECT_TRUE(SameSamples(Samples(trace, "fps session 7"), {{30, 240}, {60, -1}, {70, 100}, {90, -1}}));
    EXPECT_TRUE(SameSamples(Samples(trace, "fps session 8"), {{50, 30}, {75, -1}})) << "already -1 when removed";
    // -1 plus the rates; -1 while one is unknown or not finite and once the table is empty; nothing
    // before the first total.
    EXPECT_TRUE(SameSamples(Samples(trace, "policy total"), {{50, 269}, {60, -1}, {70, 129}, {75, -1}, {80, 99}, {90, -1}}));
    // Two enrolments at the same time give two samples at 10, so the count steps through 1 to 2
    // instead of jumping.
    EXPECT_TRUE(SameSamples(Samples(trace, "sessions"), {{0, 0}, {10, 1}, {10, 2}, {80, 1}, {90, 0}}));
    const auto rates = Select(trace, "i", "cat", "rate");
    // Of the four reports without a number, the one at 20 comes before the session's first known
    // rate and the one at 65 repeats the one at 60. That leaves 60 for session 7 and 75 for
    // session 8.
    ASSERT_EQ(rates.size(), 2u) << "a report the same as the one before says nothing new";
    EXPECT_EQ(rates[0]["name"], "rate nan");
    EXPECT_EQ(rates[0]["ts"], 60);
    EXPECT_EQ(rates[0]["tid"], TraceWriter::kFirstSessionTrack);
    // The rate is a string here because JSON has no number for NaN.
    EXPECT_EQ(rates[0]["args"], (json{{"id", 7}, {"fps", "nan"}}));
    EXPECT_EQ(rates[1]["name"], "rate -1.0");
    EXPECT_EQ(rates[1]["tid"], TraceWriter::kFirstSessionTrack + 1);

    const auto sessions = Select(trace, "X", "cat", "session");
    // A slice is written when its session ends, so session 8, removed at 80, comes before session
    // 7, removed at 90, although 7 was enrolled first and holds the first session track.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["name"], "session 8") << "a size that is unknown is left out";
    EXPECT_EQ(sessions[0]["args"], (json{{"id", 8}}));
    EXPECT_EQ(sessions[1]["name"], "session 7 3840x2160");
    EXPECT_EQ(sessions[1]["tid"], TraceWriter::kFirstSessionTrack);
    EXPECT_EQ(sessions[0]["tid"], TraceWriter::kFirstSessionTrack + 1) << "tracks in order of first appearance";
}

// A session's slice says what its enrolment told: each field the source knew, and only those.
TEST(TraceWriterTest, ASessionsSliceCarriesWhatItsEnrolmentTold) {
    Event full = Enrolled(5, 1, 3840, 2160);
    full.kind = 2;
    full.boostOnStart = true;
    full.enrolmentSeen = true;
    full.line = 7;
    Event fromALog = Enrolled(6, 2);  // a log tells neither kind nor size
    fromALog.enrolmentSeen = false;
    const json trace = Trace({ProcessNamed(0, "pid 40"), Created(0), full, fromALog}, 20);
    const auto sessions = Select(trace, "X", "cat", "session");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["name"], "session 1 3840x2160");
    EXPECT_EQ(sessions[0]["args"], (json{{"id", 1}, {"kind", 2}, {"width", 3840}, {"height", 2160}, {"boostOnStart", true},
                                          {"enrolled at line", 7}, {"enrolment seen", true}}));
    EXPECT_EQ(sessions[1]["name"], "session 2");
    // Unknown fields are missing, not null. "enrolment seen" is written even when false, which
    // keeps it apart from a source that said nothing: other tests leave it unset and get no such
    // key.
    EXPECT_EQ(sessions[1]["args"], (json{{"id", 2}, {"enrolment seen", false}}));
}

TEST(TraceWriterTest, AnInstanceEndsTheSessionsOfTheOneBeforeAndNamesItsBinding) {
    // The debug line between the creation and its binding must not part the two. The creation at
    // 50 ends session 1 and the hint of the first instance, and the one at 80 ends the second
    // session 1. No removal is fed at all.
    const json trace = Trace({ProcessNamed(0, "pid 40"), Created(0), Log(0, kPriorityDebug, "Perf Control is enabled"),
                              Bound(0, true), Enrolled(5, 1), InForce(6, 0x1502, Holder::Hint, 1), Created(50),
                              Bound(50, false, "Perf library path does not exist"), Enrolled(60, 1), Created(80)},
                             90);
    const auto sessions = Select(trace, "X", "cat", "session");
    ASSERT_EQ(sessions.size(), 2u);
    // Enrolled at 5 and ended by the creation at 50, so 45. The second slice goes from 60 to the
    // creation at 80, so 20.
    EXPECT_EQ(sessions[0]["dur"], 45);
    EXPECT_EQ(sessions[1]["ts"], 60);
    EXPECT_EQ(sessions[1]["dur"], 20);
    EXPECT_EQ(sessions[0]["tid"], sessions[1]["tid"]) << "one track per session id in a process";
    const auto hints = Select(trace, "X", "cat", "hint");
    ASSERT_EQ(hints.size(), 1u);
    // The hint came into force at 6 and the new instance at 50 cuts it off: 50 - 6 = 44. Without
    // that cut it would run on to the end at 90.
    EXPECT_EQ(hints[0]["dur"], 44);

    const auto instances = Select(trace, "i", "cat", "instance");
    ASSERT_EQ(instances.size(), 3u);
    // A successful binding has an empty "why", whereas the third instance, whose binding was never
    // reported, has null in both fields. The two cases must stay distinct.
    EXPECT_EQ(instances[0]["args"], (json{{"bound", true}, {"why", ""}}));
    EXPECT_EQ(instances[1]["args"], (json{{"bound", false}, {"why", "Perf library path does not exist"}}));
    EXPECT_EQ(instances[2]["args"], (json{{"bound", nullptr}, {"why", nullptr}})) << "no binding line followed";
    EXPECT_EQ(instances[0]["tid"], TraceWriter::kFirstTrack);

    int named = 0;
    // The comparison yields 0 or 1, so the sum counts how often this track is declared. Three
    // instance marks use it, and it must still be declared once.
    for (const auto& meta : Select(trace, "M", "name", "thread_name")) named += meta["tid"] == TraceWriter::kFirstTrack;
    EXPECT_EQ(named, 1) << "a track is declared once";
}

TEST(TraceWriterTest, BoostsAndMessagesAreInstantsOnTheirTracks) {
    Event command = At(1, EventType::Command);
    command.text = "dec.onStarted(640, 480, false, true)";
    command.line = 9;
    // The two log events differ only in priority and text, so the warning's mark and the debug
    // line's absence can be put down to the priority.
    const json trace = Trace({ProcessNamed(0, "s"), command, Semantic(1, EventType::Boost, 2500),
                              Semantic(2, EventType::BoostRefused, 2500), Log(3, kPriorityWarn, "w", 11),
                              Log(3, kPriorityDebug, "d", 11)},
                             5);
    const auto boosts = Select(trace, "i", "cat", "boost");
    ASSERT_EQ(boosts.size(), 2u);
    EXPECT_EQ(boosts[0]["name"], "sched boost 2500");
    EXPECT_EQ(boosts[1]["name"], "sched boost 2500 refused");
    EXPECT_EQ(boosts[1]["args"]["refused"], true);
    EXPECT_EQ(boosts[1]["tid"], TraceWriter::kBoostTrack);
    const auto commands = Select(trace, "i", "cat", "command");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["args"]["line"], 9);
    EXPECT_EQ(Select(trace, "i", "cat", "warning").size(), 1u);
    EXPECT_TRUE(Select(trace, "i", "name", "d").empty()) << "debug lines draw nothing";
}

TEST(TraceWriterTest, EveryTrackIsDeclaredOnceInItsPlace) {
    Event command = At(1, EventType::Command);
    command.text = "dec.onStarted(640, 480, false, true)";
    Event call = At(2, EventType::ServiceCall);
    call.text = "perf_hint(0x1505)";
    call.call.entry = "perf_hint";
    Event lock = InForce(6, 0x41c04000, Holder::Lock, 3);
    lock.kind = 1;
    // Tracks come into use in an order unlike their places, sessions before the fixed tracks.
    const json trace = Trace({ProcessNamed(0, "s"), Enrolled(1, 9), Semantic(2, EventType::Boost, 2500), Enrolled(3, 4),
                              Log(4, kPriorityWarn, "w"), InForce(5, 0x1505, Holder::Hint, 2), lock, call, command,
                              Enrolled(7, 12)},
                             10);
    std::map<int, json> names, places;
    for (const auto& meta : Select(trace, "M", "name", "thread_name")) {
        // The count is taken before the name is stored, so a second declaration of the same tid is
        // caught here. Storing it first would hide the duplicate.
        EXPECT_EQ(names.count(meta["tid"]), 0u) << "declared twice: " << meta;
        names[meta["tid"]] = meta["args"]["name"];
    }
    for (const auto& meta : Select(trace, "M", "name", "thread_sort_index")) places[meta["tid"]] = meta["args"]["sort_index"];
    struct Row {
        int tid;
        const char* name;
        int place;
    };
    // The sort index sets where Perfetto puts a track. The fixed tracks take places 0 to 5 however
    // late they come into use, and the sessions start at 11 and go up by one in order of first
    // appearance, so they stay below.
    const Row rows[] = {{TraceWriter::kFirstTrack, "scenario", 0},
                        {TraceWriter::kServiceTrack, "service calls", 1},
                        {TraceWriter::kLogTrack, "warnings and errors", 2},
                        {TraceWriter::kHintTrack, "hint in force", 3},
                        {TraceWriter::kLockTrack, "lock", 4},
                        {TraceWriter::kBoostTrack, "boosts", 5},
                        {TraceWriter::kFirstSessionTrack, "session 9", 11},
                        {TraceWriter::kFirstSessionTrack + 1, "session 4", 12},
                        {TraceWriter::kFirstSessionTrack + 2, "session 12", 13}};
    // The sizes have to be checked before the loop, because looking up a missing tid with
    // operator[] adds an entry and would change the count. Together with the loop they show that
    // no other track is declared.
    EXPECT_EQ(names.size(), std::size(rows));
    EXPECT_EQ(places.size(), std::size(rows));
    for (const Row& row : rows) {
        EXPECT_EQ(names[row.tid], row.name) << "tid " << row.tid;
        EXPECT_EQ(places[row.tid], row.place) << row.name;
    }
}

TEST(TraceWriterTest, AServiceCallCarriesItsLineAndExactlyItsArguments) {
    struct Row {
        const char* name;
        uint32_t line;
        std::vector<int64_t> args, list;
        bool hasList;
        json expected;
    };
    const Row rows[] = {
            {"a hint from the first line", 1, {0x1505, 0, 0, -1}, {}, false,
             {{"line", 1}, {"entry", "perf_hint"}, {"args", {0x1505, 0, 0, -1}}, {"answer", 1}}},
            {"a lock with its list", 12, {0, 1000, 2}, {0x41c04000, 1}, true,
             {{"line", 12}, {"entry", "perf_hint"}, {"args", {0, 1000, 2}}, {"answer", 1}, {"list", {0x41c04000, 1}}}},
            {"no line and no argument", 0, {}, {}, false,
             {{"entry", "perf_hint"}, {"args", json::array()}, {"answer", 1}}},
    };
    for (const Row& row : rows) {
        Event call = At(5, EventType::ServiceCall);
        call.text = row.name;
        call.line = row.line;
        call.call.entry = "perf_hint";
        call.call.args = row.args;
        call.call.list = row.list;
        call.call.hasList = row.hasList;
        call.call.answer = 1;
        // Each row gets a trace of its own, so exactly one service event is expected and a failure
        // belongs to the row named in the message.
        const auto calls = Select(Trace({ProcessNamed(0, "s"), call}, 10), "i", "cat", "service");
        ASSERT_EQ(calls.size(), 1u) << row.name;
        EXPECT_EQ(calls[0]["args"], row.expected) << row.name;
        EXPECT_EQ(calls[0]["tid"], TraceWriter::kServiceTrack) << row.name;
    }
}

TEST(TraceWriterTest, ThePolicyTotalFollowsEveryEnrolmentAndRemoval) {
    // A session enrolled without a rate makes the total unknown until it reports one; its removal
    // brings the known total back.
    const json trace = Trace({ProcessNamed(0, "s"), Created(0), Enrolled(1, 1), Rate(10, 1, 30.0f), Enrolled(20, 2),
                              Rate(30, 2, 10.0f), Removed(40, 1), Enrolled(50, 3), Removed(60, 3), Removed(70, 2)},
                             80);
    // The total is the sum of the rates less 1: 30 - 1 = 29, then 30 + 10 - 1 = 39, then 10 - 1 =
    // 9 once session 1 is gone. The first enrolment draws nothing, since no total existed before
    // the rate at 10. Removing session 2 empties the table, which gives -1 and not 0.
    EXPECT_TRUE(SameSamples(Samples(trace, "policy total"),
                            {{10, 29}, {20, -1}, {30, 39}, {40, 9}, {50, -1}, {60, 9}, {70, -1}}));
}

TEST(TraceWriterTest, EveryRateWithoutANumberIsNamedAndDrawnAsMinusOne) {
    struct Row {
        float fps;
        const char* name;
    };
    const Row rows[] = {{-1.0f, "rate -1.0"}, {NAN, "rate nan"}, {INFINITY, "rate inf"}, {-INFINITY, "rate -inf"}};
    for (const Row& row : rows) {
        Event report = Rate(20, 3, row.fps);
        report.line = 4;
        // The known rate of 60 at 15 has to come first: a report without a number draws no sample
        // and no mark until the session has had a known rate.
        const json trace = Trace({ProcessNamed(0, "s"), Created(0), Enrolled(10, 3), Rate(15, 3, 60.0f), report}, 30);
        const auto rates = Select(trace, "i", "cat", "rate");
        // One instant for two reports shows that the ordinary rate of 60 gets no mark of its own.
        ASSERT_EQ(rates.size(), 1u) << row.name;
        EXPECT_EQ(rates[0]["name"], row.name);
        EXPECT_EQ(rates[0]["args"]["line"], 4) << row.name;
        EXPECT_TRUE(SameSamples(Samples(trace, "fps session 3"), {{15, 60}, {20, -1}})) << row.name;
        EXPECT_TRUE(SameSamples(Samples(trace, "policy total"), {{15, 59}, {20, -1}})) << row.name;
    }
}

// The table ends with its instance (a new one, the process's end, the run's end): its counters
// come back to an empty table there, not left at their last value to the end of the trace.
TEST(TraceWriterTest, TheTablesCountersEndWhereItsInstanceEnds) {
    struct Row {
        const char* name;
        std::optional<Event> end;
        TimeUs runEnd;
    };
    // All three rows end the instance at 50, by different means, so one set of expected samples
    // serves them all. The last row feeds no ending event and lets the run stop at 50 instead of
    // 90.
    const Row rows[] = {{"a new instance", Created(50), 90},
                        {"the process's end", At(50, EventType::ProcessEnded), 90},
                        {"the run's end", std::nullopt, 50}};
    for (const Row& row : rows) {
        std::vector<Event> events = {ProcessNamed(0, "p"), Created(0), Enrolled(10, 1), Rate(20, 1, 30.0f)};
        if (row.end) events.push_back(*row.end);
        const json trace = Trace(events, row.runEnd);
        // A new instance starts with an empty table too, yet there is a single 0 at 50: the old
        // table's end and the new one's start are the same value.
        EXPECT_TRUE(SameSamples(Samples(trace, "sessions"), {{0, 0}, {10, 1}, {50, 0}})) << row.name;
        EXPECT_TRUE(SameSamples(Samples(trace, "policy total"), {{20, 29}, {50, -1}})) << row.name;
        EXPECT_TRUE(SameSamples(Samples(trace, "fps session 1"), {{20, 30}, {50, -1}})) << row.name;
    }
}

// Every sample of the device's counters reaches the output, whatever JSON keeps of it.
TEST(TraceWriterTest, TheDevicesCountersReachTheOutputSampleBySample) {
    // Stands in for a real output and keeps the device samples while ignoring every other call, so
    // the test sees what the writer passes on before a format drops anything.
    class Recorder : public TraceOutput {
      public:
        explicit Recorder(std::vector<DeviceSample>& seen) : mSeen(seen) {}
        void Process(uint32_t, const std::string&) override {}
        void Track(uint32_t, int, const std::string&, int) override {}
        void Slice(uint32_t, int, TimeUs, TimeUs, const std::string&, const char*, const TraceArgs&) override {}
        void Instant(uint32_t, int, TimeUs, const std::string&, const char*, const TraceArgs&) override {}
        void Counter(uint32_t, TimeUs, const std::string&, const char*, double, CounterKind) override {}
        void Device(const DeviceSample& sample) override { mSeen.push_back(sample); }
        void Finish(const TraceOptions&) override {}
        bool Failed() const override { return false; }

      private:
        // A reference to the test's own vector: the writer owns the recorder and destroys it with
        // itself, so the samples must live outside to be read afterwards.
        std::vector<DeviceSample>& mSeen;
    };
    // The CPU number is given twice, in the text and in kind, and the frequency goes in value.
    auto frequency = [](TimeUs at, uint32_t cpu, int64_t khz) {
        Event e = At(at, EventType::DeviceCounter);
        e.process = 0;
        e.text = "cpu " + std::to_string(cpu) + " frequency";
        e.detail = "kHz";
        e.kind = cpu;
        e.value = khz;
        return e;
    };
    auto power = [](TimeUs at, const char* rail, int64_t uw, int64_t uj) {
        Event e = At(at, EventType::DeviceCounter);
        e.process = 0;
        e.text = std::string(rail) + " power";
        e.detail = "uW";
        e.value = uw;
        // For a rail, handle carries the energy reading, which the sample returns as its energy.
        // The power itself is in value.
        e.handle = uj;
        return e;
    };
    // Three samples lie before time 0, and the frequency at -100 and the power at 100 repeat
    // earlier values. The recorder must get all five, while the JSON trace below keeps three.
    const std::vector<Event> events = {frequency(-500, 4, 300000), power(-400, "VDD_GPU", 2000, 10),
                                       frequency(-100, 4, 300000), power(100, "VDD_GPU", 2000, 11),
                                       frequency(200, 4, 900000)};
    std::vector<DeviceSample> seen;
    {
        TraceWriter writer(std::make_unique<Recorder>(seen), kOptions);
        Feed(writer, events, 300);
    }
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].kind, DeviceSample::Kind::CpuFrequency);
    EXPECT_EQ(seen[0].cpu, 4u);
    EXPECT_EQ(seen[0].at, -500) << "a time before the run's 0 stays as it is";
    EXPECT_EQ(seen[1].kind, DeviceSample::Kind::RailPower);
    // The rail is the event's text without its " power" ending.
    EXPECT_EQ(seen[1].rail, "VDD_GPU");
    EXPECT_EQ(seen[1].energy, std::optional<uint64_t>(10));
    EXPECT_EQ(seen[2].at, -100) << "a sample that repeats the one before still reaches the output";

    // The JSON trace keeps the changes, on the process "device", from time 0 (Perfetto's importer
    // drops what comes before): a counter read before it has there the value it had then.
    const json trace = Trace(events, 300);
    // The reading of 300000 from before 0 is moved to 0, and the change at 200 follows. The power,
    // 2000 at -400 and again at 100, gives one sample at 0.
    EXPECT_TRUE(SameSamples(Samples(trace, "cpu 4 frequency"), {{0, 300000}, {200, 900000}}));
    EXPECT_TRUE(SameSamples(Samples(trace, "VDD_GPU power"), {{0, 2000}}));
    const auto named = Select(trace, "M", "name", "process_name");
    // No process was named in the events, so the name "device" for pid 0 comes from the writer
    // itself.
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0]["pid"], 0);
    EXPECT_EQ(named[0]["args"]["name"], "device");
}

// Perfetto's JSON importer drops an event before time 0: the JSON trace begins there, whatever
// came before, with each device counter's value at 0 and nothing piled up at 0.
TEST(TraceWriterTest, TheJsonTraceBeginsAtTimeZero) {
    auto frequency = [](TimeUs at, int64_t khz) {
        Event e = At(at, EventType::DeviceCounter);
        e.process = 0;
        e.text = "cpu 0 frequency";
        e.detail = "kHz";
        e.kind = 0;
        e.value = khz;
        return e;
    };
    struct Row {
        const char* name;
        std::vector<Event> samples;
        std::vector<std::pair<int64_t, double>> expected;
    };
    const Row rows[] = {
            {"the last value before 0 is the value at 0", {frequency(-30, 1), frequency(-20, 2), frequency(10, 3)},
             {{0, 2}, {10, 3}}},
            {"a sample at 0 is the value there", {frequency(-20, 2), frequency(0, 5), frequency(10, 3)}, {{0, 5}, {10, 3}}},
            {"samples only before 0: the last is at 0", {frequency(-20, 2), frequency(-10, 4)}, {{0, 4}}},
            {"the value at 0 repeated later is no change", {frequency(-20, 2), frequency(10, 2)}, {{0, 2}}},
    };
    for (const Row& row : rows) {
        // The named process is 1, which leaves process 0 to the device's counters.
        std::vector<Event> events = {ProcessNamed(1, "pid 1"), Created(0)};
        events.insert(events.end(), row.samples.begin(), row.samples.end());
        const json trace = Trace(events, 50);
        EXPECT_TRUE(SameSamples(Samples(trace, "cpu 0 frequency"), row.expected)) << row.name;
    }
    // A slice begun before 0 (a line the capture put back in time) is there from 0.
    Event early = InForce(-40, 0x1502, Holder::Hint, 3);
    const json trace = Trace({ProcessNamed(0, "p"), Created(0), early, InForce(20, -1, Holder::None, 0)}, 30);
    const auto hints = Select(trace, "X", "cat", "hint");
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0]["ts"], 0);
    // The slice is cut at 0 and keeps its true end at 20, so it lasts 20 and not the 60 that
    // passed since -40.
    EXPECT_EQ(hints[0]["dur"], 20);
    for (const auto& event : trace["traceEvents"]) {
        // Events without a time have nothing to compare, so they are skipped.
        if (event.contains("ts")) {
            EXPECT_GE(event["ts"].get<int64_t>(), 0) << event;
        }
    }
}

TEST(TraceWriterTest, EveryInstanceIsMarkedWhereItWasCreatedWithOrWithoutItsBinding) {
    Event first = Created(10), second = Created(50), third = Created(80);
    first.line = 3;
    second.line = 9;
    third.line = 12;
    // Two creations in a row: the first never learnt its binding, and still has its mark.
    const json trace = Trace({ProcessNamed(0, "pid 7"), first, second, Bound(50, false, "x"), third}, 90);
    const auto instances = Select(trace, "i", "cat", "instance");
    ASSERT_EQ(instances.size(), 3u);
    // The binding fed after the second creation belongs to that instance alone. The first and
    // third keep null, and each mark keeps the line of its own creation.
    const json expected[] = {{{"bound", nullptr}, {"why", nullptr}, {"line", 3}},
                             {{"bound", false}, {"why", "x"}, {"line", 9}},
                             {{"bound", nullptr}, {"why", nullptr}, {"line", 12}}};
    const int64_t at[] = {10, 50, 80};
    // The marks come out in order of creation, even though the first has no binding when the
    // second instance begins.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(instances[i]["ts"], at[i]) << i;
        EXPECT_EQ(instances[i]["args"], expected[i]) << i;
    }
}

TEST(TraceWriterTest, NothingIsHeldWhileTheHintInForceIsNone) {
    // -1 is "no hint" whatever set it (a release writes it with the holder it ended).
    const json trace = Trace({ProcessNamed(0, "s"), Created(0), InForce(10, 0x1502, Holder::Hint, 4),
                              InForce(20, -1, Holder::Hint, std::nullopt), InForce(30, -1, Holder::Lock, std::nullopt)},
                             40);
    // The hint from 10 ends at the first -1, at 20, for a length of 10. Neither -1 opens a slice,
    // although one names a hint as holder and the other a lock.
    const auto hints = Select(trace, "X", "cat", "hint");
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0]["dur"], 10);
    EXPECT_TRUE(Select(trace, "X", "cat", "lock").empty());
}

}  // namespace
}  // namespace vel::timeline
