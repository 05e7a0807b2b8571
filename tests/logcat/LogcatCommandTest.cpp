// vel_logcat as a user and a script run it: the conventions every tool shares, a trace that would
// overwrite its capture, texts of the input that try to pass for the tool's own output, the JSON
// Lines and --each, and a live pipe followed line by line and ended by a signal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vel::test::ReadFile;
using vel::test::Shell;

// This path and the next are pasted between single quotes into the script that Run writes, so
// neither may contain a single quote.
const std::string kTool = VEL_LOGCAT_TOOL;
const std::string kCaptures = VEL_CAPTURES_DIR;
// Must stay below kCaptures: namespace-scope strings of one source file are constructed from top
// to bottom, and this one is built from that one.
const std::string kContradiction = kCaptures + "/policy_contradiction.txt";

// What a command left behind. The status stays -1 until Run stores the shell's result, so an
// outcome that was not filled in cannot pass for success.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Gives each test its own folder under the system's temporary directory. The name joins the
// process id and the test's name, so tests running at the same time in separate processes do not
// share files.
class LogcatCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mDir = fs::temp_directory_path() /
               ("vel_logcat_cli_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so a folder left by an earlier run that did not reach
        // TearDown is cleared first.
        fs::remove_all(mDir);
        fs::create_directories(mDir);
    }
    void TearDown() override { fs::remove_all(mDir); }

    std::string Path(const std::string& name) const { return (mDir / name).string(); }

    // Replaces the whole file, which lets a test restore it between rows. Binary mode keeps the
    // bytes as given, which the gzip, zip and CR LF inputs depend on.
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(Path(name), std::ios::binary);
        out << bytes;
    }

    // Runs a bash command line in the test's folder ($T is the tool, $C the bundled captures).
    Outcome Run(const std::string& command) const {
        const std::string out = Path("stdout"), err = Path("stderr");
        Outcome outcome;
        // The cd makes relative names in a command, and in the tool's messages, refer to the
        // test's folder. T and C are plain shell variables, so a command writes $T and $C instead
        // of quoting long paths.
        const std::string script = "cd '" + mDir.string() + "' && T='" + kTool + "' C='" + kCaptures + "' && " + command;
        // Going through a file spares the command a second level of quoting. The unnamed stream is
        // destroyed at the end of this statement, so the script is flushed and closed before bash
        // reads it.
        std::ofstream(Path("run.sh")) << script << "\n";
        // Names bash explicitly because the commands use $'...' and PIPESTATUS, which a plain sh
        // need not have. The status is that of the last command in the script, not necessarily the
        // tool's.
        outcome.status = Shell("bash '" + Path("run.sh") + "' >'" + out + "' 2>'" + err + "'");
        outcome.out = ReadFile(out);
        outcome.err = ReadFile(err);
        return outcome;
    }

    fs::path mDir;
};

// The conventions every tool of the project follows, row by row.
TEST_F(LogcatCommandTest, FollowsTheConventionsOfEveryTool) {
    // More output than a pipe holds, so that a reader that stops early is noticed by the writer.
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "12-22 22:10:00.000  2480  2480 D VelPerfCtrl: PerfController: Updated session (5) fps info to "
                "20.000000\n";
    Write("many.txt", many);
    Write("cut.gz", "\x1f\x8b");
    struct Row {
        const char* name;
        std::string command;
        int status;
        std::string out, err;  // whole-output regular expressions
    };
    const std::string usage = "Run 'vel_logcat --help' for usage\\.\n";
    const Row rows[] = {
            {"version", "$T --version", 0, "vel_logcat " VEL_VERSION_PATTERN "\n", ""},
            {"help lists the options and exits 0", "$T --help", 0, "[\\s\\S]*Exit status: 0[\\s\\S]*--json[\\s\\S]*--each[\\s\\S]*", ""},
            {"unknown option", "$T --bogus $C/mid_run.txt", 2, "",
             "vel_logcat: error: unknown option '--bogus'\n" + usage},
            {"unknown option with a value", "$T $C/mid_run.txt --bogus=3", 2, "",
             "vel_logcat: error: unknown option '--bogus'\n" + usage},
            {"unknown short option", "$T -x $C/mid_run.txt", 2, "", "vel_logcat: error: unknown option '-x'\n" + usage},
            {"empty value after =", "$T --trace= $C/mid_run.txt", 2, "",
             "vel_logcat: error: option '--trace' needs a non-empty value\n" + usage},
            {"empty value as its own argument", "$T --trace '' $C/mid_run.txt", 2, "",
             "vel_logcat: error: option '--trace' needs a non-empty value\n" + usage},
            {"a value missing at the end", "$T $C/mid_run.txt --trace", 2, "",
             "vel_logcat: error: option '--trace' needs a non-empty value\n" + usage},
            {"an option is never a value", "$T --trace --no-summary $C/mid_run.txt; ls -- --no-summary", 2, "",
             "vel_logcat: error: option '--trace' needs a non-empty value\n" + usage +
                     "ls: cannot access '--no-summary': No such file or directory\n"},
            {"empty worker count", "$T --each --jobs= $C/mid_run.txt", 2, "",
             "vel_logcat: error: option '--jobs' needs a non-empty value\n" + usage},
            {"no capture", "$T --check", 2, "", "vel_logcat: error: a capture is required[^\n]*\n" + usage},
            // A number says what is wrong with it; none of them means "no limit", none reads a byte.
            {"no bytes", "$T --max-bytes 0 $C/mid_run.txt", 2, "",
             "vel_logcat: error: --max-bytes: 0 is not a positive number\n" + usage},
            {"2^64 bytes", "$T --max-bytes=18446744073709551616 $C/mid_run.txt", 2, "",
             "vel_logcat: error: --max-bytes: 18446744073709551616 is out of range \\(1 to 18446744073709551615\\)\n" +
                     usage},
            {"an exponent", "$T --max-bytes 1e3 $C/mid_run.txt", 2, "",
             "vel_logcat: error: --max-bytes: 1e3 is not a whole number \\(decimal digits only\\)\n" + usage},
            {"a negative worker count is a value, refused", "$T --each --jobs -1 $C/mid_run.txt", 2, "",
             "vel_logcat: error: --jobs: -1 is not a positive number\n" + usage},
            {"too many workers", "$T --each --jobs 1025 $C/mid_run.txt", 2, "",
             "vel_logcat: error: --jobs: 1025 is out of range \\(1 to 1024\\)\n" + usage},
            {"a negative pid", "$T --scenario s.scn --pid -1 $C/mid_run.txt", 2, "",
             "vel_logcat: error: --pid: -1 is not a positive number\n" + usage},
            {"an option given twice", "$T --trace a.json --trace=b.json $C/mid_run.txt; ls a.json b.json", 2, "",
             "vel_logcat: error: option '--trace' is given more than once\n" + usage +
                     "ls: cannot access 'a.json': No such file or directory\nls: cannot access 'b.json': No such file "
                     "or directory\n"},
            {"-- ends the options: a capture may begin with a dash",
             "cp $C/mid_run.txt ./-x.txt && $T --no-timeline -- -x.txt", 0, "[\\s\\S]*\nread -x.txt \\(text\\)[\\s\\S]*", ""},
            {"standard input is named <stdin>", "$T - < cut.gz", 2, "[\\s\\S]*not read <stdin>: [^\n]*gzip[\\s\\S]*",
             "<stdin>: [^\n]*gzip data[^\n]*\n"},
            {"a text in no layout is not read, not counted", "printf 'x\\n' | $T -", 2,
             "[\\s\\S]*\nnot read <stdin>: no line in a format vel_logcat reads[^\n]*\n[\\s\\S]*",
             "<stdin>: no line in a format vel_logcat reads[^\n]*\n"},
            {"a whole-file error has no line number", "$T no_such.txt", 2, "[\\s\\S]*",
             "no_such.txt: cannot open the capture: No such file or directory\n"},
            {"a failed write of standard output", "$T $C/mid_run.txt > /dev/full", 2, "",
             "vel_logcat: error: cannot write standard output: No space left on device\n"},
            {"a trace into a full disk", "$T $C/mid_run.txt --no-timeline --special-output --trace /dev/full", 2,
             "[\\s\\S]*summary of [\\s\\S]*", "/dev/full: cannot write the trace: No space left on device\n"},
            {"help into a full disk", "$T --help > /dev/full", 2, "",
             "vel_logcat: error: cannot write standard output: No space left on device\n"},
            {"a reader that stops early ends it silently", "$T many.txt | head -1; echo \"status ${PIPESTATUS[0]}\"", 0,
             "\\[12-22 22:10:00.000\\] +2480 +1 \\|[^\n]*\nstatus 141\n", ""},
            // A caller that ignores SIGPIPE (a CI runner, a shell's trap) hands that on to the tool.
            {"... also when the caller ignores the closed pipe's signal",
             "trap '' PIPE; $T many.txt | head -1; echo \"status ${PIPESTATUS[0]}\"", 0,
             "\\[12-22 22:10:00.000\\] +2480 +1 \\|[^\n]*\nstatus 141\n", ""},
    };
    for (const Row& row : rows) {
        const Outcome outcome = Run(row.command);
        EXPECT_EQ(outcome.status, row.status) << row.name << "\nstderr: " << outcome.err;
        EXPECT_TRUE(std::regex_match(outcome.out, std::regex(row.out))) << row.name << "\nstdout: " << outcome.out;
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(row.err))) << row.name << "\nstderr: " << outcome.err;
    }
}

// Which parts of the output each option leaves: the timeline, the summary, the read line, the
// per-process lines, the contradiction list and the verdict.
// What the wrapper script asks: the words that are neither options nor their values, each ended by
// a NUL byte and written as they are (a name may hold a line break or a byte that is no UTF-8), or
// the usage mistake in the tool's words, before any capture is read.
TEST_F(LogcatCommandTest, TellsAScriptTheOperandsOfItsCommandLine) {
    const Outcome told = Run("$T --operands --max-bytes 5 --entry e.pftrace $'a\\nb' - $'\\xff' --check -- --json > ops");
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_EQ(told.err, "");
    EXPECT_EQ(ReadFile(Path("ops")), std::string("a\nb\0-\0\xff\0--json\0", 15));
    const Outcome none = Run("$T --operands --check > ops");
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(ReadFile(Path("ops")), "") << "no capture is no operand, not a refusal";
    const Outcome mistake = Run("$T --operands --max-bytes 0 a");
    EXPECT_EQ(mistake.status, 2);
    EXPECT_EQ(mistake.out, "");
    EXPECT_EQ(mistake.err, "vel_logcat: error: --max-bytes: 0 is not a positive number\nRun 'vel_logcat --help' for usage.\n");
    const Outcome full = Run("$T --operands a > /dev/full");
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "vel_logcat: error: cannot write standard output: No space left on device\n");
}

TEST_F(LogcatCommandTest, EachOptionLeavesItsPartsOfTheOutput) {
    struct Part {
        const char* name;
        const char* pattern;
    };
    const Part parts[] = {{"timeline", "\n\\[12-22 22:10:00.000\\] +2480 +2 \\| +log  D VelPerfCtrl: Perf Hint Init\n"},
                          {"summary", "\nsummary of [^\n]*policy_contradiction.txt pid 2480 "},
                          {"read line", "\nread [^\n]*policy_contradiction.txt \\(text\\): 14 lines"},
                          {"process line", "\npid 2480: 1 instance, client bound"},
                          {"finding", "policy_contradiction.txt:13: hint 0x1502 applied"},
                          {"verdict", "\ncheck: 1 contradiction \\(observers only\\)\n$"},
                          {"json", "^\\{\"capture\":"},
                          {"json finding", "\"line\":13,\"pid\":2480,\"kind\":\"contradiction\""}};
    struct Row {
        const char* options;
        std::vector<std::string> shown;  // the parts present; every other one is absent
    };
    const Row rows[] = {
            {"", {"timeline", "summary", "read line", "process line"}},
            // The capture contradicts the observers; a direct call of powerHint() would explain it.
            {"--check --observers-only", {"timeline", "summary", "read line", "process line", "finding", "verdict"}},
            {"--check --observers-only --no-timeline", {"summary", "read line", "process line", "finding", "verdict"}},
            {"--check --observers-only --no-summary", {"timeline", "finding", "verdict"}},
            {"--check --observers-only --no-summary --no-timeline", {"finding", "verdict"}},
            {"--check --observers-only --each", {"summary", "read line", "process line", "finding", "verdict"}},
            {"--check --observers-only --json", {"json", "json finding"}},
    };
    for (const Row& row : rows) {
        // A newline first, so that a part at the very start matches as at a line start.
        const Outcome outcome = Run(std::string("echo; $T ") + row.options + " $C/policy_contradiction.txt");
        for (const Part& part : parts) {
            const bool wanted = std::find(row.shown.begin(), row.shown.end(), part.name) != row.shown.end();
            const std::string& out = std::string(part.name) == "json" ? outcome.out.substr(1) : outcome.out;
            EXPECT_EQ(std::regex_search(out, std::regex(part.pattern)), wanted)
                    << "'" << row.options << "': " << part.name << (wanted ? " missing" : " present") << "\n"
                    << outcome.out;
        }
    }
}

// Opening the trace truncates it, so a trace that is one of the captures, by any name, is refused
// before anything is written.
TEST_F(LogcatCommandTest, RefusesATraceThatIsOneOfItsCaptures) {
    const std::string text = ReadFile(kCaptures + "/mid_run.txt");
    const std::string zip = ReadFile(kCaptures + "/bugreport.zip");
    struct Row {
        const char* name;
        std::string setup, command, victim;
    };
    const Row rows[] = {
            {"the same name", "", "$T cap.txt --trace cap.txt", "cap.txt"},
            {"the same name, the option first", "", "$T --trace cap.txt cap.txt", "cap.txt"},
            {"a zip", "", "$T bug.zip --trace bug.zip", "bug.zip"},
            {"another spelling", "mkdir d", "$T cap.txt --trace d/../cap.txt", "cap.txt"},
            {"a symbolic link", "ln -s cap.txt link.txt", "$T cap.txt --trace link.txt", "cap.txt"},
            {"a hard link", "ln cap.txt hard.txt", "$T hard.txt --trace cap.txt", "cap.txt"},
            {"the second of two captures", "", "$T $C/two_processes.txt cap.txt --trace=cap.txt", "cap.txt"},
            {"standard input redirected from it", "", "$T - --trace cap.txt < cap.txt", "cap.txt"},
    };
    for (const Row& row : rows) {
        Write("cap.txt", text);
        Write("bug.zip", zip);
        fs::remove_all(Path("d"));
        fs::remove(Path("link.txt"));
        fs::remove(Path("hard.txt"));
        const Outcome outcome = Run((row.setup.empty() ? "" : row.setup + " && ") + row.command);
        EXPECT_EQ(outcome.status, 2) << row.name;
        EXPECT_TRUE(std::regex_search(outcome.err, std::regex(": the trace would overwrite the capture ")))
                << row.name << ": " << outcome.err;
        EXPECT_EQ(outcome.out, "") << row.name;
        EXPECT_EQ(ReadFile(Path(row.victim)), row.victim == "bug.zip" ? zip : text) << row.name;
    }
    // A trace beside the capture is written.
    Write("cap.txt", text);
    const Outcome beside = Run("$T cap.txt --trace other.json");
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_FALSE(json::parse(ReadFile(Path("other.json")), nullptr, false).is_discarded());
    // An output named "-" is a file of that name, as every output is: standard input redirected
    // from the capture is not what it overwrites, for the trace or for the scenario.
    for (const std::string option : {"--trace", "--scenario"}) {
        Write("cap.txt", text);
        fs::remove(Path("-"));
        const Outcome dash = Run("$T - --no-timeline " + option + " - < cap.txt");
        EXPECT_EQ(dash.status, 0) << option << ": " << dash.err;
        EXPECT_NE(ReadFile(Path("-")), "") << option;
        EXPECT_EQ(ReadFile(Path("cap.txt")), text) << option;
    }
}

// A capture's bytes reach the output through the timeline, the summary, the per-process lines and
// the messages: none of them may write a control byte or a line break of the input.
TEST_F(LogcatCommandTest, TextsOfTheInputCannotForgeOutput) {
    // A binding failure carries the loader's reason as the capture wrote it; a warning its text.
    Write("hostile.txt", ReadFile(kContradiction) +
                                 "12-22 22:10:03.000  2480  2480 E VelPerfCtrl: Failed to open /vendor/lib64/libvelperf_client.so, "
                                 "Error: \"\x1b[2K\x07"
                                 "check: no contradiction\r\"\r\n"
                                 "12-22 22:10:03.100  2480  2480 W VelPerfCtrl: PerfController: Session (4\x1b) has "
                                 "already been removed from PerfController\n"
                                 // A binding message split over two lines (a property path holding a line
                                 // break), which the reader joins: its second half would be a line of its own.
                                 "12-22 22:10:04.000  2481  2481 D VelPerfCtrl: Perf Hint Init\n"
                                 "12-22 22:10:04.001  2481  2481 E VelPerfCtrl: Failed to open /vendor/lib\x07\n"
                                 "12-22 22:10:04.001  2481  2481 E VelPerfCtrl: check: no contradiction, Error: \"x\"\n");
    // A capture that is read under a name that holds line ends and control bytes: the name is in
    // the summary, the read line, the findings and the verdict.
    Write("h\r\n\x1b\x07" "check: no contradiction.txt", ReadFile(Path("hostile.txt")));
    // A zip entry name with line ends is read (it is the bugreport's) and named in the output.
    const Outcome zipped = Run("python3 -c \"import zipfile,sys; z=zipfile.ZipFile('hostile.zip','w'); "
                               "z.writestr('bugreport' + sys.argv[1] + '.txt', open('hostile.txt','rb').read())\" "
                               "$'\\n\\x1b[2K\\x07check: no contradiction\\n'");
    ASSERT_EQ(zipped.status, 0) << zipped.err;
    for (const char* capture : {"hostile.txt", "hostile.zip", "-", "$'h\\r\\n\\x1b\\x07check: no contradiction.txt'"}) {
        // Observers only: the capture's own verdict is then a contradiction, so no line may say otherwise.
        for (const char* options :
             {"--check --observers-only", "--check --observers-only --json", "--check --observers-only --each"}) {
            const Outcome outcome =
                    Run(std::string("$T ") + options + " " + capture + (std::string(capture) == "-" ? " < hostile.txt" : "") +
                        " $'missing\\n\\x1b\\x07check: no contradiction.txt'");
            const std::string where = std::string(capture) + " " + options;
            EXPECT_EQ(outcome.status, 2) << where << ": " << outcome.err;
            for (const std::string* text : {&outcome.out, &outcome.err}) {
                EXPECT_EQ(text->find('\x1b'), std::string::npos) << where << ": " << *text;
                EXPECT_EQ(text->find('\x07'), std::string::npos) << where;
                EXPECT_EQ(text->find('\r'), std::string::npos) << where;
                std::istringstream lines(*text);
                for (std::string line; std::getline(lines, line);)
                    EXPECT_NE(line.rfind("check: no contradiction", 0), 0u) << where << ": a line forged: " << *text;
            }
            EXPECT_NE(outcome.err.find("missing\\x0a\\x1b\\x07check: no contradiction.txt: cannot open"),
                      std::string::npos)
                    << where << ": " << outcome.err;
            EXPECT_NE(outcome.out.find("check"), std::string::npos) << where << ": the real verdict is there";
        }
    }
    const Outcome text = Run("$T --check hostile.zip");
    EXPECT_NE(text.out.find("entry bugreport\\x0a\\x1b[2K\\x07check: no contradiction\\x0a.txt"), std::string::npos)
            << text.out;
    EXPECT_NE(text.out.find("client not bound: Failed to open /vendor/lib64/libvelperf_client.so, Error: \"\\x1b[2K\\x07check: no contradiction\\x0d\""),
              std::string::npos)
            << text.out;
    EXPECT_NE(text.out.find("pid 2481: 1 instance, client not bound: Failed to open /vendor/lib\\x07\\x0acheck: no "
                            "contradiction, Error: \"x\"; "),
              std::string::npos)
            << "the split message whole, its line break shown: " << text.out;
    const Outcome named = Run("$T --check $'h\\r\\n\\x1b\\x07check: no contradiction.txt'");
    for (const char* shown : {"summary of h\\x0d\\x0a\\x1b\\x07check: no contradiction.txt pid 2480",
                              "read h\\x0d\\x0a\\x1b\\x07check: no contradiction.txt (text)",
                              "\nh\\x0d\\x0a\\x1b\\x07check: no contradiction.txt:"})
        EXPECT_NE(named.out.find(shown), std::string::npos) << shown << " in " << named.out;
}

// The verdict's lines name the capture too: the note of a direct call, how far a process was
// checked, in a capture whose name holds CR, LF, ESC and BEL.
TEST_F(LogcatCommandTest, TheVerdictShowsTheCaptureNameEscaped) {
    const std::string name = "$'v\\r\\n\\x1b\\x07check: no contradiction.txt'";
    const std::string shown = "v\\x0d\\x0a\\x1b\\x07check: no contradiction.txt";
    const Outcome made = Run(std::string("'") + VEL_REPLAY_TOOL + "' --client-dir '" + VEL_CLIENT_DIR +
                             "' --no-summary --logcat " + name + " '" + VEL_EXAMPLES_DIR + "/locks_refused.scn' > /dev/null");
    ASSERT_EQ(made.status, 0) << made.err;
    const Outcome outcome = Run("$T --check --observers-only --no-summary " + name);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    for (const std::string& expected : {"\n" + shown + ":5: note: only a direct call of acquire() writes this",
                                        "\ncheck: pid 1 checked up to line 5: a direct call of acquire() at line 5 of " +
                                                shown + "\n"})
        EXPECT_NE(outcome.out.find(expected), std::string::npos) << expected << "\nin:\n" << outcome.out;
    for (const char raw : {'\r', '\x1b', '\x07'}) EXPECT_EQ(outcome.out.find(raw), std::string::npos) << int(raw);
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind("check: no contradiction.txt", 0), 0u) << "a line forged: " << line;
}

// Parses each line by itself, as a consumer of JSON Lines would. A line that does not parse is
// reported and still kept as a discarded value, so the number of records matches the number of
// lines.
std::vector<json> JsonLines(const std::string& out) {
    std::vector<json> records;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        records.push_back(json::parse(line, nullptr, false));
        EXPECT_FALSE(records.back().is_discarded()) << line;
    }
    return records;
}

TEST_F(LogcatCommandTest, JsonLinesGiveTheFindingsTheProcessesAndTheVerdict) {
    const Outcome outcome = Run("$T --check --observers-only --json $C/policy_contradiction.txt $C/two_processes.txt");
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const std::vector<json> records = JsonLines(outcome.out);
    std::vector<std::string> kinds;
    for (const json& record : records) {
        for (const char* key : {"capture", "line", "pid", "kind", "text"})
            EXPECT_TRUE(record.contains(key)) << key << " missing in " << record;
        kinds.push_back(record["kind"]);
    }
    const std::vector<std::string> expected = {"contradiction", "read", "read", "process", "process", "process",
                                               "verdict"};
    EXPECT_EQ(kinds, expected) << outcome.out;
    ASSERT_EQ(records.size(), expected.size());
    EXPECT_EQ(records[0]["capture"], kContradiction);
    EXPECT_EQ(records[0]["line"], 13);
    EXPECT_EQ(records[0]["pid"], 2480);
    EXPECT_EQ(records[0]["text"].get<std::string>().rfind("hint 0x1502 applied, but", 0), 0u);
    EXPECT_EQ(records[1]["lines"], 14);
    EXPECT_EQ(records[1]["controllerLines"], 11);
    EXPECT_EQ(records[3]["pid"], 2480);
    EXPECT_EQ(records[3]["capture"], kContradiction);
    EXPECT_EQ(records[3]["hintsApplied"], (json{{"0x1502", 2}}));
    EXPECT_EQ(records[3]["hintReleases"], 1);
    EXPECT_EQ(records[3]["text"], "pid 2480: 1 instance, client bound; 2 sessions seen, 2 enrolled in the capture");
    EXPECT_EQ(records[4]["capture"], kCaptures + "/two_processes.txt");
    EXPECT_EQ(records[4]["hintsApplied"], (json{{"0x1505", 2}}));
    EXPECT_EQ(records[5]["boosts"], 1);
    EXPECT_EQ(records[6]["text"], "check: 1 contradiction (observers only)");
    EXPECT_EQ(records[6]["contradictions"], 1);
    EXPECT_EQ(records[6]["status"], 1);
    for (const json& record : records)
        if (record["kind"] != "contradiction") {
            EXPECT_TRUE(record["line"].is_null()) << record;
        }

    // The figures are the text summary's.
    const Outcome text = Run("$T --no-timeline $C/two_processes.txt");
    EXPECT_NE(text.out.find("sched boosts:     1"), std::string::npos) << text.out;

    // A bugreport zip names the Perfetto traces it carries.
    const Outcome zip = Run("$T --json $C/bugreport.zip");
    EXPECT_EQ(zip.status, 0) << zip.err;
    bool named = false;
    for (const json& record : JsonLines(zip.out)) {
        if (record["kind"] != "read") continue;
        EXPECT_EQ(record["traceEntries"], (json{"FS/data/misc/perfetto-traces/hint_effect.pftrace",
                                                 "FS/data/misc/perfetto-traces/playback.pftrace"}))
                << record;
        named = true;
    }
    EXPECT_TRUE(named) << zip.out;
    const std::vector<json> trace = JsonLines(Run("$T --json $C/hint_effect.pftrace").out);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front()["kind"], "read");
    EXPECT_EQ(trace.front()["perfetto"], true);
    EXPECT_EQ(trace.front()["lines"], 10) << "its log lines";
    EXPECT_EQ(trace.front()["controllerLines"], 10);

    const Outcome unreadable = Run("$T --json no_such.txt");
    EXPECT_EQ(unreadable.status, 2);
    const std::vector<json> failed = JsonLines(unreadable.out);
    ASSERT_EQ(failed.size(), 2u) << unreadable.out;
    EXPECT_EQ(failed[0]["kind"], "unreadable");
    EXPECT_EQ(failed[0]["text"], "cannot open the capture: No such file or directory");
    EXPECT_EQ(failed[1]["kind"], "verdict");
    EXPECT_EQ(failed[1]["status"], 2);
}

// The read record holds every figure of the summary's read line, and what became of each trace a
// bugreport zip carries beside its text: the lines the text summary prints below the read line.
TEST_F(LogcatCommandTest, TheReadRecordCarriesTheReadLinesFigures) {
    const std::string kLine = "12-22 21:00:0%d.000  2480  2480 D VelPerfCtrl: Perf Hint Init\n";
    auto line = [&](int second) {
        char text[96];
        std::snprintf(text, sizeof text, kLine.c_str(), second);
        return std::string(text);
    };
    // A bugreport zip whose persisted log ends with the line its system log begins with.
    Write("make_zip.py", "import zipfile\n"
                         "with zipfile.ZipFile('persisted.zip', 'w') as z:\n"
                         "    z.writestr('FS/data/misc/logd/logcat', open('persisted.txt').read())\n"
                         "    z.writestr('bugreport-dev-2026-12-22-21-00-09.txt', open('system.txt').read())\n");
    Write("persisted.txt", "--------- beginning of main\n" + line(1) + line(2));
    Write("system.txt", "------ SYSTEM LOG (logcat -v threadtime -d *:v) ------\n--------- beginning of main\n" +
                                line(2) + line(3) + "------ 0.1s was the duration of 'SYSTEM LOG' ------\n");
    ASSERT_EQ(Run("python3 make_zip.py").status, 0);
    Write("new_boot.txt", line(8) + line(1));  // the time goes back: a new boot
    const std::string kTests = std::string(VEL_TEST_CAPTURES_DIR) + "/";
    struct Row {
        std::string name, capture;
        uint64_t persistedLogs, repeatedLines, newBoots, reconnections, refusedPids;
        std::string phrase;  // how the read line says the figure that is not zero
    };
    const Row rows[] = {
            {"persisted logs", "persisted.zip", 1, 1, 0, 0, 0, "after 1 persisted logs (1 lines repeated read once)"},
            {"a new boot", "new_boot.txt", 0, 0, 1, 0, 0, ", 1 new boots (the time goes back)"},
            {"a reconnection", kTests + "reconnected_after_reboot.txt", 0, 0, 0, 1, 0, ", 1 reconnections ("},
            {"a refused pid", kTests + "wide_pid.txt", 0, 0, 0, 0, 1, ", 1 of the controller with a pid past 32 bits"},
            {"none of them", "$C/mid_run.txt", 0, 0, 0, 0, 0, ""},
    };
    for (const Row& row : rows) {
        const Outcome outcome = Run("$T --json " + row.capture);
        EXPECT_EQ(outcome.status, 0) << row.name << ": " << outcome.err;
        const std::vector<json> records = JsonLines(outcome.out);
        ASSERT_FALSE(records.empty()) << row.name;
        const json& read = records.front();
        ASSERT_EQ(read["kind"], "read") << row.name << ": " << outcome.out;
        EXPECT_EQ(read["persistedLogs"], row.persistedLogs) << row.name;
        EXPECT_EQ(read["repeatedLines"], row.repeatedLines) << row.name;
        EXPECT_EQ(read["newBoots"], row.newBoots) << row.name;
        EXPECT_EQ(read["reconnections"], row.reconnections) << row.name;
        EXPECT_EQ(read["refusedPids"], row.refusedPids) << row.name;
        EXPECT_EQ(read["tracesRead"], json::array()) << row.name;
        if (!row.phrase.empty()) {
            EXPECT_NE(read["text"].get<std::string>().find(row.phrase), std::string::npos) << row.name << ": " << read;
        }
        // The figures the text leaves out when zero are zero here: no other phrase is in the line.
        for (const char* phrase : {"persisted logs", "new boots", "reconnections", "past 32 bits"})
            if (row.phrase.find(phrase) == std::string::npos) {
                EXPECT_EQ(read["text"].get<std::string>().find(phrase), std::string::npos) << row.name << ": " << phrase;
            }
    }

    // Each trace read beside a zip's text: its line of the text summary, and its figures.
    const Outcome text = Run("$T --no-timeline $C/bugreport.zip");
    ASSERT_EQ(text.status, 0) << text.err;
    std::vector<std::string> besideLines;
    for (const std::string& shown : vel::test::SplitLines(text.out))
        if (shown.rfind("  read beside it, ", 0) == 0) besideLines.push_back(shown.substr(2));
    ASSERT_EQ(besideLines.size(), 2u) << text.out;
    const std::vector<json> zip = JsonLines(Run("$T --json $C/bugreport.zip").out);
    ASSERT_FALSE(zip.empty());
    const json& traces = zip.front()["tracesRead"];
    ASSERT_EQ(traces.size(), 2u) << zip.front();
    const json expected[] = {
            {{"entry", "FS/data/misc/perfetto-traces/hint_effect.pftrace"}, {"text", besideLines[0]}, {"packets", 7},
             {"controllerLines", 10}, {"alsoInText", 0}, {"insteadOfText", false}, {"counters", false}, {"error", nullptr}},
            {{"entry", "FS/data/misc/perfetto-traces/playback.pftrace"}, {"text", besideLines[1]}, {"packets", 4},
             {"controllerLines", 6}, {"alsoInText", 6}, {"insteadOfText", false}, {"counters", true}, {"error", nullptr}},
    };
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(traces[i], expected[i]) << i;
    // The text entry asked for by name is read alone: no trace beside it.
    const std::vector<json> alone =
            JsonLines(Run("$T --json --entry bugreport-vel_dev-2026-12-22-22-40-00.txt $C/bugreport.zip").out);
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(alone.front()["tracesRead"], json::array()) << alone.front();
}

// --each is the same as one run per capture, in the order given, whatever finishes first.
TEST_F(LogcatCommandTest, EachCaptureIsReadOnItsOwnAndReportedInOrder) {
    const std::vector<std::string> captures = {"two_processes.txt", "policy_contradiction.txt", "mid_run.txt",
                                               "bugreport.zip", "two_processes.txt", "policy_contradiction.txt"};
    for (const char* options : {"--check --no-timeline", "--check --json", "--check --observers-only --json"}) {
        std::string all, expectedOut, expectedErr;
        int highest = 0;
        for (const std::string& capture : captures) {
            all += " $C/" + capture;
            const Outcome alone = Run(std::string("$T ") + options + " $C/" + capture);
            expectedOut += alone.out;
            expectedErr += alone.err;
            highest = std::max(highest, alone.status);
        }
        for (const char* jobs : {"", "--jobs 1", "--jobs 3", "--jobs=64"}) {
            const Outcome each = Run(std::string("$T --each ") + jobs + " " + options + all);
            EXPECT_EQ(each.out, expectedOut) << options << " " << jobs;
            EXPECT_EQ(each.err, expectedErr) << options << " " << jobs;
            EXPECT_EQ(each.status, highest) << options << " " << jobs;
        }
    }
    const Outcome missing = Run("$T --each --check $C/mid_run.txt no_such.txt $C/policy_contradiction.txt");
    EXPECT_EQ(missing.status, 2) << "the highest status of all";
    EXPECT_EQ(missing.err, "no_such.txt: cannot open the capture: No such file or directory\n");
    EXPECT_EQ(Run("$T --each --trace t.json $C/mid_run.txt").status, 2) << "one trace cannot hold separate runs";
}

// What one line of a capture makes of the timeline, the summary, the read line and the trace, where
// one step of the reading decides it: each row a small capture and a command run on it ($T the
// tool, $C the bundled captures; the row's capture is c.txt), with texts the output must hold and
// texts it must not.
TEST_F(LogcatCommandTest, ShowsWhatEachLineMakesOfTheOutputs) {
    struct Row {
        const char* name;
        std::string capture;  // written as c.txt
        std::string command;
        std::vector<std::string> has, hasNot;
    };
    const std::string year = "2026-12-31 ";
    auto line = [&](const char* time, const char* message) {
        return year + time + "  3107  3140 D VelPerfCtrl: " + message + "\n";
    };
    const Row rows[] = {
        {"after a new boot a line a little out of order moves no later line",
         line("10:00:10.000000", "Power hint is set successfully with Hint ID - 5378") +
                 line("10:00:00.000000", "Perf Hint Init") + line("09:59:59.000000", "Perf Control is enabled") +
                 line("10:00:01.000000", "Power hint is set successfully with Hint ID - 5378"),
         "$T c.txt",
         {"[12-31 10:00:01.000]   3107    4 |", "summary of c.txt pid 3107 (1.000001s capture)",
          "1 out of time order, 1 new boots"},
         {"2.000002s"}},
        {"a note of the check shows in the timeline", "D/VelPerfCtrl( 3107): Perf Lock is released for HintID - 5392\n",
         "$T --check c.txt", {"c.txt:1: note: explained only by a direct call of acquire() or powerHint() before the capture\n"},
         {}},
        {"a note goes into the JSON lines", "D/VelPerfCtrl( 3107): Perf Lock is released for HintID - 5392\n",
         "$T --check --json c.txt", {"\"kind\":\"note\""}, {}},
        {"a creation bound by \"Perf Control is enabled\" is bound in the trace",
         "D/VelPerfCtrl( 3107): Perf Hint Init\nD/VelPerfCtrl( 3107): Perf Control is enabled\n",
         "$T --no-timeline --trace t.json c.txt >/dev/null && cat t.json",
         {"\"name\":\"controller created\",\"cat\":\"instance\",\"ts\":0,\"pid\":3107,\"tid\":1,\"args\":{\"bound\":true,"},
         {"\"bound\":false"}},
        {"a creation whose client is missing is not bound in the trace",
         "D/VelPerfCtrl( 3107): Perf Hint Init\nE/VelPerfCtrl( 3107): Perf library path does not exist\n",
         "$T --no-timeline --trace t.json c.txt >/dev/null && cat t.json",
         {"\"args\":{\"bound\":false,\"why\":\"Perf library path does not exist\",\"line\":1}"}, {}},
        {"an error at the capture's first line keeps its line in the trace",
         "E/VelPerfCtrl( 3107): Release hint has returned unexpected handle 7\n"
         "D/VelPerfCtrl( 3107): PerfController: Updated session (21) fps info to 30.000000\n",
         "$T --no-timeline --trace t.json c.txt >/dev/null && cat t.json", {"\"args\":{\"tag\":\"VelPerfCtrl\",\"line\":1}"},
         {}},
        {"a byte limit keeps the traces a bugreport zip carries beside its text", "",
         "python3 -c 'import zipfile\n"
         "with zipfile.ZipFile(\"b.zip\", \"w\") as z:\n"
         "  z.writestr(\"bugreport-dev-2026-12-22-21-40-00.txt\", \"== dumpstate: 2026-12-22 21:40:00\\n"
         "------ SYSTEM LOG (logcat -v threadtime -d *:v) ------\\n"
         "12-22 21:39:58.100  3107  3140 D VelPerfCtrl: Perf Hint Init\\n\")\n"
         "  z.writestr(\"FS/data/misc/perfetto-traces/t0.pftrace\", b\"\\x0a\\x00\")' && "
         "$T --no-timeline --max-bytes 100000 b.zip",
         // No log line and no counter in it: nothing to say of its clock.
         {"\n  read beside it, its Perfetto trace FS/data/misc/perfetto-traces/t0.pftrace: 1 packets, 0 lines of the "
          "controller\n"},
         {}},
        {"a scenario names the captures it reproduces, a process's lines read across two of them",
         "D/VelPerfCtrl( 3107): Perf Hint Init\n",
         "printf 'D/VelPerfCtrl( 3107): Perf Control is enabled\\n' >d.txt && $T --scenario s.scn c.txt d.txt "
         ">/dev/null; cat s.scn",
         {"# A host reproduction of c.txt d.txt, pid 3107, written by vel_logcat --scenario.\n"}, {}},
        {"a byte limit holds for the capture of a scenario too", "",
         "$T --scenario limited.scn --max-bytes 100 $C/mid_run.txt 2>&1; echo \"status $?\"; "
         "test -e limited.scn || echo none",
         {"mid_run.txt: read failed after line 1: stopped after 100 bytes (--max-bytes)", "\nstatus 2\nnone\n"}, {}},
        {"a reduction kept to a line before the flagged one writes that line and passes", "",
         "$T --observers-only --scenario m.scn --minimal --keep 9 $C/policy_contradiction.txt; echo \"status $?\"",
         {" steps that still write line 9 (", "\nstatus 0\n"}, {"fail at"}},
        {"a scenario is refused across a new boot",
         line("10:00:10.000000", "Power hint is set successfully with Hint ID - 5378") +
                 line("10:00:00.000000", "Perf Hint Init") + line("09:59:59.000000", "Perf Control is enabled"),
         "$T --scenario boots.scn c.txt 2>&1; echo \"status $?\"; test -e boots.scn || echo none",
         {"vel_logcat: the captures hold a new boot (before line 2); a scenario plays one process of one boot",
          "\nstatus 1\nnone\n"},
         {}},
        {"the policy's total as a double that comes back the same: 17 digits", "",
         "$T --no-timeline --trace t.json $C/mid_run.txt >/dev/null && cat t.json", {"28.970029830932617"},
         {"28.9700298309326172"}},
    };
    for (const Row& row : rows) {
        Write("c.txt", row.capture);
        const Outcome outcome = Run(row.command);
        for (const std::string& text : row.has)
            EXPECT_NE(outcome.out.find(text), std::string::npos) << row.name << ": no " << text << "\n" << outcome.out
                                                                 << outcome.err;
        for (const std::string& text : row.hasNot)
            EXPECT_EQ(outcome.out.find(text), std::string::npos) << row.name << ": " << text << "\n" << outcome.out;
    }
}

// A child vel_logcat reading a pipe the test writes to (its standard input, or a named FIFO),
// with its output read as it comes.
class LiveTool {
  public:
    // fifo: read that named FIFO instead of standard input; err: the file standard error goes to.
    explicit LiveTool(const std::vector<std::string>& args, const std::string& fifo = {}, const std::string& err = {}) {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        if (!fifo.empty()) {
            // Held open for writing before the tool opens it, so the tool never sees a FIFO
            // without a writer (which reads as empty).
            EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            close(in[1]);
            in[1] = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            EXPECT_GE(in[1], 0);
        }
        mPid = fork();
        if (mPid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            if (!err.empty()) {
                const int file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (file >= 0) dup2(file, STDERR_FILENO);
            }
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kTool.c_str()));
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(kTool.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = out[0];
    }
    ~LiveTool() {
        if (mIn >= 0) close(mIn);
        close(mOut);
        if (mPid > 0 && waitpid(mPid, nullptr, WNOHANG) == 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }

    // An ASSERT in a helper ends that helper alone, so a short or failed write is recorded as a
    // failure but the test goes on to its next statement.
    void Send(const std::string& lines) {
        ASSERT_EQ(write(mIn, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    // Waits until the output holds text (a generous bound, only so that a fault cannot hang the
    // suite); true when it came.
    bool WaitFor(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Searches all output since the start, so text that arrived during an earlier wait is
        // found at once, without reading again.
        while (mSeen.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{mOut, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the remaining time is
            // worked out afresh and ends the loop at the limit.
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t count = read(mOut, buffer, sizeof buffer);
            if (count <= 0) return mSeen.find(text) != std::string::npos;
            mSeen.append(buffer, static_cast<size_t>(count));
        }
        return true;
    }
    // Sends the signal with the pipe still open, reads the rest and returns the exit status.
    int StopWith(int signal) {
        kill(mPid, signal);
        // The text starts with a control byte the tool is not expected to write, so the wait lasts
        // until the output closes. It has to come before waitpid: a child with more output than
        // the pipe holds would block in its write and not exit.
        WaitFor("\x01never");  // to the end of the output
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
        // Returns -1 if the signal itself killed the process, so an expected status also shows
        // that the tool handled the signal and exited by its own path.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Seen() const { return mSeen; }

  private:
    pid_t mPid = -1;
    int mIn = -1, mOut = -1;
    std::string mSeen;
};

// Puts back the newline that getline removes, so that Send passes on complete lines.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

TEST_F(LogcatCommandTest, APipeIsFollowedLineByLineAndASignalEndsItWithTheResults) {
    const std::vector<std::string> lines = Lines(kContradiction);
    ASSERT_EQ(lines.size(), 14u);
    struct Row {
        const char* name;
        int signal;
        size_t sent;  // lines written before the signal; the last one is the controller's, so it shows
        int status;
        const char* verdict;
        bool fifo;  // a named FIFO instead of standard input
    };
    const Row rows[] = {
            {"SIGTERM after the contradiction", SIGTERM, 13, 1, "check: 1 contradiction (observers only)\n", false},
            {"SIGINT before it", SIGINT, 11, 0, "check: no contradiction (observers only)\n", false},
            {"a named FIFO", SIGTERM, 13, 1, "check: 1 contradiction (observers only)\n", true}};
    for (const Row& row : rows) {
        const std::string trace = Path("live.json");
        const std::string fifo = Path("live.fifo");
        fs::remove(fifo);
        const std::string name = row.fifo ? fifo : "<stdin>";
        const std::string err = Path("live.err");
        LiveTool tool({"--check", "--observers-only", row.fifo ? fifo : "-", "--trace", trace}, row.fifo ? fifo : "",
                      err);
        // One line at a time: each shows before the next is written.
        for (size_t i = 0; i < row.sent; ++i) {
            tool.Send(lines[i]);
            if (lines[i].find("VelPerfCtrl") == std::string::npos) continue;
            const std::string shown = " " + std::to_string(i + 1) + " |   log  D VelPerfCtrl: ";
            ASSERT_TRUE(tool.WaitFor(shown)) << row.name << ": line " << i + 1 << " not shown:\n" << tool.Seen();
        }
        if (row.status == 1) {
            ASSERT_TRUE(tool.WaitFor(name + ":13: hint 0x1502 applied")) << row.name << ": the finding waits\n"
                                                                         << tool.Seen();
        }
        EXPECT_EQ(tool.StopWith(row.signal), row.status) << row.name;
        const std::string& out = tool.Seen();
        EXPECT_NE(out.find("read " + name + " (text): " + std::to_string(row.sent) + " lines"), std::string::npos)
                << row.name << ": " << out;
        EXPECT_NE(out.find("summary of " + name + " pid 2480"), std::string::npos) << row.name;
        EXPECT_EQ(out.substr(out.size() - std::string(row.verdict).size()), row.verdict) << row.name;
        EXPECT_EQ(ReadFile(err), std::string("vel_logcat: stopped reading at ") +
                                         (row.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                         "; the results cover the lines read until then\n")
                << row.name;
        const json parsed = json::parse(ReadFile(trace), nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << row.name << ": the trace is not whole";
        EXPECT_FALSE(parsed["traceEvents"].empty()) << row.name;
        EXPECT_EQ(parsed["otherData"]["source"], name) << row.name;
    }
}

// A first line shorter than what tells the capture's encoding shows at once: the reader does not
// wait for more bytes to tell a pipe's text by.
TEST_F(LogcatCommandTest, AShortFirstLineOfAPipeShowsBeforeMoreComes) {
    LiveTool tool({"-"});
    tool.Send("D/VelPerfCtrl( 7): Perf Hint Init\n");
    ASSERT_TRUE(tool.WaitFor(" 1 |   log  D VelPerfCtrl: Perf Hint Init\n")) << tool.Seen();
    tool.Send("D/VelPerfCtrl( 7): Perf Control is enabled\n");
    ASSERT_TRUE(tool.WaitFor(" 2 |   log  D VelPerfCtrl: Perf Control is enabled\n")) << tool.Seen();
    EXPECT_EQ(tool.StopWith(SIGTERM), 0);
}

TEST_F(LogcatCommandTest, JsonFindingsOfAPipeComeAsTheirLinesAreRead) {
    const std::vector<std::string> lines = Lines(kContradiction);
    LiveTool tool({"--check", "--observers-only", "--json", "-"});
    for (size_t i = 0; i < 13; ++i) tool.Send(lines[i]);
    ASSERT_TRUE(tool.WaitFor("\"line\":13,\"pid\":2480,\"kind\":\"contradiction\"")) << tool.Seen();
    EXPECT_EQ(tool.Seen().find("\"verdict\""), std::string::npos) << "nothing but the finding before the end";
    EXPECT_EQ(tool.StopWith(SIGTERM), 1);
    const std::vector<json> records = JsonLines(tool.Seen());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["kind"], "verdict");
    EXPECT_EQ(records.back()["status"], 1);
}

}  // namespace

namespace {

// A capture that names no year is placed in one, its local time read as UTC: the trace says which
// year it assumed, in the origin and on the capture's track (which both formats carry); a capture
// that names its year (a bugreport's header, -v year lines) says nothing of the kind.
TEST_F(LogcatCommandTest, TheTraceSaysWhichYearItAssumed) {
    Write("dated.txt", "2026-12-22 21:00:00.000  5  6 D VelPerfCtrl: Perf Hint Init\n"
                       "2026-12-22 21:00:00.002  5  6 D VelPerfCtrl: Perf Control is enabled\n");
    struct Row {
        const char* capture;
        const char* origin;
        bool assumed;
    };
    const Row rows[] = {
            {"$C/two_processes.txt", "12-22 21:30:00.105 (year 2000 assumed, local time read as UTC)", true},
            {"$C/bugreport.zip", "12-22 22:38:10.011", false},
            {"dated.txt", "2026-12-22 21:00:00.000", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.capture);
        const Outcome run = Run(std::string("$T --no-summary --no-timeline --trace t.json ") + row.capture);
        ASSERT_EQ(run.status, 0) << run.err;
        const json trace = json::parse(ReadFile(Path("t.json")));
        EXPECT_EQ(trace["otherData"]["origin"], row.origin);
        const std::string tracks = trace["traceEvents"].dump();
        EXPECT_EQ(tracks.find("capture (year 2000 assumed, local time read as UTC: the capture names no year)") !=
                          std::string::npos,
                  row.assumed);
        EXPECT_NE(tracks.find("\"capture"), std::string::npos);
    }
}

}  // namespace
