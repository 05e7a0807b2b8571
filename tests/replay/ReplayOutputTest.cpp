// What the replay tool leaves behind for one bundled example, run as a user runs it: a trace
// that parses and holds the session slice, the counters and the instants, and a summary whose
// figures follow from the story.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

const std::string kExample = std::string(VEL_REPLAY_EXAMPLES) + "/uhd_240fps.scn";

// Runs the tool; returns its stdout and sets status to its exit status.
std::string RunTool(const std::string& options, int& status, const std::string& example = kExample) {
    const std::string command = std::string(VEL_REPLAY_TOOL) + " --client-dir " + VEL_REPLAY_CLIENT_DIR + " " +
                                options + " " + example + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
    status = pclose(pipe);
    return out;
}

// A counter sample; a null (a gap) is held as NaN.
struct Point {
    int64_t ts;
    double value;
    bool operator==(const Point& other) const {
        return ts == other.ts && (value == other.value || (std::isnan(value) && std::isnan(other.value)));
    }
};
std::ostream& operator<<(std::ostream& out, const Point& point) { return out << point.ts << ":" << point.value; }

TEST(ReplayOutputTest, TraceParsesAndHoldsTheSessionCountersAndInstants) {
    const std::string trace = testing::TempDir() + "replay_trace_" + std::to_string(getpid()) + ".json";
    int status = 0;
    const std::string out = RunTool("--no-summary --trace " + trace, status);
    ASSERT_EQ(status, 0) << out;

    std::ifstream in(trace);
    ASSERT_TRUE(in) << trace;
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    std::remove(trace.c_str());
    ASSERT_FALSE(json.is_discarded()) << "the trace is not valid JSON";
    ASSERT_TRUE(json.contains("traceEvents") && json["traceEvents"].is_array());

    std::map<std::string, std::vector<Point>> counters;
    std::vector<nlohmann::json> slices, hints;
    std::vector<std::string> services, warnings, threads;
    for (const auto& event : json["traceEvents"]) {
        ASSERT_TRUE(event.contains("ph") && event.contains("pid")) << event.dump();
        const std::string ph = event["ph"];
        if (ph != "M") {
            ASSERT_TRUE(event["ts"].is_number_integer()) << event.dump();
        }
        if (ph == "C") {
            for (const auto& [series, value] : event["args"].items())
                counters[event["name"].get<std::string>()].push_back(
                        {event["ts"], value.is_null() ? NAN : value.get<double>()});
        } else if (ph == "X" && event["cat"] == "session") {
            slices.push_back(event);
        } else if (ph == "X" && event["cat"] == "hint") {
            hints.push_back(event);
        } else if (ph == "i" && event["cat"] == "service") {
            services.push_back(event["name"]);
        } else if (ph == "i" && event["cat"] == "warning") {
            warnings.push_back(event["name"]);
        } else if (ph == "M" && event["name"] == "thread_name") {
            threads.push_back(event["args"]["name"]);
        }
    }

    // Enrolled at 10 ms, removed at 6.55 s.
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0]["name"], "session 7 3840x2160");
    EXPECT_EQ(slices[0]["ts"], 10000);
    EXPECT_EQ(slices[0]["dur"], 6540000);
    EXPECT_NE(std::find(threads.begin(), threads.end(), "session 7"), threads.end());

    const std::vector<Point> hint = {{0, -1}, {50000, 0x1505}, {3050000, -1}, {3550000, 0x1505}, {6550000, -1}};
    const std::vector<Point> lock = {{0, 0}, {50000, 1}, {3050000, 0}, {3550000, 2}, {6550000, 0}};
    EXPECT_EQ(counters["hint in force"], hint);
    EXPECT_EQ(counters["lock handle"], lock);
    // The rate counter starts at the first reported rate, never at a made-up 0, and ends (-1, no
    // rate) with the session.
    const std::vector<Point> fps = {{50000, 240}, {3050000, 200}, {3550000, 217}, {6550000, -1}};
    EXPECT_EQ(counters["fps session 7"], fps);
    // The policy's total: the rate plus -1.0; -1 (no total) once nothing is enrolled.
    const std::vector<Point> total = {{50000, 239}, {3050000, 199}, {3550000, 216}, {6550000, -1}};
    EXPECT_EQ(counters["policy total"], total);

    // The hint in force as slices, each held on the handle the service gave.
    ASSERT_EQ(hints.size(), 2u);
    for (const auto& [slice, ts, dur, handle] :
         {std::tuple{hints[0], 50000, 3000000, 1}, std::tuple{hints[1], 3550000, 3000000, 2}}) {
        EXPECT_EQ(slice["name"], "0x1505 2160p high frame rate");
        EXPECT_EQ(slice["ts"], ts);
        EXPECT_EQ(slice["dur"], dur);
        EXPECT_EQ(slice["args"]["hint"], 0x1505);
        EXPECT_EQ(slice["args"]["handle"], handle);
        EXPECT_EQ(slice["args"]["held"], true);
    }
    EXPECT_EQ(json["otherData"]["tool"], "vel_replay");
    EXPECT_EQ(json["otherData"]["clock"], "virtual");

    const std::vector<std::string> expectedServices = {
            "perf_hint(0x1505, null, 0, -1) -> 1", "perf_lock_rel(1) -> 0", "perf_hint(0x1503, null, 0, -1) -> -1",
            "perf_hint(0x1505, null, 0, -1) -> 2", "perf_lock_rel(2) -> 0", "perf_hint(0x1503, null, 0, -1) -> -1"};
    EXPECT_EQ(services, expectedServices);
    EXPECT_EQ(warnings, std::vector<std::string>{
                                "PerfController: Session (7) has already been removed from PerfController"});
}

// --logcat writes every log line of the timeline, in order, as a device capture would hold it.
TEST(ReplayOutputTest, CaptureHoldsTheLogLinesOfTheTimeline) {
    const std::string capture = testing::TempDir() + "replay_capture_" + std::to_string(getpid()) + ".txt";
    int status = 0;
    const std::string out = RunTool("--no-summary --logcat " + capture, status);
    ASSERT_EQ(status, 0) << out;
    std::ifstream in(capture);
    ASSERT_TRUE(in) << capture;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::remove(capture.c_str());

    std::vector<std::string> logged;  // "P TAG: text" of each log line of the timeline
    std::istringstream timeline(out);
    for (std::string line; std::getline(timeline, line);) {
        const size_t at = line.find("|   log  ");
        if (at != std::string::npos) logged.push_back(line.substr(at + 9));
    }
    ASSERT_EQ(lines.size(), logged.size());
    // MM-DD HH:MM:SS.mmm, pid and tid right-aligned in five, then what the timeline shows.
    auto stamped = [](const std::string& line) {
        const std::string shape = "00-00 00:00:00.000";
        if (line.size() < shape.size()) return false;
        for (size_t i = 0; i < shape.size(); ++i)
            if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
        return true;
    };
    const std::string ids = "     1     1 ";
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(stamped(lines[i])) << lines[i];
        EXPECT_EQ(lines[i].substr(18, ids.size()), ids) << lines[i];
        EXPECT_EQ(lines[i].substr(18 + ids.size()), logged[i]);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "01-01 00:00:00.050     1     1 D VelPerfCtrl: PerfController: Updated session (7) fps info to "
                        "240.000000"),
              lines.end());
}

// A hint answered with handle 0 stays recorded while nothing is held: the summary and the trace say
// so, and nothing is released for it.
TEST(ReplayOutputTest, AHintAnsweredWithHandleZeroShowsAsRecordedWithNothingHeld) {
    const std::string trace = testing::TempDir() + "replay_zero_" + std::to_string(getpid()) + ".json";
    int status = 0;
    const std::string out = RunTool("--trace " + trace, status, std::string(VEL_REPLAY_EXAMPLES) + "/zero_answers.scn");
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("time in force:    hint 0x1502 4.000000s (recorded, nothing held), lock opcode 0x41c00000 "
                       "1.000000s, lock opcode 0x41c04000 1.000000s (recorded, nothing held)\n"),
              std::string::npos)
            << out;
    EXPECT_NE(out.find("hints released:   0, end hints sent 1\n"), std::string::npos) << out;

    std::ifstream in(trace);
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    std::remove(trace.c_str());
    ASSERT_FALSE(json.is_discarded());
    std::vector<nlohmann::json> hints;
    for (const auto& event : json["traceEvents"])
        if (event["ph"] == "X" && event["cat"] == "hint") hints.push_back(event);
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0]["name"], "0x1502 low frame rate");
    EXPECT_EQ(hints[0]["dur"], 4000000);
    EXPECT_EQ(hints[0]["args"]["handle"], 0);
    EXPECT_EQ(hints[0]["args"]["held"], false);
}

// The timeline shows what each controller operation returned: a boost's and a lock's success as
// true or false, a hint's status as a number; release returns nothing.
TEST(ReplayOutputTest, EachControllerCallShowsWhatItReturned) {
    const std::string base = testing::TempDir() + "replay_results_" + std::to_string(getpid());
    {
        std::ofstream scenario(base + ".scn");
        scenario << "client full\n"
                    "controller.schedBoost(7)\n"
                    "answer perf_lock_acq next -1\n"
                    "+1s controller.schedBoost(3)\n"
                    "+1s controller.acquire(0, 1)\n"
                    "+1s controller.release()\n"
                    "answer perf_lock_acq next -1\n"
                    "+1s controller.acquire(0, 1)\n"
                    "answer perf_hint next 5 -1\n"
                    "+1s controller.powerHint(0x1502)\n"
                    "+1s controller.powerHint(0x1502)\n";
    }
    int status = 0;
    const std::string out = RunTool("--no-summary", status, base + ".scn");
    std::remove((base + ".scn").c_str());
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> calls;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (const size_t at = line.find(" | controller."); at != std::string::npos) calls.push_back(line.substr(at + 3));
    const std::vector<std::string> expected = {
            "controller.schedBoost(7) -> true",   "controller.schedBoost(3) -> false",
            "controller.acquire(0, 1) -> true",   "controller.release()",
            "controller.acquire(0, 1) -> false",  "controller.powerHint(0x1502) -> 0",
            "controller.powerHint(0x1502) -> -1",
    };
    EXPECT_EQ(calls, expected) << out;
}

// The same hint applied again is a slice of its own: the one answered with handle 0 ends where
// the held one begins. A boost is named by the limit the service was asked for, which is not the
// call's last argument (the component kind).
TEST(ReplayOutputTest, EachHintAppliedIsASliceAndABoostNamesItsLimit) {
    const std::string base = testing::TempDir() + "replay_again_" + std::to_string(getpid());
    {
        std::ofstream scenario(base + ".scn");
        scenario << "client full\n"
                    "answer perf_hint next 0\n"
                    "controller.powerHint(0x1502)\n"
                    "+1s controller.powerHint(0x1502)\n"
                    "+1s controller.schedBoost(777)\n";
    }
    int status = 0;
    const std::string out = RunTool("--no-summary --trace " + base + ".json", status, base + ".scn");
    ASSERT_EQ(status, 0) << out;
    std::ifstream in(base + ".json");
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(json.is_discarded());

    // ts, dur, handle, held, line of each hint slice; name, limit, line of each boost.
    std::vector<std::tuple<int64_t, int64_t, int, bool, int>> hints;
    std::vector<std::tuple<std::string, int, int>> boosts;
    for (const auto& event : json["traceEvents"]) {
        if (event.value("cat", "") == "hint" && event.value("ph", "") == "X") {
            EXPECT_EQ(event["args"]["hint"], 0x1502);
            hints.emplace_back(event["ts"], event["dur"], event["args"]["handle"], event["args"]["held"],
                               event["args"]["line"]);
        }
        if (event.value("cat", "") == "boost")
            boosts.emplace_back(event["name"], event["args"]["limit"], event["args"]["line"]);
    }
    std::sort(hints.begin(), hints.end());
    const std::vector<std::tuple<int64_t, int64_t, int, bool, int>> expectedHints = {
            {0, 1000000, 0, false, 3}, {1000000, 1000000, 1, true, 4}};
    EXPECT_EQ(hints, expectedHints);
    const std::vector<std::tuple<std::string, int, int>> expectedBoosts = {{"sched boost 777", 777, 5}};
    EXPECT_EQ(boosts, expectedBoosts);
    std::remove((base + ".scn").c_str());
    std::remove((base + ".json").c_str());
}

// A failed expectation says what the command did instead, each message with its priority and its
// text as written, so the scenario's author can correct either. A fresh process, so that the
// controller is created (and writes its first messages) by the command the expectations follow.
TEST(ReplayOutputTest, AFailedExpectationListsWhatTheCommandDid) {
    const std::string scenarioFile = testing::TempDir() + "replay_failures_" + std::to_string(getpid()) + ".scn";
    const char* const wrote =
            "D \"Perf Hint Init\", D \"Perf Control is enabled\", D \"Power hint is set successfully with Hint ID - 5378\"";
    struct Row {
        const char* name;
        const char* expectation;
        std::string failure;
    };
    const Row rows[] = {
            {"a log text at another priority", "expect log E \"Perf Hint Init\"",
             std::string("expected E log message \"Perf Hint Init\" from the last command; it wrote ") + wrote},
            {"a part of a text at any priority", "expect log contains \"lock\"",
             std::string("expected any log message containing \"lock\" from the last command; it wrote ") + wrote},
            {"a message that was written after all", "expect no log D contains \"Control\"",
             "expected no D log message containing \"Control\", the last command wrote 1"},
            {"a call that was not made", "expect call perf_lock_acq",
             "expected perf_lock_acq from the last command; it made perf_hint(0x1502, null, 0, -1) -> 1"},
            // The forms that leave the kind open read as the language writes them.
            {"no call at all, when one was made", "expect no call", "expected no call, the last command made 1"},
            {"no message at all, when some were written", "expect no log",
             "expected no log message, the last command wrote 3"},
            {"no message containing a text, at any priority", "expect no log contains \"Perf\"",
             "expected no log message containing \"Perf\", the last command wrote 2"},
    };
    {
        std::ofstream scenario(scenarioFile);
        scenario << "client full\nloglevel 3\ncontroller.powerHint(0x1502)\n";
        for (const Row& row : rows) scenario << row.expectation << "\n";
    }
    int status = 0;
    const std::string out = RunTool("--no-summary", status, scenarioFile);
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::string line = scenarioFile + ":" + std::to_string(4 + i) + ": " + rows[i].failure + "\n";
        EXPECT_NE(out.find(line), std::string::npos) << rows[i].name << "\n" << out;
    }
    std::remove(scenarioFile.c_str());
}

TEST(ReplayOutputTest, TimelineIsInOrderAndSummaryFollowsFromTheStory) {
    int status = 0;
    const std::string out = RunTool("", status);
    ASSERT_EQ(status, 0) << out;
    // The rate is logged before the hint call it leads to, the success after it.
    const std::vector<std::string> inOrder = {
            "19 | dec.onFPSChange(240)",
            "log  D VelPerfCtrl: PerfController: Updated session (7) fps info to 240.000000",
            "call perf_hint(0x1505, null, 0, -1) -> 1",
            "log  D VelPerfCtrl: Power hint is set successfully with Hint ID - 5381",
            "[    0.050s]   20 | expect log D",
    };
    size_t at = 0;
    for (const std::string& line : inOrder) {
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << "not found in order: " << line << "\n" << out;
    }
    const char* const kSummary[] = {
            "hints applied:    2 (0x1505 x2), failed 0",
            "hints released:   2, end hints sent 2",
            "time in force:    hint 0x1505 6.000000s\n",
            "warnings written: 1",
            "errors written:   0",
            "expectations:     31 passed, 0 failed",
    };
    for (const char* line : kSummary) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
