// Both tools over the same runs: every bundled scenario is played with --logcat, and the capture it
// writes is read back by vel_logcat. What the capture shows must come out the same as what the
// replay saw: the hint-in-force intervals, the sessions, and the summary's figures. With debug
// class 2 hidden (a scenario's log level 0x1) the capture cannot show locks, boosts or rates, so
// only the figures that class 1, warnings and errors determine are compared for it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using vel::test::ReadFile;
using vel::test::Shell;

// The summary's figure lines of the one process in out, each with the texts counted under it.
std::map<std::string, std::string> Figures(const std::string& out) {
    std::map<std::string, std::string> figures;
    std::istringstream lines(out.substr(out.find("\nsummary of ")));
    std::string line, current;
    while (std::getline(lines, line)) {
        if (line.rfind("    ", 0) == 0 && !current.empty()) {
            figures[current] += line + "\n";
        } else if (line.rfind("  ", 0) == 0 && line.find(':') != std::string::npos) {
            current = line.substr(2, line.find(':') - 2);
            figures[current] = line.substr(line.find(':') + 1);
        } else if (line.empty() && !figures.empty()) {
            break;
        }
    }
    return figures;
}

// Microseconds after 01-01 00:00:00.000 of a capture time the replay wrote ("01-01 00:00:00.010").
int64_t VirtualMicros(const std::string& text) {
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d %d:%d:%d.%d", &month, &day, &hour, &minute, &second, &millis), 6) << text;
    return ((((day - 1) * 24LL + hour) * 60 + minute) * 60 + second) * 1000000LL + millis * 1000LL;
}

struct Trace {
    std::vector<std::tuple<std::string, int64_t, int64_t>> hints;  // name, start, end on the virtual clock
    std::set<int64_t> sessions;
    int64_t end = 0;
};

Trace ReadTrace(const fs::path& path, int64_t offset) {
    Trace trace;
    const json document = json::parse(ReadFile(path));
    for (const json& event : document.at("traceEvents")) {
        if (!event.contains("ts")) continue;
        const int64_t ts = event.at("ts").get<int64_t>() + offset;
        const int64_t end = ts + (event.contains("dur") ? event.at("dur").get<int64_t>() : 0);
        if (event.value("ph", "") != "M") trace.end = std::max(trace.end, end);
        if (event.value("cat", "") == "hint") trace.hints.emplace_back(event.at("name").get<std::string>(), ts, end);
        if (event.value("cat", "") == "session") trace.sessions.insert(event.at("args").at("id").get<int64_t>());
    }
    return trace;
}

// The intervals up to `until`: the capture ends with its last line, the replay with its last command.
std::vector<std::tuple<std::string, int64_t, int64_t>> Until(const Trace& trace, int64_t until) {
    std::vector<std::tuple<std::string, int64_t, int64_t>> clipped;
    for (const auto& [name, start, end] : trace.hints)
        if (start <= until) clipped.emplace_back(name, start, std::min(end, until));
    std::sort(clipped.begin(), clipped.end(), [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
    return clipped;
}

TEST(ReplayAgreementTest, EveryExampleGivesTheSameFiguresFromItsCapture) {
    const fs::path work = fs::temp_directory_path() / ("vel_agreement_" + std::to_string(getpid()));
    fs::create_directories(work);
    size_t examples = 0;
    for (const auto& entry : fs::directory_iterator(VEL_EXAMPLES_DIR)) {
        if (entry.path().extension() != ".scn") continue;
        ++examples;
        const std::string name = entry.path().stem().string();
        const fs::path capture = work / (name + ".log"), replayTrace = work / (name + ".replay.json"),
                       logcatTrace = work / (name + ".logcat.json"), replayOut = work / (name + ".replay.out"),
                       logcatOut = work / (name + ".logcat.out");
        ASSERT_EQ(Shell(std::string(VEL_REPLAY_TOOL) + " --client-dir " + VEL_CLIENT_DIR + " --logcat " +
                      capture.string() + " --trace " + replayTrace.string() + " " + entry.path().string() + " > " +
                      replayOut.string() + " 2>&1"),
                  0)
                << name << ": " << ReadFile(replayOut);
        ASSERT_EQ(Shell(std::string(VEL_LOGCAT_TOOL) + " --trace " + logcatTrace.string() + " " + capture.string() +
                      " > " + logcatOut.string() + " 2>&1"),
                  0)
                << name << ": " << ReadFile(logcatOut);
        const std::string logcatText = ReadFile(logcatOut);
        const bool class2Hidden = logcatText.find("no message of debug class 2") != std::string::npos ||
                                  logcatText.find("no message of debug class 1 and 2") != std::string::npos;
        const bool class1Hidden = logcatText.find("no message of debug class 1") != std::string::npos;

        auto replayFigures = Figures(ReadFile(replayOut));
        auto logcatFigures = Figures(logcatText);
        std::vector<std::string> compared = {"hints applied", "hints released", "warnings written", "errors written"};
        if (!class2Hidden) compared.insert(compared.end(), {"locks taken", "sched boosts"});
        for (const std::string& figure : compared)
            EXPECT_EQ(replayFigures[figure], logcatFigures[figure]) << name << ": " << figure;

        if (class1Hidden) continue;  // no enrolment, no hint applied or released shows
        const std::string origin = json::parse(ReadFile(logcatTrace)).at("otherData").value("origin", "");
        const Trace replay = ReadTrace(replayTrace, 0);
        const Trace logcat = ReadTrace(logcatTrace, origin.empty() ? 0 : VirtualMicros(origin));
        EXPECT_EQ(replay.sessions, logcat.sessions) << name << ": sessions";
        // Locks taken unseen (class 2 hidden) change the hint in force without a line.
        if (!class2Hidden) {
            EXPECT_EQ(Until(replay, logcat.end), Until(logcat, logcat.end)) << name << ": hint intervals";
        }
    }
    EXPECT_GT(examples, 0u) << "no scenario in " << VEL_EXAMPLES_DIR;
    fs::remove_all(work);
}

TEST(ReplayAgreementTest, EveryExampleCaptureChecksClean) {
    // The scenarios call the controller's operations directly too: against the whole contract such
    // lines are notes naming the call, and the process is checked on; with observers only, the
    // check of the process stops at them.
    const fs::path work = fs::temp_directory_path() / ("vel_example_check_" + std::to_string(getpid()));
    fs::create_directories(work);
    size_t examples = 0, noted = 0;
    for (const auto& entry : fs::directory_iterator(VEL_EXAMPLES_DIR)) {
        if (entry.path().extension() != ".scn") continue;
        ++examples;
        const std::string name = entry.path().stem().string();
        const fs::path capture = work / (name + ".log"), out = work / (name + ".check.out");
        ASSERT_EQ(Shell(std::string(VEL_REPLAY_TOOL) + " --client-dir " + VEL_CLIENT_DIR + " --logcat " +
                      capture.string() + " " + entry.path().string() + " > /dev/null 2>&1"),
                  0)
                << name;
        std::string texts[2];
        for (int observersOnly : {0, 1}) {
            const std::string options = observersOnly ? " --check --observers-only" : " --check";
            EXPECT_EQ(Shell(std::string(VEL_LOGCAT_TOOL) + options + " --no-timeline --no-summary " +
                            capture.string() + " > " + out.string() + " 2>&1"),
                      0)
                    << name << options << ": " << ReadFile(out);
            texts[observersOnly] = ReadFile(out);
            EXPECT_NE(texts[observersOnly].find("check: no contradiction"), std::string::npos)
                    << name << options << ": " << texts[observersOnly];
        }
        const bool notedAlone = texts[1].find(": note: ") != std::string::npos;
        if (notedAlone) {
            ++noted;
            EXPECT_NE(texts[1].find(" checked up to line "), std::string::npos) << name << ": " << texts[1];
            EXPECT_NE(texts[0].find(": note: explained only by a direct call of "), std::string::npos)
                    << name << ": " << texts[0];
        }
        EXPECT_EQ(texts[0].find(" checked up to line "), std::string::npos) << name << ": " << texts[0];
    }
    EXPECT_GT(examples, 0u) << "no scenario in " << VEL_EXAMPLES_DIR;
    EXPECT_GT(noted, 0u) << "no scenario calls an actuator directly any more";
    fs::remove_all(work);
}

}  // namespace
