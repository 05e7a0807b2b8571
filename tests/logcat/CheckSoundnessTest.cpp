// The check never flags a run of the real library driven through its observers. Random scenarios
// (kinds 1 and 2, sizes around 2160p in both orientations, boost flags, rates at the ends of both
// ranges, -1, nan and inf, removals of every kind, duplicate ids, double removals, refusals and
// handle-0 answers, every client variant) are played with vel_replay --logcat, and the capture is
// checked whole, with a random prefix cut off (it then starts mid-run), and with the debug classes
// the scenario's log level hides. Every verdict must be "no contradiction".
//
// The seeds are fixed so that a failure replays: VEL_CHECK_SEED=<n> starts elsewhere and
// VEL_CHECK_CASES=<n> plays more cases than the default.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;

using vel::test::ReadFile;
using vel::test::Shell;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

class ScenarioWriter {
  public:
    explicit ScenarioWriter(uint64_t seed) : mRandom(seed) {}

    std::string Write() {
        std::ostringstream out;
        static const char* const kClients[] = {"full", "full", "full", "full", "full", "full", "full", "full",
                                               "full", "no_lock_acq", "no_lock_rel",
                                               "no_hint", "unresolved", "missing", "empty", "none"};
        static const char* const kLevels[] = {"0x3", "0x3", "0x3", "0x3", "0x1", "0x2", "0", "0x01000003"};
        out << "client " << Pick(kClients) << "\n";
        out << "loglevel " << Pick(kLevels) << "\n";
        // Now and then a crowd, past the number of sessions one kept table holds one by one.
        const bool crowd = Below(8) == 0;
        mIds = crowd ? 40 : 4;
        const int observers = crowd ? 36 : Below(3) == 0 ? 1 + Below(4) : 1;
        const int steps = crowd ? 120 + Below(60) : 8 + Below(40);
        for (int step = 0; step < steps; ++step) {
            out << "+" << Below(200) << "ms ";
            const std::string observer = "o" + std::to_string(Below(observers));
            switch (Below(14)) {
                case 0:
                    Answer(out);
                    break;
                case 1:
                    out << observer << " = Create(\"c2.vel.codec\", " << Kind() << ", " << Below(mIds) << ", "
                        << (Below(8) == 0 ? "false" : "true") << ")\n";
                    Forget(observer);  // again on the same name replaces it
                    mCreated.push_back(observer);
                    break;
                case 2:
                case 3:
                    if (Ensure(out, observer, observers)) Started(out, observer);
                    break;
                case 4:
                case 5:
                case 6:
                case 7:
                    if (Ensure(out, observer, observers)) out << observer << ".onFPSChange(" << RateText() << ")\n";
                    break;
                case 8:
                    if (Ensure(out, observer, observers)) {
                        static const char* const kRemovals[] = {"onStopped()", "onReleased()", "onError()",
                                                                "onTripped()"};
                        out << observer << "." << Pick(kRemovals) << "\n";
                    }
                    break;
                case 9:
                    if (Ensure(out, observer, observers)) out << "destroy " << observer << "\n", Forget(observer);
                    break;
                default:
                    if (Ensure(out, observer, observers)) out << observer << ".onFPSChange(" << RateText() << ")\n";
                    break;
            }
        }
        return out.str();
    }

    std::mt19937_64& Random() { return mRandom; }

  private:
    int Below(int n) { return static_cast<int>(mRandom() % static_cast<uint64_t>(n)); }
    template <size_t N>
    const char* Pick(const char* const (&items)[N]) {
        return items[Below(static_cast<int>(N))];
    }

    // Creates and starts the observer first when it does not exist yet; false when the line was
    // spent on that.
    bool Ensure(std::ostringstream& out, const std::string& observer, int) {
        for (const std::string& name : mCreated)
            if (name == observer) return true;
        out << observer << " = Create(\"c2.vel.codec\", " << Kind() << ", " << Below(mIds) << ", true)\n+"
            << Below(50) << "ms ";
        Started(out, observer);
        mCreated.push_back(observer);
        return false;
    }
    // Mostly decoders: only they let a hint be applied.
    int Kind() { return Below(4) == 0 ? 2 : 1; }
    void Forget(const std::string& observer) {
        for (auto it = mCreated.begin(); it != mCreated.end(); ++it)
            if (*it == observer) {
                mCreated.erase(it);
                return;
            }
    }

    void Started(std::ostringstream& out, const std::string& observer) {
        static const char* const kSizes[] = {"3840, 2160", "2160, 3840", "3840, 2160", "1920, 1080", "4096, 2160",
                                             "1280, 720",  "3840, 2161", "1024, 4202404"};
        out << observer << ".onStarted(" << Pick(kSizes) << ", " << (Below(2) ? "true" : "false") << ", "
            << (Below(4) == 0 ? "true" : "false") << ")\n";
    }

    void Answer(std::ostringstream& out) {
        static const char* const kPoints[] = {"perf_hint", "perf_hint", "perf_lock_acq", "perf_lock_rel"};
        const char* point = Pick(kPoints);
        switch (Below(4)) {
            case 0:
                out << "answer " << point << " auto\n";
                break;
            case 1:
                out << "answer " << point << " default " << Below(3) - 1 << "\n";
                break;
            default: {
                out << "answer " << point << " next";
                const int count = 1 + Below(3);
                for (int i = 0; i < count; ++i) out << " " << Below(5) - 1;
                out << "\n";
                break;
            }
        }
    }

    std::string RateText() {
        static const char* const kRates[] = {"0",   "1",    "30",  "45",    "46",    "47",        "44.999",
                                             "46.0001", "-1", "nan", "inf", "-inf", "216",     "217",
                                             "264", "265",  "266", "240",   "120",   "217.0001",  "264.9999",
                                             "15",  "23",   "0.5", "-0.5",  "-2",    "132.5",     "1e-40"};
        static const char* const kInRange[] = {"30", "15", "45", "46", "240", "217", "265", "10", "1"};
        if (Below(2) == 0) return Pick(kInRange);
        if (Below(5) == 0) {
            std::ostringstream text;
            text << std::uniform_real_distribution<double>(-2.0, 300.0)(mRandom);
            return text.str();
        }
        return Pick(kRates);
    }

    std::mt19937_64 mRandom;
    std::vector<std::string> mCreated;
    int mIds = 4;
};

struct Verdict {
    int status;
    std::string output;
};

Verdict Check(const fs::path& capture, const fs::path& out) {
    const int status = Shell(std::string(VEL_LOGCAT_TOOL) + " --check --no-timeline --no-summary " +
                             capture.string() + " > " + out.string() + " 2>&1");
    return {status, ReadFile(out)};
}

TEST(CheckSoundnessTest, NoRunOfTheObserversIsFlagged) {
    const uint64_t first = EnvNumber("VEL_CHECK_SEED", 1);
    const uint64_t cases = EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES);
    std::cout << "seeds " << first << " to " << first + cases - 1 << " (VEL_CHECK_SEED, VEL_CHECK_CASES)\n";
    const fs::path work = fs::temp_directory_path() / ("vel_soundness_" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path scenario = work / "case.scn", capture = work / "case.log", cut = work / "cut.log",
                   replayOut = work / "replay.out", checkOut = work / "check.out";
    for (uint64_t seed = first; seed < first + cases; ++seed) {
        ScenarioWriter writer(seed);
        const std::string text = writer.Write();
        std::ofstream(scenario) << text;
        ASSERT_EQ(Shell(std::string(VEL_REPLAY_TOOL) + " --no-summary --client-dir " + VEL_CLIENT_DIR +
                        " --logcat " + capture.string() + " " + scenario.string() + " > " + replayOut.string() +
                        " 2>&1"),
                  0)
                << "seed " << seed << "\n" << text << ReadFile(replayOut);
        const Verdict whole = Check(capture, checkOut);
        if (fs::file_size(capture) == 0) {
            // A run the log level hides entirely writes nothing: a capture that is refused, not checked.
            EXPECT_EQ(whole.status, 2) << "seed " << seed << ", empty capture\n" << text << whole.output;
            EXPECT_NE(whole.output.find("no line in a format vel_logcat reads"), std::string::npos) << whole.output;
            continue;
        }
        EXPECT_EQ(whole.status, 0) << "seed " << seed << ", whole capture\n" << text << whole.output;
        if (whole.status != 0) continue;

        // The same capture begun mid-run: drop a random number of its first lines.
        const std::string log = ReadFile(capture);
        std::vector<size_t> starts = {0};
        for (size_t at = log.find('\n'); at != std::string::npos && at + 1 < log.size(); at = log.find('\n', at + 1))
            starts.push_back(at + 1);
        const size_t from = starts[writer.Random()() % starts.size()];
        std::ofstream(cut, std::ios::binary) << log.substr(from);
        const Verdict tail = Check(cut, checkOut);
        EXPECT_EQ(tail.status, 0) << "seed " << seed << ", capture from byte " << from << "\n"
                                  << text << log.substr(from) << tail.output;
    }
    fs::remove_all(work);
}

TEST(CheckSoundnessTest, ManyRunsInOneCaptureOverSeveralReadBlocksAreNotFlagged) {
    // Runs of the same seeds, each in a pid of its own, merged in time order among lines of other
    // tags until the capture is past 8 MiB, so that the reader's blocks cut through the runs.
    const uint64_t first = EnvNumber("VEL_CHECK_SEED", 1);
    const uint64_t runs = std::min<uint64_t>(EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES), 24);
    const fs::path work = fs::temp_directory_path() / ("vel_soundness_large_" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path scenario = work / "case.scn", capture = work / "case.log", big = work / "big.log",
                   replayOut = work / "replay.out", checkOut = work / "check.out";
    std::vector<std::pair<std::string, std::string>> lines;  // time text, line
    std::string scenarios;
    for (uint64_t seed = first; seed < first + runs; ++seed) {
        ScenarioWriter writer(seed);
        const std::string text = writer.Write();
        scenarios += "seed " + std::to_string(seed) + "\n" + text;
        std::ofstream(scenario) << text;
        ASSERT_EQ(Shell(std::string(VEL_REPLAY_TOOL) + " --no-summary --client-dir " + VEL_CLIENT_DIR +
                        " --logcat " + capture.string() + " " + scenario.string() + " > " + replayOut.string() +
                        " 2>&1"),
                  0)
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
    fs::remove_all(work);
}

TEST(CheckSoundnessTest, APidReusedWhileClassTwoIsHiddenIsNotFlagged) {
    // Two runs one after the other in the same pid, the second an hour later, both with the log
    // level 0x1 (class 2 hidden): nothing shows where the first process ended and the second began.
    const uint64_t first = EnvNumber("VEL_CHECK_SEED", 1);
    const uint64_t pairs = EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES) / 2;
    const fs::path work = fs::temp_directory_path() / ("vel_soundness_reuse_" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path scenario = work / "case.scn", capture = work / "case.log", joined = work / "joined.log",
                   replayOut = work / "replay.out", checkOut = work / "check.out";
    for (uint64_t pair = 0; pair < pairs; ++pair) {
        std::string both, scenarios;
        for (uint64_t seed : {first + 2 * pair, first + 2 * pair + 1}) {
            ScenarioWriter writer(seed);
            std::string text = writer.Write();
            const size_t level = text.find("loglevel ");
            ASSERT_NE(level, std::string::npos) << text;
            text.replace(level, text.find('\n', level) - level, "loglevel 0x1");
            scenarios += "seed " + std::to_string(seed) + "\n" + text;
            std::ofstream(scenario) << text;
            ASSERT_EQ(Shell(std::string(VEL_REPLAY_TOOL) + " --no-summary --client-dir " + VEL_CLIENT_DIR +
                            " --logcat " + capture.string() + " " + scenario.string() + " > " +
                            replayOut.string() + " 2>&1"),
                      0)
                    << scenarios << ReadFile(replayOut);
            std::istringstream log(ReadFile(capture));
            for (std::string line; std::getline(log, line);) {
                if (seed != first + 2 * pair && line.size() > 7) line[7] = '1';  // "01-01 00:" -> "01-01 01:"
                both += line + "\n";
            }
        }
        std::ofstream(joined, std::ios::binary) << both;
        const Verdict verdict = Check(joined, checkOut);
        EXPECT_EQ(verdict.status, 0) << scenarios << both << verdict.output;
    }
    fs::remove_all(work);
}

}  // namespace
