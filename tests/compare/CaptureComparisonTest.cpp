// vel_logcat --compare on two sets of captures made by playing generated runs through the library:
// sets drawn from the same runs must claim a difference no more often than the family-wise level,
// sets whose rates differ must show it in the figures that depend on the rates; and the statistics
// (Holm's method, the permutation test, the seeds) in-process against hand-worked cases.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Noise.h"
#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;
using vel::compare::ApplyHolm;
using vel::compare::FigureTest;
using vel::compare::TestFigure;

TEST(CaptureComparisonTest, HolmRejectsInStepsAndStopsAtTheFirstThatHolds) {
    struct Case {
        const char* name;
        std::vector<double> p;
        std::vector<bool> rejected;
    };
    const std::vector<Case> cases = {
            {"each under its step's level", {0.04, 0.001, 0.02, 0.01}, {true, true, true, true}},
            {"the smallest over 0.05/3 stops all", {0.02, 0.03, 0.04}, {false, false, false}},
            {"stops at the second, the third not looked at", {0.001, 0.03, 0.04}, {true, false, false}},
            {"one figure: the level itself", {0.05}, {true}},
            {"just over it", {0.0500001}, {false}},
            {"ties at a step share it", {0.02, 0.02}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FigureTest> tests(c.p.size());
        for (size_t i = 0; i < c.p.size(); ++i) {
            tests[i].noiseMeasured = true;
            tests[i].p = c.p[i];
        }
        FigureTest unmeasured;  // one run a side: never counted, never rejected
        unmeasured.p = 0;
        tests.push_back(unmeasured);
        ApplyHolm(tests);
        for (size_t i = 0; i < c.p.size(); ++i) EXPECT_EQ(tests[i].beyondNoise, c.rejected[i]) << i;
        EXPECT_FALSE(tests.back().beyondNoise);
    }
}

TEST(CaptureComparisonTest, TheFigureTestIsSeededAndMeasuresNoiseOnlyWithTwoRunsASide) {
    const std::vector<double> a = {1, 2, 3, 4, 5, 6}, b = {4, 5, 6, 7, 8, 9};
    const FigureTest first = TestFigure(a, b, 7), again = TestFigure(a, b, 7);
    EXPECT_EQ(first.difference, 3.0);  // medians 3.5 and 6.5
    EXPECT_TRUE(first.noiseMeasured);
    EXPECT_EQ(first.p, again.p);
    EXPECT_EQ(first.low, again.low);
    EXPECT_EQ(first.high, again.high);
    EXPECT_LE(first.low, 3.0);
    EXPECT_GE(first.high, 3.0);
    // The exact permutation p-value of a mean difference of 3 here is 0.0281 (26 of 924 splits);
    // 2000 random permutations come within a few thousandths of it.
    EXPECT_NEAR(first.p, 26.0 / 924.0, 0.012);
    const FigureTest same = TestFigure(a, a, 7);
    EXPECT_EQ(same.difference, 0.0);
    EXPECT_EQ(same.p, 1.0);
    const FigureTest single = TestFigure({1}, {9}, 7);
    EXPECT_EQ(single.difference, 8.0);
    EXPECT_FALSE(single.noiseMeasured);
    EXPECT_FALSE(TestFigure({1, 2}, {9}, 7).noiseMeasured);
}

class CaptureSetsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mDir = fs::path(testing::TempDir()) / ("capture_sets_" + std::to_string(getpid()));
        fs::remove_all(mDir);
        fs::create_directories(mDir);
    }
    void TearDown() override { fs::remove_all(mDir); }

    // One run: a 1080p decoder through `segments` seconds, each at 30 fps (the low hint) with the
    // chance `low`, else at 60 (no hint), played through the library into a capture.
    std::string Run(const std::string& name, double low, std::mt19937_64& random) {
        const fs::path scenario = mDir / (name + ".scn"), capture = mDir / (name + ".txt");
        std::ofstream text(scenario);
        text << "client full\nloglevel 0x3\ndec = Create(\"c2.vel.avc.decoder\", 1, 1, true)\n"
             << "dec.onStarted(1920, 1080, false, false)\n";
        std::bernoulli_distribution isLow(low);
        for (int i = 0; i < kSegments; ++i) text << "+1s dec.onFPSChange(" << (isLow(random) ? 31 : 61) << ")\n";
        text << "+1s dec.onStopped()\n";
        text.close();
        const int status = vel::test::Shell("'" + std::string(VEL_REPLAY_TOOL) + "' --client-dir '" VEL_REPLAY_CLIENT_DIR
                                            "' --no-summary --logcat '" + capture.string() + "' '" + scenario.string() +
                                            "' > /dev/null");
        EXPECT_EQ(status, 0) << name;
        return capture.string();
    }

    struct Comparison {
        int status;
        std::vector<nlohmann::json> figures;
        nlohmann::json verdict;
    };

    Comparison Compare(const std::vector<std::string>& before, const std::vector<std::string>& after, uint64_t seed) {
        std::string command = "'" + std::string(VEL_LOGCAT_TOOL) + "' --compare --json --seed " + std::to_string(seed);
        for (const std::string& capture : before) command += " '" + capture + "'";
        command += " --";
        for (const std::string& capture : after) command += " '" + capture + "'";
        const fs::path out = mDir / "out";
        Comparison result;
        result.status = vel::test::Shell(command + " > '" + out.string() + "'");
        std::istringstream lines(vel::test::ReadFile(out));
        for (std::string line; std::getline(lines, line);) {
            const auto record = nlohmann::json::parse(line);
            if (record.contains("figure")) result.figures.push_back(record);
            else result.verdict = record;
        }
        return result;
    }

    std::vector<std::string> Set(const std::string& name, int runs, double low, std::mt19937_64& random) {
        std::vector<std::string> set;
        for (int i = 0; i < runs; ++i) set.push_back(Run(name + std::to_string(i), low, random));
        return set;
    }

    static constexpr int kSegments = 40;
    static constexpr int kRuns = 6;
    fs::path mDir;
};

TEST_F(CaptureSetsTest, SetsOfTheSameRunsClaimADifferenceNoMoreOftenThanTheLevel) {
    // Each pair is two sets of six runs drawn alike, with a seed of its own; a claim of any figure
    // is a false difference. The level is 5% family-wise, so about one pair in twenty may claim one.
    const char* pairsText = std::getenv("VEL_COMPARE_NULL_PAIRS");
    const int pairs = pairsText != nullptr ? std::atoi(pairsText) : 40;
    int claimed = 0, figures = 0;
    for (int pair = 0; pair < pairs; ++pair) {
        std::mt19937_64 random(1000 + static_cast<uint64_t>(pair));
        const auto before = Set("b", kRuns, 0.5, random), after = Set("a", kRuns, 0.5, random);
        const Comparison result = Compare(before, after, static_cast<uint64_t>(pair) + 1);
        ASSERT_LE(result.status, 1);
        EXPECT_EQ(result.status == 1, result.verdict.at("verdict") == "differs");
        claimed += result.status == 1 ? 1 : 0;
        figures = std::max(figures, result.verdict.at("figures").get<int>());
    }
    std::cout << "false differences: " << claimed << " of " << pairs << " pairs of " << kRuns
              << " runs a side, up to " << figures << " figures each; level 0.05\n";
    // At most twice the level: with 40 pairs and a true rate of 5% or less, more than 4 claims
    // has a chance under 5%; the seeds are fixed, so the count is the same on every run.
    EXPECT_LE(claimed, pairs / 10);
    EXPECT_GE(figures, 4);  // the hint's count and share, the sessions, the check's figures
}

TEST_F(CaptureSetsTest, SetsWhoseRatesDifferShowItWhereTheRatesMatter) {
    std::mt19937_64 random(7);
    const auto before = Set("b", kRuns, 0.2, random), after = Set("a", kRuns, 0.8, random);
    const Comparison result = Compare(before, after, 1);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.verdict.at("verdict"), "differs");
    bool shareFound = false;
    for (const auto& figure : result.figures) {
        const std::string name = figure.at("figure");
        SCOPED_TRACE(name);
        if (name == "hint 0x1502 in force (share)") {
            shareFound = true;
            EXPECT_EQ(figure.at("verdict"), "beyond noise");
            EXPECT_GT(figure.at("difference").get<double>(), 0.4);  // about 0.6 more of the time
            EXPECT_GT(figure.at("interval")[0].get<double>(), 0.0);
        }
        // What the rates do not change is not claimed: one session each run, no contradiction.
        if (name == "sessions" || name == "contradictions" || name == "notes") {
            EXPECT_EQ(figure.at("verdict"), "within noise");
        }
    }
    EXPECT_TRUE(shareFound);
    // Six runs a side can show a difference: the smallest p-value is 2 of C(12, 6) = 924 splits.
    EXPECT_NEAR(result.verdict.at("smallest_p").get<double>(), 2.0 / 924.0, 1e-12);
    // Three a side cannot (2 of 20), and the text says so before the table.
    const std::vector<std::string> fewBefore(before.begin(), before.begin() + 3), fewAfter(after.begin(), after.begin() + 3);
    const Comparison few = Compare(fewBefore, fewAfter, 1);
    EXPECT_EQ(few.status, 0);
    EXPECT_NEAR(few.verdict.at("smallest_p").get<double>(), 0.1, 1e-12);
    std::string command = "'" + std::string(VEL_LOGCAT_TOOL) + "' --compare";
    for (const std::string& capture : fewBefore) command += " '" + capture + "'";
    command += " --";
    for (const std::string& capture : fewAfter) command += " '" + capture + "'";
    EXPECT_EQ(vel::test::Shell(command + " > '" + (mDir / "text").string() + "'"), 0);
    EXPECT_NE(vel::test::ReadFile(mDir / "text").find("with 3 and 3 runs no figure can be beyond noise: the smallest "
                                                       "p-value possible is 0.1\n"),
              std::string::npos)
            << vel::test::ReadFile(mDir / "text");
    // The same sets, one run a side: the difference alone, and no claim.
    const Comparison single = Compare({before[0]}, {after[0]}, 1);
    EXPECT_EQ(single.status, 0);
    for (const auto& figure : single.figures) {
        EXPECT_EQ(figure.at("verdict"), "no noise measured");
        EXPECT_TRUE(figure.at("interval").is_null());
    }
}

TEST_F(CaptureSetsTest, BadInputIsRefusedWithStatusTwo) {
    std::mt19937_64 random(3);
    const std::string run = Run("r", 0.5, random);
    const std::string tool = "'" + std::string(VEL_LOGCAT_TOOL) + "'";
    const std::string err = (mDir / "err").string();
    struct Row {
        const char* name;
        std::string args;
        std::string says;
    };
    const std::vector<Row> rows = {
            {"no --", "--compare '" + run + "' '" + run + "'", "--compare needs BEFORE... -- AFTER..."},
            {"nothing after --", "--compare '" + run + "' --", "--compare needs BEFORE... -- AFTER..."},
            {"nothing before --", "--compare -- '" + run + "'", "--compare needs BEFORE... -- AFTER..."},
            {"standard input", "--compare - -- '" + run + "'", "standard input cannot be one"},
            {"with --check", "--compare --check '" + run + "' -- '" + run + "'", "cannot be used with"},
            {"--seed alone", "--seed 3 '" + run + "'", "--seed is used with --compare"},
            {"a capture that is missing", "--compare '" + run + "' -- '" + (mDir / "none.txt").string() + "'",
             "none.txt: cannot open the capture"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vel::test::Shell(tool + " " + row.args + " > /dev/null 2> '" + err + "'"), 2);
        EXPECT_NE(vel::test::ReadFile(err).find(row.says), std::string::npos) << vel::test::ReadFile(err);
    }
}

}  // namespace
