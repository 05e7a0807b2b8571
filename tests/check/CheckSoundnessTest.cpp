// The check never flags a run of the real library. Random scenarios (kinds 1 and 2, sizes around
// 2160p in both orientations, boost flags, rates at the ends of both ranges, -1, nan and inf,
// removals of every kind, duplicate ids, double removals, refusals and handle-0 answers, every
// client variant) are played with vel_replay --logcat, and the capture is checked whole, with a
// random prefix cut off (it then starts mid-run), with a stretch lost at a reconnection, and with
// the debug classes the scenario's log level hides. Runs of the observers alone must check clean in both modes; runs with direct calls
// of every exported operation, and pids reused by a new process with a log level of its own, must
// check clean against the whole contract. Every such verdict must be "no contradiction".
//
// The seeds are fixed so that a failure replays: VEL_CHECK_SEED=<n> starts elsewhere and
// VEL_CHECK_CASES=<n> plays more cases than the default.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "RandomScenario.h"
#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;

using vel::test::ReadFile;
using vel::test::SplitLines;
using vel::test::ScratchFolder;
using vel::test::Shell;

using vel::test::EnvNumber;
using vel::test::ScenarioWriter;

struct Verdict {
    int status;
    std::string output;
};

const char* const kObserversOnly = " --observers-only";

// Plays the scenario through vel_replay with its log written as the capture; the status, with what
// the tool printed in out.
int PlayToCapture(const fs::path& scenario, const fs::path& capture, const fs::path& out) {
    return Shell(std::string(VEL_REPLAY_TOOL) + " --no-summary --client-dir " + VEL_CLIENT_DIR + " --logcat " +
                 capture.string() + " " + scenario.string() + " > " + out.string() + " 2>&1");
}

Verdict Check(const fs::path& capture, const fs::path& out, const char* mode = "") {
    const int status = Shell(std::string(VEL_LOGCAT_TOOL) + " --check" + mode + " --no-timeline --no-summary " +
                             capture.string() + " > " + out.string() + " 2>&1");
    return {status, ReadFile(out)};
}

// Plays random runs, each checked whole and with its head cut, in each of the modes; the notes
// found against the whole contract are counted.
size_t PlayAndCheck(const char* what, ScenarioWriter::Calls calls, uint64_t cases,
                    const std::vector<const char*>& modes) {
    const uint64_t first = EnvNumber("VEL_CHECK_SEED", 1);
    std::cout << what << ": seeds " << first << " to " << first + cases - 1 << " (VEL_CHECK_SEED, VEL_CHECK_CASES)\n";
    const ScratchFolder scratch("vel_soundness_");
    if (scratch.Path().empty()) {
        ADD_FAILURE() << "no folder under " << fs::temp_directory_path();
        return 0;
    }
    const fs::path& work = scratch.Path();
    const fs::path scenario = work / "case.scn", capture = work / "case.log", cut = work / "cut.log",
                   replayOut = work / "replay.out", checkOut = work / "check.out";
    size_t notes = 0;
    for (uint64_t seed = first; seed < first + cases; ++seed) {
        ScenarioWriter writer(seed, calls);
        const std::string text = writer.Write();
        std::ofstream(scenario) << text;
        const int played = PlayToCapture(scenario, capture, replayOut);
        EXPECT_EQ(played, 0) << "seed " << seed << "\n" << text << ReadFile(replayOut);
        if (played != 0) break;
        // The same capture begun mid-run: drop a random number of its first lines.
        const std::string log = ReadFile(capture);
        std::vector<size_t> starts = {0};
        for (size_t at = log.find('\n'); at != std::string::npos && at + 1 < log.size(); at = log.find('\n', at + 1))
            starts.push_back(at + 1);
        const size_t from = starts[writer.Random()() % starts.size()];
        std::ofstream(cut, std::ios::binary) << log.substr(from);
        for (const char* mode : modes) {
            const Verdict whole = Check(capture, checkOut, mode);
            if (log.empty()) {
                // A run the log level hides entirely writes nothing: a capture that is refused, not checked.
                EXPECT_EQ(whole.status, 2) << "seed " << seed << ", empty capture\n" << text << whole.output;
                EXPECT_NE(whole.output.find("no line in a format vel_logcat reads"), std::string::npos)
                        << whole.output;
                break;
            }
            EXPECT_EQ(whole.status, 0) << "seed " << seed << mode << ", whole capture\n" << text << whole.output;
            if (*mode == '\0')
                for (size_t at = whole.output.find(": note: "); at != std::string::npos;
                     at = whole.output.find(": note: ", at + 1))
                    ++notes;
            if (whole.status != 0) continue;
            const Verdict tail = Check(cut, checkOut, mode);
            EXPECT_EQ(tail.status, 0) << "seed " << seed << mode << ", capture from byte " << from << "\n"
                                      << text << log.substr(from) << tail.output;
        }
    }
    return notes;
}

TEST(CheckSoundnessTest, NoRunOfTheObserversIsFlagged) {
    // Nor noted against the whole contract: a note says a direct call (or a new process) is needed,
    // the sessions' rates included.
    const size_t notes = PlayAndCheck("observers", ScenarioWriter::Calls::ObserversOnly,
                                      EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES), {"", kObserversOnly});
    EXPECT_EQ(notes, 0u) << "runs of the observers alone were noted as direct calls";
}

TEST(CheckSoundnessTest, NoRunWithDirectCallsOfEveryOperationIsFlaggedAgainstTheContract) {
    // Five times as many: a direct call is one step in three, of nine operations.
    const size_t notes = PlayAndCheck("direct calls", ScenarioWriter::Calls::Direct,
                                      5 * EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES), {""});
    EXPECT_GT(notes, 0u) << "no direct call was ever noted: the runs no longer call the controller directly";
}

TEST(CheckSoundnessTest, ManyRunsInOneCaptureOverSeveralReadBlocksAreNotFlagged) {
    // Runs of the same seeds, each in a pid of its own, merged in time order among lines of other
    // tags until the capture is past 8 MiB, so that the reader's blocks cut through the runs.
    const uint64_t first = EnvNumber("VEL_CHECK_SEED", 1);
    const uint64_t runs = std::min<uint64_t>(EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES), 24);
    const ScratchFolder scratch("vel_soundness_large_");
    ASSERT_FALSE(scratch.Path().empty()) << "no folder under " << fs::temp_directory_path();
    const fs::path& work = scratch.Path();
    const fs::path scenario = work / "case.scn", capture = work / "case.log", big = work / "big.log",
                   replayOut = work / "replay.out", checkOut = work / "check.out";
    std::vector<std::pair<std::string, std::string>> lines;  // time text, line
    std::string scenarios;
    for (uint64_t seed = first; seed < first + runs; ++seed) {
        ScenarioWriter writer(seed);
        const std::string text = writer.Write();
        scenarios += "seed " + std::to_string(seed) + "\n" + text;
        std::ofstream(scenario) << text;
        ASSERT_EQ(PlayToCapture(scenario, capture, replayOut), 0)
                << "seed " << seed << "\n" << text << ReadFile(replayOut);
        std::istringstream log(ReadFile(capture));
        char pid[8];
        std::snprintf(pid, sizeof(pid), "%5d", static_cast<int>(1000 + seed));
        for (std::string line; std::getline(log, line);) {
            ASSERT_GT(line.size(), 24u) << line;
            line.replace(19, 5, pid);  // "MM-DD HH:MM:SS.mmm PPPPP TTTTT P TAG: text"
            lines.emplace_back(line.substr(0, 18), line);
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const size_t target = 8u * 1024 * 1024 + 512 * 1024;
    const size_t fillerPerLine = target / std::max<size_t>(1, lines.size()) / 96 + 1;
    {
        std::ofstream out(big, std::ios::binary);
        size_t written = 0, n = 0;
        for (const auto& [time, line] : lines) {
            for (size_t i = 0; i < fillerPerLine; ++i, ++n) {
                const std::string filler = time + "   612   640 I ActivityManager: Slow operation: " +
                                           std::to_string(n % 997) + "ms so far, now at startProcess: done\n";
                out << filler;
                written += filler.size();
            }
            out << line << "\n";
            written += line.size() + 1;
        }
        ASSERT_GT(written, 8u * 1024 * 1024);
    }
    const int status = Shell(std::string(VEL_LOGCAT_TOOL) + " --check --no-timeline " + big.string() + " > " +
                             checkOut.string() + " 2>&1");
    const std::string output = ReadFile(checkOut);
    EXPECT_EQ(status, 0) << output.substr(output.find("\nread ") == std::string::npos ? 0 : output.find("\nread "))
                         << scenarios;
    EXPECT_NE(output.find("check: no contradiction"), std::string::npos);
    // Every line of the runs was read: none lost where a block ends.
    EXPECT_NE(output.find(", " + std::to_string(lines.size()) + " of the controller,"), std::string::npos)
            << lines.size() << " lines of the controller written";
}

// Contradictions planted in the library's own runs: a hint id swapped (0x1502 and 0x1505), a rate
// altered, a release dropped. Not every plant makes a capture no history explains, so what counts
// is how many each mode catches: against the whole contract only what no direct call explains
// either, and what only a direct call explains is noted (the runs call the controller through its
// observers alone, so their unplanted captures are never noted).
TEST(CheckSoundnessTest, PlantedContradictionsAreCaught) {
    const uint64_t first = EnvNumber("VEL_CHECK_SEED", 1);
    const uint64_t cases = 2 * EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES);
    const ScratchFolder scratch("vel_soundness_planted_");
    ASSERT_FALSE(scratch.Path().empty()) << "no folder under " << fs::temp_directory_path();
    const fs::path& work = scratch.Path();
    const fs::path scenario = work / "case.scn", capture = work / "case.log", planted = work / "planted.log",
                   replayOut = work / "replay.out", checkOut = work / "check.out";
    struct Plant {
        const char* name;
        const char* marker;  // the lines it may change
        size_t planted = 0, byContract = 0, notedByContract = 0, byObservers = 0;
    };
    Plant plants[] = {{"hint id swapped", "Power hint is set successfully with Hint ID - 53"},
                      {"rate altered", " fps info to "},
                      {"release dropped", "Perf Lock is released for HintID - "}};
    for (uint64_t seed = first; seed < first + cases; ++seed) {
        ScenarioWriter writer(seed);
        const std::string text = writer.Write();
        std::ofstream(scenario) << text;
        ASSERT_EQ(PlayToCapture(scenario, capture, replayOut), 0)
                << "seed " << seed << "\n" << text << ReadFile(replayOut);
        const std::vector<std::string> lines = SplitLines(ReadFile(capture));
        for (Plant& plant : plants) {
            std::vector<size_t> candidates;
            for (size_t i = 0; i < lines.size(); ++i)
                if (lines[i].find(plant.marker) != std::string::npos) candidates.push_back(i);
            if (candidates.empty()) continue;
            std::vector<std::string> changed = lines;
            const size_t at = candidates[writer.Random()() % candidates.size()];
            std::string& line = changed[at];
            if (std::string(plant.name) == "hint id swapped") {
                const size_t id = line.rfind(' ') + 1;
                if (line.substr(id) == "5378") line.replace(id, 4, "5381");
                else if (line.substr(id) == "5381") line.replace(id, 4, "5378");
                else continue;
            } else if (std::string(plant.name) == "rate altered") {
                const size_t rate = line.find(plant.marker) + std::strlen(plant.marker);
                const double was = std::strtod(line.c_str() + rate, nullptr);
                char now[64];
                std::snprintf(now, sizeof(now), "%f", std::isfinite(was) ? was * 2.0 + 7.0 : 30.0);
                line.replace(rate, std::string::npos, now);
            } else {
                changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(at));
            }
            std::ofstream out(planted, std::ios::binary);
            for (const std::string& kept : changed) out << kept << "\n";
            out.close();
            ++plant.planted;
            const Verdict contract = Check(planted, checkOut), observers = Check(planted, checkOut, kObserversOnly);
            EXPECT_NE(contract.status, 2) << contract.output;
            plant.byContract += contract.status == 1;
            plant.notedByContract += contract.status == 0 && contract.output.find(": note: ") != std::string::npos;
            plant.byObservers += observers.status == 1;
        }
    }
    for (const Plant& plant : plants) {
        std::cout << plant.name << ": " << plant.planted << " planted, caught by --check " << plant.byContract
                  << " and noted by it " << plant.notedByContract << ", by --check --observers-only "
                  << plant.byObservers << "\n";
        EXPECT_GT(plant.planted, 0u) << plant.name << ": the runs never wrote a line to plant it in";
        EXPECT_GT(plant.byObservers, 0u) << plant.name << ": the observers-only check caught none";
    }
}

TEST(CheckSoundnessTest, APidReusedByANewProcessWithALogLevelOfItsOwnIsNotFlagged) {
    // Two runs one after the other in the same pid, the second an hour later. With class 2 hidden
    // in the second, nothing shows where the first process ended and the second began; with it
    // shown, its "Perf Hint Init" does, and its log level may hide what the first one's showed.
    struct Shape {
        const char* name;
        const char* first;   // log-level words
        const char* second;
        ScenarioWriter::Calls calls;
        std::vector<const char*> modes;
    };
    const Shape shapes[] = {
        {"class 2 hidden in both", "0x1", "0x1", ScenarioWriter::Calls::ObserversOnly, {"", kObserversOnly}},
        {"class 1 shown, then hidden after a new \"Perf Hint Init\"", "0x3", "0x2",
         ScenarioWriter::Calls::ObserversOnly, {"", kObserversOnly}},
        {"class 1 hidden, then shown", "0x2", "0x3", ScenarioWriter::Calls::ObserversOnly, {"", kObserversOnly}},
        {"class 2 shown, then a new process that hides it", "0x3", "0x1", ScenarioWriter::Calls::ObserversOnly,
         {""}},
        {"direct calls in both, class 2 hidden in the second", "0x3", "0x1", ScenarioWriter::Calls::Direct, {""}},
        {"direct calls in both, class 1 hidden in the second", "0x3", "0x2", ScenarioWriter::Calls::Direct, {""}},
    };
    const uint64_t first = EnvNumber("VEL_CHECK_SEED", 1);
    const uint64_t pairs = EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES) / 2;
    const ScratchFolder scratch("vel_soundness_reuse_");
    ASSERT_FALSE(scratch.Path().empty()) << "no folder under " << fs::temp_directory_path();
    const fs::path& work = scratch.Path();
    const fs::path scenario = work / "case.scn", capture = work / "case.log", joined = work / "joined.log",
                   replayOut = work / "replay.out", checkOut = work / "check.out";
    for (const Shape& shape : shapes)
        for (uint64_t pair = 0; pair < pairs; ++pair) {
            std::string both, scenarios;
            for (uint64_t seed : {first + 2 * pair, first + 2 * pair + 1}) {
                ScenarioWriter writer(seed, shape.calls);
                std::string text = writer.Write();
                const size_t level = text.find("loglevel ");
                ASSERT_NE(level, std::string::npos) << text;
                const bool second = seed != first + 2 * pair;
                text.replace(level, text.find('\n', level) - level,
                             std::string("loglevel ") + (second ? shape.second : shape.first));
                scenarios += "seed " + std::to_string(seed) + "\n" + text;
                std::ofstream(scenario) << text;
                ASSERT_EQ(PlayToCapture(scenario, capture, replayOut), 0)
                        << scenarios << ReadFile(replayOut);
                std::istringstream log(ReadFile(capture));
                for (std::string line; std::getline(log, line);) {
                    if (second && line.size() > 7) line[7] = '1';  // "01-01 00:" -> "01-01 01:"
                    both += line + "\n";
                }
            }
            std::ofstream(joined, std::ios::binary) << both;
            for (const char* mode : shape.modes) {
                const Verdict verdict = Check(joined, checkOut, mode);
                EXPECT_EQ(verdict.status, both.empty() ? 2 : 0)
                        << shape.name << mode << "\n" << scenarios << both << verdict.output;
            }
        }
}

TEST(CheckSoundnessTest, ARunWithLinesLostAtAReconnectionIsNotFlagged) {
    // adb logcat reconnected and missed what was written meanwhile: a random stretch of a run's
    // lines is gone where the divider comes again, and the time goes forward across it. The
    // reconnection ends what the check knows, so what was lost can contradict nothing after it.
    const uint64_t first = EnvNumber("VEL_CHECK_SEED", 1);
    const uint64_t cases = EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES);
    const ScratchFolder scratch("vel_soundness_reconnect_");
    ASSERT_FALSE(scratch.Path().empty()) << "no folder under " << fs::temp_directory_path();
    const fs::path& work = scratch.Path();
    const fs::path scenario = work / "case.scn", capture = work / "case.log", joined = work / "joined.log",
                   replayOut = work / "replay.out", checkOut = work / "check.out";
    const std::string divider = "--------- beginning of main\n";
    for (uint64_t seed = first; seed < first + cases; ++seed) {
        ScenarioWriter writer(seed);
        const std::string text = writer.Write();
        std::ofstream(scenario) << text;
        ASSERT_EQ(PlayToCapture(scenario, capture, replayOut), 0)
                << "seed " << seed << "\n" << text << ReadFile(replayOut);
        std::vector<std::string> lines = SplitLines(ReadFile(capture));
        for (std::string& line : lines) line += "\n";
        if (lines.size() < 3) continue;
        const size_t lost = 1 + writer.Random()() % (lines.size() - 2);
        const size_t resumed = lost + 1 + writer.Random()() % (lines.size() - lost - 1);
        std::string both = divider;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == lost) both += divider;
            if (i < lost || i >= resumed) both += lines[i];
        }
        std::ofstream(joined, std::ios::binary) << both;
        const Verdict verdict = Check(joined, checkOut);
        EXPECT_EQ(verdict.status, 0) << "seed " << seed << ", lines " << lost + 1 << " to " << resumed
                                     << " lost\n" << text << both << verdict.output;
    }
}

}  // namespace
