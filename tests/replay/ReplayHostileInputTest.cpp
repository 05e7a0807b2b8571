// The replay tool run as a user runs it, on inputs it must refuse or read in bounded time and
// memory, and through the command-line conventions every tool of the project shares. Each row is
// a bash script (with `replay` the tool and its client folder, $IN the row's input file and $DIR
// a folder of its own), the exit status it must give, and patterns its whole stdout and stderr
// must match.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;

// Check runs the rows in order through Run, and the tables fill the fields by position: name,
// input, script, status, out, err. An empty pattern demands empty output, so a row with "" for err
// also proves that nothing was written to stderr.
struct Row {
    const char* name;
    // A std::string rather than a C string, because some rows carry NUL bytes. Such a row must
    // pass an explicit length, or the text would end at the first NUL.
    std::string input;  // written to $IN before the script runs
    std::string script;
    // The status of the script's last command. In a pipeline that is its last member, so `yes |
    // replay -` reports the tool and not yes.
    int status;
    // Each pattern is escaped twice, once for C++ and once for the regex: four backslashes in the
    // source match one backslash in the output.
    std::string out;  // ECMAScript patterns for the whole of stdout and of stderr
    std::string err;
};

// What one script left behind, unfiltered: the streams hold what every command of the script
// wrote, not only the tool.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// One folder serves all rows of a test. Run overwrites in.scn, row.sh, out and err for each row,
// but files a script makes itself, such as copy or lib.so, stay for the rows after it.
class ReplayHostileInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart. Tests within one
        // process reuse the name, one after the other.
        mDir = fs::path(testing::TempDir()) / ("replay_hostile_" + std::to_string(getpid()));
        // Clears what a run that ended before TearDown may have left under the same process id; a
        // folder that does not exist is no error here.
        fs::remove_all(mDir);
        fs::create_directories(mDir);
    }
    // remove_all deletes a symbolic link itself and not its target, so the link to /dev/null that
    // one row makes is harmless here.
    void TearDown() override { fs::remove_all(mDir); }

    // Writes the input and the script, runs the script with bash, and reads both streams back from
    // files. The inner blocks close the two output streams, which flushes them, before bash opens
    // the files.
    Result Run(const Row& row) {
        {
            // Binary, so that CR, LF and NUL bytes reach the tool exactly as the row gives them.
            std::ofstream in(mDir / "in.scn", std::ios::binary | std::ios::trunc);
            in << row.input;
        }
        {
            std::ofstream script(mDir / "row.sh", std::ios::trunc);
            // `replay` is a shell function; "$@" hands on each argument unchanged, even an empty
            // one, which the row with `--trace ''` depends on. The paths stand between single
            // quotes, so none of them may contain one. The cd lets rows use bare names such as
            // absent.scn, and the messages then show those names without a folder.
            script << "DIR='" << mDir.string() << "'\nIN=\"$DIR/in.scn\"\n"
                   << "replay() { '" << VEL_REPLAY_TOOL << "' --client-dir '" << VEL_REPLAY_CLIENT_DIR << "' \"$@\"; }\n"
                   << "cd \"$DIR\"\n"
                   << row.script << "\n";
        }
        const std::string out = (mDir / "out").string();
        const std::string err = (mDir / "err").string();
        Result result;
        // The redirections apply to the whole bash process, so a script's own `echo` lands in out
        // as well and breaks an empty pattern.
        result.status = vel::test::Shell("bash '" + (mDir / "row.sh").string() + "' > '" + out + "' 2> '" + err + "'");
        result.out = vel::test::ReadFile(out);
        result.err = vel::test::ReadFile(err);
        return result;
    }

    // Uses EXPECT throughout, so a failing row does not keep the later ones from running; each
    // message starts with the row's name to tell them apart.
    void Check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            const Result result = Run(row);
            EXPECT_EQ(result.status, row.status) << row.name << "\nstderr:\n" << result.err;
            // regex_match must consume the whole text, so an extra line fails the row. In the
            // patterns [^\n]* stays within a line, while [^]* also crosses line ends, which a dot
            // would not. Only the printed excerpt is cut to 2000 characters; the comparison sees
            // everything.
            EXPECT_TRUE(std::regex_match(result.out, std::regex(row.out)))
                    << row.name << ": stdout does not match " << row.out << "\n" << result.out.substr(0, 2000);
            EXPECT_TRUE(std::regex_match(result.err, std::regex(row.err)))
                    << row.name << ": stderr does not match " << row.err << "\n" << result.err.substr(0, 2000);
        }
    }

    fs::path mDir;
};

// Comment lines filling the first block, the part of the input judged as text or not.
std::string FirstBlockOfComments() {
    std::string text;
    while (text.size() < (64u << 10)) text += "# " + std::string(97, '-') + "\n";
    return text;
}

// The leading [^\n]* stands for whatever name the tool shows for its input, a path or <stdin>.
const std::string kNothingPlayed = "[^\n]*: nothing played\n";
// Random input may show a NUL or an invalid byte first, at an unknown place, so both reasons are
// accepted and line and column are left open. The name of the input goes in front.
const std::string kNotText = ": not a text file \\((a NUL byte|byte \\\\x[0-9a-f]{2}, not UTF-8, outside a string) on "
                             "line [0-9]+, column [0-9]+\\); a scenario is UTF-8 text\n";

// No row measures time or memory. Inputs without an end, such as /dev/urandom and `yes | tr`, let
// the test finish only because the tool stops reading by itself.
TEST_F(ReplayHostileInputTest, InputThatIsNoScenarioIsRefusedInBoundedTimeAndMemory) {
    const std::string tooMany = "([^\n]*in\\.scn:[0-9]+: unknown command 'wait'\n){20}[^\n]*in\\.scn: too many errors, "
                                "stopping at line 21 \\(the first 20 are shown; nothing after it is read\\)\n";
    // The rows called 4 MiB feed about 4,000,000 bytes, just under the limit of 4,194,304, so they
    // must give an ordinary bad-line error and not the one for a line too long. In the row with
    // `ulimit -f 4` bash allows files of 4 KiB, while 2000 lines of 9 bytes make 18000. Ignoring
    // XFSZ turns the fatal signal into a failed write with "File too large", and the parentheses
    // keep the limit inside a subshell.
    Check({
            {"random bytes as the scenario are not text", "", "replay /dev/urandom", 2, "",
             "/dev/urandom" + kNotText + kNothingPlayed},
            {"random bytes on standard input are not text", "", "replay - < /dev/urandom", 2, "",
             "<stdin>" + kNotText + kNothingPlayed},
            {"a NUL byte in the first block", std::string("client full\nnote \"a\0b\"\n", 22), "replay \"$IN\"", 2, "",
             "[^\n]*in\\.scn: not a text file \\(a NUL byte on line 2, column 8\\); a scenario is UTF-8 text\n" +
                     kNothingPlayed},
            {"a NUL byte after the first block is the bad line it is on",
             FirstBlockOfComments() + std::string("fro\0b 3\n", 8), "replay \"$IN\"", 2, "",
             "[^\n]*in\\.scn:657: unknown command 'fro\\\\x00b'\n" + kNothingPlayed},
            {"a byte that is not UTF-8 in a command word", "n\xf6te \"x\"\n", "replay \"$IN\"", 2, "",
             "[^\n]*in\\.scn: not a text file \\(byte \\\\xf6, not UTF-8, outside a string on line 1, column 2\\); a "
             "scenario is UTF-8 text\n" +
                     kNothingPlayed},
            {"bytes that are not UTF-8 in a comment and a string are played",
             "# caf\xe9\nclient full\nnote \"caf\xe9\"\nexpect controller absent\n", "replay --no-summary \"$IN\"", 0,
             "[^]*   3 \\| note \"caf\\\\xe9\"\n[^]*   4 \\| expect controller absent \\.\\.\\. ok\n", ""},
            {"a hundred thousand bad lines stop after twenty errors", "",
             "yes wait | head -n 100000 > \"$IN\"; replay \"$IN\"", 2, "", tooMany + kNothingPlayed},
            {"ten million bad lines on a pipe stop after twenty errors", "",
             "yes wait | head -n 10000000 | replay -", 2, "",
             "(<stdin>:[0-9]+: unknown command 'wait'\n){20}<stdin>: too many errors, stopping at line 21[^\n]*\n" +
                     kNothingPlayed},
            {"the error limit holds on standard input and with --keep-going", "",
             "yes wait | head -n 100000 > \"$IN\"; replay --keep-going - < \"$IN\"", 2, "",
             "(<stdin>:[0-9]+: unknown command 'wait'\n){20}<stdin>: too many errors, stopping at line 21[^\n]*\n" +
                     kNothingPlayed},
            {"a 4 MiB line of [ is one bad line", "", "head -c 4000000 /dev/zero | tr '\\0' '[' > \"$IN\"; replay \"$IN\"",
             2, "", "[^\n]*in\\.scn:1: expected a command, got '\\['\n" + kNothingPlayed},
            {"a 4 MiB line of 1, is one bad line", "",
             "yes 1, | head -n 2000000 | tr -d '\\n' > \"$IN\"; replay \"$IN\"", 2, "",
             "[^\n]*in\\.scn:1: unknown command '1'\n" + kNothingPlayed},
            {"a 4 MiB list in an expectation is one bad line", "",
             "{ printf 'expect call perf_lock_acq(0, 0, ['; yes 1, | head -n 2000000 | tr -d '\\n'; } > \"$IN\"; "
             "replay \"$IN\"",
             2, "", "[^\n]*in\\.scn:1: missing list value\n" + kNothingPlayed},
            {"an endless line of text stops at 4 MiB", "", "yes | tr -d '\\n' | replay -", 2, "",
             "<stdin>:1: line longer than 4 MiB; nothing after it is read\n" + kNothingPlayed},
            {"standard input that cannot be kept for the second pass", "",
             "yes 'note \"x\"' | head -n 2000 > \"$IN\"; (trap '' XFSZ; ulimit -f 4; cat \"$IN\" | replay -)", 2, "",
             "<stdin>: cannot keep the input for playing: File too large\n" + kNothingPlayed},
            {"a property naming a pseudo-terminal master", "property \"/dev/ptmx\"\ncontroller.init()\n",
             "replay \"$IN\"", 2, "",
             "[^\n]*in\\.scn:1: the property names a character device \\(\"/dev/ptmx\"\\), which the client library's "
             "read could wait on for ever\n" +
                     kNothingPlayed},
            {"a property naming a character device through a link", "property \"lib.so\"\n",
             "ln -s /dev/null lib.so; replay \"$IN\"", 2, "",
             "[^\n]*in\\.scn:1: the property names a character device \\(\"lib\\.so\"\\)[^\n]*\n" + kNothingPlayed},
            {"CR line ends are line ends", "client full\rloglevel 3\rexpect controller absent\r",
             "replay --no-summary \"$IN\"", 0,
             "[^\n]* 1 \\| client full[^\n]*\n[^\n]* 2 \\| loglevel 3\n[^\n]* 3 \\| expect controller absent \\.\\.\\. ok\n",
             ""},
            {"CR LF line ends are line ends, once each", "client full\r\n\r\nloglevel 3\r\nexpect controller absent\r\n",
             "replay --no-summary - < \"$IN\"", 0, "[^]* 4 \\| expect controller absent \\.\\.\\. ok\n", ""},
            {"comments alone are no scenario", "# one\r# two\r", "replay \"$IN\"", 2, "",
             "[^\n]*in\\.scn: no command in the scenario, only blank lines and comments\n" + kNothingPlayed},
            {"empty standard input is no scenario", "", "replay - < /dev/null", 2, "",
             "<stdin>: no command in the scenario, only blank lines and comments\n" + kNothingPlayed},
            {"--keep-going on a file that cannot be opened", "", "replay --keep-going absent.scn", 2, "",
             "absent\\.scn: cannot read the scenario: No such file or directory\nabsent\\.scn: nothing played\n"},
    });
}

// A block device, where the machine has one; none in some containers.
std::string ABlockDevice() {
    // The first path that exists and is a block device wins. The caller puts it into a pattern
    // unescaped, which works because none of these names has a character special to a regex.
    for (const char* path : {"/dev/loop0", "/dev/vda", "/dev/sda", "/dev/nvme0n1", "/dev/ram0"}) {
        struct stat info{};
        if (stat(path, &info) == 0 && S_ISBLK(info.st_mode)) return path;
    }
    // Empty tells the caller that there is none, and it skips the test.
    return {};
}

TEST_F(ReplayHostileInputTest, APropertyNamingABlockDeviceIsRefused) {
    const std::string device = ABlockDevice();
    // GTEST_SKIP returns from the test body, so the row below never runs with an empty name.
    if (device.empty()) GTEST_SKIP() << "no block device on this machine";
    Check({{"a property naming a block device", "property \"" + device + "\"\n", "replay \"$IN\"", 2, "",
            "[^\n]*in\\.scn:1: the property names a block device \\(\"" + device +
                    "\"\\), which is no library the client could load\n" + kNothingPlayed}});
}

TEST_F(ReplayHostileInputTest, CommandLineFollowsTheSharedConventions) {
    // Ends the errors about the command line itself. Errors about a scenario or an output that
    // cannot be written come without it, and their rows leave it out.
    const std::string hint = "Run 'vel_replay --help' for usage\\.\n";
    // Escapes the dots for use in a pattern: 1.2 becomes 1\.2, as an unescaped dot would match any
    // character.
    const std::string version = std::regex_replace(VEL_REPLAY_VERSION, std::regex("\\."), "\\.");
    // A scenario that plays without a failure, so an error in a row using it comes from the
    // command line or the output.
    const std::string good = "client full\nloglevel 3\nexpect controller absent\n";
    std::string longRun = "client full\n";
    // Each note is 30 bytes, 150,000 in all, and the timeline repeats them. That is more than a
    // Linux pipe holds by default (65536), so the tool is still writing when `head -1` has gone
    // and meets the closed pipe.
    for (int i = 0; i < 5000; ++i) longRun += "note \"a line of the timeline\"\n";
    // The input must still be there, unchanged, after a mistake that could have taken it as an output.
    const std::string unchanged = "cp \"$IN\" copy; replay %s \"$IN\"; status=$?; cmp -s \"$IN\" copy || echo changed; "
                                  "exit $status";
    // Builds a script that saves the tool's status before cmp runs, as cmp would replace it. If
    // the input was altered, "changed" appears on stdout and fails the row's empty pattern even
    // when the status is right.
    auto keeps = [&](const char* options) {
        // A copy, since replace edits in place and the template must keep its %s for the next row.
        std::string script = unchanged;
        return script.replace(script.find("%s"), 2, options);
    };
    // PIPESTATUS[0] gives the status of the tool instead of that of head; death by SIGPIPE, signal
    // 13, shows as 128 + 13 = 141. A failed expectation alone ends with 1, but together with a
    // trace that cannot be written the status is 2, and stderr must show the failed expectation
    // first.
    Check({
            {"--version names the program and its version", "", "replay --version", 0, "vel_replay " + version + "\n", ""},
            {"an unknown option alone is named", "", "replay --bogus", 2, "",
             "vel_replay: error: unknown option '--bogus'\n" + hint},
            {"an unknown option before a scenario is named", good, "replay --bogus \"$IN\"", 2, "",
             "vel_replay: error: unknown option '--bogus'\n" + hint},
            {"an unknown option with a value is named without it", good, "replay --bogus=1 \"$IN\"", 2, "",
             "vel_replay: error: unknown option '--bogus'\n" + hint},
            {"an empty --trace= does not take the scenario as the trace", good, keeps("--trace="), 2, "",
             "vel_replay: error: option '--trace' needs a non-empty value\n" + hint},
            {"an empty --logcat= does not take the scenario as the capture", good, keeps("--logcat="), 2, "",
             "vel_replay: error: option '--logcat' needs a non-empty value\n" + hint},
            {"an empty --client-dir= is refused", good, "replay --client-dir= \"$IN\"", 2, "",
             "vel_replay: error: option '--client-dir' needs a non-empty value\n" + hint},
            {"an empty separate value is refused", good, "replay --trace '' \"$IN\"", 2, "",
             "vel_replay: error: option '--trace' needs a non-empty value\n" + hint},
            {"an option at the end without its value", good, "replay \"$IN\" --trace", 2, "",
             "vel_replay: error: option '--trace' needs a non-empty value\n" + hint},
            {"a flag given a value", good, "replay --no-summary=yes \"$IN\"", 2, "",
             "vel_replay: error: option '--no-summary' takes no value\n" + hint},
            {"a second scenario is named, escaped", good, "replay \"$IN\" $'b\\x1b[2J'", 2, "",
             "vel_replay: error: unexpected argument 'b\\\\x1b\\[2J' \\(one scenario is played\\)\n" + hint},
            {"a scenario after -- may begin with a dash", "", "replay -- -x.scn", 2, "",
             "-x\\.scn: cannot read the scenario: No such file or directory\n-x\\.scn: nothing played\n"},
            {"- is standard input, named <stdin>", "client full\nwait 3\n", "replay - < \"$IN\"", 2, "",
             "<stdin>:2: unknown command 'wait'\n<stdin>: nothing played\n"},
            {"an error about the whole file has no line", "", "replay absent.scn", 2, "",
             "absent\\.scn: cannot read the scenario: No such file or directory\nabsent\\.scn: nothing played\n"},
            {"a full standard output is an error", good, "replay \"$IN\" > /dev/full", 2, "",
             "vel_replay: error: cannot write standard output: No space left on device\n"},
            {"a full standard output for --help is an error", "", "replay --help > /dev/full", 2, "",
             "vel_replay: error: cannot write standard output: No space left on device\n"},
            {"a pipe closed early ends the run silently", longRun, "replay \"$IN\" | head -1; exit ${PIPESTATUS[0]}",
             128 + SIGPIPE, "\\[ +0\\.000s\\] +1 \\| client full[^\n]*\n", ""},
            {"failed expectations come before an output that cannot be written", "client full\nexpect controller present\n",
             "replay --no-summary --special-output --trace /dev/full \"$IN\"", 2, "[^]*FAILED[^]*",
             "[^\n]*in\\.scn:2: expected the controller present[^\n]*\n/dev/full: cannot write the trace: No space left "
             "on device\n"},
            {"an option given twice is refused", good, keeps("--trace a.json --trace=b.json"), 2, "",
             "vel_replay: error: option '--trace' is given more than once\n" + hint},
    });
}

// Names given on the command line reach messages and the summary escaped: ESC, BEL, CR and LF in
// each cannot write a line of their own.
TEST_F(ReplayHostileInputTest, NamesAreShownEscapedWhereverTheyArePrinted) {
    // The C++ literal keeps the backslashes, and bash turns them into the real control characters
    // inside $'...'. The suffix .scn can follow directly, as bash joins adjacent pieces into one
    // word.
    const std::string name = "$'n\\x1b[2J\\x07\\r\\ncheck'";
    // The pattern for the same name as the tool prints it: each control character becomes a
    // backslash, an x and two hex digits, so CR is \x0d and LF is \x0a however the script spelled
    // them.
    const std::string shown = "n\\\\x1b\\[2J\\\\x07\\\\x0d\\\\x0acheck";
    // The order matters: the first row needs the file to be absent, and the next two create it in
    // the folder all rows share.
    Check({
            {"a scenario that cannot be read", "", "replay " + name + ".scn", 2, "",
             shown + "\\.scn: cannot read the scenario: No such file or directory\n" + shown + "\\.scn: nothing played\n"},
            {"a bad line of a scenario so named", "client full\nwait 3\n", "cp \"$IN\" " + name + ".scn && replay " + name + ".scn",
             2, "", shown + "\\.scn:2: unknown command 'wait'\n" + shown + "\\.scn: nothing played\n"},
            {"a failed expectation and the summary", "client full\nexpect controller present\n",
             "cp \"$IN\" " + name + ".scn && replay " + name + ".scn", 1,
             "[^]*\nsummary of " + shown + "\\.scn \\([^]*", shown + "\\.scn:2: expected the controller present[^\n]*\n"},
            {"a trace that cannot be written", "client full\n", "replay --trace /nonexistent/" + name + " \"$IN\"", 2, "",
             "/nonexistent/" + shown + ": cannot write the trace: No such file or directory\n"},
    });
}

}  // namespace
