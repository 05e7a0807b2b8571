// Both tools under every condition an output file can meet, run as a user runs them: a file-size
// limit, a full device, a signal in the middle of the run, two runs writing one file at once, a
// FIFO, an input that cannot be read. In each, the old file is intact or the new one whole, no
// temporary file is left, and the message and the status say what happened.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ToolRun.h"

namespace {

const std::string kReplay = VEL_REPLAY_TOOL;
const std::string kLogcat = VEL_LOGCAT_TOOL;
const std::string kExample = std::string(VEL_EXAMPLES_DIR) + "/uhd_240fps.scn";
const std::string kCapture = std::string(VEL_EXAMPLES_DIR) + "/captures/two_processes.txt";
const std::string kZip = std::string(VEL_EXAMPLES_DIR) + "/captures/bugreport.zip";
constexpr char kOld[] = "the old file, which a failed run must leave as it is\n";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// How a child is run: its arguments, where its standard streams go, and a file-size limit.
struct Launch {
    std::vector<std::string> args;
    std::string stdinFile;          // empty: /dev/null
    int stdinFd = -1;               // a pipe's end instead
    std::string stdoutFile;         // empty: /dev/null
    int stdoutFd = -1;              // a pipe's end instead
    bool stdoutClosed = false;      // no standard output at all
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

struct Child {
    pid_t pid = -1;
    std::string err;  // the file its standard error goes to
};

Child Start(const Launch& run, const std::string& errFile) {
    Child child;
    child.err = errFile;
    child.pid = fork();
    if (child.pid == 0) {
        const int in = run.stdinFd >= 0 ? run.stdinFd
                                         : open(run.stdinFile.empty() ? "/dev/null" : run.stdinFile.c_str(), O_RDONLY);
        const int out = run.stdoutFd >= 0 ? run.stdoutFd
                                           : open(run.stdoutFile.empty() ? "/dev/null" : run.stdoutFile.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (run.stdoutClosed) close(1);
        // Only the three streams: the writing end of a pipe held here would keep its input open.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        const rlimit limit{run.fileSizeLimit, run.fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        std::vector<char*> argv;
        for (const std::string& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

int Wait(const Child& child) {
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The names in a folder other than the files a test put there itself.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The temporary files in a folder: the names that start with "." and hold the output's name.
std::vector<std::string> Temporaries(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    for (const std::string& entry : Names(dir))
        if (entry.size() > name.size() + 1 && entry[0] == '.' && entry.compare(1, name.size(), name) == 0)
            found.push_back(entry);
    return found;
}

// Waits until count temporary files of name are in dir, or 30 s have passed.
bool AwaitTemporaries(const std::string& dir, const std::string& name, size_t count) {
    for (int i = 0; i < 3000; ++i) {
        if (Temporaries(dir, name).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A scenario long enough that its timeline fills a pipe nobody reads: the run then waits on its
// standard output in the middle, with its outputs being written.
std::string LongScenario(int changes) {
    std::ostringstream text;
    text << "client full\nloglevel 0x3\nat 0s dec = Create(\"c2.vel.hevc.decoder\", 1, 7, true)\n"
         << "+10ms dec.onStarted(3840, 2160, false, false)\n";
    for (int i = 0; i < changes; ++i) text << "+10ms dec.onFPSChange(" << (i % 2 == 0 ? 240 : 30) << ")\n";
    text << "+10ms dec.onStopped()\n";
    return text.str();
}

// A capture as long: a controller created and bound again and again.
std::string LongCapture(int instances) {
    std::ostringstream text;
    for (int i = 0; i < instances; ++i) {
        char time[32];
        std::snprintf(time, sizeof time, "12-22 21:%02d:%02d.%03d", (i / 60000) % 60, (i / 1000) % 60, i % 1000);
        text << time << "  1834  1834 D VelPerfCtrl: Perf Hint Init\n"
             << time << "  1834  1834 D VelPerfCtrl: Perf Control is enabled\n";
    }
    return text.str();
}

bool IsJson(const std::string& text) { return !nlohmann::json::parse(text, nullptr, false).is_discarded(); }

class OutputConditionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(mScratch.Path().empty()) << "no folder under the temporary directory";
        mDir = mScratch.Path().string();
    }
    std::string Path(const std::string& name) const { return mDir + "/" + name; }

    vel::test::ScratchFolder mScratch{"vel_outputs_test_"};
    std::string mDir;
};

// The command of each tool that writes the output named "out" in the folder, with its input.
struct Tool {
    const char* name;
    std::vector<std::string> args;  // "OUT" stands for the output's path
    std::string input;              // given as the input file, when not empty
};

std::vector<std::string> With(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> result;
    for (const std::string& arg : args) result.push_back(arg == "OUT" ? out : arg);
    return result;
}

// Every output of both tools; each must come out whole or leave the old file as it was.
const std::vector<Tool>& Outputs() {
    static const std::vector<Tool> tools = {
            {"vel_replay --trace (JSON)", {kReplay, "--client-dir", VEL_CLIENT_DIR, "--trace", "OUT", kExample}, {}},
            {"vel_replay --trace (protobuf)",
             {kReplay, "--client-dir", VEL_CLIENT_DIR, "--trace-format", "proto", "--trace", "OUT", kExample},
             {}},
            {"vel_replay --logcat", {kReplay, "--client-dir", VEL_CLIENT_DIR, "--logcat", "OUT", kExample}, {}},
            {"vel_logcat --trace (JSON)", {kLogcat, "--trace", "OUT", kCapture}, {}},
            {"vel_logcat --trace (protobuf)", {kLogcat, "--trace-format", "proto", "--trace", "OUT", kCapture}, {}},
            {"vel_logcat --trace of a bugreport zip", {kLogcat, "--trace", "OUT", kZip}, {}},
            {"vel_logcat --scenario", {kLogcat, "--pid", "1834", "--scenario", "OUT", kCapture}, {}},
    };
    return tools;
}

TEST_F(OutputConditionsTest, AFileSizeLimitIsToldAndLeavesTheOldFileAndNoPartOfTheNew) {
    for (const Tool& tool : Outputs()) {
        SCOPED_TRACE(tool.name);
        const std::string out = Path("out");
        WriteFile(out, kOld);
        Launch run;
        run.args = With(tool.args, out);
        // Above the old file's size, below every output's.
        run.fileSizeLimit = 200;
        const int status = Wait(Start(run, Path("err")));
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(ReadFile(Path("err")).find("out: cannot write the "), std::string::npos) << ReadFile(Path("err"));
        EXPECT_NE(ReadFile(Path("err")).find(": File too large"), std::string::npos) << ReadFile(Path("err"));
        EXPECT_EQ(ReadFile(out), kOld);
        EXPECT_EQ(Names(mDir), (std::vector<std::string>{"err", "out"}));
    }
}

TEST_F(OutputConditionsTest, AFileSizeLimitOnTheCopiesAndOnStandardOutputIsTold) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string input;  // standard input
        bool toFile;        // standard output redirected to a file
        const char* message;
    };
    WriteFile(Path("long.scn"), LongScenario(2000));
    const std::vector<Row> rows = {
            {"vel_replay -'s copy of a long scenario on a pipe",
             {kReplay, "--client-dir", VEL_CLIENT_DIR, "-"},
             ReadFile(Path("long.scn")),
             false,
             "<stdin>: cannot keep the input for playing: File too large"},
            {"vel_logcat's copy of a zip on a pipe",
             {kLogcat, "-"},
             ReadFile(kZip),
             false,
             "<stdin>: cannot keep the zip from the pipe in a temporary file: File too large"},
            {"vel_replay's standard output to a file",
             {kReplay, "--client-dir", VEL_CLIENT_DIR, kExample},
             {},
             true,
             "vel_replay: error: cannot write standard output: File too large"},
            {"vel_logcat's standard output to a file",
             {kLogcat, kCapture},
             {},
             true,
             "vel_logcat: error: cannot write standard output: File too large"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        Launch run;
        run.args = row.args;
        run.stdinFd = feed[0];
        if (row.toFile) run.stdoutFile = Path("stdout");
        run.fileSizeLimit = 1024;
        const Child child = Start(run, Path("err"));
        close(feed[0]);
        // The child may stop reading at its limit: a closed pipe is no failure of the test.
        signal(SIGPIPE, SIG_IGN);
        for (size_t at = 0; at < row.input.size();) {
            const ssize_t wrote = write(feed[1], row.input.data() + at, row.input.size() - at);
            if (wrote <= 0) break;
            at += static_cast<size_t>(wrote);
        }
        close(feed[1]);
        const int status = Wait(child);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(ReadFile(Path("err")).find(row.message), std::string::npos) << ReadFile(Path("err"));
    }
}

TEST_F(OutputConditionsTest, AFullDeviceIsToldWhenItIsWanted) {
    // /dev/full is a device: refused as an output unless asked for, then its failure is told.
    for (const Tool& tool : Outputs()) {
        SCOPED_TRACE(tool.name);
        for (const bool wanted : {false, true}) {
            Launch run;
            run.args = With(tool.args, "/dev/full");
            if (wanted) run.args.insert(run.args.begin() + 1, "--special-output");
            const int status = Wait(Start(run, Path("err")));
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 2);
            const std::string err = ReadFile(Path("err"));
            EXPECT_NE(err.find(wanted ? "/dev/full: cannot write the " : "it is a device"), std::string::npos) << err;
            if (wanted) {
                EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
            }
        }
    }
}

TEST_F(OutputConditionsTest, AnOutputToDevNullIsWrittenAsBefore) {
    for (const Tool& tool : Outputs()) {
        SCOPED_TRACE(tool.name);
        Launch run;
        run.args = With(tool.args, "/dev/null");
        const int status = Wait(Start(run, Path("err")));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(Path("err"));
    }
}

TEST_F(OutputConditionsTest, AFifoIsRefusedAtOnceUnlessItIsWantedThenWrittenWhole) {
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const Tool& tool : Outputs()) {
        SCOPED_TRACE(tool.name);
        Launch run;
        run.args = With(tool.args, fifo);
        // Nobody reads the FIFO: without the refusal the run would wait for ever (ctest's timeout).
        const int refused = Wait(Start(run, Path("err")));
        ASSERT_TRUE(WIFEXITED(refused));
        EXPECT_EQ(WEXITSTATUS(refused), 2);
        EXPECT_NE(ReadFile(Path("err")).find("fifo: cannot write the "), std::string::npos) << ReadFile(Path("err"));
        EXPECT_NE(ReadFile(Path("err")).find("it is a FIFO"), std::string::npos);

        run.args.insert(run.args.begin() + 1, "--special-output");
        const Child child = Start(run, Path("err"));
        const std::string written = ReadFile(fifo);  // opens for reading: the run goes on
        const int status = Wait(child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(Path("err"));
        EXPECT_FALSE(written.empty());
        if (std::string(tool.name).find("JSON") != std::string::npos) {
            EXPECT_TRUE(IsJson(written));
        }
    }
}

TEST_F(OutputConditionsTest, AnInputThatCannotBeReadLeavesTheOldFile) {
    for (const Tool& tool : Outputs()) {
        SCOPED_TRACE(tool.name);
        const std::string out = Path("out");
        WriteFile(out, kOld);
        Launch run;
        run.args = With(tool.args, out);
        run.args.back() = Path("missing");  // the scenario or the capture
        const int status = Wait(Start(run, Path("err")));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(ReadFile(Path("err")).find("missing: cannot "), std::string::npos) << ReadFile(Path("err"));
        EXPECT_EQ(ReadFile(out), kOld);
        EXPECT_EQ(Names(mDir), (std::vector<std::string>{"err", "out"}));
    }
    // One capture read, the next not: no trace of part of the input stands for the whole.
    const std::string out = Path("out");
    WriteFile(out, kOld);
    Launch run;
    run.args = {kLogcat, "--trace", out, kCapture, Path("missing")};
    const int status = Wait(Start(run, Path("err")));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(ReadFile(Path("err")).find("out: the trace is not written (a capture could not be read)"),
              std::string::npos)
            << ReadFile(Path("err"));
    EXPECT_EQ(ReadFile(out), kOld);
}

// With standard output closed, the next file a tool opens takes its number: an output there would
// receive the timeline and the summary. Each output stays only itself, and the closed standard
// output is told.
TEST_F(OutputConditionsTest, AClosedStandardOutputNeverLandsInAnOutput) {
    for (const Tool& tool : Outputs()) {
        SCOPED_TRACE(tool.name);
        const std::string out = Path("out");
        Launch run;
        run.args = With(tool.args, out);
        run.stdoutClosed = true;
        const int status = Wait(Start(run, Path("err")));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(ReadFile(Path("err")).find("cannot write standard output: Bad file descriptor"), std::string::npos)
                << ReadFile(Path("err"));
        const std::string written = ReadFile(out);
        for (const char* printed : {"summary of ", "     | ", "wrote "})
            EXPECT_EQ(written.find(printed), std::string::npos) << printed << " in the output";
        if (std::string(tool.name).find("JSON") != std::string::npos) {
            EXPECT_TRUE(IsJson(written));
        }
    }
    // A zip on a pipe is copied to a temporary file first: the copy is not standard output either.
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    Launch run;
    run.args = {kLogcat, "--trace", Path("zip.json"), "-"};
    run.stdinFd = feed[0];
    run.stdoutClosed = true;
    const Child child = Start(run, Path("err"));
    close(feed[0]);
    const std::string zip = ReadFile(kZip);
    ASSERT_EQ(write(feed[1], zip.data(), zip.size()), static_cast<ssize_t>(zip.size()));
    close(feed[1]);
    const int status = Wait(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(ReadFile(Path("err")), "vel_logcat: error: cannot write standard output: Bad file descriptor\n");
    EXPECT_TRUE(IsJson(ReadFile(Path("zip.json"))));
}

// A run stopped while it waits on a full pipe, its output half written: a signal that ends the
// tool removes the temporary file, and the old file stays.
TEST_F(OutputConditionsTest, ASignalInTheMiddleOfTheRunLeavesTheOldFileAndNoPartOfTheNew) {
    WriteFile(Path("long.scn"), LongScenario(4000));
    WriteFile(Path("long.txt"), LongCapture(4000));
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int signal;
    };
    const std::vector<Row> rows = {
            {"vel_replay --trace, SIGTERM", {kReplay, "--client-dir", VEL_CLIENT_DIR, "--trace", "OUT", Path("long.scn")}, SIGTERM},
            {"vel_replay --logcat, SIGINT", {kReplay, "--client-dir", VEL_CLIENT_DIR, "--logcat", "OUT", Path("long.scn")}, SIGINT},
            {"vel_replay --trace, SIGHUP", {kReplay, "--client-dir", VEL_CLIENT_DIR, "--trace", "OUT", Path("long.scn")}, SIGHUP},
            {"vel_logcat --trace, SIGHUP", {kLogcat, "--trace", "OUT", Path("long.txt")}, SIGHUP},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = Path("out");
        WriteFile(out, kOld);
        int stdoutPipe[2];
        ASSERT_EQ(pipe(stdoutPipe), 0);
        Launch run;
        run.args = With(row.args, out);
        run.stdoutFd = stdoutPipe[1];
        const Child child = Start(run, Path("err"));
        close(stdoutPipe[1]);
        EXPECT_TRUE(AwaitTemporaries(mDir, "out", 1)) << "no temporary file beside the output";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pipe fills: the run waits
        kill(child.pid, row.signal);
        const int status = Wait(child);
        close(stdoutPipe[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), row.signal);
        EXPECT_EQ(ReadFile(out), kOld);
        EXPECT_EQ(Temporaries(mDir, "out"), std::vector<std::string>{});
    }
}

// A live read ended by SIGINT or SIGTERM ends in a summary: its trace is whole, of the lines read.
TEST_F(OutputConditionsTest, AnInterruptedLiveReadWritesAWholeTraceOfWhatWasRead) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const std::string out = Path("live.json");
        WriteFile(out, kOld);
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        Launch run;
        run.args = {kLogcat, "--trace", out, "-"};
        run.stdinFd = feed[0];
        const Child child = Start(run, Path("err"));
        close(feed[0]);
        const std::string lines = LongCapture(3);
        ASSERT_EQ(write(feed[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        EXPECT_TRUE(AwaitTemporaries(mDir, "live.json", 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(child.pid, signal);
        const int status = Wait(child);
        close(feed[1]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(Path("err"));
        const std::string trace = ReadFile(out);
        EXPECT_TRUE(IsJson(trace)) << trace.substr(0, 200);
        EXPECT_NE(trace.find("controller created"), std::string::npos);
        EXPECT_EQ(Temporaries(mDir, "live.json"), std::vector<std::string>{});
    }
}

// Two runs write one file at once, both in the middle of it: the file is then one of the two
// outputs whole, never a mix.
TEST_F(OutputConditionsTest, TwoWritersOfOneFileLeaveOneWholeFile) {
    WriteFile(Path("a.scn"), LongScenario(3000));
    WriteFile(Path("b.scn"), LongScenario(3001));
    WriteFile(Path("a.txt"), LongCapture(3000));
    WriteFile(Path("b.txt"), LongCapture(3001));
    struct Row {
        const char* name;
        std::vector<std::string> first, second;
    };
    const std::vector<Row> rows = {
            {"vel_replay and vel_replay",
             {kReplay, "--client-dir", VEL_CLIENT_DIR, "--trace", "OUT", Path("a.scn")},
             {kReplay, "--client-dir", VEL_CLIENT_DIR, "--trace", "OUT", Path("b.scn")}},
            {"vel_replay and vel_logcat",
             {kReplay, "--client-dir", VEL_CLIENT_DIR, "--trace", "OUT", Path("a.scn")},
             {kLogcat, "--trace", "OUT", Path("b.txt")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // What each writes alone.
        std::vector<std::string> alone;
        for (const auto& args : {row.first, row.second}) {
            Launch run;
            run.args = With(args, Path("alone.json"));
            ASSERT_EQ(Wait(Start(run, Path("err"))), 0) << ReadFile(Path("err"));
            alone.push_back(ReadFile(Path("alone.json")));
        }
        ASSERT_NE(alone[0], alone[1]);
        const std::string out = Path("out.json");
        WriteFile(out, kOld);
        std::vector<Child> children;
        std::vector<int> readers;
        for (const auto& args : {row.first, row.second}) {
            int stdoutPipe[2];
            ASSERT_EQ(pipe(stdoutPipe), 0);
            Launch run;
            run.args = With(args, out);
            run.stdoutFd = stdoutPipe[1];
            children.push_back(Start(run, Path(children.empty() ? "err1" : "err2")));
            close(stdoutPipe[1]);
            readers.push_back(stdoutPipe[0]);
        }
        // Both are writing the file, and both wait on their standard output.
        EXPECT_TRUE(AwaitTemporaries(mDir, "out.json", 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<std::thread> drains;
        for (const int fd : readers)
            drains.emplace_back([fd] {
                char buffer[65536];
                while (read(fd, buffer, sizeof buffer) > 0) {
                }
                close(fd);
            });
        for (const Child& child : children) EXPECT_EQ(Wait(child), 0);
        for (std::thread& drain : drains) drain.join();
        const std::string result = ReadFile(out);
        EXPECT_TRUE(result == alone[0] || result == alone[1]) << "a mix of " << result.size() << " bytes";
        EXPECT_EQ(Temporaries(mDir, "out.json"), std::vector<std::string>{});
    }
}

}  // namespace
