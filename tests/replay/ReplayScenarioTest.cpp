// The scenario parser: what each bad line reports, and what good lines turn into.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <random>
#include <sstream>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <type_traits>

#include <string>
#include <vector>

#include "LogcatWriter.h"
#include "Player.h"
#include "Scenario.h"
#include "ToolRun.h"

namespace vel::replay {
namespace {

// Client variants resolve against this folder, so `client full` becomes
// /clients/libvelperf_client_full.so. ClientVariantsNameTheirFileInTheClientFolder spells these
// paths out in full, so a change here has to be made there as well.
constexpr char kClientDir[] = "/clients";

// Parses text held in memory, without a file. The name s.scn ends up in Scenario::file, and tests
// that format an error with it expect the prefix "s.scn:".
Scenario Parse(const std::string& text) { return ParseScenario("s.scn", text, kClientDir); }

// One scenario that must be refused. kBadCases and the setup-block cases both use this type, and
// both match the message by searching for it, so a row may quote just the telling part.
struct BadCase {
    const char* name;
    const char* text;
    int line;
    // A part of the expected message, found with find(), so the tail can be left out, as in "out
    // of range for width" without the allowed range.
    const char* message;
};

// Each row must produce exactly one error, so the lines in front of the faulty one have to be
// good, and the faulty line must not set off a second report. When adding a row, keep to one
// fault.
const BadCase kBadCases[] = {
        {"an unknown command", "client full\nfrobnicate 3\n", 2, "unknown command 'frobnicate'"},
        {"an unknown client variant", "client partial\n", 1, "unknown client 'partial'"},
        {"a property value without quotes", "property /x.so\n", 1, "expected property value in double quotes"},
        {"a log-level word that is not a number", "loglevel three\n", 1, "bad number 'three' for the log-level word"},
        {"a log-level word beyond 32 bits", "loglevel 0x100000000\n", 1, "out of range for the log-level word"},
        {"an answer for an unknown entry point", "answer perf_lock 3\n", 1, "unknown entry point 'perf_lock'"},
        {"answers missing after next", "answer perf_hint next\n", 1, "missing answers after 'next'"},
        {"an answer mode that does not exist", "answer perf_hint always 1\n", 1, "expected next, default or auto"},
        {"Create without its last field", "d = Create(\"n\", 1, 1)\n", 1, "Create takes 4 arguments"},
        {"Create with a kind that is not a number", "d = Create(\"n\", decoder, 1, true)\n", 1,
         "bad number 'decoder' for kind"},
        {"Create with a flag that is not a bool", "d = Create(\"n\", 1, 1, yes)\n", 1,
         "expected true or false for perfControl"},
        {"an observer named controller", "controller = Create(\"n\", 1, 1, true)\n", 1, "cannot name an observer"},
        {"an event for an observer never created", "d.onStopped()\n", 1, "unknown observer 'd'"},
        {"an event for an observer destroyed before", "d = Create(\"n\", 1, 1, true)\ndestroy d\nd.onStopped()\n", 3,
         "unknown observer 'd'"},
        {"an event the interface does not have", "d = Create(\"n\", 1, 1, true)\nd.onPaused()\n", 2,
         "unknown observer event 'onPaused'"},
        {"a width that is negative", "d = Create(\"n\", 1, 1, true)\nd.onStarted(-1, 2, false, false)\n", 2,
         "out of range for width"},
        {"a frame rate that is not a number", "d = Create(\"n\", 1, 1, true)\nd.onFPSChange(fast)\n", 2,
         "bad number 'fast' for fps"},
        {"an unclosed argument list", "d = Create(\"n\", 1, 1, true)\nd.onFPSChange(30\n", 2, "missing ')'"},
        {"a comma where an argument goes", "d = Create(\"n\", 1, 1, true)\nd.onFPSChange(,)\n", 2,
         "expected an argument, got ','"},
        {"a closing parenthesis after a comma", "d = Create(\"n\", 1, 1, true)\nd.onStarted(1, ), false, false)\n", 2,
         "expected an argument, got ')'"},
        {"an unterminated string", "note \"half\n", 1, "unterminated string"},
        {"an unknown controller operation", "controller.reset()\n", 1, "unknown controller operation 'reset'"},
        {"a hint id beyond 32 bits", "controller.powerHint(0x1FFFFFFFF)\n", 1, "out of range for hintId"},
        {"a time without a unit", "+100 note \"x\"\n", 1, "bad time '100'"},
        {"a time without a digit", "at .s note \"x\"\n", 1, "bad time '.s'"},
        {"a time in hexadecimal", "at 0x10s note \"x\"\n", 1, "bad time '0x10s' (a decimal number"},
        {"a time with an exponent", "+1.5e3ms note \"x\"\n", 1, "bad time '1.5e3ms' (a decimal number"},
        {"a time in minutes", "+10min note \"x\"\n", 1, "bad time unit in '10min' (s, ms or us)"},
        {"a time going backwards", "at 2s note \"a\"\nat 1s note \"b\"\n", 2, "earlier than the time before it"},
        {"an expectation of nothing", "expect\n", 1, "missing what to expect"},
        {"an unknown expectation", "expect temperature 3\n", 1, "unknown expectation 'temperature'"},
        {"a negated state expectation", "expect no hint\n", 1, "'expect no' takes log or call"},
        {"a log expectation with an unknown priority", "expect log X \"t\"\n", 1, "unknown log priority 'X'"},
        {"a log expectation with nothing to match", "expect log\n", 1, "needs a priority, a text or both"},
        {"a call pattern with too many arguments", "expect call perf_lock_rel(1, 2)\n", 1,
         "perf_lock_rel has 1 arguments, the pattern gives 2"},
        {"a call expectation without an entry point", "expect call\n", 1, "expect call needs an entry point"},
        {"words after a complete command", "loglevel 3 4\n", 1, "unexpected '4' at the end of the line"},
        {"words after a complete expectation", "expect hint 0x1502 0x1505\n", 1,
         "unexpected '0x1505' at the end of the line"},
        {"a call expectation followed by words", "expect call perf_lock_rel(1) -> 0 again\n", 1,
         "unexpected 'again' at the end of the line"},
        // Each controller operation checks its count before it reads an argument: one too many is
        // refused (never ignored), one too few never reads past the list.
        {"init with an argument", "controller.init(1)\n", 1, "controller.init takes 0 arguments (), got 1"},
        {"acquire with one argument", "controller.acquire(0)\n", 1, "controller.acquire takes 2 arguments (unused, kind), got 1"},
        {"release with an argument", "controller.release(1)\n", 1, "controller.release takes 0 arguments (), got 1"},
        {"schedBoost with two arguments", "controller.schedBoost(1, 2)\n", 1, "controller.schedBoost takes 1 argument (limit), got 2"},
        {"powerHint without its id", "controller.powerHint()\n", 1, "controller.powerHint takes 1 argument (hintId), got 0"},
        {"AddSession with a seventh argument", "controller.AddSession(1, false, false, 1, 640, 480, 9)\n", 1,
         "controller.AddSession takes 6 arguments (id, auxFlag, boostOnStart, kind, width, height), got 7"},
        {"AddSession without its height", "controller.AddSession(1, false, false, 1, 640)\n", 1,
         "controller.AddSession takes 6 arguments (id, auxFlag, boostOnStart, kind, width, height), got 5"},
        {"RemoveSession with two ids", "controller.RemoveSession(1, 2)\n", 1, "controller.RemoveSession takes 1 argument (id), got 2"},
        {"updateSessionStats without its rate", "controller.updateSessionStats(1)\n", 1,
         "controller.updateSessionStats takes 2 arguments (id, fps), got 1"},
        {"PowerHintEvaluator with an argument", "controller.PowerHintEvaluator(1)\n", 1,
         "controller.PowerHintEvaluator takes 0 arguments (), got 1"},
};

TEST(ReplayScenarioTest, EachBadLineNamesItsLineAndFault) {
    for (const BadCase& c : kBadCases) {
        const Scenario scenario = Parse(c.text);
        // The count is asserted before errors[0] is read. A failed ASSERT leaves the whole test,
        // so the rows after a failing one are not run.
        ASSERT_EQ(scenario.errors.size(), 1u) << c.name;
        EXPECT_EQ(scenario.errors[0].line, c.line) << c.name;
        EXPECT_NE(scenario.errors[0].message.find(c.message), std::string::npos)
                << c.name << ": " << scenario.errors[0].message;
    }
}

// The words of the two refusals a number can get: out of its type's range, and out of the field's.
TEST(ReplayScenarioTest, NumbersPastTheirTypeAndPastTheirFieldAreRefusedInTheirOwnWords) {
    // The width field ends at 4294967295, which is 2^32 - 1. 9223372036854775807 (2^63 - 1) and
    // 4294967296 are readable numbers too big for the field, so their message gives the field's
    // range. 2^63 and 2^64 do not fit the signed 64-bit type, and their message gives no range.
    const std::pair<const char*, const char*> cases[] = {
            {"9223372036854775807", "number '9223372036854775807' out of range for width (0 to 4294967295)"},
            {"9223372036854775808", "number '9223372036854775808' out of range for width"},
            {"18446744073709551616", "number '18446744073709551616' out of range for width"},
            {"4294967296", "number '4294967296' out of range for width (0 to 4294967295)"},
    };
    for (const auto& [width, message] : cases) {
        const Scenario scenario =
                Parse(std::string("d = Create(\"n\", 1, 1, true)\nd.onStarted(") + width + ", 2, false, false)\n");
        ASSERT_EQ(scenario.errors.size(), 1u) << width;
        // Compared whole rather than searched: the two kinds of refusal differ just by the range
        // at the end, which a search for the shorter text would not tell apart.
        EXPECT_EQ(scenario.errors[0].message, message) << width;
    }
}

// A number is decimal or hexadecimal after 0x or 0X, with a sign; the prefix alone is no number.
TEST(ReplayScenarioTest, NumbersAreDecimalOrHexadecimalInEitherCase) {
    // 0x1f is 1 * 16 + 15 = 31 in either case of the prefix and the digits. A leading zero does
    // not mean octal: 010 is ten, not eight. The sign goes in front of the prefix, so -0X10 is
    // -16.
    const std::pair<const char*, int32_t> accepted[] = {
            {"31", 31}, {"0x1f", 31}, {"0x1F", 31}, {"0X1F", 31}, {"0X1f", 31}, {"-0X10", -16}, {"+0x10", 16},
            {"010", 10}, {"0x0", 0},
    };
    for (const auto& [text, value] : accepted) {
        const Scenario scenario = Parse(std::string("controller.powerHint(") + text + ")\n");
        // gtest evaluates what is streamed after an assertion only when it fails, so errors[0] is
        // read here just when there is an error to show.
        ASSERT_TRUE(scenario.errors.empty()) << text << ": " << scenario.errors[0].message;
        ASSERT_EQ(scenario.commands.size(), 1u) << text;
        EXPECT_EQ(scenario.commands[0].hintId, value) << text;
    }
    // Refused are the prefix with no digit after it, a wrong prefix letter, hexadecimal digits
    // without a prefix, and a digit past F. The message repeats the whole word, not the part where
    // reading stopped.
    for (const char* text : {"0x", "0X", "0Y1F", "1F", "0x1G"}) {
        const Scenario scenario = Parse(std::string("controller.powerHint(") + text + ")\n");
        ASSERT_EQ(scenario.errors.size(), 1u) << text;
        EXPECT_EQ(scenario.errors[0].message, std::string("bad number '") + text + "' for hintId") << text;
    }
}

TEST(ReplayScenarioTest, AnObserverIsNamedByLettersDigitsAndUnderscoreNotStartingWithADigit) {
    const std::pair<const char*, bool> cases[] = {
            {"a", true}, {"_a", true}, {"_", true}, {"a9_b", true}, {"Z", true},
            {"9a", false}, {"a-b", false}, {"controller", false},
    };
    for (const auto& [name, accepted] : cases) {
        // The name is used twice, to create the observer and to send it an event, so an accepted
        // name must also be found again by the second line.
        const Scenario scenario = Parse(std::string(name) + " = Create(\"n\", 1, 1, true)\n" + name + ".onStopped()\n");
        if (accepted) {
            EXPECT_TRUE(scenario.errors.empty()) << name << ": " << scenario.errors[0].message;
            ASSERT_EQ(scenario.commands.size(), 2u) << name;
            EXPECT_EQ(scenario.commands[0].handle, name);
        } else {
            ASSERT_FALSE(scenario.errors.empty()) << name;
            EXPECT_EQ(scenario.errors[0].line, 1) << name;
            EXPECT_EQ(scenario.errors[0].message,
                      "'" + std::string(name) + "' cannot name an observer (letters, digits and _; not 'controller')")
                    << name;
        }
    }
}

// A message echoes the token it refuses; what cannot be printed is escaped, and a long token is cut
// with a marker, so that neither a NUL nor a megabyte reaches the terminal as it stands.
TEST(ReplayScenarioTest, MessagesEchoTokensPrintableAndShort) {
    // 1 << 20 is 1048576 bytes, the number the cut message must give after the shown part.
    const std::string huge(1 << 20, 'z');
    struct Case {
        const char* name;
        std::string line;
        std::string message;  // FormatError's text after "s.scn:1: "
    };
    // The first row passes a length, since a string built from the literal alone would end at the
    // NUL inside it. In the second row the word ends before '[', so the echo holds just the 3 and
    // the escaped byte. In the escape row one backslash is the scenario's own and the next begins
    // \x01.
    const Case cases[] = {
            {"a NUL inside a command word", std::string("fro\0b 3", 8), "unknown command 'fro\\x00b'"},
            {"a control byte in a number", "loglevel 3\x1b[2J", "bad number '3\\x1b' for the log-level word"},
            {"a byte that is not UTF-8", "frob\xff", "unknown command 'frob\\xff'"},
            {"UTF-8 text stays as written", "caf\xc3\xa9", "unknown command 'caf\xc3\xa9'"},
            {"an escape of a control byte", "note \"a\\\x01\"", "unknown escape \\\\x01"},
            {"a megabyte token", huge, "unknown command '" + std::string(kShownTokenBytes, 'z') + "...(1048576 bytes)'"},
    };
    for (const Case& c : cases) {
        const Scenario scenario = Parse(c.line + "\n");
        ASSERT_EQ(scenario.errors.size(), 1u) << c.name;
        EXPECT_EQ(FormatError("s.scn", scenario.errors[0]), "s.scn:1: " + c.message) << c.name;
    }
    // A cut never splits a character: 63 ASCII bytes, then a two-byte one across the limit.
    const std::string straddling = std::string(kShownTokenBytes - 1, 'a') + "\xc3\xa9" + "tail";
    // The size in the marker is that of the whole token, 63 + 2 + 4 = 69 bytes, not of what is
    // left out. The two-byte character would end at byte 65, so it is dropped whole and 63 bytes
    // are shown.
    EXPECT_EQ(Shown(straddling), std::string(kShownTokenBytes - 1, 'a') + "...(69 bytes)");
}

TEST(ReplayScenarioTest, FrameRatesTakeEverySinglePrecisionValue) {
    struct Case {
        const char* text;
        float fps;           // when accepted
        const char* refusal;  // else the message
    };
    // Below the smallest normal float, about 1.18e-38, so it is held with reduced precision. It
    // must be accepted and not be taken for an underflow.
    const float subnormal = 1e-40f;
    // The limits are those of float. 1.4e-45 is its smallest value above zero, while 1e-50 would
    // round to zero and 1e39 lies above the largest, about 3.4e38; both are refused. In
    // hexadecimal, e is a digit: 0x1e is 1 * 16 + 14 = 30. A hexadecimal fraction with a binary
    // exponent is no number here.
    const Case cases[] = {
            {"30", 30.0f, nullptr},
            {"29.97", 29.97f, nullptr},
            {"-1", -1.0f, nullptr},
            {"2.4e2", 240.0f, nullptr},
            {"1e-40", subnormal, nullptr},
            {"1.4e-45", 1.4e-45f, nullptr},
            {"1e-50", 0, "number '1e-50' out of range for fps"},
            {"1e39", 0, "number '1e39' out of range for fps"},
            {"3.0.0", 0, "bad number '3.0.0' for fps"},
            {"0xF0", 240.0f, nullptr},
            {"-0x1", -1.0f, nullptr},
            {"0x1e", 30.0f, nullptr},
            {"0x1.8p1", 0, "bad number '0x1.8p1' for fps"},
            {"0x", 0, "bad number '0x' for fps"},
    };
    for (const Case& c : cases) {
        const Scenario scenario = Parse(std::string("d = Create(\"n\", 1, 1, true)\nd.onFPSChange(") + c.text + ")\n");
        // A null refusal marks a row that must be accepted, and then fps is compared. Otherwise
        // fps is not looked at.
        if (c.refusal == nullptr) {
            ASSERT_TRUE(scenario.errors.empty()) << c.text << ": " << scenario.errors[0].message;
            EXPECT_EQ(scenario.commands[1].fps, c.fps) << c.text;
        } else {
            ASSERT_EQ(scenario.errors.size(), 1u) << c.text;
            EXPECT_EQ(scenario.errors[0].message, c.refusal) << c.text;
        }
    }
}

TEST(ReplayScenarioTest, EveryBadLineIsReportedAndOnlyGoodLinesAreKept) {
    // Good and bad lines alternate, so the test shows that reading goes on after an error and that
    // a bad line leaves no command behind.
    const Scenario scenario = Parse("client full\nbogus\nloglevel 3\nloglevel x\n");
    ASSERT_EQ(scenario.errors.size(), 2u);
    EXPECT_EQ(FormatError(scenario.file, scenario.errors[0]), "s.scn:2: unknown command 'bogus'");
    EXPECT_EQ(scenario.errors[1].line, 4);
    ASSERT_EQ(scenario.commands.size(), 2u);
    // The second kept command still carries the line it was written on, 3, rather than its place
    // in the list.
    EXPECT_EQ(scenario.commands[1].line, 3);
}

TEST(ReplayScenarioTest, UnreadableFileIsAnErrorOnLineZero) {
    const Scenario scenario = LoadScenario("/nonexistent/s.scn", kClientDir);
    ASSERT_EQ(scenario.errors.size(), 1u);
    EXPECT_EQ(scenario.errors[0].line, 0);
    EXPECT_TRUE(scenario.commands.empty());
}

// Whatever stops the file from opening is said in the system's words, EPERM (errno 1) as much as any
// other: a child process has its every openat answered with the error by a seccomp filter.
TEST(ReplayScenarioTest, AFileThatCannotBeOpenedIsRefusedWithTheSystemsReason) {
    // Each error needs a child of its own: a seccomp filter cannot be taken off again, and in the
    // test process it would make later opens fail as well.
    for (const int error : {EPERM, EACCES, ENOENT, EIO}) {
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit on each path. Returning from here would let a second copy
        // of the test program run on and report results of its own.
        if (child == 0) {
            close(pipeEnds[0]);
            // The program loads the system call's number and compares it with openat. On a match
            // it goes on to the next statement, which answers with the chosen errno; otherwise it
            // skips one statement and reaches the one that allows the call.
            sock_filter filter[] = {
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
            // Without privileges the kernel accepts a filter only after PR_SET_NO_NEW_PRIVS, so
            // the order of the two calls matters. Exit status 3 tells the parent that the filter
            // could not be installed.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                _exit(3);
            // The path is that of a bundled example rather than a made-up one, so that the reason
            // reported, ENOENT included, is the filter's answer and not the state of the disk.
            const Scenario scenario = LoadScenario(VEL_EXAMPLES_DIR "/two_decoders.scn", kClientDir);
            // If the load succeeds after all, the child sends "no error", and the comparison in
            // the parent shows it.
            const std::string message = scenario.errors.empty() ? "no error" : FormatError("s.scn", scenario.errors[0]);
            // Writing to an open pipe needs no openat, so the filter does not get in the way. Exit
            // status 4 stands for a message that was not written whole.
            _exit(write(pipeEnds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size()) ? 0 : 4);
        }
        // The parent must give up its copy of the writing end, or the read loop would wait for an
        // end of file that does not come.
        close(pipeEnds[1]);
        std::string message;
        char buffer[256];
        // Read until end of file, since a message may arrive in several pieces or be longer than
        // the buffer.
        for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof(buffer))) > 0;) message.append(buffer, static_cast<size_t>(got));
        close(pipeEnds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The status is checked before the message, so a child stopped by its set-up (3) or its
        // write (4) is not mistaken for a wrong message.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " for " << std::strerror(error);
        EXPECT_EQ(message, std::string("s.scn: cannot read the scenario: ") + std::strerror(error));
    }
}

// With standard input closed, the spool file would take its descriptor and be read as the scenario.
TEST(ReplayScenarioTest, ClosedStandardInputIsAnErrorOnLineZero) {
    // A duplicate keeps the real standard input open while descriptor 0 is closed, so that it can
    // be put back for the tests that follow in this process.
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0) << std::strerror(errno);
    // From here on 0 is the lowest free descriptor, and the next file opened in the process would
    // get it.
    ASSERT_EQ(close(STDIN_FILENO), 0);
    Scenario scenario;
    {
        // The reader lives in a block of its own so that it is gone before descriptor 0 is
        // restored; nothing it closes can then hit the restored input.
        ScenarioReader reader("-");
        scenario = reader.Check(kClientDir);
    }
    // Restored before the results are checked: a failed ASSERT further down would leave the test
    // at once, and the process would stay without its standard input.
    ASSERT_EQ(dup2(saved, STDIN_FILENO), STDIN_FILENO) << std::strerror(errno);
    close(saved);
    ASSERT_EQ(scenario.errors.size(), 1u);
    EXPECT_EQ(scenario.errors[0].line, 0);
    EXPECT_EQ(scenario.errors[0].message, std::string("cannot read the scenario: ") + std::strerror(EBADF));
}

TEST(ReplayScenarioTest, TimesAreAbsoluteOrRelativeAndLinesWithoutOneKeepTheLast) {
    const Scenario scenario = Parse(
            "note \"start\"\n"
            "at 1.5s note \"a\"\n"
            "+250ms note \"b\"\n"
            "note \"c\"   # same time\n"
            "+40us note \"d\"\n"
            "at 2s note \"e\"\n");
    ASSERT_TRUE(scenario.errors.empty());
    // In microseconds: 1.5 s is 1500000, 250 ms more give 1750000, the line without a time keeps
    // that, 40 us more give 1750040, and "at 2s" is absolute again. The first line has no time
    // before it and starts at 0.
    const std::vector<int64_t> expected = {0, 1500000, 1750000, 1750000, 1750040, 2000000};
    ASSERT_EQ(scenario.commands.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(scenario.commands[i].timeUs, expected[i]) << "line " << i + 1;
    // A command's text has lost its time and its comment, and the blanks in front of the comment
    // with it.
    EXPECT_EQ(scenario.commands[3].text, "note \"c\"");
}

TEST(ReplayScenarioTest, TimelineTextIsTheStatementWithoutItsTimeOrComment) {
    struct Case {
        const char* name;
        const char* line;
        const char* text;
    };
    // In the first row the time's text occurs again inside the string, so cutting at the wrong
    // occurrence would show. In the last row the blanks around the statement go, but the two
    // spaces inside it stay as written.
    const Case cases[] = {
            {"a time that recurs in the statement", "at 1s note \"1s\"", "note \"1s\""},
            {"a # inside a string", "+2ms note \"a # b\" # c", "note \"a # b\""},
            {"an escaped quote before a comment", "note \"x\\\" # y\"#z", "note \"x\\\" # y\""},
            {"tabs, spaces and a carriage return around it", "\tat 3s\t expect  hint none \t\r", "expect  hint none"},
    };
    for (const Case& c : cases) {
        // The line is passed without a line end, so this also covers a last line that has none.
        const Scenario scenario = Parse(c.line);
        ASSERT_TRUE(scenario.errors.empty()) << c.name << ": " << scenario.errors[0].message;
        ASSERT_EQ(scenario.commands.size(), 1u) << c.name;
        EXPECT_EQ(scenario.commands[0].text, c.text) << c.name;
    }
}

TEST(ReplayScenarioTest, ClientMayBeChosenUntilTheControllerIsCreated) {
    struct Case {
        const char* name;
        const char* text;
        bool accepted;
    };
    // The controller comes into being with a named observer of kind 1 or 2 whose perfControl is
    // true, or with a direct controller call. Kind 0, perfControl false or a Create without a name
    // leave the client open to choice. `property` is bound by the same rule as `client`;
    // `loglevel` is not.
    const Case cases[] = {
            {"after a Create into a null out", "Create(\"n\", 1, 1, true)\nclient full\n", true},
            {"after a kind-0 observer", "d = Create(\"n\", 0, 1, true)\nclient full\n", true},
            {"after an observer without perfControl", "d = Create(\"n\", 1, 1, false)\nclient full\n", true},
            {"after a bound kind-1 observer", "d = Create(\"n\", 1, 1, true)\nclient full\n", false},
            {"after a bound kind-2 observer", "d = Create(\"n\", 2, 1, true)\nproperty \"\"\n", false},
            {"after a direct controller call", "controller.release()\nclient none\n", false},
            {"the log level after the controller exists", "d = Create(\"n\", 1, 1, true)\nloglevel 3\n", true},
    };
    for (const Case& c : cases) {
        const Scenario scenario = Parse(c.text);
        EXPECT_EQ(scenario.errors.empty(), c.accepted) << c.name;
        // EXPECT goes on after a failure, unlike ASSERT, so a row wrongly accepted still gets
        // here; the second condition keeps errors[0] from being read on an empty list.
        if (!c.accepted && !scenario.errors.empty()) {
            EXPECT_EQ(scenario.errors[0].line, 2) << c.name;
            EXPECT_NE(scenario.errors[0].message.find("the client is chosen once, when the controller is created (line 1)"),
                      std::string::npos)
                    << c.name << ": " << scenario.errors[0].message;
        }
    }
}

TEST(ReplayScenarioTest, ClientVariantsNameTheirFileInTheClientFolder) {
    struct Case {
        const char* line;
        // Tells a property that is not set from one set to an empty text: `client none` leaves the
        // optional without a value, and `client empty` gives it "".
        bool set;
        const char* property;
    };
    const Case cases[] = {
            {"client full", true, "/clients/libvelperf_client_full.so"},
            {"client no_hint", true, "/clients/libvelperf_client_no_hint.so"},
            {"client missing", true, "/clients/libvelperf_client_missing.so"},
            {"client empty", true, ""},
            {"client none", false, ""},
            {"property \"/elsewhere/x.so\"", true, "/elsewhere/x.so"},
    };
    for (const Case& c : cases) {
        const Scenario scenario = Parse(std::string(c.line) + "\n");
        ASSERT_EQ(scenario.commands.size(), 1u) << c.line;
        const Command& command = scenario.commands[0];
        EXPECT_EQ(command.type, Command::Type::Property) << c.line;
        EXPECT_EQ(command.property.has_value(), c.set) << c.line;
        // The optional is dereferenced just in the rows that set it. For `client none` the
        // property column is a placeholder and is not compared.
        if (c.set) {
            EXPECT_EQ(*command.property, c.property) << c.line;
        }
    }
    // Only the bundled variants are checked for existence before playing.
    EXPECT_EQ(Parse("client full\n").clientVariants.size(), 1u);
    // `client missing` sets a path like the other variants but adds nothing to clientVariants, so
    // a check of that list cannot refuse it.
    EXPECT_TRUE(Parse("client missing\n").clientVariants.empty());
}

// A path the library's open would block on is refused; any other the library reports itself.
TEST(ReplayScenarioTest, PropertyNamingAFifoOrASocketIsRefused) {
    // The process id in the name keeps runs side by side from meeting in one folder; mkdir fails
    // if the folder exists already.
    const std::string dir = ::testing::TempDir() + "vel_property_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << std::strerror(errno);
    const std::string fifo = dir + "/fifo";
    const std::string socketPath = dir + "/socket";
    const std::string link = dir + "/link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // A link to the FIFO: the check must look at what the link leads to, while the message repeats
    // the path as the scenario wrote it.
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0) << std::strerror(errno);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most one byte less than the field's size is copied, so the
    // path stays terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    // Binding is what creates the socket's entry in the folder. No listen or connection is needed,
    // as the check goes by the kind of file.
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);

    const std::string waits = "which the client library's open would wait on for ever";
    struct Case {
        std::string path;
        std::string refusal;  // empty: accepted
    };
    // The folder itself and a path that does not exist are accepted here, since opening them
    // returns at once and the library can report them when it loads.
    const Case cases[] = {
            {fifo, "the property names a FIFO (\"" + fifo + "\"), " + waits},
            {link, "the property names a FIFO (\"" + link + "\"), " + waits},
            {socketPath, "the property names a socket (\"" + socketPath + "\"), which is no library the client could load"},
            {"/dev/null", "the property names a character device (\"/dev/null\"), which the client library's read could "
                          "wait on for ever"},
            {dir, ""},
            {dir + "/absent.so", ""},
    };
    for (const Case& c : cases) {
        const Scenario scenario = Parse("client none\nproperty \"" + c.path + "\"\n");
        if (c.refusal.empty()) {
            EXPECT_TRUE(scenario.errors.empty()) << c.path;
        } else {
            ASSERT_EQ(scenario.errors.size(), 1u) << c.path;
            EXPECT_EQ(scenario.errors[0].line, 2) << c.path;
            EXPECT_EQ(scenario.errors[0].message, c.refusal);
        }
    }
    close(listener);
    // rmdir removes only an empty folder, so the link, the FIFO and the socket go first.
    for (const std::string& path : {link, fifo, socketPath}) unlink(path.c_str());
    rmdir(dir.c_str());
}

// A line's number is 64 bits wide everywhere it is kept: past 2^31 lines it neither wraps nor
// turns negative, in the command, the error, the controller's line and the message.
TEST(ReplayScenarioTest, LineNumbersPastTwoToTheThirtyFirstStayExact) {
    // These are checked when the test is compiled: narrowing one of the types breaks the build,
    // before a value could be cut at run time.
    static_assert(std::is_same_v<LineNumber, int64_t>);
    static_assert(std::is_same_v<decltype(Command::line), LineNumber>);
    static_assert(std::is_same_v<decltype(ParseError::line), LineNumber>);
    // 2^31 + 5 = 2147483653, past the largest 32-bit signed number, 2147483647. The parser takes
    // the number from its caller, so no file of that many lines is needed.
    constexpr LineNumber kFar = (LineNumber{1} << 31) + 5;
    ScenarioParser parser(kClientDir);
    const std::optional<Command> create = parser.ParseLine("controller.init()", kFar);
    ASSERT_TRUE(create.has_value());
    EXPECT_EQ(create->line, kFar);
    EXPECT_FALSE(parser.ParseLine("client full", kFar + 1).has_value());
    ASSERT_EQ(parser.errors().size(), 1u);
    EXPECT_EQ(FormatError("s.scn", parser.errors()[0]),
              "s.scn:2147483654: the client is chosen once, when the controller is created (line 2147483653); set it "
              "before that line");
    // The largest line number a LineNumber can hold, to show that formatting keeps each digit.
    const LineNumber kNearTheEnd = std::numeric_limits<LineNumber>::max();
    EXPECT_EQ(FormatError("s.scn", {kNearTheEnd, "x"}), "s.scn:9223372036854775807: x");
}

// LF, CR LF and a lone CR each end one line, in a file, on standard input and in memory alike.
TEST(ReplayScenarioTest, EveryLineEndCountsOneLine) {
    struct Row {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
            {"LF", "client full\n\nloglevel 3\nwait\n"},
            {"CR LF", "client full\r\n\r\nloglevel 3\r\nwait\r\n"},
            {"CR", "client full\r\rloglevel 3\rwait\r"},
            {"mixed, the last line without an end", "client full\r\n\rloglevel 3\nwait"},
    };
    for (const Row& row : rows) {
        const std::string file = ::testing::TempDir() + "vel_line_ends_" + std::to_string(getpid()) + ".scn";
        {
            // Binary mode writes the CR and LF bytes as they stand in the row, without
            // translation.
            std::ofstream out(file, std::ios::binary);
            out << row.text;
        }
        // The same expectations run over the text in memory and over the file, so the two ways of
        // reading cannot drift apart.
        for (const Scenario& scenario : {Parse(row.text), LoadScenario(file, kClientDir)}) {
            ASSERT_EQ(scenario.errors.size(), 1u) << row.name;
            EXPECT_EQ(scenario.errors[0].line, 4) << row.name;
            ASSERT_EQ(scenario.commands.size(), 2u) << row.name;
            EXPECT_EQ(scenario.commands[1].line, 3) << row.name;
            EXPECT_EQ(scenario.commands[1].text, "loglevel 3") << row.name;
        }
        std::remove(file.c_str());
    }
}

// The reader's bounds, each at its edge: the error limit, the first block judged as text, and
// the temporary copy of an input that cannot be read twice.
Scenario CheckFile(const std::string& text) {
    const std::string file = ::testing::TempDir() + "vel_bounds_" + std::to_string(getpid()) + ".scn";
    {
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    ScenarioReader reader(file);
    // Check returns the scenario by value, so the file can be removed before the caller looks at
    // the errors.
    Scenario scenario = reader.Check(kClientDir);
    std::remove(file.c_str());
    return scenario;
}

// The second argument counts copies, not bytes: Repeat("wait\n", 20) gives 20 lines, each of them
// a fault since `wait` is no command.
std::string Repeat(const std::string& line, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += line;
    return text;
}

TEST(ReplayScenarioTest, ReadingStopsAfterTwentyErrorsNotAtTwenty) {
    const Scenario twenty = CheckFile("client full\n" + Repeat("wait\n", 20) + "loglevel 3\n");
    ASSERT_EQ(twenty.errors.size(), 20u);
    EXPECT_EQ(twenty.errors.back().line, 21);

    const Scenario more = CheckFile("client full\n" + Repeat("wait\n", 21) + Repeat("bogus\n", 1000));
    // The 20 errors shown and one notice. The error that went over the limit is replaced by the
    // notice, not listed beside it.
    ASSERT_EQ(more.errors.size(), ScenarioReader::kMaxErrors + 1);
    EXPECT_EQ(more.errors[19].line, 21);
    EXPECT_EQ(more.errors.back().line, 0);
    EXPECT_EQ(more.errors.back().message,
              "too many errors, stopping at line 22 (the first 20 are shown; nothing after it is read)");
}

TEST(ReplayScenarioTest, OnlyTheFirstBlockIsJudgedAsText) {
    // Taken from the reader instead of written as a number, so the rows keep straddling the edge
    // when the block's size changes.
    const size_t block = ScenarioReader::kTextCheckBytes;
    // A comment line of exactly the given length (its LF included), to put a byte at an offset.
    auto filler = [](size_t bytes) { return "#" + std::string(bytes - 2, '-') + "\n"; };
    struct Row {
        const char* name;
        std::string text;
        LineNumber line;  // of the one error
        std::string message;
    };
    const Row rows[] = {
            {"a NUL as the last byte of the block", filler(block - 3) + std::string("ab\0\n", 4) + "note \"x\"\n", 0,
             "not a text file (a NUL byte on line 2, column 3); a scenario is UTF-8 text"},
            {"a NUL as the first byte after it", filler(block - 2) + std::string("ab\0\n", 4) + "note \"x\"\n", 2,
             "unknown command 'ab\\x00'"},
            {"a stray byte as the last of the block", filler(block - 3) + "ab\xff\n" + "note \"x\"\n", 0,
             "not a text file (byte \\xff, not UTF-8, outside a string on line 2, column 3); a scenario is UTF-8 text"},
            {"a stray byte after it", filler(block - 2) + "ab\xff\n" + "note \"x\"\n", 2, "unknown command 'ab\\xff'"},
            {"a surrogate encoded as UTF-8", "no\xed\xa0\x80te\n", 0,
             "not a text file (byte \\xed, not UTF-8, outside a string on line 1, column 3); a scenario is UTF-8 text"},
            {"UTF-8 outside a string is text, and a bad command", "n\xc3\xb6te \"x\"\n", 1, "unknown command 'n\xc3\xb6te'"},
            {"a character of three bytes", "n\xe2\x82\xacte\n", 1, "unknown command 'n\xe2\x82\xacte'"},
            {"a character of four bytes", "n\xf0\x9f\x98\x80te\n", 1, "unknown command 'n\xf0\x9f\x98\x80te'"},
            {"a character of three bytes cut short", "no\xe2\x82te\n", 0,
             "not a text file (byte \\xe2, not UTF-8, outside a string on line 1, column 3); a scenario is UTF-8 text"},
            {"an overlong form of three bytes", "no\xe0\x80\x80te\n", 0,
             "not a text file (byte \\xe0, not UTF-8, outside a string on line 1, column 3); a scenario is UTF-8 text"},
    };
    for (const Row& row : rows) {
        const Scenario scenario = CheckFile(row.text);
        ASSERT_EQ(scenario.errors.size(), 1u) << row.name;
        EXPECT_EQ(scenario.errors[0].line, row.line) << row.name;
        EXPECT_EQ(scenario.errors[0].message, row.message) << row.name;
    }
}

// A pipe holding text, read through the reader as standard input would be.
std::FILE* PipeHolding(const std::string& text) {
    int ends[2];
    if (pipe(ends) != 0) return nullptr;
    // The whole text is written before anyone reads, so it must fit the pipe's buffer or this call
    // would block. The 900 bytes used below do.
    const bool whole = write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // With the writing end closed, the reader meets the end of the file after the text instead of
    // waiting for more.
    close(ends[1]);
    if (!whole) {
        close(ends[0]);
        return nullptr;
    }
    // The stream takes over the reading end, so the caller's fclose closes the descriptor too.
    return fdopen(ends[0], "r");
}

TEST(ReplayScenarioTest, InputThatCannotBeReadTwiceIsKeptUpToItsBound) {
    const std::string text = Repeat("note \"0123456789\"\n", 50);  // 900 bytes
    struct Row {
        const char* name;
        // The most bytes the reader may keep of its input; an input of exactly this size is still
        // accepted.
        uint64_t limit;
        std::string error;  // empty: the whole input plays
    };
    // The text is 900 bytes, so a limit of 900 passes and 899 fails. The last row has room to
    // spare.
    const Row rows[] = {
            {"a limit of exactly its size", text.size(), ""},
            {"one byte less", text.size() - 1,
             "more than 899 bytes to keep for playing; give a scenario this long as a file"},
            {"the limit in MiB", uint64_t{1} << 20, ""},
    };
    for (const Row& row : rows) {
        std::FILE* in = PipeHolding(text);
        ASSERT_NE(in, nullptr) << std::strerror(errno);
        {
            ScenarioReader reader(in, "<stdin>", row.limit);
            // Check reads the pipe to its end. What Play gives out afterwards can come only from
            // the copy that was kept.
            const Scenario scenario = reader.Check(kClientDir);
            size_t played = 0;
            ParseError changed{0, {}};
            if (row.error.empty()) {
                EXPECT_TRUE(scenario.errors.empty()) << row.name << ": " << scenario.errors[0].message;
                EXPECT_TRUE(reader.Play(kClientDir, [&](const Command&) { ++played; }, &changed)) << changed.message;
                // One command for each of the 50 lines, so nothing was lost or given twice between
                // checking and playing.
                EXPECT_EQ(played, 50u) << row.name;
            } else {
                ASSERT_EQ(scenario.errors.size(), 1u) << row.name;
                // The formatted text has no line number: the limit concerns the input as a whole,
                // not one of its lines.
                EXPECT_EQ(FormatError(reader.file(), scenario.errors[0]), "<stdin>: " + row.error) << row.name;
            }
        }
        // The reader's block has ended by now, so the stream is closed only after its last user is
        // gone.
        std::fclose(in);
    }
}

TEST(ReplayScenarioTest, ObserverEventsKeepTheirArguments) {
    const Scenario scenario = Parse(
            "d = Create(\"c2.vel.dec\", 1, 9, true)\n"
            "d.onStarted(3840, 2160, false, true)\n"
            "d.onFPSChange(nan)\n"
            "Create(\"x\", 0, 1, false)\n");
    ASSERT_TRUE(scenario.errors.empty());
    ASSERT_EQ(scenario.commands.size(), 4u);
    const Command& create = scenario.commands[0];
    EXPECT_EQ(create.handle, "d");
    EXPECT_EQ(create.name, "c2.vel.dec");
    EXPECT_EQ(create.kind, 1u);
    EXPECT_EQ(create.id, 9u);
    EXPECT_TRUE(create.perfControl);
    const Command& start = scenario.commands[1];
    EXPECT_EQ(start.event, EventKind::Started);
    EXPECT_EQ(start.width, 3840u);
    EXPECT_EQ(start.height, 2160u);
    EXPECT_FALSE(start.auxFlag);
    EXPECT_TRUE(start.boostOnStart);
    // NaN is the one value that differs from itself, so this is true only if `nan` was parsed as
    // such.
    EXPECT_TRUE(scenario.commands[2].fps != scenario.commands[2].fps);
    EXPECT_TRUE(scenario.commands[3].handle.empty()) << "Create without a name passes a null out";
}

// Builds the record of a call by hand, so the matching can be tested without a client library.
// Fields not set here keep their defaults, among them the text argument, which the hint rows
// expect to read as null.
host::PerfCall Call(host::PerfEntry entry, std::vector<int> args, std::vector<int> list, int answer) {
    host::PerfCall call;
    call.entry = entry;
    call.args = std::move(args);
    call.list = std::move(list);
    call.answer = answer;
    return call;
}

TEST(ReplayScenarioTest, CallPatternsMatchWhatTheyState) {
    // The integers and the list are kept apart: in the pattern (0, 2500, [0x40c00000, 1], 2) the
    // third item is held against the list and the fourth against the third integer, 2.
    const host::PerfCall boost = Call(host::PerfEntry::LockAcq, {0, 2500, 2}, {0x40c00000, 1}, 3);
    const host::PerfCall hint = Call(host::PerfEntry::Hint, {0x1505, 0, -1}, {}, 1);
    struct Case {
        const char* name;
        const char* pattern;
        // A reference to one of the two calls above, which outlive the table.
        const host::PerfCall& call;
        bool matches;
    };
    // A pattern may state less than the call holds: arguments left off at the end, a `_` or no
    // answer are not compared. What it does state must agree. Numbers match by value, so 5381
    // matches 0x1505 (5 * 256 + 4096 + 5).
    const Case cases[] = {
            {"the full form with its answer", "perf_lock_acq(0, 2500, [0x40c00000, 1], 2) -> 3", boost, true},
            {"another answer", "perf_lock_acq(0, 2500, [0x40c00000, 1], 2) -> 4", boost, false},
            {"another limit", "perf_lock_acq(0, 0, [0x40c00000, 1], 2)", boost, false},
            {"another opcode in the list", "perf_lock_acq(0, 2500, [0x41c04000, 1], 2)", boost, false},
            {"a wildcard for the list", "perf_lock_acq(0, 2500, _, 2)", boost, true},
            {"the leading arguments only", "perf_lock_acq(0, 2500)", boost, true},
            {"the entry point only", "perf_lock_acq", boost, true},
            {"another entry point", "perf_hint", boost, false},
            {"a hint with its null text", "perf_hint(0x1505, null, 0, -1) -> 1", hint, true},
            {"a hint with a text where null was sent", "perf_hint(0x1505, \"x\", 0, -1)", hint, false},
            {"a hint by decimal id", "perf_hint(5381)", hint, true},
            {"another hint id", "perf_hint(0x1502)", hint, false},
    };
    for (const Case& c : cases) {
        const Scenario scenario = Parse(std::string("expect call ") + c.pattern + "\n");
        ASSERT_TRUE(scenario.errors.empty()) << c.name << ": " << scenario.errors[0].message;
        EXPECT_EQ(Matches(scenario.commands[0].expect.call, c.call), c.matches) << c.name;
    }
}

// The printer's round trip: printing commands and parsing the text gives the same commands. Two
// commands are the same when every field their type uses is equal (a nan rate equals a nan).
bool SameRate(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Returns an empty text for equal commands, else a word for the first difference, which the
// failure message shows. Only fields the command's type uses are compared, so a new field of
// Command must be added here or its loss in printing goes unnoticed.
std::string Differs(const Command& a, const Command& b) {
    if (a.type != b.type) return "type";
    if (a.timeUs != b.timeUs) return "time";
    if (a.setup != b.setup) return "setup";
    switch (a.type) {
        case Command::Type::Property:
            return a.property == b.property && a.name == b.name ? "" : "property";
        case Command::Type::LogLevel: return a.logLevel == b.logLevel ? "" : "log level";
        case Command::Type::Answer:
            return a.entry == b.entry && a.answerMode == b.answerMode && a.answers == b.answers ? "" : "answer";
        case Command::Type::Create:
            return a.handle == b.handle && a.name == b.name && a.kind == b.kind && a.id == b.id &&
                                   a.perfControl == b.perfControl
                           ? ""
                           : "create";
        case Command::Type::Destroy: return a.handle == b.handle ? "" : "destroy";
        case Command::Type::Note: return a.name == b.name ? "" : "note";
        case Command::Type::Event:
            if (a.handle != b.handle || a.event != b.event) return "event";
            if (a.event == EventKind::Started && (a.width != b.width || a.height != b.height ||
                                                  a.auxFlag != b.auxFlag || a.boostOnStart != b.boostOnStart))
                return "onStarted";
            // The rate counts just for FpsChange. SameRate compares bits, so a -0 printed as 0 is
            // a difference, while two NaNs are equal whatever their bits.
            return a.event != EventKind::FpsChange || SameRate(a.fps, b.fps) ? "" : "rate";
        case Command::Type::Controller:
            // The arguments of the various methods are compared together. Those the method does
            // not take hold their defaults on both sides and so agree.
            return a.method == b.method && a.limit == b.limit && a.kind == b.kind && a.hintId == b.hintId &&
                                   a.id == b.id && a.auxFlag == b.auxFlag && a.boostOnStart == b.boostOnStart &&
                                   a.width == b.width && a.height == b.height && SameRate(a.fps, b.fps)
                           ? ""
                           : "controller call";
        case Command::Type::Expect: {
            const Expectation &x = a.expect, &y = b.expect;
            if (x.what != y.what || x.negated != y.negated || x.value != y.value || x.priority != y.priority ||
                x.text != y.text || x.contains != y.contains)
                return "expectation";
            // Whether the items are there is compared first, which allows the lines below to test
            // one side and then dereference both.
            if (x.call.entry != y.call.entry || x.call.answer != y.call.answer ||
                x.call.items.has_value() != y.call.items.has_value())
                return "call pattern";
            if (!x.call.items) return "";
            if (x.call.items->size() != y.call.items->size()) return "call items";
            for (size_t i = 0; i < x.call.items->size(); ++i) {
                const CallItem &p = (*x.call.items)[i], &q = (*y.call.items)[i];
                // Value, text and list are compared whatever the item's type is. That works
                // because an item sets just the field of its type and leaves the others at their
                // defaults.
                if (p.type != q.type || p.value != q.value || p.text != q.text || p.list != q.list) return "call item";
            }
            return "";
        }
    }
    return "";
}

// Prints the commands, parses the text, and compares.
void ExpectRoundTrip(const std::vector<Command>& commands, const std::string& what) {
    // A failed ASSERT below leaves just this helper, so the calling loop goes on to its next
    // scenario or seed; `what` tells in the message which one failed.
    ScenarioPrinter printer;
    for (const Command& command : commands) printer.Add(command);
    const std::string text = printer.Finish();
    // Printed in parts, drained along the way (inside setup blocks too), the text is the same.
    ScenarioPrinter parts;
    std::string drained;
    for (size_t i = 0; i < commands.size(); ++i) {
        parts.Add(commands[i]);
        // Drains after the second, fifth, eighth command and so on, which cuts the output at
        // points that have nothing to do with where setup blocks begin or end.
        if (i % 3 == 1) drained += parts.Drain();
    }
    drained += parts.Finish();
    ASSERT_EQ(drained, text) << what;
    const Scenario again = Parse(text);
    ASSERT_TRUE(again.errors.empty()) << what << ": " << FormatError("s.scn", again.errors.front()) << "\n" << text;
    // The counts must agree before the loop indexes both lists.
    ASSERT_EQ(again.commands.size(), commands.size()) << what << "\n" << text;
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string differs = Differs(commands[i], again.commands[i]);
        ASSERT_EQ(differs, "") << what << ": command " << i + 1 << " printed as '" << PrintCommand(commands[i])
                               << "'\n" << text;
    }
}

TEST(ScenarioPrinterTest, EveryBundledScenarioComesBackFromItsPrint) {
    int files = 0;
    for (const char* folder : {VEL_EXAMPLES_DIR, VEL_TEST_SCENARIOS_DIR}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() != ".scn") continue;
            const Scenario scenario = LoadScenario(entry.path().string(), kClientDir);
            if (!scenario.errors.empty()) continue;  // the bad-line fixtures
            ExpectRoundTrip(scenario.commands, entry.path().filename().string());
            ++files;
        }
    }
    // Without a lower bound the test would pass on empty folders, or if each file failed to load
    // and was skipped above.
    EXPECT_GE(files, 10);
}

// Random commands of every type, with the values at the edges of each field's range.
class RandomCommands {
  public:
    // The seed alone decides the commands. The standard fixes the output of mt19937_64, and Below
    // takes a plain remainder, so the seed in a failure message brings back the same list on
    // another machine.
    explicit RandomCommands(uint64_t seed) : mRandom(seed) {}

    // Gives at most `count` commands that the parser must accept in this order: the time does not
    // go back, the client is chosen first, and events and destroys name an observer that is still
    // alive. A command that finds no observer is skipped, so the list can be shorter.
    std::vector<Command> Make(size_t count) {
        std::vector<Command> out;
        std::vector<std::string> handles;
        int64_t now = 0;
        bool setup = false;
        for (size_t i = 0; i < count; ++i) {
            Command c;
            // About one command in four moves the time forward; the others share the time before
            // them and test lines printed without one.
            if (Below(4) == 0) now += Pick<int64_t>({1, 999, 1000, 1500000, 86400000000LL});
            c.timeUs = now;
            // Opens or closes a setup block about once in six commands. The list may end inside a
            // block, and then it parses again only if the printer's Finish closes it.
            if (Below(6) == 0) setup = !setup;
            c.setup = setup;
            // Type 0, the client, comes first and not again, as the parser refuses it once the
            // controller exists. Below(9) gives 0 to 8, so later types run from 1 to 9, and 8 and
            // 9 both fall to the default: expectations come up twice as often as the rest.
            const int type = i == 0 ? 0 : 1 + Below(9);
            switch (type) {
                case 0:
                    c.type = Command::Type::Property;
                    switch (Below(4)) {
                        case 0: c.name = "none"; break;
                        case 1: c.name = "empty", c.property = ""; break;
                        case 2: c.name = "full", c.property = std::string(kClientDir) + "/libvelperf_client_full.so"; break;
                        // No name is set here, which stands for the `property "..."` form; the
                        // cases above carry the name of a `client` variant.
                        default: c.property = Text(); break;
                    }
                    break;
                case 1:
                    c.type = Command::Type::LogLevel;
                    c.logLevel = Pick<uint32_t>({0, 3, 0x01000003, 0xffffffffu});
                    break;
                case 2:
                    c.type = Command::Type::Answer;
                    c.entry = Pick({host::PerfEntry::LockAcq, host::PerfEntry::LockRel, host::PerfEntry::Hint});
                    c.answerMode = Pick({Command::AnswerMode::Next, Command::AnswerMode::Default, Command::AnswerMode::Auto});
                    // Next takes one to three answers, Default exactly one, and Auto none.
                    if (c.answerMode != Command::AnswerMode::Auto)
                        for (int n = c.answerMode == Command::AnswerMode::Next ? 1 + Below(3) : 1; n > 0; --n)
                            c.answers.push_back(Int32());
                    break;
                case 3:
                    c.type = Command::Type::Create;
                    c.name = Text();
                    c.kind = Uint32();
                    c.id = Uint32();
                    c.perfControl = Below(2) == 0;
                    // About one Create in five stays without a name and so passes a null out. It
                    // is not put in the list, as no event could name it.
                    if (Below(5) != 0) {
                        // "setup" is also the word that opens a block, so the parser has to tell
                        // the two uses apart. Few names mean the same one is often created again
                        // while still in the list.
                        c.handle = Pick<std::string>({"a", "b", "_x9", "setup", "dec"});
                        handles.push_back(c.handle);
                    }
                    break;
                case 4:
                    if (handles.empty()) continue;
                    c.type = Command::Type::Event;
                    c.handle = handles[static_cast<size_t>(Below(static_cast<int>(handles.size())))];
                    c.event = Pick({EventKind::Started, EventKind::Stopped, EventKind::Released, EventKind::Tripped,
                                    EventKind::FpsChange, EventKind::Error});
                    c.width = Uint32(), c.height = Uint32(), c.auxFlag = Below(2) == 0, c.boostOnStart = Below(2) == 0;
                    // Sizes and flags are drawn for each event but belong to Started; for the
                    // others they are cleared, so a command holds nothing that its printed text
                    // cannot show.
                    if (c.event != EventKind::Started) c.width = c.height = 0, c.auxFlag = c.boostOnStart = false;
                    c.fps = c.event == EventKind::FpsChange ? Rate() : 0.0f;
                    break;
                case 5:
                    c.type = Command::Type::Controller;
                    c.method = Pick({ControllerMethod::Init, ControllerMethod::Acquire, ControllerMethod::Release,
                                     ControllerMethod::SchedBoost, ControllerMethod::PowerHint,
                                     ControllerMethod::AddSession, ControllerMethod::RemoveSession,
                                     ControllerMethod::UpdateSessionStats, ControllerMethod::Evaluate});
                    Arguments(c);
                    break;
                case 6:
                    if (handles.empty()) continue;
                    c.type = Command::Type::Destroy;
                    c.handle = handles.back();
                    handles.pop_back();
                    // A name created twice is in the list twice. Each copy must go, or a later
                    // event would pick an observer that has been destroyed, which the parser
                    // refuses.
                    handles.erase(std::remove(handles.begin(), handles.end(), c.handle), handles.end());
                    break;
                case 7:
                    c.type = Command::Type::Note;
                    c.name = Text();
                    break;
                default:
                    c.type = Command::Type::Expect;
                    c.expect = Expectation_();
                    break;
            }
            out.push_back(std::move(c));
        }
        return out;
    }

  private:
    // Gives 0 to n - 1. n must be above zero, as it divides, which is why the cases that index the
    // observers check for an empty list first. The remainder is taken unsigned, so the result is
    // not negative.
    int Below(int n) { return static_cast<int>(mRandom() % static_cast<uint64_t>(n)); }
    template <typename T>
    T Pick(std::initializer_list<T> items) {
        return items.begin()[Below(static_cast<int>(items.size()))];
    }
    uint32_t Uint32() {
        // Half the draws are random bits and half come from the edges. 0x7fffffff and 0x80000000
        // lie on either side of the point where a signed reading turns negative.
        return Below(2) == 0 ? static_cast<uint32_t>(mRandom()) : Pick<uint32_t>({0, 1, 0x7fffffff, 0x80000000u, 0xffffffffu});
    }
    int32_t Int32() {
        return Below(2) == 0 ? static_cast<int32_t>(mRandom())
                             : Pick<int32_t>({std::numeric_limits<int32_t>::min(), -1, 0, 0x1505,
                                              std::numeric_limits<int32_t>::max()});
    }
    float Rate() {
        if (Below(2) == 0) {
            // Random bits taken as a float reach subnormals, huge values and NaNs of many
            // patterns, which a random number from a range would hardly give.
            const uint32_t bits = static_cast<uint32_t>(mRandom());
            float value = 0;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        // The values with spellings of their own or at a limit: NaN, both infinities, both zeros,
        // and the smallest and largest magnitudes.
        return Pick<float>({std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 0.0f, -1.0f, 29.97f,
                            std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()});
    }
    std::string Text() {
        // Texts that would break careless quoting: quotes, backslashes, control characters, a #
        // that must not start a comment, UTF-8 of two to four bytes, and the punctuation of the
        // language itself.
        return Pick<std::string>({"", "c2.vel.avc.decoder", "quote \" and \\ backslash", "tab\tnew\nline\rreturn",
                                  "# not a comment", "\xc3\xa9t\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xac", "a,b(c)[d]=e->f"});
    }
    // Sets just the arguments the method takes. Init, Release and Evaluate take none and fall to
    // the default.
    void Arguments(Command& c) {
        switch (c.method) {
            case ControllerMethod::Acquire: c.limit = Uint32(), c.kind = Uint32(); break;
            case ControllerMethod::SchedBoost: c.limit = Uint32(); break;
            case ControllerMethod::PowerHint: c.hintId = Int32(); break;
            case ControllerMethod::AddSession:
                c.id = Uint32(), c.auxFlag = Below(2) == 0, c.boostOnStart = Below(2) == 0, c.kind = Uint32(),
                c.width = Uint32(), c.height = Uint32();
                break;
            case ControllerMethod::RemoveSession: c.id = Uint32(); break;
            case ControllerMethod::UpdateSessionStats: c.id = Uint32(), c.fps = Rate(); break;
            default: break;
        }
    }
    // Sets just the field that belongs to the drawn type, as the item comparison in Differs relies
    // on the others keeping their defaults. A list has up to three numbers and may be empty.
    CallItem Item() {
        CallItem item;
        item.type = Pick({CallItem::Type::Int, CallItem::Type::Null, CallItem::Type::Text, CallItem::Type::List,
                          CallItem::Type::Any});
        if (item.type == CallItem::Type::Int) item.value = Int32();
        if (item.type == CallItem::Type::Text) item.text = Text();
        if (item.type == CallItem::Type::List)
            for (int n = Below(4); n > 0; --n) item.list.push_back(Int32());
        return item;
    }
    Expectation Expectation_() {
        Expectation e;
        e.what = Pick({Expectation::What::Hint, Expectation::What::Lock, Expectation::What::Sessions,
                       Expectation::What::Controller, Expectation::What::Result, Expectation::What::Log,
                       Expectation::What::Call});
        switch (e.what) {
            case Expectation::What::Hint: e.value = Int32(); break;
            case Expectation::What::Lock:
            case Expectation::What::Result: e.value = Int32(); break;
            case Expectation::What::Sessions: e.value = Uint32(); break;
            case Expectation::What::Controller: e.value = Below(2); break;
            case Expectation::What::Log:
                // Negation is drawn for logs and calls only, since the parser refuses `expect no`
                // before anything else.
                e.negated = Below(2) == 0;
                e.priority = Pick({0, 2, 3, 4, 5, 6, 7});
                // Priority 0 stands for any priority. A plain `expect log` with neither priority
                // nor text is refused by the parser, so in that case a text is forced; the negated
                // form may do without both.
                if (Below(3) != 0 || (!e.negated && e.priority == 0)) e.text = Text();
                // "contains" needs a text to look for, so it is drawn only when there is one.
                e.contains = e.text && Below(2) == 0;
                break;
            case Expectation::What::Call: {
                e.negated = Below(2) == 0;
                if (e.negated && Below(3) == 0) break;  // "expect no call": none at all
                e.call.entry = Pick({host::PerfEntry::LockAcq, host::PerfEntry::LockRel, host::PerfEntry::Hint});
                if (Below(3) != 0) {
                    // perf_lock_rel takes one argument and the other two take four in a pattern.
                    // More items than that would be refused, and here the full number is given.
                    const size_t arity = *e.call.entry == host::PerfEntry::LockRel ? 1 : 4;
                    std::vector<CallItem> items;
                    for (size_t i = 0; i < arity; ++i) items.push_back(Item());
                    e.call.items = items;
                }
                if (Below(2) == 0) e.call.answer = Int32();
                break;
            }
        }
        return e;
    }

    // The one source of randomness for the whole class. Adding, removing or reordering a draw
    // changes what each seed produces from that point on.
    std::mt19937_64 mRandom;
};

TEST(ScenarioPrinterTest, RandomCommandsComeBackFromTheirPrint) {
    // 300 lists of up to 60 commands. Each seed gets a fresh generator, so a failing one can be
    // run alone.
    for (uint64_t seed = 1; seed <= 300; ++seed)
        ExpectRoundTrip(RandomCommands(seed).Make(60), "seed " + std::to_string(seed));
}

TEST(ScenarioPrinterTest, IdsAndHintsTheLogPrintsNegativeAreWrittenSoTheyParse) {
    struct Case {
        const char* line;
        uint32_t id;
        int32_t hint;
    };
    // A negative id is taken as the same 32 bits read unsigned: -1294967296 + 4294967296 =
    // 3000000000. A hint id is signed and keeps its value. The column that does not belong to the
    // call is 0, the field's default.
    const Case kCases[] = {
            {"controller.RemoveSession(-1294967296)", 3000000000u, 0},  // as "%d" prints 3000000000
            {"controller.RemoveSession(-1)", 4294967295u, 0},
            {"controller.RemoveSession(-2147483648)", 2147483648u, 0},
            {"controller.RemoveSession(4294967295)", 4294967295u, 0},
            {"controller.powerHint(-0x1)", 0, -1},
            {"controller.powerHint(-1)", 0, -1},
            {"controller.powerHint(-0x80000000)", 0, std::numeric_limits<int32_t>::min()},
    };
    for (const Case& c : kCases) {
        const Scenario scenario = Parse(std::string(c.line) + "\n");
        ASSERT_TRUE(scenario.errors.empty()) << c.line << ": " << scenario.errors.front().message;
        EXPECT_EQ(scenario.commands.at(0).id, c.id) << c.line;
        EXPECT_EQ(scenario.commands.at(0).hintId, c.hint) << c.line;
    }
    Command hint;
    hint.type = Command::Type::Controller;
    hint.method = ControllerMethod::PowerHint;
    hint.hintId = -1;
    // Printed with a sign, as 0xffffffff would be 4294967295, beyond a signed 32-bit hint id, and
    // would not parse again.
    EXPECT_EQ(PrintCommand(hint), "controller.powerHint(-0x1)");
    // Each is just outside or beyond its field: one below -2147483648, one above 4294967295, and a
    // hint id above 2147483647.
    for (const char* bad : {"controller.RemoveSession(-2147483649)\n", "controller.RemoveSession(4294967296)\n",
                            "controller.powerHint(0xffffffff)\n"})
        EXPECT_FALSE(Parse(bad).errors.empty()) << bad;
}

TEST(ScenarioSetupTest, ABlockMarksItsCommandsAndMustBeClosed) {
    const Scenario good = Parse(
            "client none\nsetup begin\nsetup = Create(\"c\", 1, 1, true)\n+1ms setup.onStarted(1, 2, false, false)\n"
            "expect log D contains \"Enrolling\"\nsetup end\nsetup.onStopped()\n");
    ASSERT_TRUE(good.errors.empty()) << good.errors.front().message;
    std::vector<bool> marks;
    for (const Command& command : good.commands) marks.push_back(command.setup);
    // Five commands from seven lines: `setup begin` and `setup end` mark the commands between them
    // but are no commands themselves. The expectation inside the block is marked too.
    EXPECT_EQ(marks, (std::vector<bool>{false, true, true, true, false}));
    EXPECT_EQ(good.commands[1].handle, "setup");  // a name still, where '=' follows

    // The unclosed block is reported on the line that opened it, 2, not at the end of the text,
    // and the block opened twice names both lines.
    const BadCase kSetupCases[] = {
            {"a block opened twice", "setup begin\nsetup begin\nsetup end\n", 2, "a setup block is open already (line 1)"},
            {"an end without a beginning", "setup end\n", 1, "'setup end' without a 'setup begin'"},
            {"a block never closed", "note \"a\"\nsetup begin\nnote \"b\"\n", 2, "never closed"},
            {"a time on the block's line", "+1ms setup begin\nsetup end\n", 1, "'setup' takes no time"},
            {"neither begin nor end", "setup start\n", 1, "expected begin or end after 'setup'"},
            {"words after it", "setup end now\n", 1, "unexpected 'now'"},
    };
    for (const BadCase& c : kSetupCases) {
        const Scenario scenario = Parse(c.text);
        // Further errors may follow the first one, so only that is compared.
        ASSERT_FALSE(scenario.errors.empty()) << c.name;
        EXPECT_EQ(scenario.errors.front().line, c.line) << c.name;
        EXPECT_NE(scenario.errors.front().message.find(c.message), std::string::npos)
                << c.name << ": " << scenario.errors.front().message;
    }
    // The file reader reports an unclosed block too, on its opening line.
    const vel::test::ScratchFolder folder("vel_setup_");
    ASSERT_FALSE(folder.Path().empty());
    const std::string path = (folder.Path() / "unclosed.scn").string();
    // The unnamed stream is destroyed at the end of this statement, which writes and closes the
    // file before LoadScenario opens it.
    std::ofstream(path, std::ios::binary) << "note \"a\"\nsetup begin\nnote \"b\"\n";
    const Scenario read = LoadScenario(path, kClientDir);
    ASSERT_FALSE(read.errors.empty());
    EXPECT_EQ(read.errors.front().line, 2);
}

// What a setup command makes the library write reaches the sinks marked as set-up, its
// expectations see it, and a capture written from the run leaves it out.
TEST(ScenarioSetupTest, ACaptureOfTheRunLeavesTheSetUpLinesOut) {
    const Scenario scenario = Parse(
            "client none\nloglevel 0x3\nsetup begin\ndec = Create(\"c2.vel.codec\", 1, 7, true)\n"
            "expect log E \"Perf library path does not exist\"\nsetup end\n"
            "+10ms dec.onStarted(1920, 1080, false, false)\n");
    ASSERT_TRUE(scenario.errors.empty()) << scenario.errors.front().message;
    // A sink that keeps log events only and writes in front of each text whether the event was
    // marked as set-up.
    struct Logs : timeline::EventSink {
        void OnEvent(const timeline::Event& event) override {
            if (event.type == timeline::EventType::Log) lines.push_back((event.setup ? "setup " : "run ") + event.text);
        }
        void Finish(timeline::TimeUs) override {}
        std::vector<std::string> lines;
    } logs;
    std::ostringstream capture;
    LogcatWriter writer(capture);
    // Hands each event on to both sinks, so the list and the capture come from one and the same
    // run and can be compared.
    timeline::FanOut both;
    both.Add(logs);
    both.Add(writer);
    const PlayResult result = Play(scenario, both);
    // The sinks are told the end time after playing has returned, and before the capture's text is
    // read.
    both.Finish(result.endUs);
    EXPECT_TRUE(result.failures.empty()) << result.failures.front();
    // The one expectation stands inside the block, so it is evaluated and counted there like
    // elsewhere.
    EXPECT_EQ(result.passed, 1);
    // The first two lines are written by the Create inside the block, the third by onStarted after
    // it. The log level set before the block applies to both parts.
    EXPECT_EQ(logs.lines, (std::vector<std::string>{"setup Perf Hint Init", "setup Perf library path does not exist",
                                                    "run PerfController: Enrolling session - 7 for perfController analysis"}));
    // Just the line from after the block, stamped with the scenario's time: +10ms gives
    // 00:00:00.010, whatever the clock of the machine says.
    EXPECT_EQ(capture.str(), "01-01 00:00:00.010     1     1 D VelPerfCtrl: PerfController: Enrolling session - 7 for "
                             "perfController analysis\n");
}

}  // namespace
}  // namespace vel::replay
