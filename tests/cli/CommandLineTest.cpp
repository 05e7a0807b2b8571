// The command-line checks both tools make before their parser runs: every mistake in the tools'
// own words, and every value a numeric option is given judged, none taken for "no limit".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "CommandLine.h"

namespace vel::cli {
namespace {

// One command line and the message expected for it. args leaves out the program name, which the
// fixture's Mistake puts in front, and name only labels a failed expectation.
struct Row {
    const char* name;
    std::vector<const char*> args;
    std::string mistake;  // empty: well formed
};

// Holds a real CLI::App together with the rules it is checked against. The app keeps references to
// the members bound in SetUp, so those members must stay in place while it parses. GoogleTest
// builds a new fixture for each test, so a rule changed in one test does not reach another.
class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mApp.add_option("capture", mCaptures);
        mApp.add_option("--trace", mText);
        // The three value options share one string because no test reads it; only the captures are
        // compared after a parse.
        mApp.add_option("--max-bytes", mText);
        mApp.add_option("--jobs", mText);
        mApp.add_flag("--check", mFlag);
        // --trace has no entry here, so its value is not judged as a number: "--trace -5" is well
        // formed while "--jobs -1" is refused.
        mRules.numbers = {{"--max-bytes", 1, UINT64_MAX}, {"--jobs", 1, 1024}};
    }
    // Takes the list by value because the program name has to go in at index 0, where argv of main
    // has it. Being const, it runs the check without parsing, so mCaptures stays untouched.
    std::string Mistake(std::vector<const char*> args) const {
        args.insert(args.begin(), "prog");
        return UsageMistake(mApp, static_cast<int>(args.size()), args.data(), mRules);
    }

    CLI::App mApp;
    std::vector<std::string> mCaptures;
    std::string mText;
    bool mFlag = false;
    UsageRules mRules;
};

TEST_F(CommandLineTest, EveryMistakeIsToldInTheToolsOwnWords) {
    // What follows a value option decides the outcome. In "--trace --check a" the next word is a
    // declared option, so the value counts as missing, but in "--jobs -1" the -1 is taken as the
    // value and then fails the number rule.
    const Row rows[] = {
            {"options and captures", {"--check", "--trace", "t.json", "a", "-", "b"}, ""},
            {"a value joined by =", {"--trace=t.json", "a"}, ""},
            {"-- ends the options", {"--", "--check", "-x"}, ""},
            {"a second -- is an argument", {"--", "--"}, ""},
            {"an unknown option", {"--bogus", "a"}, "unknown option '--bogus'"},
            {"an unknown option with a value", {"--bogus=1"}, "unknown option '--bogus'"},
            {"an unknown option is shown escaped", {"--\x1b[2J"}, "unknown option '--\\x1b[2J'"},
            {"a value missing at the end", {"a", "--trace"}, "option '--trace' needs a non-empty value"},
            {"an option is no value", {"--trace", "--check", "a"}, "option '--trace' needs a non-empty value"},
            {"an empty joined value", {"--trace=", "a"}, "option '--trace' needs a non-empty value"},
            {"an empty value", {"--trace", "", "a"}, "option '--trace' needs a non-empty value"},
            {"- is a value", {"--trace", "-", "a"}, ""},
            {"a value option given twice", {"--trace", "a", "--trace=b"}, "option '--trace' is given more than once"},
            {"a flag given twice is still the flag", {"--check", "--check"}, ""},
            {"a flag given a value", {"--check=yes"}, "option '--check' takes no value"},
            {"a negative number is a value, and refused", {"--jobs", "-1"}, "--jobs: -1 is not a positive number"},
            {"a negative option-looking file name after --trace", {"--trace", "-5"}, ""},
    };
    for (const Row& row : rows) EXPECT_EQ(Mistake(row.args), row.mistake) << row.name;
}

TEST_F(CommandLineTest, ArgumentsBeyondTheLimitAreRefusedWithTheNote) {
    // The limit counts arguments, not the dashes that end the options: in "-- -a -b", -a uses the
    // single place and -b is the one reported.
    mRules.positionals = 1;
    mRules.positionalsNote = "(one scenario is played)";
    EXPECT_EQ(Mistake({"a"}), "");
    EXPECT_EQ(Mistake({"a", "b"}), "unexpected argument 'b' (one scenario is played)");
    EXPECT_EQ(Mistake({"--", "-a", "-b"}), "unexpected argument '-b' (one scenario is played)");
}

TEST(ParseNumberTest, EveryValueIsJudgedAndNoneMeansNoLimit) {
    const NumberRule bytes{"--max-bytes", 1, UINT64_MAX};
    const NumberRule jobs{"--jobs", 1, 1024};
    struct Case {
        const char* name;
        // A reference, so the rules must outlive the table; both are locals declared before it.
        const NumberRule& rule;
        std::string text;
        uint64_t value;    // when why is empty
        std::string why;
    };
    // The form of the text is judged before its size: "-" alone is not a whole number, while "-0"
    // and "-1" are read as numbers and refused as not positive. 2^64 is one above UINT64_MAX and
    // must be reported as out of range; wrapped to 0 it would get the message for zero instead.
    const Case cases[] = {
            {"one", bytes, "1", 1, ""},
            {"the largest", bytes, "18446744073709551615", UINT64_MAX, ""},
            {"leading zeros", bytes, "007", 7, ""},
            {"a plus sign", bytes, "+5", 5, ""},
            {"zero", bytes, "0", 0, "--max-bytes: 0 is not a positive number"},
            {"zeros", bytes, "000", 0, "--max-bytes: 000 is not a positive number"},
            {"minus zero", bytes, "-0", 0, "--max-bytes: -0 is not a positive number"},
            {"negative", bytes, "-1", 0, "--max-bytes: -1 is not a positive number"},
            {"2^64", bytes, "18446744073709551616", 0,
             "--max-bytes: 18446744073709551616 is out of range (1 to 18446744073709551615)"},
            {"far past 2^64", bytes, "99999999999999999999999", 0,
             "--max-bytes: 99999999999999999999999 is out of range (1 to 18446744073709551615)"},
            {"an exponent", bytes, "1e3", 0, "--max-bytes: 1e3 is not a whole number (decimal digits only)"},
            {"a fraction", bytes, "1.5", 0, "--max-bytes: 1.5 is not a whole number (decimal digits only)"},
            {"hexadecimal", bytes, "0x10", 0, "--max-bytes: 0x10 is not a whole number (decimal digits only)"},
            {"a unit", bytes, "10k", 0, "--max-bytes: 10k is not a whole number (decimal digits only)"},
            {"a space", bytes, " 5", 0, "--max-bytes:  5 is not a whole number (decimal digits only)"},
            {"a sign alone", bytes, "-", 0, "--max-bytes: - is not a whole number (decimal digits only)"},
            {"a control byte, escaped", bytes, "5\n", 0, "--max-bytes: 5\\x0a is not a whole number (decimal digits only)"},
            {"the highest job count", jobs, "1024", 1024, ""},
            {"one job too many", jobs, "1025", 0, "--jobs: 1025 is out of range (1 to 1024)"},
            {"no jobs", jobs, "0", 0, "--jobs: 0 is not a positive number"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so a message left by an earlier refusal cannot show up in a case
        // that expects none.
        std::string why;
        const auto value = ParseNumber(c.text, c.rule, why);
        EXPECT_EQ(why, c.why) << c.name;
        EXPECT_EQ(value.has_value(), c.why.empty()) << c.name;
        // EXPECT_EQ does not stop the test on failure, so the value is read only if there is one.
        if (value) {
            EXPECT_EQ(*value, c.value) << c.name;
        }
    }
}

// The operands a wrapper script is told are the positionals the parser itself fills in, for every
// well-formed shape of a command line: the parser is the oracle.
TEST_F(CommandLineTest, TheOperandsAreWhatTheParserTakesForTheCaptures) {
    // The last two lines cover the dashes: "a -- --" must yield a and --, since only the first --
    // ends the options, and "--check - -- -" must yield - twice.
    const std::vector<std::vector<const char*>> lines = {
            {},
            {"a"},
            {"--check", "--trace", "t.json", "a", "-", "b"},
            {"--trace=t.json", "a"},
            {"--max-bytes", "100", "a", "--jobs", "2", "b"},
            {"a", "--max-bytes=100", "b"},
            {"--trace", "-", "a"},
            {"--", "--check", "-x", "--trace"},
            {"a", "--", "--"},
            {"--check", "-", "--", "-"},
    };
    for (std::vector<const char*> args : lines) {
        args.insert(args.begin(), "prog");
        const int argc = static_cast<int>(args.size());
        std::string joined;
        for (const char* arg : args) joined += std::string(" ") + arg;
        // ASSERT rather than EXPECT, because parse throws on a command line it rejects and the
        // comparison below would mean nothing.
        ASSERT_EQ(UsageMistake(mApp, argc, args.data(), mRules), "") << joined;
        // One app and one vector serve all the lines, so captures from the previous line must not
        // remain when the next has none.
        mCaptures.clear();
        mApp.parse(argc, args.data());
        EXPECT_EQ(Operands(mApp, argc, args.data()), mCaptures) << joined;
    }
}

TEST_F(CommandLineTest, AnOptionIsGivenOnlyBeforeTheDashes) {
    // These rows carry the program name themselves, as Given is called directly and not through
    // the fixture's helper. "--checks" shows that the whole name has to match, not just its
    // beginning.
    const struct {
        std::vector<const char*> args;
        bool given;
    } rows[] = {
            {{"prog", "--check", "a"}, true},
            {{"prog", "a", "--check"}, true},
            {{"prog", "--checks"}, false},
            {{"prog", "--", "--check"}, false},
            {{"prog"}, false},
    };
    // back() is valid for each row because even the shortest holds "prog".
    for (const auto& row : rows)
        EXPECT_EQ(Given(static_cast<int>(row.args.size()), row.args.data(), "--check"), row.given) << row.args.back();
}

}  // namespace
}  // namespace vel::cli
