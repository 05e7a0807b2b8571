// vel_replay --library and --compare run as a user runs them, on builds of the library made from
// its own sources with one change planted each: the comparison must find exactly the scenarios and
// the commands the change affects, nothing for a build of the same sources, and refuse a library
// that could not stand in for the linked one. The expected divergences are this test's own reading
// of the fixtures (tests/compare/scenarios), kept as literals on purpose.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Result {
    int status;
    std::string out;
    std::string err;
};

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class CompareBuildsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mDir = fs::path(testing::TempDir()) / ("compare_builds_" + std::to_string(getpid()));
        fs::remove_all(mDir);
        fs::create_directories(mDir);
    }
    void TearDown() override { fs::remove_all(mDir); }

    // The tool with the client folder and args; env is put before it ("NAME=VALUE ...").
    Result Run(const std::vector<std::string>& args, const std::string& env = "") {
        std::string command = env + " " + Quoted(VEL_REPLAY_TOOL) + " --client-dir " + Quoted(VEL_REPLAY_CLIENT_DIR);
        for (const std::string& arg : args) command += " " + Quoted(arg);
        const std::string out = (mDir / "out").string(), err = (mDir / "err").string();
        Result result;
        result.status = vel::test::Shell(command + " > " + Quoted(out) + " 2> " + Quoted(err));
        result.out = vel::test::ReadFile(out);
        result.err = vel::test::ReadFile(err);
        return result;
    }

    // The JSON records of a comparison, by the scenario's file name.
    static std::map<std::string, json> Records(const std::string& out) {
        std::map<std::string, json> records;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const json record = json::parse(line);
            records[fs::path(record.at("scenario").get<std::string>()).filename().string()] = record;
        }
        return records;
    }

    fs::path mDir;
};

// What the comparison must say of one scenario that differs.
struct Divergence {
    int line;
    int64_t atUs;
    std::string command;
    json oldCall, newCall, oldLine, newLine;  // the first differing pair; null: none on that side
    bool callsDiffer, linesDiffer;
    int after;
    std::vector<int> oldFailed, newFailed;  // the expectations' lines that failed through each build
};

struct PlantedCase {
    const char* name;
    std::string build;
    std::map<std::string, Divergence> differs;  // every other fixture must be the same
};

std::vector<int> FailedLines(const json& side) {
    std::vector<int> lines;
    for (const json& failed : side.at("failed")) lines.push_back(failed.at("line").get<int>());
    return lines;
}

TEST_F(CompareBuildsTest, FindsExactlyTheScenariosAndCommandsAPlantedChangeAffects) {
    const json none = nullptr;
    const std::vector<PlantedCase> cases = {
            {"the same sources built again differ in nothing", VEL_PLANTED_SAME, {}},
            {"the low range's upper end moved from 45 to 40: only the rate of 43 leaves it",
             VEL_PLANTED_RANGE_END,
             {{"range_edge.scn",
               {11, 3000000, "dec.onFPSChange(44)", none, "perf_lock_rel(1) -> 0", none,
                "D VelPerfCtrl: Perf Lock is released for HintID - 5378", true, true,
                2,  // the hint taken again at a rate of 19, and released under another handle
                {}, {12, 13, 17, 20}}}}},
            {"the high-rate hint's id changed: the 2160p session's hint and its release",
             VEL_PLANTED_HINT_ID,
             {{"uhd_high.scn",
               {7, 1000000, "dec.onFPSChange(241)", "perf_hint(0x1505, null, 0, -1) -> 1",
                "perf_hint(0x1506, null, 0, -1) -> 1", "D VelPerfCtrl: Power hint is set successfully with Hint ID - 5381",
                "D VelPerfCtrl: Power hint is set successfully with Hint ID - 5382", true, true,
                1,  // the release's line names the hint
                {8}, {}}}}},  // the fixture expects the changed id: a fix, told from a break
    };
    for (const PlantedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = Run({"--compare", "--json", VEL_HOOKS_LIBRARY_PATH, c.build, VEL_COMPARE_SCENARIOS});
        EXPECT_EQ(result.status, c.differs.empty() ? 0 : 1) << result.err;
        EXPECT_EQ(result.err, "");
        const auto records = Records(result.out);
        ASSERT_EQ(records.size(), 3u) << result.out;
        for (const auto& [file, record] : records) {
            SCOPED_TRACE(file);
            const auto expected = c.differs.find(file);
            if (expected == c.differs.end()) {
                EXPECT_EQ(record.at("result"), "same") << record.dump(2);
                EXPECT_TRUE(record.at("first_divergence").is_null());
                EXPECT_EQ(record.at("expectations").at("old"), record.at("expectations").at("new"));
                continue;
            }
            const Divergence& d = expected->second;
            EXPECT_EQ(record.at("result"), "differs");
            const json& first = record.at("first_divergence");
            ASSERT_TRUE(first.is_object()) << record.dump(2);
            EXPECT_EQ(first.at("line"), d.line);
            EXPECT_EQ(first.at("at_us"), d.atUs);
            EXPECT_EQ(first.at("command"), d.command);
            EXPECT_EQ(first.at("calls_differ"), d.callsDiffer);
            EXPECT_EQ(first.at("lines_differ"), d.linesDiffer);
            EXPECT_EQ(first.at("old").at("call"), d.oldCall);
            EXPECT_EQ(first.at("new").at("call"), d.newCall);
            EXPECT_EQ(first.at("old").at("line"), d.oldLine);
            EXPECT_EQ(first.at("new").at("line"), d.newLine);
            EXPECT_EQ(record.at("differences_after"), d.after);
            EXPECT_EQ(FailedLines(record.at("expectations").at("old")), d.oldFailed);
            EXPECT_EQ(FailedLines(record.at("expectations").at("new")), d.newFailed);
        }
    }
}

TEST_F(CompareBuildsTest, ABuildWhosePlayDiesDiffersFromTheCommandItDiedIn) {
    // The changed build dies on the 2160p session's rate: its record ends before that command, which
    // and every later one differ; the other fixtures never reach a rate above 100 and are the same.
    const Result result = Run({"--compare", "--json", VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_CRASH, VEL_COMPARE_SCENARIOS});
    EXPECT_EQ(result.status, 1) << result.err;
    const auto records = Records(result.out);
    ASSERT_EQ(records.size(), 3u) << result.out;
    EXPECT_EQ(records.at("range_edge.scn").at("result"), "same");
    EXPECT_EQ(records.at("untouched.scn").at("result"), "same");
    const json& uhd = records.at("uhd_high.scn");
    EXPECT_EQ(uhd.at("result"), "differs");
    const json& first = uhd.at("first_divergence");
    EXPECT_EQ(first.at("line"), 7);
    EXPECT_EQ(first.at("old").at("call"), "perf_hint(0x1505, null, 0, -1) -> 1");
    EXPECT_TRUE(first.at("new").at("call").is_null());
    EXPECT_EQ(first.at("old").at("reached"), true);
    EXPECT_EQ(first.at("new").at("reached"), false);
    EXPECT_EQ(uhd.at("differences_after"), 1);
    EXPECT_TRUE(uhd.at("expectations").at("old").at("play_failed").is_null());
    const json& failed = uhd.at("expectations").at("new").at("play_failed");
    ASSERT_TRUE(failed.is_string()) << uhd.dump(2);
    EXPECT_EQ(failed.get<std::string>().rfind("the play was ended by signal ", 0), 0u) << failed;
    // The expectations the dead play never reached are not counted as held or failed.
    EXPECT_EQ(uhd.at("expectations").at("new").at("checked"), 0);
}

TEST_F(CompareBuildsTest, RandomRunsDivergeExactlyWhereTheirTotalFirstEntersTheMovedRangeEnd) {
    // Random runs of up to three 1080p decoders, rates and stops at random. Up to the first command
    // after which every session's rate is known and their total lies in (40, 45], both builds
    // were in the same state and made the same calls; at it, one wants the low hint and the other
    // none. So a run differs exactly when its total enters that span, first at that command; and a
    // second build of the same sources differs in none.
    const fs::path folder = mDir / "random";
    fs::create_directories(folder);
    std::map<std::string, int> firstEntry;  // scenario file: the line, 0 when never
    std::mt19937_64 random(2027);
    const std::vector<int> rates = {10, 15, 20, 25, 30, 41, 42, 44, 46, 50, 60, 120};
    for (int run = 0; run < 40; ++run) {
        const std::string name = "run" + std::to_string(100 + run) + ".scn";
        std::ostringstream text;
        int line = 0;
        const auto write = [&](const std::string& command) {
            text << command << "\n";
            ++line;
        };
        write("client full");
        write("loglevel 0x3");
        const int decoders = 1 + static_cast<int>(random() % 3);
        std::vector<int> rate(decoders, -1);
        std::vector<bool> started(decoders, false);
        int entry = 0;
        // The policy's total: -1 plus the sessions' rates; a session without a known rate wants
        // no hint whatever the total (kept here apart from the library's rule, as the oracle).
        const auto total = [&]() -> std::optional<int> {
            int sum = -1;
            bool any = false;
            for (int d = 0; d < decoders; ++d) {
                if (!started[d]) continue;
                if (rate[d] < 0) return std::nullopt;
                sum += rate[d];
                any = true;
            }
            return any ? std::optional<int>(sum) : std::nullopt;
        };
        for (int d = 0; d < decoders; ++d) write("d" + std::to_string(d) + " = Create(\"c2.vel.avc.decoder\", 1, " + std::to_string(d + 1) + ", true)");
        for (int step = 0; step < 15; ++step) {
            const int d = static_cast<int>(random() % decoders);
            const std::string observer = "d" + std::to_string(d);
            if (!started[d]) {
                write("+100ms " + observer + ".onStarted(1920, 1080, false, false)");
                started[d] = true;
                rate[d] = -1;
            } else if (random() % 6 == 0) {
                write("+100ms " + observer + ".onStopped()");
                started[d] = false;
            } else {
                rate[d] = rates[random() % rates.size()];
                write("+100ms " + observer + ".onFPSChange(" + std::to_string(rate[d]) + ")");
            }
            const std::optional<int> sum = total();
            if (entry == 0 && sum && *sum > 40 && *sum <= 45) entry = line;
        }
        std::ofstream(folder / name) << text.str();
        firstEntry[name] = entry;
    }
    size_t entering = 0;
    for (const auto& [name, line] : firstEntry) entering += line != 0 ? 1 : 0;
    ASSERT_GT(entering, 5u);  // the generator reaches the span often enough to test both sides
    ASSERT_LT(entering, firstEntry.size() - 5);

    Result result = Run({"--compare", "--json", VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_RANGE_END, folder.string()});
    EXPECT_EQ(result.status, 1) << result.err;
    auto records = Records(result.out);
    ASSERT_EQ(records.size(), firstEntry.size());
    for (const auto& [name, line] : firstEntry) {
        SCOPED_TRACE(name + "\n" + vel::test::ReadFile(folder / name));
        const json& record = records.at(name);
        EXPECT_EQ(record.at("result"), line == 0 ? "same" : "differs");
        if (line != 0) {
            EXPECT_EQ(record.at("first_divergence").at("line"), line);
        }
    }
    result = Run({"--compare", "--json", VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_SAME, folder.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    records = Records(result.out);
    ASSERT_EQ(records.size(), firstEntry.size());
    for (const auto& [name, record] : records) EXPECT_EQ(record.at("result"), "same") << name;
}

TEST_F(CompareBuildsTest, TheBundledScenariosBehaveTheSameThroughAnIdenticalBuild) {
    // One line per scenario and the count, whatever the examples are; the linked build against a
    // second build of its sources, and against itself.
    for (const std::string& build : {std::string(VEL_PLANTED_SAME), std::string(VEL_HOOKS_LIBRARY_PATH)}) {
        const Result result = Run({"--compare", VEL_HOOKS_LIBRARY_PATH, build, VEL_REPLAY_EXAMPLES});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        size_t scenarios = 0;
        for (const auto& entry : fs::directory_iterator(VEL_REPLAY_EXAMPLES))
            scenarios += entry.path().extension() == ".scn" ? 1 : 0;
        const std::regex same(".*[.]scn: same: [0-9]+ commands, [0-9]+ calls?, [0-9]+ lines?; "
                              "expectations held: old ([0-9]+) of \\1, new \\1 of \\1");
        std::istringstream lines(result.out);
        std::string line;
        size_t seen = 0;
        while (std::getline(lines, line) && line.find(": same: ") != std::string::npos) {
            EXPECT_TRUE(std::regex_match(line, same)) << line;
            ++seen;
        }
        EXPECT_EQ(seen, scenarios) << result.out;
        EXPECT_EQ(line, std::to_string(scenarios) + " scenarios: 0 differ, " + std::to_string(scenarios) + " same");
    }
}

TEST_F(CompareBuildsTest, TheTextNamesTheFirstDivergenceSideBySide) {
    const std::string scenario = std::string(VEL_COMPARE_SCENARIOS) + "/range_edge.scn";
    const Result result = Run({"--compare", VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_RANGE_END, scenario});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, scenario + ": differs in the calls and the lines, first at 3.000s, line 11: dec.onFPSChange(44)\n"
                                     "  call  old: (no call)\n"
                                     "        new: perf_lock_rel(1) -> 0\n"
                                     "  line  old: (no line)\n"
                                     "        new: D VelPerfCtrl: Perf Lock is released for HintID - 5378\n"
                                     "  after it: 2 more commands differ\n"
                                     "  expectations held: old 9 of 9, new 5 of 9 (failed: lines 12, 13, 17, 20)\n"
                                     "1 scenario: 1 differ, 0 same\n");
}

TEST_F(CompareBuildsTest, LibraryPlaysThroughTheBuildAtItsPath) {
    // The planted change shows in the play itself: the shipped build's expectations fail where the
    // changed range releases the hint, and a fixture written for the changed hint id holds.
    const std::string range = std::string(VEL_COMPARE_SCENARIOS) + "/range_edge.scn";
    const std::string uhd = std::string(VEL_COMPARE_SCENARIOS) + "/uhd_high.scn";
    Result result = Run({"--no-summary", "--library", VEL_PLANTED_RANGE_END, range});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(range + ":13: expected hint 0x1502, found none\n"), std::string::npos) << result.err;
    EXPECT_TRUE(std::regex_search(result.out, std::regex("\\[    3[.]000s\\] +\\| +call perf_lock_rel\\(1\\) -> 0")))
            << result.out;
    EXPECT_EQ(Run({"--no-summary", range}).status, 0);
    EXPECT_EQ(Run({"--no-summary", "--library", VEL_PLANTED_SAME, range}).status, 0);
    EXPECT_EQ(Run({"--no-summary", uhd}).status, 1);
    result = Run({"--no-summary", "--library", VEL_PLANTED_HINT_ID, uhd});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("call perf_hint(0x1506, null, 0, -1) -> 1"), std::string::npos);
}

// A preload the user set stays in the environment of the run through the chosen build, after the
// build itself: the loader tells of it, by its own name, in both processes.
TEST_F(CompareBuildsTest, LibraryKeepsThePreloadTheUserSet) {
    const std::string range = std::string(VEL_COMPARE_SCENARIOS) + "/range_edge.scn";
    const Result result = Run({"--no-summary", "--library", VEL_PLANTED_SAME, range}, "LD_PRELOAD=/nonexistent/vel-x.so");
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> told;
    for (const std::string& line : vel::test::SplitLines(result.err))
        if (line.find("vel-x.so") != std::string::npos) told.push_back(line);
    const std::string said = "ERROR: ld.so: object '/nonexistent/vel-x.so' from LD_PRELOAD cannot be preloaded "
                             "(cannot open shared object file): ignored.";
    EXPECT_EQ(told, (std::vector<std::string>{said, said})) << result.err;
}

TEST_F(CompareBuildsTest, ALibraryThatCannotStandInForTheLinkedOneIsRefused) {
    { std::ofstream(mDir / "text.so") << "not a library\n"; }
    fs::create_directories(mDir / "folder.so");
    struct Refusal {
        const char* name;
        std::string path;
        std::string why;  // an ECMAScript pattern
    };
    const std::vector<Refusal> refusals = {
            {"a text file", (mDir / "text.so").string(), "it is not an ELF file"},
            {"a missing file", (mDir / "missing.so").string(), "cannot read the library: No such file or directory"},
            {"a folder", (mDir / "folder.so").string(), "it is not an ELF file"},
            {"the tool itself", VEL_REPLAY_TOOL, "(it is not a shared library|its SONAME is missing.*)"},
            {"the SONAME with one function", VEL_PLANTED_LACKING,
             "its exports differ from the ones the tools use: it lacks [0-9]+ exports \\(vel::.*, [.][.][.]\\); "
             "it has 1 export more \\(vel_compare_test_extra\\)"},
            {"one export more", VEL_PLANTED_EXTRA_EXPORT,
             "its exports differ from the ones the tools use: it has 1 export more \\(vel_compare_test_extra\\)"},
            {"the exports under another SONAME", VEL_PLANTED_OTHER_SONAME,
             "its SONAME is 'libvelcodec2_hooks_other[.]so', not 'libvelcodec2_hooks[.]so', so the loader would "
             "not take it for the linked library"},
    };
    const std::string scenario = std::string(VEL_COMPARE_SCENARIOS) + "/untouched.scn";
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const std::string path = std::regex_replace(r.path, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
        Result result = Run({"--library", r.path, scenario});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(std::regex_match(result.err, std::regex("vel_replay: error: " + path + ": " + r.why + "\n")))
                << result.err;
        result = Run({"--compare", VEL_HOOKS_LIBRARY_PATH, r.path, scenario});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(std::regex_match(result.err,
                                     std::regex(path + ": the new build is refused: " + r.why + "\nnothing compared\n")))
                << result.err;
    }
}

TEST_F(CompareBuildsTest, AProcessWhoseLoaderTookAnotherBuildSaysSo) {
    // Told it runs through a build it was not started with (no preload), the tool plays nothing.
    const Result result = Run({std::string(VEL_COMPARE_SCENARIOS) + "/untouched.scn"},
                              std::string("VEL_REPLAY_LIBRARY=") + Quoted(VEL_PLANTED_SAME));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("vel_replay: error: the loader took "), std::string::npos) << result.err;
}

// A folder's scenarios are its files named *.scn that are not hidden, in the order of their names;
// a record keeps the UTF-8 of a name as it stands.
TEST_F(CompareBuildsTest, AFolderGivesItsVisibleScenariosAndTheRecordKeepsTheirNames) {
    const fs::path folder = mDir / "folder";
    fs::create_directories(folder);
    const fs::path untouched = fs::path(VEL_COMPARE_SCENARIOS) / "untouched.scn";
    fs::copy_file(untouched, folder / "caf\xc3\xa9.scn");
    fs::copy_file(untouched, folder / "b.scn");
    for (const char* left : {".hidden.scn", "notes.txt", "b.scn.orig"}) std::ofstream(folder / left) << "client full\nwait 3\n";
    const Result result = Run({"--compare", "--json", VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_SAME, folder.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = vel::test::SplitLines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    for (size_t i = 0; i < 2; ++i) {
        const std::string name = (folder / (i == 0 ? "b.scn" : "caf\xc3\xa9.scn")).string();
        EXPECT_NE(lines[i].find("\"scenario\":\"" + name + "\""), std::string::npos) << lines[i];
        EXPECT_EQ(json::parse(lines[i]).at("result"), "same") << lines[i];
    }
}

// A parent may start the tool with SIGCHLD ignored, a disposition exec keeps: the system would then
// reap the plays itself and their exit statuses be lost. The comparison must still end and say what
// it says otherwise, a play's bad input included (read as a clean exit, it was "same").
TEST_F(CompareBuildsTest, AComparisonStartedWithChildSignalsIgnoredStillEnds) {
    { std::ofstream(mDir / "bad.scn") << "client full\nwait 3\n"; }
    const std::vector<std::string> args = {"--compare", VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_RANGE_END,
                                           std::string(VEL_COMPARE_SCENARIOS) + "/range_edge.scn",
                                           (mDir / "bad.scn").string()};
    const Result expected = Run(args);
    ASSERT_EQ(expected.status, 2) << expected.err;
    ASSERT_NE(expected.out.find("bad.scn: not compared (bad input)"), std::string::npos) << expected.out;
    const std::string out = (mDir / "ignored.out").string();
    std::vector<std::string> words = {VEL_REPLAY_TOOL, "--client-dir", VEL_REPLAY_CLIENT_DIR};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGCHLD, SIG_IGN);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
        execv(VEL_REPLAY_TOOL, argv.data());
        _exit(127);
    }
    // A guard against a hang, not a measure: the comparison takes well under a second.
    int status = 0;
    pid_t ended = 0;
    for (int tenths = 0; tenths < 1200 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++tenths) usleep(100000);
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the comparison did not end: a play's end was waited for without end";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), expected.status);
    EXPECT_EQ(vel::test::ReadFile(out), expected.out);
}

TEST_F(CompareBuildsTest, BadInputIsToldAndStopsOnlyItsScenario) {
    fs::create_directories(mDir / "empty");
    { std::ofstream(mDir / "bad.scn") << "client full\nwait 3\n"; }
    const std::string good = std::string(VEL_COMPARE_SCENARIOS) + "/untouched.scn";
    const std::string bad = (mDir / "bad.scn").string();
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string err;  // the whole of stderr, an ECMAScript pattern
    };
    const std::vector<Row> rows = {
            {"--json alone", {"--json", good}, "vel_replay: error: option '--json' needs --compare\nRun .*\n"},
            {"no scenario", {"--compare", VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_SAME},
             "vel_replay: error: --compare needs OLD.so NEW.so and at least one scenario or folder\nRun .*\n"},
            {"an output", {"--compare", "--trace", (mDir / "t.json").string(), VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_SAME, good},
             "vel_replay: error: option '--trace' does not go with --compare\nRun .*\n"},
            {"standard input", {"--compare", VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_SAME, "-"},
             "-: standard input cannot be played twice; name a file\nnothing compared\n"},
            {"an empty folder", {"--compare", VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_SAME, (mDir / "empty").string()},
             ".*/empty: no scenario \\(\\*[.]scn\\) in the folder\nnothing compared\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result result = Run(row.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(std::regex_match(result.err, std::regex(row.err))) << result.err;
    }
    // A scenario with a bad line is not compared; the others still are, and the status is 2. Its
    // play's messages are shown as the play wrote them, in the text and with --json alike.
    const std::string said = bad + ":2: unknown command 'wait'\n" + bad + ": nothing played\n";
    const Result inJson = Run({"--compare", "--json", VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_RANGE_END, bad});
    EXPECT_EQ(inJson.status, 2);
    EXPECT_EQ(inJson.err, said);
    const auto records = Records(inJson.out);
    ASSERT_EQ(records.count("bad.scn"), 1u) << inJson.out;
    EXPECT_EQ(records.at("bad.scn").at("result"), "bad input");
    EXPECT_EQ(records.at("bad.scn").at("errors"), said);
    const Result result = Run({"--compare", VEL_HOOKS_LIBRARY_PATH, VEL_PLANTED_RANGE_END, bad, good});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, said);
    EXPECT_EQ(result.out, bad + ": not compared (bad input)\n" + good +
                                  ": same: 7 commands, 3 calls, 7 lines; expectations held: old 4 of 4, new 4 of 4\n"
                                  "2 scenarios: 0 differ, 1 same, 1 not compared\n");
}

}  // namespace
