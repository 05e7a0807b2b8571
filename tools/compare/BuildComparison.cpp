/*
 * Plays each scenario through two builds by starting this same program twice, and reports where
 * their behaviour first parts. CompareBuilds checks both libraries and expands the inputs before
 * it plays anything; worker threads then take scenarios one by one and fill their results, which
 * the calling thread writes out in order once the workers are joined. For one scenario,
 * CompareScenario starts two Plays, reads both pipes in step through BehaviourReaders, and calls
 * Finish on each when the records are read. ScenarioResult joins the two outcomes and decides
 * between bad input, same and different.
 */
#include "BuildComparison.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "BehaviourRecord.h"
#include "Escape.h"
#include "LibraryChoice.h"
#include "TimelinePrinter.h"

namespace vel::compare {

namespace {

using cli::Printable;

// The option that makes a play write its record instead of the timeline; the tool's own.
constexpr char kRecordOption[] = "--play-record";
constexpr char kScenarioSuffix[] = ".scn";
// What a play wrote to its standard error is shown up to this much.
constexpr size_t kMaxErrorText = 1 << 14;

// One build as the plays use it.
struct Build {
    const char* name;  // "old", "new"
    std::string path;
    // The whole environment of the play: nothing of this process's own is added to it when the
    // play starts.
    std::vector<std::string> environment;
};

// What one play through one build came to.
struct Side {
    std::vector<ExpectationRecord> expectations;
    bool badInput = false;  // the play refused the scenario (status 2): errors says why
    std::string errors;
    std::string failure;    // the play failed (a crash, status 3, a broken record); empty when not
};

// One command at which the plays differ. The calls and the log lines are judged apart, so either
// pair of texts may be empty while the other is filled.
struct Divergence {
    timeline::TimeUs at = 0;
    uint32_t line = 0;
    std::string command;
    bool calls = false;  // the calls differ here (else only the lines)
    bool lines = false;
    std::optional<std::string> oldCall, newCall;  // the first pair that differs; none: no call there
    std::optional<std::string> oldLine, newLine;
    bool oldReached = true;  // false: that build's play ended before this command
    bool newReached = true;
};

struct ScenarioResult {
    std::string file;
    Side old, now;
    // callsSame and linesSame cover the whole scenario, and one differing command clears them for
    // good. first is set exactly when at least one of them is false.
    bool callsSame = true;
    bool linesSame = true;
    size_t commands = 0, calls = 0, lines = 0;  // of the old build's play
    std::optional<Divergence> first;
    size_t differingAfter = 0;  // commands that differ after the first divergence
    std::string problem;        // the scenario could not be compared at all

    bool BadInput() const { return !problem.empty() || old.badInput || now.badInput; }
    // Whether a play failed counts here, not how: two plays that both fail after equal records are
    // the same. Expectations take no part; they are only reported.
    bool Same() const { return callsSame && linesSame && old.failure.empty() == now.failure.empty(); }
};

// A play running: its record comes through a pipe, its standard error goes to a memory file.
class Play {
  public:
    Play() = default;
    ~Play() {
        if (mOut >= 0) close(mOut);
        if (mErr >= 0) close(mErr);
        // Only a play that was started and not finished is still held here, as the old build's is
        // when the new one's cannot be started. It is killed before the wait, which could
        // otherwise last as long as the play.
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            Reap();
        }
    }
    Play(const Play&) = delete;
    Play& operator=(const Play&) = delete;

    // Starts the play of scenario through build; empty when started, else why not.
    std::string Start(const Build& build, const std::string& scenario, const std::string& clientDir) {
        int pipeFds[2];
        // Close-on-exec matters because other workers start plays at the same time: a play of
        // theirs that inherited this write end would hold the pipe open, and the reader would not
        // see the end of the record.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("cannot make a pipe: ") + std::strerror(errno);
        mOut = pipeFds[0];
        // A second pipe would have to be drained while the play runs, or a play with much to say
        // would block on it. A memory file takes it all and is read after the end.
        mErr = memfd_create("vel_replay-play-errors", MFD_CLOEXEC);
        if (mErr < 0) {
            close(pipeFds[1]);
            return std::string("cannot make a file for the play's errors: ") + std::strerror(errno);
        }
        // The "--" keeps a scenario whose name begins with a dash from being taken for an option.
        std::vector<std::string> args = {"vel_replay", kRecordOption, "--client-dir", clientDir, "--", scenario};
        std::vector<char*> argv, envp;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // posix_spawn wants pointers to writable text, while the build is const and shared by the
        // workers, so each start makes its own copy. The pointers are taken once the vectors are
        // complete, and args and environment must outlive the call.
        std::vector<std::string> environment = build.environment;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The copies made by dup2 do not carry close-on-exec, so the play keeps its standard
        // output and error while the original descriptors close.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, mErr, STDERR_FILENO);
        // The play is this very program, whichever build it goes through; the two plays of a
        // scenario differ only in their environment.
        const int error = posix_spawn(&mPid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // Must happen whether or not the start succeeded: while this process holds a write end,
        // reading the pipe never comes to an end.
        close(pipeFds[1]);
        if (error != 0) {
            // The process id is not defined after a failed start, and the destructor would kill
            // whatever it named.
            mPid = 0;
            return std::string("cannot start a play: ") + std::strerror(error);
        }
        return {};
    }

    int RecordFd() const { return mOut; }

    // Waits for the play to end (its record read to the end) and files its outcome in side.
    void Finish(const BehaviourReader& reader, Side& side) {
        // Closed before the wait: if the reader stopped early at a malformed line, a play still
        // writing would block on a full pipe and the wait would never return. With the read end
        // gone its write fails instead.
        close(mOut);
        mOut = -1;
        const int status = Reap();
        side.expectations = reader.Expectations();
        side.errors = ErrorText();
        // The order decides which reason is given: refused input first, then a signal, then a
        // status above 2, and a broken record only when the play itself ended with 0 or 1. Status
        // 1 is therefore no failure of the play.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
            side.badInput = true;
        } else if (WIFSIGNALED(status)) {
            side.failure = std::string("the play was ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                           strsignal(WTERMSIG(status)) + ")";
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) > 2) {
            side.failure = "the play failed: " + LastLine(side.errors);
        } else if (!reader.Problem().empty()) {
            side.failure = "the play's record is broken: " + reader.Problem();
        }
    }

  private:
    int Reap() {
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        // Once waited for, the id may be given to another process, so it is forgotten and the
        // destructor sends no signal to it.
        mPid = 0;
        return status;
    }

    std::string ErrorText() const {
        std::string text;
        char block[4096];
        for (off_t at = 0; text.size() < kMaxErrorText;) {
            // The descriptor shares its file position with the play, whose writes have moved it,
            // so the text is read from explicit offsets starting at 0.
            const ssize_t got = pread(mErr, block, sizeof(block), at);
            if (got <= 0) break;
            text.append(block, static_cast<size_t>(got));
            at += got;
        }
        return text;
    }

    // Line ends at the end are cut first, so "a\nb\n" gives "b" and not an empty text.
    static std::string LastLine(const std::string& text) {
        std::string trimmed = text;
        while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
        const size_t from = trimmed.rfind('\n');
        return from == std::string::npos ? trimmed : trimmed.substr(from + 1);
    }

    pid_t mPid = 0;
    int mOut = -1;
    int mErr = -1;
};

// The first item where two lists differ: none when they are the same; a side without it: nullopt.
bool FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b,
                     std::optional<std::string>& fromA, std::optional<std::string>& fromB) {
    // Equal lists leave both outputs untouched. {x, y} against {x, z, w} gives y and z; {x}
    // against {x, y} gives nothing for the first and y for the second.
    if (a == b) return false;
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    if (i < a.size()) fromA = a[i];
    if (i < b.size()) fromB = b[i];
    return true;
}

// Plays the scenario through both builds at once and compares their records a command at a time.
ScenarioResult CompareScenario(const std::string& file, const Build& oldBuild, const Build& newBuild,
                               const std::string& clientDir) {
    ScenarioResult result;
    result.file = file;
    // Both are declared before the first start, so every return below ends and reaps whichever
    // play is running.
    Play oldPlay, newPlay;
    if (std::string why = oldPlay.Start(oldBuild, file, clientDir); !why.empty()) {
        result.problem = why;
        return result;
    }
    if (std::string why = newPlay.Start(newBuild, file, clientDir); !why.empty()) {
        result.problem = why;
        return result;
    }
    BehaviourReader oldReader(oldPlay.RecordFd()), newReader(newPlay.RecordFd());
    CommandRecord a, b;
    for (;;) {
        // Both readers advance in every round, even when one has ended, so the records stay paired
        // by position. A play that runs ahead waits on its full pipe until its record is read.
        const bool hasOld = oldReader.Next(a);
        const bool hasNew = newReader.Next(b);
        if (!hasOld && !hasNew) break;
        ++result.commands;
        if (hasOld) {
            result.calls += a.calls.size();
            result.lines += a.logs.size();
        }
        // The command is named from the old play while it lasts. If that one ended early, the new
        // play's record says where the comparison stands.
        const CommandRecord& where = hasOld ? a : b;
        Divergence here{where.at, where.line, where.command, false, false, {}, {}, {}, {}, hasOld, hasNew};
        // A play that ended early differs from the other in every command it did not reach.
        const bool bothRan = hasOld && hasNew && a.line == b.line && a.command == b.command;
        // FirstDifference stands first so that it is run and fills the two texts even when the
        // plays have already parted. With unpaired commands calls is true although both lists may
        // be equal, and the texts then stay empty.
        here.calls = FirstDifference(a.calls, b.calls, here.oldCall, here.newCall) || !bothRan;
        here.lines = FirstDifference(a.logs, b.logs, here.oldLine, here.newLine) || !bothRan;
        if (!here.calls && !here.lines) continue;
        result.callsSame = result.callsSame && !here.calls;
        result.linesSame = result.linesSame && !here.lines;
        // Only the first divergence is kept in full. If commands 3, 5 and 9 differ, first
        // describes 3 and differingAfter ends at 2.
        if (result.first) ++result.differingAfter;
        else result.first = here;
    }
    // Finish waits for its play to exit, so it comes after both records have been read; waiting
    // earlier could hang on a play blocked by a full pipe.
    oldPlay.Finish(oldReader, result.old);
    newPlay.Finish(newReader, result.now);
    return result;
}

// The scenarios an input names: itself, or a folder's *.scn files by name. Empty when well; else why.
std::string Expand(const std::string& input, std::vector<std::string>& scenarios) {
    if (input == "-") return "standard input cannot be played twice; name a file";
    struct stat info{};
    // A missing file, and an empty name too, goes on as a scenario. This also means that input is
    // not empty where its last character is looked at below.
    if (stat(input.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        scenarios.push_back(input);  // the play says what is wrong with it, as a play of it alone would
        return {};
    }
    DIR* folder = opendir(input.c_str());
    if (folder == nullptr) return std::string("cannot read the folder: ") + std::strerror(errno);
    std::vector<std::string> names;
    const std::string suffix = kScenarioSuffix;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        // The name must be longer than the suffix, and hidden files are left out, so ".scn" and
        // ".a.scn" are both passed over.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            name[0] != '.')
            names.push_back(name);
    }
    closedir(folder);
    // readdir promises no order; sorting keeps the report the same from run to run.
    std::sort(names.begin(), names.end());
    if (names.empty()) return "no scenario (*.scn) in the folder";
    const std::string prefix = input.back() == '/' ? input : input + "/";
    for (const std::string& name : names) scenarios.push_back(prefix + name);
    return {};
}

size_t Held(const Side& side) {
    return static_cast<size_t>(std::count_if(side.expectations.begin(), side.expectations.end(),
                                             [](const ExpectationRecord& e) { return e.held; }));
}

std::string Tally(const Side& side) {
    std::string text = std::to_string(Held(side)) + " of " + std::to_string(side.expectations.size());
    std::string failed;
    for (const ExpectationRecord& e : side.expectations)
        if (!e.held) failed += (failed.empty() ? "" : ", ") + std::to_string(e.line);
    // A comma in the list means more than one line failed, which selects the plural.
    if (!failed.empty()) text += " (failed: line" + std::string(failed.find(',') != std::string::npos ? "s " : " ") + failed + ")";
    return text;
}

std::string Plural(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

constexpr char kNotReached[] = "(the play ended before this command)";

// Not reaching the command is tested first, because the item is then empty as well and would read
// as if the play had made no call there.
std::string Shown(const std::optional<std::string>& item, bool reached, const char* none) {
    return !reached ? std::string(kNotReached) : item ? Printable(*item) : std::string(none);
}

void WriteText(const ScenarioResult& r, std::ostream& out, std::ostream& err) {
    const std::string file = Printable(r.file);
    if (r.BadInput()) {
        // When both plays refused the scenario, only the old build's messages are shown.
        const Side& bad = r.old.badInput ? r.old : r.now;
        if (!r.problem.empty()) err << file << ": " << r.problem << "\n";
        else err << bad.errors;
        out << file << ": not compared (bad input)\n";
        return;
    }
    const std::string expectations = "expectations held: old " + Tally(r.old) + ", new " + Tally(r.now);
    if (r.Same()) {
        out << file << ": same: " << Plural(r.commands, "command", "commands") << ", "
            << Plural(r.calls, "call", "calls") << ", " << Plural(r.lines, "line", "lines") << "; " << expectations
            << "\n";
    } else {
        // The last case is left when calls and lines agree and just one play failed. No divergence
        // was recorded then, so the line ends without a place.
        const char* what = !r.callsSame && !r.linesSame ? "the calls and the lines"
                           : !r.callsSame              ? "the calls"
                           : !r.linesSame              ? "the lines"
                                                       : "how the plays ended";
        out << file << ": differs in " << what;
        if (r.first) {
            const Divergence& d = *r.first;
            out << ", first at " << timeline::FormatVirtualTime(d.at) << ", line " << d.line << ": "
                << Printable(d.command) << "\n";
            if (d.calls) {
                out << "  call  old: " << Shown(d.oldCall, d.oldReached, "(no call)") << "\n";
                out << "        new: " << Shown(d.newCall, d.newReached, "(no call)") << "\n";
            }
            if (d.lines) {
                out << "  line  old: " << Shown(d.oldLine, d.oldReached, "(no line)") << "\n";
                out << "        new: " << Shown(d.newLine, d.newReached, "(no line)") << "\n";
            }
            out << "  after it: " << Plural(r.differingAfter, "more command differs", "more commands differ") << "\n";
        } else {
            out << "\n";
        }
        out << "  " << expectations << "\n";
    }
    // Failures are listed under a "same" result too, since two plays that both failed can count as
    // the same.
    for (const auto& [name, side] : {std::pair<const char*, const Side*>{"old", &r.old}, {"new", &r.now}})
        if (!side->failure.empty()) out << "  " << name << ": " << Printable(side->failure) << "\n";
}

nlohmann::json SideJson(const Side& side) {
    nlohmann::json failed = nlohmann::json::array();
    for (const ExpectationRecord& e : side.expectations)
        if (!e.held) failed.push_back({{"line", e.line}, {"expectation", e.text}, {"why", e.why}});
    nlohmann::json json = {{"held", Held(side)}, {"checked", side.expectations.size()}, {"failed", failed}};
    json["play_failed"] = side.failure.empty() ? nlohmann::json(nullptr) : nlohmann::json(side.failure);
    return json;
}

nlohmann::json Item(const std::optional<std::string>& item) {
    return item ? nlohmann::json(*item) : nlohmann::json(nullptr);
}

// Gives the outcome as one JSON object on one line per scenario. Bad input carries its messages
// and no comparison fields, so result has to be looked at first.
void WriteJson(const ScenarioResult& r, std::ostream& out, std::ostream& err) {
    nlohmann::json json = {{"scenario", r.file}};
    if (r.BadInput()) {
        const Side& bad = r.old.badInput ? r.old : r.now;
        // The play's messages are escaped already, each line as the tool writes every message.
        const std::string why = !r.problem.empty() ? Printable(r.file) + ": " + r.problem + "\n" : bad.errors;
        // The messages go to the error stream as well as into the object, so they are seen even
        // when the output is sent to a file.
        err << why;
        json["result"] = "bad input";
        json["errors"] = why;
    } else {
        json["result"] = r.Same() ? "same" : "differs";
        json["calls_same"] = r.callsSame;
        json["lines_same"] = r.linesSame;
        json["commands"] = r.commands;
        json["calls"] = r.calls;
        json["lines"] = r.lines;
        if (r.first) {
            const Divergence& d = *r.first;
            // A null call or line has several meanings: no difference of that kind, no item on
            // that side, or a play that had ended. calls_differ, lines_differ and reached tell
            // them apart.
            json["first_divergence"] = {
                    {"at_us", d.at}, {"time", timeline::FormatVirtualTime(d.at)}, {"line", d.line},
                    {"command", d.command}, {"calls_differ", d.calls}, {"lines_differ", d.lines},
                    {"old", {{"reached", d.oldReached}, {"call", Item(d.oldCall)}, {"line", Item(d.oldLine)}}},
                    {"new", {{"reached", d.newReached}, {"call", Item(d.newCall)}, {"line", Item(d.newLine)}}}};
        } else {
            json["first_divergence"] = nullptr;
        }
        json["differences_after"] = r.differingAfter;
        json["expectations"] = {{"old", SideJson(r.old)}, {"new", SideJson(r.now)}};
    }
    // A text that is not UTF-8 is shown with U+FFFD rather than making the record unreadable.
    out << json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace

int CompareBuilds(const BuildComparisonRequest& request, std::ostream& out, std::ostream& err) {
    Build oldBuild{"old", {}, {}}, newBuild{"new", {}, {}};
    bool refused = false;
    for (auto [build, path] : {std::pair<Build*, const std::string*>{&oldBuild, &request.oldBuild},
                               {&newBuild, &request.newBuild}}) {
        if (std::string why = CheckLibrary(*path, build->path); !why.empty()) {
            err << Printable(*path) << ": the " << build->name << " build is refused: " << why << "\n";
            // The loop goes on after a refusal, and the inputs are still expanded, so one run
            // reports everything that stands in the way before it gives up.
            refused = true;
            continue;
        }
        build->environment = EnvironmentFor(build->path);
    }
    std::vector<std::string> scenarios;
    for (const std::string& input : request.inputs) {
        if (std::string why = Expand(input, scenarios); !why.empty()) {
            err << Printable(input) << ": " << why << "\n";
            refused = true;
        }
    }
    if (refused) {
        err << "nothing compared\n";
        return kExitBadInput;
    }

    // Each scenario is two processes; the scenarios are compared a few at a time, reported in order.
    std::vector<ScenarioResult> results(scenarios.size());
    // hardware_concurrency may return 0 when the count is not known. With 8 cores and 10 scenarios
    // this gives 4 workers; with 0 it gives 1, and there are never more workers than scenarios.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>(scenarios.size(), std::max(1u, cores / 2));
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i)
        threads.emplace_back([&] {
            // The atomic counter hands each index to one worker, and results already has its full
            // size, so every worker writes its own element and no lock is needed.
            for (size_t at = next++; at < scenarios.size(); at = next++)
                results[at] = CompareScenario(scenarios[at], oldBuild, newBuild, request.clientDir);
        });
    // Everything the workers hold by reference lives in this function, and results may be read
    // only after all of them have ended.
    for (std::thread& thread : threads) thread.join();

    size_t differ = 0, bad = 0;
    for (const ScenarioResult& result : results) {
        if (request.json) WriteJson(result, out, err);
        else WriteText(result, out, err);
        if (result.BadInput()) ++bad;
        else if (!result.Same()) ++differ;
    }
    if (!request.json) {
        out << Plural(results.size(), "scenario", "scenarios") << ": " << differ << " differ, "
            << results.size() - differ - bad << " same";
        if (bad != 0) out << ", " << bad << " not compared";
        out << "\n";
    }
    // Bad input outranks a difference: with one scenario refused and another differing, the status
    // is kExitBadInput.
    if (bad != 0) return kExitBadInput;
    return differ != 0 ? kExitDiffers : kExitSame;
}

}  // namespace vel::compare
