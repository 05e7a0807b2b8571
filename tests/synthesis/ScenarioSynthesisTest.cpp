// vel_logcat --scenario as a user runs it: a capture becomes a scenario, and the scenario played
// with vel_replay --logcat gives the capture's controller lines again (texts, priorities, order,
// times relative to the first line; pid and time origin may differ). Round trips for every bundled
// scenario, whole and with every head cut off, for the random runs of the check's soundness suite,
// for every bundled capture, for two processes among foreign lines, and for a capture whose log
// level hides class 2; the contradiction capture's scenario fails at the flagged line; and a table
// of the choices made for tiny captures, checked exactly.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureReader.h"
#include "ScenarioPlay.h"
#include "ScenarioSynthesis.h"
#include "RandomScenario.h"
#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;
using vel::test::ReadFile;
using vel::test::Shell;
using vel::test::SplitLines;

// Drives the tools and the synthesis library from capture to scenario and back: a capture is read
// into lines grouped by process, turned into a scenario, played into a second capture, and the two
// lists are compared after each is shifted to start at zero. RoundTrip does this through the
// command line, and most tests feed it captures that are replayed, generated from a seed, cut or
// bundled. The table tests instead pin exact commands, messages and exit statuses. All steps share
// one work folder with fixed file names, so a result must be read before the next call that writes
// the same name.
constexpr int64_t kReplayPid = 1;   // the process of every capture the replay writes
// In microseconds, so 10 ms. Bundled device captures are compared with this tolerance. Captures
// that the replay itself wrote are compared with 0, since their times must come back exactly.
constexpr int64_t kSpreadUs = 10000;  // a device's clock inside one operation (kOperationSpreadUs)

struct Line {
    int64_t at;  // relative to the first line compared
    int priority;
    std::string text;
    bool operator==(const Line& other) const {
        return at == other.at && priority == other.priority && text == other.text;
    }
};

// Receives the lines ReadCapture finds and files them by process, in the order they arrive. That
// order is what the round trip compares, so nothing here may sort or merge them.
class Lines : public vel::logcat::LibraryLineConsumer {
  public:
    void OnLibraryLine(const vel::logcat::LibraryLine& line) override {
        // The text is copied into a string of its own, so the kept line does not depend on how
        // long the reader holds its buffer. The map entry for a process comes into being with its
        // first line.
        byPid[line.pid].push_back(Line{line.timeUs, line.message.priority, std::string(line.text)});
    }
    std::map<int64_t, std::vector<Line>> byPid;
};

// Callers index the returned map with a pid, and a pid without lines then gives an empty list.
// ReadCapture's error is not passed on, so a capture that could not be read shows up as missing
// lines in the caller's size or text comparison.
std::map<int64_t, std::vector<Line>> Read(const fs::path& capture) {
    Lines lines;
    vel::logcat::CaptureCounts counts;
    std::string error;
    vel::logcat::ReadCapture(capture.string(), lines, counts, error);
    return lines.byPid;
}

// Shifts the times so that the first line is at 0: lines at 500000 and 510000 become 0 and 10000.
// This lets a device's clock be compared with the replay's virtual one. Lines to be left out must
// be erased before the call, because the zero point moves with the first line.
std::vector<Line> Relative(std::vector<Line> lines) {
    if (lines.empty()) return lines;
    // Taken as a copy before the loop, because the loop sets the first line's own time to 0 and
    // the later lines still need the old value. The return above keeps front() from being called
    // on an empty list.
    const int64_t first = lines.front().at;
    for (Line& line : lines) line.at -= first;
    return lines;
}

// Used for failure messages and, in the random history tests, as the compared value itself. Two
// equal strings mean equal times, priorities and texts, and a mismatch prints as a readable
// difference.
std::string Show(const std::vector<Line>& lines) {
    std::ostringstream out;
    for (const Line& line : lines) out << "  " << line.at << " " << line.priority << " " << line.text << "\n";
    return out.str();
}

// A capture line of pid 900 from the tables' short form "SS.mmm P text": its time past 10:00 on
// 12-24, its priority letter and the controller's text.
std::string CaptureLine(const std::string& shortForm) {
    // The short form has fixed columns: six characters of time, a blank, the letter at index 7, a
    // blank, and the text from index 9. "00.010 D Perf Hint Init" becomes "12-24 10:00:00.010
    // 900   901 D VelPerfCtrl: Perf Hint Init". The text then starts at column 46, which the
    // contradiction test relies on.
    return "12-24 10:00:" + shortForm.substr(0, 6) + "   900   901 " + shortForm[7] + " VelPerfCtrl: " +
           shortForm.substr(9);
}

// GoogleTest makes a new fixture object for each test, so the work folder and the count of round
// trips start afresh each time. The helpers leave their files in the folder until TearDown, which
// lets a test look at them after a call.
class ScenarioSynthesisTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files. Tests in one process use the same folder name one after another, which
        // works because TearDown removes it in between.
        mWork = fs::temp_directory_path() / ("vel_synthesis_" + std::to_string(getpid()));
        fs::create_directories(mWork);
    }
    // Runs also when a fatal assertion ended the test body early, so files of a failed test do not
    // remain for the next one.
    void TearDown() override { fs::remove_all(mWork); }

    // Plays a scenario and returns the tool's exit status: 0 when its expectations hold, 1 when
    // one fails, -1 from Shell when the tool was killed by a signal. An empty capture path leaves
    // out --logcat, so the scenario is only checked against its own expectations.
    int Replay(const fs::path& scenario, const fs::path& capture, std::string* out = nullptr) {
        const fs::path log = mWork / "replay.out";
        // Both output streams go to replay.out, since messages are searched without regard to
        // which stream they came from. The redirection of stream 2 has to follow that of stream 1,
        // or errors would go to the test's own output. Each call overwrites the file.
        const int status = Shell(std::string(VEL_REPLAY_TOOL) + " --no-summary --client-dir " + VEL_CLIENT_DIR +
                                 (capture.empty() ? std::string() : " --logcat " + capture.string()) + " " +
                                 scenario.string() + " > " + log.string() + " 2>&1");
        if (out != nullptr) *out = ReadFile(log);
        return status;
    }

    // Runs vel_logcat --scenario and hands back its output and exit status. The tests rely on
    // three values: 0 when a scenario that reproduces the capture was written, 1 when the capture
    // contradicts the policy or no scenario reproduces it, and 2 for a mistake in the options or
    // an ambiguous process.
    int Synthesize(const fs::path& capture, const fs::path& scenario, const std::string& options, std::string* out) {
        const fs::path log = mWork / "synth.out";
        const int status = Shell(std::string(VEL_LOGCAT_TOOL) + " --scenario " + scenario.string() + " " + options +
                                 " " + capture.string() + " > " + log.string() + " 2>&1");
        *out = ReadFile(log);
        return status;
    }

    // The whole round trip for one process; spreadUs is how much later than its operation's first
    // line a line of a device capture may be stamped (0: the capture came from the replay). Only a
    // capture begun mid-run may leave its first lines unreproduced.
    void RoundTrip(const fs::path& capture, int64_t pid, const std::string& options, int64_t spreadUs,
                   const std::string& what, bool begunMidRun = true) {
        // Fixed names, overwritten by each round trip and left in place afterwards. Tests that
        // look at the scenario or the second capture read these two files right after the call.
        const fs::path scenario = mWork / "found.scn", again = mWork / "again.log";
        std::string said;
        // A fatal assertion here returns from RoundTrip alone, not from the test that called it. A
        // loop over many captures therefore goes on with the next one after a failure.
        ASSERT_EQ(Synthesize(capture, scenario, options, &said), 0) << what << "\n" << said << ReadFile(capture);
        std::string played;
        ASSERT_EQ(Replay(scenario, again, &played), 0) << what << "\n" << ReadFile(scenario) << played;
        auto whole = Read(capture)[pid];
        // A head cut inside an operation may leave lines no operation begins with; the tool says so.
        std::smatch skipped;
        // The match keeps iterators into said, so said must stay unchanged until the number has
        // been read from it below. When the tool reports no skipped lines, the whole capture is
        // compared.
        if (std::regex_search(said, skipped, std::regex("the first ([0-9]+) lines not reproduced"))) {
            EXPECT_TRUE(begunMidRun) << what << "\n" << said;
            // With "the first 2 lines not reproduced" the comparison starts at the third line.
            // Erasing has to come before Relative, so that both lists count their times from the
            // same line.
            whole.erase(whole.begin(), whole.begin() + std::stol(skipped[1]));
        }
        const auto want = Relative(whole);
        // Exactly the capture's lines: what a prologue writes to set the run up is no part of it.
        const auto got = Relative(Read(again)[kReplayPid]);
        // Stops on unequal sizes before the loop, which indexes got with want's positions and
        // would otherwise read past its end.
        ASSERT_EQ(got.size(), want.size()) << what << "\n" << Show(got) << ReadFile(scenario);
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i].text, want[i].text) << what << " line " << i << "\n" << ReadFile(scenario);
            ASSERT_EQ(got[i].priority, want[i].priority) << what << " line " << i;
            // The difference may go either way. With a spread of 10000, a line at 50400 in the
            // capture matches one at 50000 in the replay; with a spread of 0 the same pair fails.
            ASSERT_LE(std::llabs(got[i].at - want[i].at), spreadUs)
                    << what << " line " << i << " at " << got[i].at << " not " << want[i].at << "\n"
                    << ReadFile(scenario);
        }
        // Reached only when no fatal assertion returned earlier, so the printed total counts round
        // trips whose lines were compared to the end.
        ++mRoundTrips;
    }

    // A scenario's capture: the replay of it.
    fs::path CaptureOf(const fs::path& scenario, const std::string& name) {
        // The name picks the file in the work folder, so a second call with the same name replaces
        // the first capture. Tests that need two captures at once pass two names.
        const fs::path capture = mWork / (name + ".log");
        std::string out;
        // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one. The path is returned even after a failed replay.
        EXPECT_EQ(Replay(scenario, capture, &out), 0) << out;
        return capture;
    }

    // One random history with direct calls, its capture as vel_replay writes it in direct.cut.log,
    // half the time without its head as a capture begun mid-run; none when it writes no line.
    struct CutHistory {
        // Kept for the failure messages: together with the cut it shows what was played, without
        // having to run the seed again.
        std::string history;
        size_t cut = 0;
        // The same path for each seed, so the file has to be used before the next CutDirectHistory
        // call replaces it.
        fs::path capture;
    };
    std::optional<CutHistory> CutDirectHistory(uint64_t seed);

    fs::path mWork;
    int mRoundTrips = 0;
};

std::vector<fs::path> BundledScenarios() {
    std::vector<fs::path> scenarios;
    for (const auto& entry : fs::directory_iterator(VEL_EXAMPLES_DIR))
        if (entry.path().extension() == ".scn") scenarios.push_back(entry.path());
    // The order in which a directory is listed is unspecified. Sorting makes runs, their output
    // and the first failure come in the same order on each machine.
    std::sort(scenarios.begin(), scenarios.end());
    return scenarios;
}

// Each scenario's capture is compared whole and then once for each possible number of missing
// first lines. A capture of 12 lines gives 12 round trips: one whole and 11 cut, the last of them
// with a single line left.
TEST_F(ScenarioSynthesisTest, EveryBundledScenarioWholeAndWithEveryHeadCut) {
    const auto scenarios = BundledScenarios();
    // A lower bound, so that a wrong or empty examples folder fails here instead of letting the
    // loop pass with nothing to do. Adding a scenario needs no change; removing one may.
    ASSERT_GE(scenarios.size(), 9u);
    int cuts = 0;
    for (const fs::path& scenario : scenarios) {
        const std::string name = scenario.stem().string();
        const fs::path capture = CaptureOf(scenario, name);
        // The last argument says the capture was not begun mid-run, so the tool may not skip a
        // single line of it. The cut captures below leave it at its default.
        RoundTrip(capture, kReplayPid, "", 0, name, false);
        const auto lines = SplitLines(ReadFile(capture));
        for (size_t cut = 1; cut < lines.size(); ++cut) {
            const fs::path tail = mWork / (name + ".cut.log");
            std::ofstream out(tail);
            for (size_t i = cut; i < lines.size(); ++i) out << lines[i] << "\n";
            // The tool reads the file from another process, so what the stream still buffers must
            // be written out before RoundTrip starts.
            out.close();
            RoundTrip(tail, kReplayPid, "", 0, name + " without its first " + std::to_string(cut) + " lines");
            ++cuts;
        }
    }
    std::cout << mRoundTrips << " round trips of " << scenarios.size() << " bundled scenarios (" << cuts
              << " with a head cut)\n";
}

TEST_F(ScenarioSynthesisTest, RandomRunsOfTheObserversWholeAndCut) {
    // The loop runs from first to first + cases - 1. With first 57 and cases 1 it plays seed 57
    // alone, which is how a failure can be repeated from the seed in its message.
    const uint64_t first = vel::test::EnvNumber("VEL_CHECK_SEED", 1);
    const uint64_t cases = vel::test::EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES);
    std::cout << "seeds " << first << " to " << first + cases - 1 << " (VEL_CHECK_SEED, VEL_CHECK_CASES)\n";
    for (uint64_t seed = first; seed < first + cases; ++seed) {
        vel::test::ScenarioWriter writer(seed);
        const fs::path scenario = mWork / "random.scn";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the replay opens it.
        std::ofstream(scenario) << writer.Write();
        const fs::path capture = CaptureOf(scenario, "random");
        if (fs::file_size(capture) == 0) continue;  // the log level hid everything: nothing to reproduce
        RoundTrip(capture, kReplayPid, "", 0, "seed " + std::to_string(seed) + "\n" + ReadFile(scenario), false);
        const auto lines = SplitLines(ReadFile(capture));
        // Gives 1 to the number of lines. For 12 lines a cut of 12 would leave an empty capture,
        // so the next line skips that draw. Starting at 1 avoids repeating the whole capture just
        // compared.
        const size_t cut = 1 + writer.Random()() % lines.size();
        if (cut >= lines.size()) continue;
        const fs::path tail = mWork / "random.cut.log";
        std::ofstream out(tail);
        for (size_t i = cut; i < lines.size(); ++i) out << lines[i] << "\n";
        out.close();
        RoundTrip(tail, kReplayPid, "", 0,
                  "seed " + std::to_string(seed) + " cut " + std::to_string(cut) + "\n" + ReadFile(scenario));
    }
    std::cout << mRoundTrips << " round trips\n";
}

// Random histories through the observers and direct calls of every exported operation, in every
// client variant and log level, with session ids past 2^31 and hint ids the log prints negative.
class DirectHistoryWriter {
  public:
    // The generator is the sole source of chance in this class, so the history depends on the seed
    // and on the order of the draws. Adding or moving a draw changes the histories of all seeds.
    explicit DirectHistoryWriter(uint64_t seed) : mRandom(seed) {}

    // Writes a client variant and a log level, then 8 to 52 steps, each 0 to 199 ms after the one
    // before. A step is either a direct call on the controller or a call on one of three
    // observers, o0 to o2.
    std::string Write() {
        // Repeated entries set the odds: seven of the twelve are the full client, so most
        // histories get as far as applying hints, and the others share the variants that lack
        // something.
        static const char* const kClients[] = {"full", "full", "full", "full", "full", "full", "full",
                                               "no_lock_acq", "no_lock_rel", "no_hint", "none", "empty"};
        static const char* const kLevels[] = {"0x3", "0x3", "0x3", "0x1", "0x2", "0"};
        std::ostringstream out;
        out << "client " << Pick(kClients) << "\nloglevel " << Pick(kLevels) << "\n";
        // The observers created so far. It keeps a step from calling a method on a name that the
        // scenario has not yet defined.
        std::vector<std::string> created;
        for (int step = 0, steps = 8 + Below(45); step < steps; ++step) {
            out << "+" << Below(200) << "ms ";
            const std::string observer = "o" + std::to_string(Below(3));
            const bool exists = std::find(created.begin(), created.end(), observer) != created.end();
            // Out of 20 values, 5 make a direct call, 2 create an observer, 3 start it, 7 change
            // its rate and 3 remove it. For an observer that does not exist yet, each value from 5
            // up creates it instead.
            const int what = Below(20);
            if (what < 5) {
                out << "controller." << Direct() << "\n";
            } else if (what < 7 || !exists) {
                // An existing observer can be created again here, which gives the same name a new
                // kind or session id. The name is then not added to the list a second time.
                out << observer << " = Create(\"c2.vel.codec\", " << (Below(4) == 0 ? 2 : 1) << ", " << Id() << ", true)\n";
                if (!exists) created.push_back(observer);
            } else if (what < 10) {
                out << observer << ".onStarted(" << (Below(2) ? "3840, 2160" : "1920, 1080") << ", false, "
                    << (Below(4) == 0 ? "true" : "false") << ")\n";
            } else if (what < 17) {
                out << observer << ".onFPSChange(" << Rate() << ")\n";
            } else {
                static const char* const kRemovals[] = {"onStopped()", "onReleased()", "onError()", "onTripped()"};
                out << observer << "." << Pick(kRemovals) << "\n";
            }
        }
        return out.str();
    }
    // Gives the caller the same generator after Write, so that a cut drawn from it still follows
    // from the seed and needs no second number to repeat it.
    std::mt19937_64& Random() { return mRandom; }

  private:
    // A number from 0 to n - 1 from one draw: 47 with n = 20 gives 7. n must be positive, since it
    // is the divisor.
    int Below(int n) { return static_cast<int>(mRandom() % static_cast<uint64_t>(n)); }
    template <size_t N>
    const char* Pick(const char* const (&items)[N]) {
        // The array is taken by reference so that its size N is deduced from the table. Entries
        // can be added or repeated to change the odds without touching a count.
        return items[Below(static_cast<int>(N))];
    }
    // One id in six is 3000000000, which is past 2^31 - 1 and which the log prints as 3000000000 -
    // 4294967296 = -1294967296. The others are 0 to 4, few enough that observers and direct calls
    // often hit the same session.
    std::string Id() { return Below(6) == 0 ? "3000000000" : std::to_string(Below(5)); }
    std::string Rate() {
        // Holds neighbours such as 45 and 46, 216 and 217, or 264 and 265, so that a small change
        // can move a total across a limit. Zero, a negative rate, a fraction and nan are there as
        // inputs a plain list of video rates would miss.
        static const char* const kRates[] = {"0", "30", "45", "46", "240", "217", "265", "10", "1", "-1",
                                             "nan", "120", "23", "264", "216", "29.97"};
        return Pick(kRates);
    }
    // One direct call, chosen evenly among nine. The session ids and rates come from the same
    // helpers as the observers' calls, so a direct call can add, update or remove a session that
    // an observer also uses.
    std::string Direct() {
        switch (Below(9)) {
            case 0: return "init()";
            case 1: return "acquire(0, " + std::to_string(Below(4)) + ")";
            case 2: return "release()";
            case 3: return "schedBoost(2500)";
            case 4: {
                static const char* const kHints[] = {"0x1502", "0x1505", "-1", "0x1503", "7"};
                return std::string("powerHint(") + Pick(kHints) + ")";
            }
            case 5:
                return "AddSession(" + Id() + ", false, " + (Below(4) == 0 ? "true" : "false") + ", " +
                       (Below(4) == 0 ? "2" : "1") + ", " + (Below(2) ? "3840, 2160" : "1920, 1080") + ")";
            case 6: return "RemoveSession(" + Id() + ")";
            case 7: return "updateSessionStats(" + Id() + ", " + Rate() + ")";
            // Takes the ninth value, 8. Being the default, it also makes each path through the
            // switch return a text.
            default: return "PowerHintEvaluator()";
        }
    }
    std::mt19937_64 mRandom;
};

// Writes the history to direct.scn, plays it into direct.log and copies the lines after the cut to
// direct.cut.log. Both tests of direct histories start from it, so a seed gives them the same
// capture.
std::optional<ScenarioSynthesisTest::CutHistory> ScenarioSynthesisTest::CutDirectHistory(uint64_t seed) {
    DirectHistoryWriter writer(seed);
    CutHistory played{writer.Write(), 0, mWork / "direct.cut.log"};
    const fs::path scenario = mWork / "direct.scn";
    std::ofstream(scenario) << played.history;
    const auto captured = SplitLines(ReadFile(CaptureOf(scenario, "direct")));
    if (captured.empty()) return std::nullopt;
    // One draw decides whether to cut at all and a second one where. The remainder is at most the
    // number of lines less one, so at least one line stays; a capture of a single line is always
    // left whole.
    played.cut = writer.Random()() % 2 == 0 ? 0 : writer.Random()() % captured.size();
    // The stream is local and closes as the function returns, so the file is complete by the time
    // the caller opens it.
    std::ofstream out(played.capture);
    for (size_t i = played.cut; i < captured.size(); ++i) out << captured[i] << "\n";
    return played;
}

// The lines of one process as the synthesis keeps them (what vel_logcat --scenario collects).
class SynthesisLines : public vel::logcat::LibraryLineConsumer {
  public:
    // Passes on lines of all processes without choosing one. The choice is made later by the pid
    // in the synthesis options.
    void OnLibraryLine(const vel::logcat::LibraryLine& line) override { lines.Add(line); }
    vel::logcat::KeptLines lines;
};

// The synthesis itself, without the check's verdict (the check judges direct calls on its own):
// every history the library writes comes back exactly, whole and with a head cut, and at most 1
// in 40 is refused.
TEST_F(ScenarioSynthesisTest, RandomHistoriesWithDirectCallsComeBackExactly) {
    const uint64_t first = vel::test::EnvNumber("VEL_CHECK_SEED", 1);
    const uint64_t cases = 3 * vel::test::EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES);
    std::cout << "seeds " << first << " to " << first + cases - 1 << " (VEL_CHECK_SEED, 3 x VEL_CHECK_CASES)\n";
    uint64_t tried = 0, refused = 0;
    std::string refusals;
    for (uint64_t seed = first; seed < first + cases; ++seed) {
        const auto random = CutDirectHistory(seed);
        // Histories that write no line are left out of tried as well, so they do not make the
        // share of refusals look smaller than it is.
        if (!random) continue;
        // The names are references into random and stay valid for this turn of the loop. The file
        // behind capture is replaced on the next turn.
        const auto& [history, cut, capture] = *random;
        SynthesisLines lines;
        vel::logcat::CaptureCounts counts;
        std::string error;
        vel::logcat::ReadCapture(capture.string(), lines, counts, error);
        vel::logcat::SynthesisOptions options;
        options.capture = capture.filename().string();
        options.pid = kReplayPid;
        options.clientDir = VEL_CLIENT_DIR;
        const vel::logcat::SynthesisResult result = vel::logcat::SynthesizeScenario(lines.lines, options);
        ++tried;
        const std::string what = "seed " + std::to_string(seed) + " cut " + std::to_string(cut) + "\n" + history;
        if (result.status != vel::logcat::SynthesisResult::Status::Reproduced) {
            ASSERT_FALSE(result.scenario) << what;  // nothing is written that was not confirmed
            ++refused;
            // Keeps only the first line of the description, such as "seed 5 cut 3", because the
            // whole history follows it after the line end and would flood the summary.
            refusals += "  " + what.substr(0, what.find('\n')) + ": " + result.why + "\n";
            // Setting the variable to any value prints the history and the capture of each refused
            // seed, for looking into a refusal without failing the test.
            if (std::getenv("VEL_SYNTH_DUMP") != nullptr) std::cout << what << ReadFile(capture);
            continue;
        }
        const fs::path found = mWork / "found.scn", again = mWork / "again.log";
        const std::string text = result.ScenarioText();
        std::ofstream(found) << text;
        std::string played;
        // Plays the text the library returned with the tool itself, so the result is confirmed by
        // something other than the synthesis' own account of it.
        ASSERT_EQ(Replay(found, again, &played), 0) << what << "\n" << text << played;
        auto want = Read(capture)[kReplayPid];
        // Only a capture begun mid-run may leave its first lines unreproduced.
        if (cut == 0) {
            EXPECT_EQ(result.skippedHead, 0u) << what << "\n" << text;
        }
        // The result states the skipped lines as a number, where RoundTrip has to read them from
        // the tool's output. The cast is there because iterator arithmetic takes a signed
        // distance.
        want.erase(want.begin(), want.begin() + static_cast<long>(result.skippedHead));
        // Compares times exactly, since the capture came from the replay. EXPECT lets the
        // remaining seeds run and the summary print after a mismatch.
        EXPECT_EQ(Show(Relative(Read(again)[kReplayPid])), Show(Relative(want))) << what << "\n" << text;
    }
    std::cout << tried << " histories, " << refused << " refused\n" << refusals;
    // The limit of 1 in 40 without a division that would round: 120 histories allow 3 refusals,
    // and 39 allow none.
    EXPECT_LE(refused * 40, tried) << refusals;
}

// The same histories through vel_logcat --scenario, whose check allows direct calls as the
// synthesis does: none is flagged, at most 1 in 40 is refused, and every scenario written gives
// the capture back exactly.
TEST_F(ScenarioSynthesisTest, RandomHistoriesWithDirectCallsComeBackThroughTheTool) {
    const uint64_t first = vel::test::EnvNumber("VEL_CHECK_SEED", 1);
    const uint64_t cases = 3 * vel::test::EnvNumber("VEL_CHECK_CASES", VEL_CHECK_DEFAULT_CASES);
    std::cout << "seeds " << first << " to " << first + cases - 1 << " (VEL_CHECK_SEED, 3 x VEL_CHECK_CASES)\n";
    uint64_t tried = 0, refused = 0;
    std::string refusals;
    for (uint64_t seed = first; seed < first + cases; ++seed) {
        const auto random = CutDirectHistory(seed);
        if (!random) continue;
        const auto& [history, cut, capture] = *random;
        ++tried;
        const std::string what = "seed " + std::to_string(seed) + " cut " + std::to_string(cut);
        const fs::path found = mWork / "found.scn";
        // The name is shared by all seeds. Without the removal, a scenario left by an earlier seed
        // could be played as if it belonged to this one. Removing a file that does not exist is no
        // error.
        fs::remove(found);
        std::string said;
        const int status = Synthesize(capture, found, "", &said);
        // Looked for before the exit status is considered, because a flagged capture would
        // otherwise pass as one more refusal within the allowed share.
        EXPECT_EQ(said.find("contradicts the policy"), std::string::npos) << what << "\n" << said << history;
        // Any other status than 0 counts as a refusal, and the tool's output is kept as the
        // reason. The share is judged after the loop.
        if (status != 0) {
            ++refused;
            refusals += "  " + what + ": " + said;
            continue;
        }
        const fs::path again = mWork / "again.log";
        std::string played;
        ASSERT_EQ(Replay(found, again, &played), 0) << what << "\n" << ReadFile(found) << played;
        auto want = Read(capture)[kReplayPid];
        std::smatch skipped;
        if (std::regex_search(said, skipped, std::regex("the first ([0-9]+) lines not reproduced"))) {
            // Only a capture begun mid-run may leave its first lines unreproduced.
            EXPECT_NE(cut, 0u) << what << "\n" << said << history;
            // Drops the lines the tool said it skipped, before both lists are shifted to zero.
            // When whole captures skip lines, the check above has already failed.
            want.erase(want.begin(), want.begin() + std::stol(skipped[1]));
        }
        EXPECT_EQ(Show(Relative(Read(again)[kReplayPid])), Show(Relative(want)))
                << what << "\n" << history << ReadFile(found);
    }
    std::cout << tried << " histories, " << refused << " refused\n" << refusals;
    EXPECT_LE(refused * 40, tried) << refusals;
}

// The text captures are named with their known pids, and the one with two processes needs --pid
// because the tool refuses to choose. All are compared with the device tolerance and may skip
// lines at the start.
TEST_F(ScenarioSynthesisTest, EveryBundledCapture) {
    const fs::path captures = VEL_CAPTURES_DIR;
    RoundTrip(captures / "mid_run.txt", 3107, "", kSpreadUs, "mid_run.txt");
    RoundTrip(captures / "two_processes.txt", 1834, "--pid 1834", kSpreadUs, "two_processes.txt 1834");
    RoundTrip(captures / "two_processes.txt", 2210, "--pid 2210", kSpreadUs, "two_processes.txt 2210");
    const auto zip = Read(captures / "bugreport.zip");
    // Exactly one process must be there, for two reasons: begin() below is valid only on a map
    // that is not empty, and the tool is run without --pid. The pid is then taken from the capture
    // instead of being written here.
    ASSERT_EQ(zip.size(), 1u);
    RoundTrip(captures / "bugreport.zip", zip.begin()->first, "", kSpreadUs, "bugreport.zip");
    const auto trace = Read(captures / "hint_effect.pftrace");
    ASSERT_EQ(trace.size(), 1u);
    RoundTrip(captures / "hint_effect.pftrace", trace.begin()->first, "", kSpreadUs, "hint_effect.pftrace");
}

TEST_F(ScenarioSynthesisTest, ContradictionFailsExactlyAtTheFlaggedLine) {
    // Each capture's scenario fails at one expectation only, the flagged line's, and the failure
    // shows what the library writes there instead. With --observers-only every capture is flagged;
    // by default a line that a direct call explains is none, and the scenario makes that call.
    struct Case {
        const char* name;
        std::vector<const char*> lines;  // "TIME P message", pid 900; empty: the bundled capture
        // Counted from 1, as the tool's messages count lines. In these captures it is also the
        // position in the file, so the text is found at index flagged - 1.
        int flagged;
        // A part of what the replay prints for the failed expectation: the line the library did
        // write at that point.
        const char* wrote;
        const char* direct;  // by default: the direct call that writes the flagged line; null: flagged too
    };
    // Captures print hint ids in decimal and the scenario's calls use hexadecimal: 5378 is 0x1502
    // and 5381 is 0x1505. In the third case the flagged line shows 5381, so the direct call that
    // explains it is powerHint(0x1505), while observers alone would have written 5378.
    const Case kCases[] = {
        {"an evaluation's line the update before it does not write", {}, 13,
         "it wrote D \"PerfController: Updated session (5) fps info to 50.000000\"", "controller.powerHint(0x1502)"},
        {"a session updated that was never enrolled, seconds after the lines before",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.010 D PerfController: Enrolling session - 5 for perfController analysis",
          "00.050 D PerfController: Updated session (5) fps info to 30.000000",
          "00.050 D Power hint is set successfully with Hint ID - 5378",
          "02.500 D PerfController: Updated session (7) fps info to 30.000000"},
         6, "it wrote E \"PerfController: Failed to find session entry 7 in mSessionInfo\"", nullptr},
        {"an update that writes another hint than the one the capture shows 1.5 s later",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.010 D PerfController: Enrolling session - 5 for perfController analysis",
          "01.000 D PerfController: Updated session (5) fps info to 30.000000",
          "02.500 D Power hint is set successfully with Hint ID - 5381"},
         5, "D \"Power hint is set successfully with Hint ID - 5378\"", "controller.powerHint(0x1505)"},
    };
    for (const Case& c : kCases) {
        // Starts with the bundled capture and replaces it when the case brings lines of its own.
        // Capture and captured have to change together, since the flagged text is taken from the
        // one and the tool reads the other.
        fs::path capture = fs::path(VEL_CAPTURES_DIR) / "policy_contradiction.txt";
        std::vector<std::string> captured = SplitLines(ReadFile(capture));
        if (!c.lines.empty()) {
            capture = mWork / "contradiction.log";
            captured.clear();
            for (const std::string line : c.lines) captured.push_back(CaptureLine(line));
            std::ofstream out(capture);
            for (const std::string& line : captured) out << line << "\n";
        }
        // Column 46 is where the text starts: 18 characters of date and time, two numbers of 6
        // with their blanks, 2 for the blank and the letter, and 14 for the tag with its blanks
        // and colon. The bundled capture must keep the same widths.
        const std::string flaggedText = captured.at(static_cast<size_t>(c.flagged - 1)).substr(46);
        const fs::path scenario = mWork / "contradiction.scn";
        std::string said;
        if (c.direct != nullptr) {
            // 2480 is the process of the bundled capture, and 900 is the one CaptureLine writes.
            const int64_t pid = c.lines.empty() ? 2480 : 900;
            RoundTrip(capture, pid, "", kSpreadUs, c.name);
            const std::string text = ReadFile(mWork / "found.scn");
            // Includes the scenario's own remark with the capture line and the line end, so the
            // call must be made for the flagged line and not merely appear somewhere.
            const std::string call = std::string(c.direct) + "  # capture line " + std::to_string(c.flagged) + "\n";
            EXPECT_NE(text.find(call), std::string::npos) << c.name << "\n" << text;
        }
        // With --observers-only each case is expected to be flagged. The default mode is added
        // only where no direct call explains the line, because the other cases have just passed a
        // round trip in it.
        std::vector<std::string> modes = {"--observers-only"};
        if (c.direct == nullptr) modes.push_back("");
        for (const std::string& options : modes) {
            // Status 1 here still comes with a written scenario, unlike the captures that no
            // scenario reproduces. The lines below read that file.
            ASSERT_EQ(Synthesize(capture, scenario, options, &said), 1) << c.name << " " << options << "\n" << said;
            EXPECT_NE(said.find(capture.filename().string() + ":" + std::to_string(c.flagged) +
                                ": the capture contradicts the policy"),
                      std::string::npos)
                    << c.name << "\n" << said;
            const std::string text = ReadFile(scenario);
            // The failing expectation is the flagged line's, the last line of the scenario.
            const auto lines = SplitLines(text);
            ASSERT_FALSE(lines.empty()) << c.name;
            // From the first quote to the end of the line there must be nothing but the flagged
            // text in quotes, so neither a shortened text nor a trailing remark would pass.
            EXPECT_EQ(lines.back().substr(lines.back().find('"')), "\"" + flaggedText + "\"") << c.name << "\n" << text;
            std::string played;
            // The empty path plays without writing a capture. Status 1 means that an expectation
            // failed, as distinct from a scenario that could not be played.
            ASSERT_EQ(Replay(scenario, {}, &played), 1) << c.name << "\n" << text << played;
            // The failing expectation is the last line, so its number equals the number of lines.
            // A scenario of 20 lines must fail at ":20: expected ".
            const std::string where = scenario.string() + ":" + std::to_string(lines.size()) + ": expected ";
            EXPECT_NE(played.find(where), std::string::npos) << c.name << "\n" << played;
            EXPECT_NE(played.find(c.wrote), std::string::npos) << c.name << "\n" << played;
            // Every line before it holds: exactly one expectation failed.
            size_t failed = 0;
            // The search goes on one character past the last hit, or it would find the same word
            // again and never end.
            for (size_t at = played.find("FAILED"); at != std::string::npos; at = played.find("FAILED", at + 1))
                ++failed;
            EXPECT_EQ(failed, 1u) << c.name << "\n" << played;
        }
    }
}

TEST_F(ScenarioSynthesisTest, OneProcessIsChosenAmongSeveralAndForeignLines) {
    // Two runs as two processes, merged in time among lines of other tags.
    const fs::path a = CaptureOf(fs::path(VEL_EXAMPLES_DIR) / "uhd_240fps.scn", "a");
    const fs::path b = CaptureOf(fs::path(VEL_EXAMPLES_DIR) / "two_decoders.scn", "b");
    std::vector<std::pair<std::string, std::string>> merged;
    auto add = [&](const fs::path& capture, const char* pid) {
        for (std::string line : SplitLines(ReadFile(capture))) {
            // Replaces five characters from column 19, the process field. The new pid must be
            // exactly five long, blank included, or the columns after it would shift.
            line.replace(19, 5, pid);
            // The first 18 characters are the date and time to the millisecond. Their width is
            // fixed, so comparing them as text sorts by time.
            merged.emplace_back(line.substr(0, 18), line);
        }
    };
    add(a, " 4242");
    add(b, " 5151");
    // The sort must be stable: lines of one operation often share a millisecond, and swapping them
    // would make a capture that the library never writes.
    std::stable_sort(merged.begin(), merged.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    const fs::path both = mWork / "both.log";
    {
        // The stream lives in a block of its own so that the file is closed before the tool reads
        // it. The divider and the foreign lines must be passed over without disturbing either
        // process.
        std::ofstream out(both);
        out << "--------- beginning of main\n";
        for (const auto& [time, line] : merged)
            out << time << "   612   612 I ServiceManager: Waiting for service 'media.codec'...\n" << line << "\n";
    }
    std::string said;
    // Two processes and no --pid: the tool names the candidates with their line counts instead of
    // choosing one, and writes no scenario.
    EXPECT_EQ(Synthesize(both, mWork / "refused.scn", "", &said), 2);
    EXPECT_NE(said.find("name one with --pid: 4242 (12 lines), 5151 (22 lines)"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(mWork / "refused.scn"));
    EXPECT_EQ(Synthesize(both, mWork / "refused.scn", "--pid 77", &said), 2);
    EXPECT_NE(said.find("no line of the controller in pid 77; the processes are: 4242"), std::string::npos) << said;
    // Each process is reproduced from the merged file as if the other were not there. The
    // tolerance is 0, since both sets of lines kept the times the replay gave them.
    RoundTrip(both, 4242, "--pid 4242", 0, "pid 4242 of two");
    RoundTrip(both, 5151, "--pid 5151", 0, "pid 5151 of two");
}

TEST_F(ScenarioSynthesisTest, HiddenClassTwoStaysHidden) {
    // A run with both classes on, whose class-2 lines are then taken out: the level the scenario
    // sets hides them again.
    const fs::path full = CaptureOf(fs::path(VEL_EXAMPLES_DIR) / "two_decoders.scn", "full");
    const fs::path hidden = mWork / "hidden.log";
    {
        std::ofstream out(hidden);
        // Drops the three texts that the tables in this suite show at level 0x2, and keeps the
        // enrolments and hints that belong to class 1.
        for (const std::string& line : SplitLines(ReadFile(full)))
            if (line.find("Updated session") == std::string::npos && line.find("Perf Hint Init") == std::string::npos &&
                line.find("Perf Control is enabled") == std::string::npos)
                out << line << "\n";
    }
    RoundTrip(hidden, kReplayPid, "", 0, "two_decoders without class 2");
    const std::string text = ReadFile(mWork / "found.scn");
    // The line end before the word ties it to the start of a line, and the blanks after the value
    // keep a longer number from matching.
    EXPECT_NE(text.find("\nloglevel 0x1  "), std::string::npos) << text;
    // Reads the second capture that the round trip left behind and looks at all of its processes,
    // not only the replay's.
    for (const auto& [pid, lines] : Read(mWork / "again.log"))
        for (const Line& line : lines) EXPECT_EQ(line.text.find("Updated session"), std::string::npos) << line.text;
}

// The commands a scenario plays, without its expectations, comments and times.
std::vector<std::string> Commands(const std::string& text) {
    std::vector<std::string> commands;
    for (std::string line : SplitLines(text)) {
        // Without a '#' find returns npos and the whole line is kept. The remark goes first, so
        // that a line holding nothing else turns out empty and is dropped below.
        line = line.substr(0, line.find('#'));
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty() || line.rfind("expect", 0) == 0) continue;
        // The search for the next blank starts behind "at ", so it ends at the blank after the
        // time, and the command is what follows it.
        if (line.rfind("at ", 0) == 0) line = line.substr(line.find(' ', 3) + 1);
        commands.push_back(line);
    }
    return commands;
}

// Several scenarios could write each of these captures. The test fixes which one is chosen, so a
// change to the synthesis that still reproduces the lines but prefers other commands fails here.
TEST_F(ScenarioSynthesisTest, ChoicesForTinyCapturesAreTheSimplestThatFit) {
    struct Case {
        const char* name;
        std::vector<const char*> lines;  // "TIME P message"
        // The full list in order, with the client, the log level and the setup lines counted as
        // commands. One extra or missing command fails the case.
        std::vector<const char*> commands;
    };
    // Where the lines leave a choice open, the plain one is expected: 1920 by 1080 unless a hint
    // such as 5381 at 240 calls for 3840 by 2160, and ids from 1000 for sessions the capture does
    // not name. Printed ids below zero are taken back by adding 2^32: -1294967296 gives 3000000000
    // and -1 gives 4294967295.
    const Case kCases[] = {
        {"a 2160p size where the 2160p hint follows",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.010 D PerfController: Enrolling session - 7 for perfController analysis",
          "00.050 D PerfController: Updated session (7) fps info to 240.000000",
          "00.050 D Power hint is set successfully with Hint ID - 5381"},
         {"client full", "loglevel 0x3", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s7 = Create(\"c2.vel.codec\", 1, 7, true)", "s7.onStarted(3840, 2160, false, false)", "s7.onFPSChange(240)"}},
        {"no 2160p size where no 2160p hint shows (class 1 hidden)",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.050 D PerfController: Updated session (7) fps info to 240.000000"},
         {"client full", "loglevel 0x2", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s7 = Create(\"c2.vel.codec\", 1, 7, true)", "s7.onStarted(1920, 1080, false, false)", "s7.onFPSChange(240)"}},
        {"a kind-2 session where a rate in range applies no hint",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.010 D PerfController: Enrolling session - 1 for perfController analysis",
          "00.050 D PerfController: Updated session (1) fps info to 30.000000"},
         {"client full", "loglevel 0x3", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s1 = Create(\"c2.vel.codec\", 2, 1, true)", "s1.onStarted(1920, 1080, false, false)", "s1.onFPSChange(30)"}},
        {"one removal, unseen, where the warning says the session is gone",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.010 D PerfController: Enrolling session - 3 for perfController analysis",
          "00.010 D Perf Lock acquired for sched_boost",
          "02.000 W PerfController: Session (3) has already been removed from PerfController"},
         {"client full", "loglevel 0x3", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s3 = Create(\"c2.vel.codec\", 1, 3, true)", "s3.onStarted(1920, 1080, false, true)", "s3.onStopped()",
          "s3.onStopped()"}},
        {"handle 0 where a hint goes without a release",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.010 D PerfController: Enrolling session - 1 for perfController analysis",
          "00.050 D PerfController: Updated session (1) fps info to 30.000000",
          "00.050 D Power hint is set successfully with Hint ID - 5378",
          "01.000 D PerfController: Updated session (1) fps info to 240.000000",
          "01.000 D Power hint is set successfully with Hint ID - 5381"},
         {"client full", "loglevel 0x3", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s1 = Create(\"c2.vel.codec\", 1, 1, true)", "s1.onStarted(3840, 2160, false, false)",
          "answer perf_hint next 0", "s1.onFPSChange(30)", "s1.onFPSChange(240)"}},
        {"the handle a failed release prints, and the refusal",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.010 D PerfController: Enrolling session - 1 for perfController analysis",
          "00.050 D PerfController: Updated session (1) fps info to 30.000000",
          "00.050 D Power hint is set successfully with Hint ID - 5378",
          "01.000 D PerfController: Updated session (1) fps info to 60.000000",
          "01.000 E Failed to release perf lock with perf lock handle 7"},
         {"client full", "loglevel 0x3", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s1 = Create(\"c2.vel.codec\", 1, 1, true)", "s1.onStarted(1920, 1080, false, false)",
          "answer perf_hint next 7", "s1.onFPSChange(30)", "answer perf_lock_rel next -1", "s1.onFPSChange(60)"}},
        {"a rate class 2 hides, and the level that hides it",
         {"00.010 D PerfController: Enrolling session - 1 for perfController analysis",
          "00.050 D Power hint is set successfully with Hint ID - 5378"},
         {"client full", "loglevel 0x1", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s1 = Create(\"c2.vel.codec\", 1, 1, true)", "s1.onStarted(1920, 1080, false, false)", "s1.onFPSChange(24)"}},
        {"the client variant a binding error names",
         {"00.000 D Perf Hint Init", "00.000 E Perf library path does not exist"},
         {"client none", "loglevel 0x2", "ctl = Create(\"c2.vel.codec\", 1, 0, true)"}},
        {"a prologue holding the hint the first line releases",
         {"05.000 D PerfController: Updated session (4) fps info to 100.000000",
          "05.000 D Perf Lock is released for HintID - 5378"},
         {"client full", "loglevel 0x3", "setup begin", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s4 = Create(\"c2.vel.codec\", 1, 4, true)", "s4.onStarted(1920, 1080, false, false)", "s4.onFPSChange(0)",
          "controller.powerHint(0x1502)", "setup end", "s4.onFPSChange(100)"}},
        {"a prologue with a client that fails to bind: its error is set-up, not capture",
         {"05.000 D PerfController: Enrolling session - 4 for perfController analysis",
          "05.010 D PerfController: Updated session (4) fps info to 30.000000",
          "05.010 E mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = 0"},
         {"client no_hint", "loglevel 0x3", "setup begin", "ctl = Create(\"c2.vel.codec\", 1, 0, true)", "setup end",
          "s4 = Create(\"c2.vel.codec\", 1, 4, true)", "s4.onStarted(1920, 1080, false, false)",
          "s4.onFPSChange(30)"}},
        {"a session id of 2^31 and above, which the log prints negative",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.010 D PerfController: Enrolling session - -1294967296 for perfController analysis",
          "00.020 D PerfController: Updated session (-1294967296) fps info to 30.000000",
          "00.020 D Power hint is set successfully with Hint ID - 5378",
          "00.030 W PerfController: Session (-1) has already been removed from PerfController"},
         {"client full", "loglevel 0x3", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s3000000000 = Create(\"c2.vel.codec\", 1, 3000000000, true)",
          "s3000000000.onStarted(1920, 1080, false, false)", "s3000000000.onFPSChange(30)",
          "s4294967295 = Create(\"c2.vel.codec\", 1, 4294967295, true)", "s4294967295.onStopped()"}},
        {"two operations 3 ms apart stay two: a boost 3 ms after an enrolment is a direct call",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.010 D PerfController: Enrolling session - 3 for perfController analysis",
          "00.013 D Perf Lock acquired for sched_boost"},
         {"client full", "loglevel 0x3", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s3 = Create(\"c2.vel.codec\", 1, 3, true)", "s3.onStarted(1920, 1080, false, false)",
          "controller.schedBoost(2500)"}},
        {"one error line alone, classes 1 and 2 hidden: no prologue",
         {"00.000 E Failed to set Power hint"},
         {"client full", "loglevel 0x0", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s1000 = Create(\"c2.vel.codec\", 1, 1000, true)", "s1000.onStarted(1920, 1080, false, false)",
          "answer perf_hint next -1", "s1000.onFPSChange(24)"}},
        {"a kind-2 lock taken directly, then released",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "01.000 D Perf Lock Encoder(0X41C00000) acquired.",
          "02.000 D Perf Lock is released for HintID - 1103101952"},
         {"client full", "loglevel 0x3", "ctl = Create(\"c2.vel.codec\", 1, 0, true)", "controller.acquire(0, 2)",
          "controller.release()"}},
        {"an end hint's answer the head cut from its operation is left out",
         {"00.000 E Release hint has returned unexpected handle 7", "00.000 D Perf Hint Init",
          "00.000 D Perf Control is enabled",
          "00.000 D PerfController: Enrolling session - 21 for perfController analysis",
          "00.000 D PerfController: Updated session (21) fps info to 30.000000",
          "00.000 D Power hint is set successfully with Hint ID - 5378"},
         {"client full", "loglevel 0x3", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s21 = Create(\"c2.vel.codec\", 1, 21, true)", "s21.onStarted(1920, 1080, false, false)",
          "s21.onFPSChange(30)"}},
        {"an end hint's answer first, class 1 hidden: written from a prologue",
         {"00.000 E Release hint has returned unexpected handle 7",
          "00.000 D PerfController: Updated session (21) fps info to 30.000000"},
         {"client full", "loglevel 0x2", "setup begin", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "controller.powerHint(0x1505)", "setup end", "answer perf_hint next 7", "controller.release()",
          "s21 = Create(\"c2.vel.codec\", 1, 21, true)", "s21.onStarted(1920, 1080, false, false)",
          "s21.onFPSChange(30)"}},
        {"a hint a direct call applied while class 1 hides it, whose handle a refused one prints",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.500 E mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = 1"},
         {"client full", "loglevel 0x2", "ctl = Create(\"c2.vel.codec\", 1, 0, true)", "controller.powerHint(0x1502)",
          "controller.powerHint(0x1502)"}},
        {"a prologue's hint held by a session the capture never names, enrolled before it began",
         // The removal's evaluation keeps the hint, so a session is in the table; 3 is named first by
         // its update's error, so it is not it; at 240 beside it, the total leaves the low range.
         {"00.000 W PerfController: Session (1) has already been removed from PerfController",
          "00.050 E PerfController: Failed to find session entry 3 in mSessionInfo",
          "00.100 D PerfController: Enrolling session - 3 for perfController analysis",
          "00.100 D Perf Lock acquired for sched_boost",
          "00.200 D PerfController: Updated session (3) fps info to 240.000000",
          "00.200 D Perf Lock is released for HintID - 5378"},
         {"client full", "loglevel 0x3", "setup begin", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s1000 = Create(\"c2.vel.codec\", 1, 1000, true)", "s1000.onStarted(1920, 1080, false, false)",
          "s1000.onFPSChange(1)", "setup end", "s1 = Create(\"c2.vel.codec\", 1, 1, true)", "s1.onStopped()",
          "s3 = Create(\"c2.vel.codec\", 1, 3, true)", "s3.onFPSChange(30)", "s3.onStarted(1920, 1080, false, true)",
          "s3.onFPSChange(240)"}},
        {"a total the library's container sums to the end of the range, which another order misses by a unit",
         // Enrolled as 1, 2, 14, the library visits 2, 14, 1: -1 - 15.498527 + 31.371529 + 30.127001
         // is 45 in that order and 45.0000038 in the order of enrolment, latest first.
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.010 D PerfController: Enrolling session - 1 for perfController analysis",
          "00.020 D PerfController: Enrolling session - 2 for perfController analysis",
          "00.030 D PerfController: Enrolling session - 14 for perfController analysis",
          "00.040 D PerfController: Updated session (1) fps info to 30.127001",
          "00.050 D PerfController: Updated session (2) fps info to -15.498527",
          "00.060 D PerfController: Updated session (14) fps info to 31.371529",
          "00.060 D Power hint is set successfully with Hint ID - 5378"},
         {"client full", "loglevel 0x3", "ctl = Create(\"c2.vel.codec\", 1, 0, true)",
          "s1 = Create(\"c2.vel.codec\", 1, 1, true)", "s1.onStarted(1920, 1080, false, false)",
          "s2 = Create(\"c2.vel.codec\", 1, 2, true)", "s2.onStarted(1920, 1080, false, false)",
          "s14 = Create(\"c2.vel.codec\", 1, 14, true)", "s14.onStarted(1920, 1080, false, false)",
          "s1.onFPSChange(30.1270008)", "s2.onFPSChange(-15.4985266)", "s14.onFPSChange(31.3715286)"}},
        {"a direct powerHint(-1), the hint id the language writes signed",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled",
          "00.020 D Power hint is set successfully with Hint ID - -1",
          "00.030 D Perf Lock is released for HintID - -1"},
         {"client full", "loglevel 0x3", "ctl = Create(\"c2.vel.codec\", 1, 0, true)", "controller.powerHint(-0x1)",
          "controller.release()"}},
    };
    for (const Case& c : kCases) {
        const fs::path capture = mWork / "tiny.log";
        {
            std::ofstream out(capture);
            for (const std::string line : c.lines) out << CaptureLine(line) << "\n";
        }
        const fs::path scenario = mWork / "tiny.scn";
        std::string said;
        // A fatal check, because the scenario file is shared by the cases and would hold the
        // previous case's commands if this one wrote none.
        ASSERT_EQ(Synthesize(capture, scenario, "", &said), 0) << c.name << "\n" << said;
        // Turned into strings so that the comparison is by content; comparing the literals
        // themselves would compare pointers.
        const std::vector<std::string> want(c.commands.begin(), c.commands.end());
        EXPECT_EQ(Commands(ReadFile(scenario)), want) << c.name << "\n" << ReadFile(scenario);
        std::string played;
        // The commands match the table, and this play shows that the expectations written beside
        // them hold as well.
        EXPECT_EQ(Replay(scenario, {}, &played), 0) << c.name << "\n" << played;
    }
}

TEST_F(ScenarioSynthesisTest, TheConfirmationsPlayGivesItsLinesItsFailuresOrItsFirstError) {
    // The confirmation's player: the lines each command writes, with its scenario line and virtual
    // time; the count of failed expectations; or the first line that does not parse (also when the
    // lines before it played), and then no lines.
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> lines;  // "SCENARIO-LINE TIME PRIORITY TEXT"
        int failed;
        // Only the beginning of the message, since the parser's own words may follow it. When it
        // is set, the lines and the count of the case are not compared.
        const char* why;  // empty: the play succeeds
    };
    // In the second case both expectations fail, as a client that does not bind neither enables
    // control nor gives a hint, so the count is 2 and the play still succeeds. In the fourth the
    // faulty line is the third; the wrong call after it must not be the one reported.
    const Case kCases[] = {
        {"lines and no failure",
         "client full\nloglevel 0x3\nat 0.5s ctl = Create(\"c2.vel.codec\", 1, 0, true)\nexpect log D \"Perf Hint Init\"\n",
         {"3 500000 3 Perf Hint Init", "3 500000 3 Perf Control is enabled"}, 0, ""},
        {"an expectation that fails is counted",
         "client none\nloglevel 0x3\nctl = Create(\"c2.vel.codec\", 1, 0, true)\nexpect log D \"Perf Control is enabled\"\n"
         "expect hint 0x1502\n",
         {"3 0 3 Perf Hint Init", "3 0 6 Perf library path does not exist"}, 2, ""},
        {"what a setup block writes is not given",
         "client full\nsetup begin\nctl = Create(\"c2.vel.codec\", 1, 0, true)\nsetup end\ncontroller.release()\n",
         {}, 0, ""},
        {"the first line that does not parse, after lines that played",
         "client full\nctl = Create(\"c2.vel.codec\", 1, 0, true)\nctl.onFPSChange(30\nctl.bogus()\n", {}, 0,
         "the scenario written does not parse: its line 3: "},
        {"a setup block left open, found at the end",
         "client full\nsetup begin\nctl = Create(\"c2.vel.codec\", 1, 0, true)\n", {}, 0,
         "the scenario written does not parse: "},
    };
    for (const Case& c : kCases) {
        std::vector<vel::logcat::PlayedLine> played;
        // Starts at a value no play can give, so a function that leaves the count unset cannot
        // pass for one that found 0 failures.
        int failed = -1;
        std::string why;
        const bool ok = vel::logcat::PlayScenarioText(c.text, VEL_CLIENT_DIR, played, failed, why);
        if (*c.why != '\0') {
            EXPECT_FALSE(ok) << c.name;
            // rfind with position 0 looks only at the start, so the message has to begin with the
            // expected words.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.name << ": " << why;
            continue;
        }
        ASSERT_TRUE(ok) << c.name << ": " << why;
        std::vector<std::string> got;
        for (const auto& line : played)
            got.push_back(std::to_string(line.scenarioLine) + " " + std::to_string(line.timeUs) + " " +
                          std::to_string(line.priority) + " " + line.text);
        EXPECT_EQ(got, c.lines) << c.name;
        EXPECT_EQ(failed, c.failed) << c.name;
    }
}

// Status 1 is shared with flagged captures, but here no file may appear. The cases use one
// scenario name, so a file wrongly written by one of them would also fail those after it.
TEST_F(ScenarioSynthesisTest, NoHistoryWithinTheBoundWritesNothing) {
    // A second instance in one process, and a loader error in another loader's words: no scenario
    // played on the host writes these (the check flags neither), and the refusal says why.
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        // The reason for the refusal, looked for in addition to the general sentence that names
        // the process and says that nothing was written.
        const char* says;
    };
    const Case kCases[] = {
        {"the controller created twice in one process (a pid reused)",
         {"00.000 D Perf Hint Init", "00.000 D Perf Control is enabled", "01.000 D Perf Hint Init"},
         "line 3 begins a second instance of the controller in this process"},
        {"a loader's error text the host's loader does not write",
         {"00.000 D Perf Hint Init",
          "00.000 E Failed to open /vendor/lib64/libvelperf_client.so, Error: \"dlopen failed: library "
          "\\\"libvelperf_client.so\\\" not found\""},
         "capture line 2 reports the client library's binding in another machine's words or paths"},
        {"a client library of another machine's folder",
         {"00.000 D Perf Hint Init", "00.000 E Could notfind symbol \"perf_hint\" in /vendor/lib64/libvelperf_client.so"},
         "which no host run writes"},
    };
    for (const Case& c : kCases) {
        const fs::path capture = mWork / "impossible.log";
        {
            std::ofstream out(capture);
            for (const std::string line : c.lines) out << CaptureLine(line) << "\n";
        }
        const fs::path scenario = mWork / "impossible.scn";
        std::string said;
        EXPECT_EQ(Synthesize(capture, scenario, "", &said), 1) << c.name << "\n" << said;
        EXPECT_NE(said.find("no scenario reproduces pid 900"), std::string::npos) << said;
        EXPECT_NE(said.find("nothing written"), std::string::npos) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.name << "\n" << said;
        EXPECT_FALSE(fs::exists(scenario)) << c.name;
    }
}

TEST_F(ScenarioSynthesisTest, CommandLineMistakesAreRefused) {
    const fs::path capture = CaptureOf(fs::path(VEL_EXAMPLES_DIR) / "uhd_240fps.scn", "uhd");
    // The case in which scenario and capture are the same file works on this copy, so the original
    // remains to compare it with at the end.
    const fs::path copy = mWork / "copy.log";
    fs::copy_file(capture, copy);
    struct Case {
        const char* name;
        std::string args;
        const char* says;
    };
    const std::string out = (mWork / "out.scn").string();
    // The arguments are passed whole, because several cases are about --scenario being absent and
    // Synthesize would add it. Each has to end with status 2 and name its mistake.
    const Case kCases[] = {
        {"--pid without --scenario", "--pid 1 " + capture.string(), "error: --pid is used with --scenario"},
        {"--minimal without --scenario", "--minimal " + capture.string(), "error: --minimal is used with --scenario"},
        {"--observers-only alone", "--observers-only " + capture.string(),
         "error: --observers-only is used with --check or --scenario"},
        {"--keep without --minimal", "--scenario " + out + " --keep 3 " + capture.string(),
         "error: --keep is used with --minimal"},
        {"--scenario with --each", "--scenario " + out + " --each " + capture.string(),
         "cannot be used with --each, --trace or --json"},
        {"an empty --scenario", "--scenario= " + capture.string(), "option '--scenario' needs a non-empty value"},
        {"the scenario over the capture", "--scenario " + copy.string() + " " + copy.string(),
         "the scenario would overwrite the capture"},
        {"an unwritable scenario", "--scenario /nonexistent/x.scn " + capture.string(),
         "/nonexistent/x.scn: cannot write the scenario: No such file or directory"},
        {"a capture that cannot be read", "--scenario " + out + " " + (mWork / "none.log").string(),
         "cannot open the capture"},
    };
    for (const Case& c : kCases) {
        const fs::path log = mWork / "mistake.out";
        EXPECT_EQ(Shell(std::string(VEL_LOGCAT_TOOL) + " " + c.args + " > " + log.string() + " 2>&1"), 2) << c.name;
        EXPECT_NE(ReadFile(log).find(c.says), std::string::npos) << c.name << "\n" << ReadFile(log);
    }
    // A right message is not enough: the tool must have refused before it opened the output, since
    // opening it would already have emptied the capture.
    EXPECT_EQ(ReadFile(copy), ReadFile(capture)) << "the capture was overwritten";
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(ScenarioSynthesisTest, MinimalKeepsOnlyWhatTheKeptLineNeeds) {
    // The 2160p hint of two_decoders.scn needs only its own session's enrolment and rate.
    const fs::path capture = CaptureOf(fs::path(VEL_EXAMPLES_DIR) / "two_decoders.scn", "two");
    const auto lines = SplitLines(ReadFile(capture));
    // Counted from 1 as --keep expects, so 0 can stand for not found. The loop runs on to the end,
    // and the last matching line is the one kept.
    size_t keep = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("Hint ID - 5381") != std::string::npos) keep = i + 1;
    ASSERT_NE(keep, 0u);
    const fs::path scenario = mWork / "minimal.scn";
    std::string said;
    ASSERT_EQ(Synthesize(capture, scenario, "--minimal --keep " + std::to_string(keep), &said), 0) << said;
    EXPECT_NE(said.find("reduced to 2 of 15 steps that still write line " + std::to_string(keep)), std::string::npos)
            << said;
    // Neither the other decoder nor the separate ctl observer of the full scenarios remains. What
    // is left is the session, its start with the 2160p size and the rate that together write the
    // kept line.
    const std::vector<std::string> want = {"client full", "loglevel 0x3", "s3 = Create(\"c2.vel.codec\", 1, 3, true)",
                                           "s3.onStarted(3840, 2160, false, false)", "s3.onFPSChange(239)"};
    EXPECT_EQ(Commands(ReadFile(scenario)), want) << ReadFile(scenario);
    std::string played;
    EXPECT_EQ(Replay(scenario, {}, &played), 0) << played;

    // The plays the reduction costs, counted: ddmin halves first, so 13 steps down to 6 take 15.
    const fs::path midRun = mWork / "minimal_mid_run.scn";
    // The number of plays is checked along with the result, so a change to the order in which the
    // reduction tries its steps fails here even when it ends with the same six.
    ASSERT_EQ(Synthesize(fs::path(VEL_CAPTURES_DIR) / "mid_run.txt", midRun, "--minimal --keep 5", &said), 0) << said;
    EXPECT_NE(said.find("reduced to 6 of 13 steps that still write line 5 (15 plays)"), std::string::npos) << said;

    // The contradiction, reduced, still fails at the flagged line and nowhere else.
    const fs::path reduced = mWork / "minimal_contradiction.scn";
    ASSERT_EQ(Synthesize(fs::path(VEL_CAPTURES_DIR) / "policy_contradiction.txt", reduced, "--minimal --observers-only",
                         &said),
              1)
            << said;
    EXPECT_NE(said.find("steps that still fail at line 13"), std::string::npos) << said;
    const auto text = SplitLines(ReadFile(reduced));
    ASSERT_EQ(Replay(reduced, {}, &played), 1) << played;
    // As in the full scenario, the failing expectation is the last line, so the line count gives
    // its number after the reduction too.
    EXPECT_NE(played.find(reduced.string() + ":" + std::to_string(text.size()) + ": expected D log message"),
              std::string::npos)
            << played;
    size_t failed = 0;
    for (size_t at = played.find("FAILED"); at != std::string::npos; at = played.find("FAILED", at + 1)) ++failed;
    EXPECT_EQ(failed, 1u) << played;
    const fs::path whole = mWork / "whole_contradiction.scn";
    ASSERT_EQ(Synthesize(fs::path(VEL_CAPTURES_DIR) / "policy_contradiction.txt", whole, "--observers-only", &said), 1)
            << said;
    // Compares commands only, because the reduced file may differ in remarks and expectations too.
    // Fewer commands show that the reduction removed real steps.
    EXPECT_LT(Commands(ReadFile(reduced)).size(), Commands(ReadFile(whole)).size()) << ReadFile(reduced);

    // The options' mistakes.
    EXPECT_EQ(Synthesize(capture, scenario, "--minimal", &said), 2);
    EXPECT_NE(said.find("--minimal needs --keep LINE"), std::string::npos) << said;
    // A line number past the end of the capture is a mistake in the options, status 2, and not a
    // capture that cannot be reproduced.
    EXPECT_EQ(Synthesize(capture, scenario, "--minimal --keep 9999", &said), 2);
    EXPECT_NE(said.find("line 9999 of"), std::string::npos) << said;
}

}  // namespace
