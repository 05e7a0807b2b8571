/*
 * Turns the command line of vel_logcat into one of three jobs: reading captures into a timeline,
 * summaries and an optional trace, writing a scenario, or comparing two sets of runs. The parser
 * fills one Request, which is checked for options that do not go together, here or in the job
 * itself, before a capture is read. Numeric options stay text until their ranges have been
 * checked, and only then become numbers. While captures are read, a stop signal ends the input
 * rather than the process, so what was gathered is still printed. Each job hands back the exit
 * status, with refusals told on standard error.
 */
#include "LogcatCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "CaptureComparison.h"
#include "CaptureSource.h"
#include "CommandLine.h"
#include "Escape.h"
#include "OutputFile.h"
#include "LogcatRun.h"
#include "ScenarioCommand.h"
#include "TimelinePrinter.h"
#include "ToolFiles.h"

#ifndef VEL_VERSION
#error "VEL_VERSION must be the project's version"
#endif

namespace vel::logcat {

namespace {

using cli::Printable;

constexpr const char* kProgram = "vel_logcat";
// The numeric options and their ranges, checked before the parser runs.
const cli::NumberRule kMaxBytes{"--max-bytes", 1, UINT64_MAX};
// The range starts at 1, which leaves 0 free to mean that --jobs was not given.
const cli::NumberRule kJobs{"--jobs", 1, 1024};
const cli::NumberRule kPid{"--pid", 1, INT32_MAX};
const cli::NumberRule kKeep{"--keep", 1, UINT64_MAX};
// Unlike the other rules this one admits 0, so whether a seed was given is told from its text
// being non-empty, not from its value.
const cli::NumberRule kSeed{"--seed", 0, UINT64_MAX};

// Callers first make sure the option was given, by its text or its count, so an absent option
// never turns into the fallback 0 here. The reason for a failed parse is dropped, since the same
// rule has already been applied to the same text.
uint64_t NumberOf(const std::string& text, const cli::NumberRule& rule) {
    std::string why;
    return cli::ParseNumber(text, rule, why).value_or(0);  // checked by UsageMistake already
}

// The type the language lets a signal handler write while ordinary code reads it. 0 means no
// signal arrived, as signal numbers are positive.
volatile std::sig_atomic_t gStopSignal = 0;

// The signal is recorded before the reads are ended, so code that resumes because its input
// stopped already finds the reason set. ReadCaptures looks at it once the results are out.
extern "C" void OnStopSignal(int signal) {
    gStopSignal = signal;
    StopReading();
}

// Called by ReadCaptures just before it starts reading, after the usage checks it makes itself;
// --compare and --scenario do not pass through here. The empty mask lets the other stop signal
// arrive while one is being handled, in which case the later store into gStopSignal stays.
void CatchStopSignals() {
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read waiting on a pipe returns
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Returns the trouble status so that a caller can refuse and leave in one statement. The reason
// may quote arguments as typed, hence Printable.
int UsageError(const std::string& why) {
    std::cerr << kProgram << ": error: " << Printable(why) << "\nRun '" << kProgram << " --help' for usage.\n";
    return kExitTrouble;
}

// A pipe, a terminal or another device: lines arrive as they are written, so the output follows.
bool IsLive(const std::string& capture) {
    struct stat info{};
    // Standard input is judged by its descriptor, since "-" names no file: with "vel_logcat - <
    // log.txt" the descriptor is a regular file and the run is not live, while "adb logcat |
    // vel_logcat -" gives a FIFO and is. stat follows symbolic links, so a link to a FIFO counts
    // as the FIFO. A capture that cannot be examined counts as not live, and nothing is reported
    // here.
    const int status = capture == "-" ? fstat(STDIN_FILENO, &info) : stat(capture.c_str(), &info);
    return status == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode));
}

// What one capture's run produced, held until its turn to be printed. A worker fills it and the
// printing thread empties it, both under the mutex in RunEach; done tells a finished run from a
// slot nobody has filled yet.
struct Result {
    std::string out, err;
    int status = kExitClean;
    bool done = false;
};

// One run per capture on a bounded number of workers; the results are printed in the captures'
// order as soon as each and all before it are done.
int RunEach(const std::vector<std::string>& captures, const RunOptions& options, unsigned jobs) {
    // Sized once, before a worker starts: the slots never move, and slot i belongs to captures[i]
    // whatever order the runs finish in.
    std::vector<Result> results(captures.size());
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic increment hands each index to exactly one worker. With three captures and two
        // workers, they take 0 and 1, the first to finish takes 2, and both leave when they draw 3
        // and 4. After a stop signal the remaining indices are still drawn, their input ending at
        // once, so the printing loop gets a result for each.
        for (size_t i = next++; i < captures.size(); i = next++) {
            // Streams of its own for each run keep the output of parallel runs from mixing. The
            // run itself happens without the lock, which is taken only to store the result.
            std::ostringstream out, err;
            // No trace file is passed, in keeping with --trace being refused together with --each.
            const int status = RunCaptures({captures[i]}, options, out, err, nullptr, {});
            const std::lock_guard<std::mutex> lock(mutex);
            results[i] = Result{out.str(), err.str(), status, true};
            ready.notify_all();
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < jobs; ++i) workers.emplace_back(work);
    int status = kExitClean;
    for (size_t i = 0; i < captures.size(); ++i) {
        Result result;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate is tested before waiting as well as after each wake-up, so a result
            // stored before this thread got here is not missed, and a wake-up for another capture
            // just waits again.
            ready.wait(lock, [&] { return results[i].done; });
            result = std::move(results[i]);
            results[i].out.clear();  // printed: keep nothing of it
        }
        // Printed after the lock is released, so a slow reader of standard output does not keep
        // workers from storing their results.
        std::cout << result.out;
        // Puts this capture's output ahead of its errors where both streams go to the same place,
        // and shows it without waiting for the next capture.
        std::cout.flush();
        std::cerr << result.err;
        // The highest status wins: runs ending in 0, 2 and 1 give 2.
        status = std::max(status, result.status);
    }
    // A thread object destroyed while still joinable ends the program, so every worker is joined
    // even though all results are already printed.
    for (std::thread& worker : workers) worker.join();
    return status;
}

// What the command line asks for, each option in its field.
struct Request {
    std::vector<std::string> captures;
    std::string traceFile, traceFormatName, scenarioFile;
    CaptureOptions readOptions;
    bool check = false, observersOnly = false, noSummary = false, noTimeline = false, json = false, each = false;
    bool minimal = false, compareSets = false, specialOutput = false;
    // The numbers as written, checked before the parser runs (see the NumberRules above).
    std::string maxBytes, jobsText, pidText, keepText, seedText;
    // The options whose being given matters, whatever their value.
    CLI::Option* observersFlag = nullptr;
    // The option pointers belong to the CLI::App and are null until DeclareOptions has run, so
    // they may be used only after that and while the app exists.
    CLI::Option* pidOption = nullptr;
    CLI::Option* keepOption = nullptr;
};

// Declares the options, in the order --help lists them, each into its field of request.
void DeclareOptions(CLI::App& app, Request& request) {
    app.set_version_flag("--version", std::string(kProgram) + " " + VEL_VERSION);
    app.add_option("capture", request.captures, "Captures to read, in order (- for standard input)")
            ->type_name("CAPTURE");
    app.add_flag("--check", request.check,
                 "Check the captures against the power-hint policy, allowing a direct call of any of the "
                 "controller's operations");
    request.observersFlag = app.add_flag("--observers-only", request.observersOnly,
                                         "With --check or --scenario: hold the captures against a controller driven "
                                         "through its observers only, as code that never calls the controller "
                                         "directly does (stricter)");
    app.add_option("--trace", request.traceFile,
                   "Write the captures as a trace for the Perfetto UI: Perfetto's protobuf format when FILE ends "
                   "in .pftrace or .perfetto-trace, trace-event JSON otherwise")
            ->type_name("FILE");
    app.add_option("--trace-format", request.traceFormatName, "Write the trace as json or proto, whatever its name")
            ->type_name("FORMAT");
    app.add_option("--entry", request.readOptions.entry,
                   "Read this entry of a zip capture alone (e.g. a Perfetto trace of a bugreport zip, under "
                   "FS/data/misc/perfetto-traces/) instead of its bugreport text")
            ->type_name("NAME");
    // The numeric options are bound to strings rather than integers, so the parser does no
    // conversion of its own; the rules passed to UsageMistake decide what is a valid number.
    app.add_option("--max-bytes", request.maxBytes,
                   "Stop with an error after N bytes of a capture's text (a device node such as /dev/zero "
                   "or /dev/urandom is otherwise read until it ends)")
            ->type_name("N");
    app.add_flag("--no-summary", request.noSummary, "Leave out the summary");
    app.add_flag("--no-timeline", request.noTimeline, "Leave out the line per event");
    app.add_flag("--json", request.json,
                 "Write the findings, each process's summary and the verdict as JSON Lines (one object a line)");
    app.add_flag("--each", request.each,
                 "Read and check each capture on its own, several at once; one result per capture, in order, "
                 "without the timeline");
    app.add_option("--jobs", request.jobsText,
                   "With --each: the most captures read at once, 1 to 1024 (default: the machine's cores)")
            ->type_name("N");
    app.add_option("--scenario", request.scenarioFile,
                   "Write a scenario that makes the library write this process's controller lines again "
                   "(vel_replay FILE plays it; exit 1 when none is found or the capture contradicts the policy)")
            ->type_name("FILE");
    request.pidOption =
            app.add_option("--pid", request.pidText, "With --scenario: the process to reproduce")->type_name("PID");
    app.add_flag("--minimal", request.minimal,
                 "With --scenario: the shortest scenario found that still writes the --keep line (or still fails "
                 "at the contradiction), by delta debugging over its steps");
    request.keepOption =
            app.add_option("--keep", request.keepText, "With --minimal: the capture line to keep")->type_name("LINE");
    app.add_flag("--compare", request.compareSets,
                 "Take BEFORE... -- AFTER..., one capture a run, and compare each figure of the two sets: the "
                 "difference of medians and whether it is beyond the runs' noise (exit 1 when one is)");
    app.add_option("--seed", request.seedText,
                   "With --compare: the seed of the bootstrap and the permutations (default: 1)")
            ->type_name("N");
    app.add_flag("--special-output", request.specialOutput,
                 "Write --trace or --scenario even to a FIFO or a device (they may wait for a reader); "
                 "otherwise only to a file or /dev/null");

    // For scripts/logcat.sh: the command line's operands, found as the tool reads it (see CommandLine.h).
    app.add_flag("--operands", "")->group("");
}

// Parses the command line into the options' fields. Nothing when a run follows; else the exit
// status of what was done instead: a usage error told, --help, --version or --operands printed.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
    cli::UsageRules rules;
    rules.numbers = {kMaxBytes, kJobs, kPid, kKeep, kSeed};
    // Runs on the raw arguments, ahead of both --operands and the parser, so a mistake found here
    // is told in this tool's own words and nothing has been filled in yet.
    if (const std::string mistake = cli::UsageMistake(app, argc, argv, rules); !mistake.empty())
        return UsageError(mistake);
    // Answered from argv without parsing, so request stays untouched and the status returned keeps
    // a run from following.
    if (cli::Given(argc, argv, "--operands")) {
        if (const int error = cli::PrintOperands(cli::Operands(app, argc, argv)); error != 0) {
            std::cerr << kProgram << ": error: cannot write standard output: " << std::strerror(error) << "\n";
            return kExitTrouble;
        }
        return 0;
    }
    // The order of the handlers matters: CLI11 derives its help and version signals from
    // ParseError, so the general handler placed first would report --help as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        // The message goes through UsageError instead of app.exit, so a parse failure ends with
        // kExitTrouble and not with one of CLI11's own error codes.
        return UsageError(error.what());
    }
    return std::nullopt;
}

// --compare: the captures before "--" are one set of runs, those after it the other.
int CompareSets(const Request& request, int argc, char** argv) {
    const std::vector<std::string>& captures = request.captures;
    // The arguments after "--" are the after set, every capture before it the before set.
    size_t afterCount = 0;
    // The parsed list no longer shows where "--" stood, so argv is walked again. For "--compare a
    // b -- c d" the walk counts two arguments after the dashes; of the four captures, the last two
    // are then the after set and the first two the before set.
    bool dashes = false;
    for (int i = 1; i < argc; ++i) {
        if (dashes) ++afterCount;
        else dashes = std::strcmp(argv[i], "--") == 0;
    }
    // Covers a missing "--", nothing after it, and nothing before it, where the after set would be
    // the whole list. Past this point both sets hold at least one capture, which the iterator
    // arithmetic below relies on.
    if (!dashes || afterCount == 0 || afterCount == captures.size())
        return UsageError("--compare needs BEFORE... -- AFTER..., at least one capture each side");
    if (request.each || !request.traceFile.empty() || !request.scenarioFile.empty() || request.check)
        return UsageError("--compare cannot be used with --each, --trace, --scenario or --check");
    if (std::find(captures.begin(), captures.end(), "-") != captures.end())
        return UsageError("--compare reads each capture as a run of its own; standard input cannot be one");
    compare::CaptureComparisonRequest comparison;
    comparison.before.assign(captures.begin(), captures.end() - static_cast<std::ptrdiff_t>(afterCount));
    comparison.after.assign(captures.end() - static_cast<std::ptrdiff_t>(afterCount), captures.end());
    comparison.json = request.json;
    // Without --seed the request keeps the default it was constructed with.
    if (!request.seedText.empty()) comparison.seed = NumberOf(request.seedText, kSeed);
    const int status = compare::CompareCaptures(comparison, std::cout, std::cerr);
    // Flushed before the stream is tested, because a failed write of buffered text shows only once
    // it is pushed out. Such a failure replaces the comparison's own status.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << kProgram << ": error: cannot write standard output\n";
        return kExitTrouble;
    }
    return status;
}

// --scenario: the scenario that writes a process's lines again, refused before anything is read
// when it would overwrite a capture or is no file to write.
int WriteScenario(const Request& request) {
    const std::string& scenarioFile = request.scenarioFile;
    if (request.each || !request.traceFile.empty() || request.json)
        return UsageError("--scenario writes one scenario, so it cannot be used with --each, --trace or --json");
    ScenarioCommandOptions scenario;
    scenario.output = scenarioFile;
    // Set only when the option was given, so that the default of ScenarioCommandOptions stands
    // otherwise; keep is handled the same way.
    if (request.pidOption->count() > 0) scenario.pid = static_cast<int64_t>(NumberOf(request.pidText, kPid));
    scenario.minimal = request.minimal;
    if (request.keepOption->count() > 0) scenario.keep = NumberOf(request.keepText, kKeep);
    // The client stand-ins --scenario plays through.
    scenario.clientDir = cli::DefaultClientDir(VEL_LOGCAT_CLIENT_DIR_FROM_BIN, VEL_LOGCAT_CLIENT_DIR);
    scenario.specialOutput = request.specialOutput;
    scenario.read = request.readOptions;
    scenario.observersOnly = request.observersOnly;
    for (const std::string& capture : request.captures) {
        const auto input = cli::InputIdentity(capture);
        const auto target = cli::FileIdentityOf(scenarioFile);
        // Compares the files themselves and not their names, so another path to the same file is
        // caught. Both identities must exist before they are compared.
        if (input && target && *input == *target) {
            std::cerr << Printable(scenarioFile) << ": the scenario would overwrite the capture "
                      << Printable(DisplayName(capture)) << "\n";
            return kExitTrouble;
        }
    }
    // A FIFO or a folder is refused before the captures are read, not after the synthesis.
    if (const std::string why = cli::OutputProblem(scenarioFile, "scenario", request.specialOutput); !why.empty()) {
        std::cerr << Printable(scenarioFile) << ": " << why << "\n";
        return kExitTrouble;
    }
    return RunScenarioCommand(request.captures, scenario, std::cout, std::cerr);
}

// Reads the captures: together into the timeline, the summary and the trace, or with --each one
// by one on jobs workers (0: the machine's cores). A stop signal ends the reads.
int ReadCaptures(const Request& request, unsigned jobs) {
    const std::vector<std::string>& captures = request.captures;
    const std::string& traceFile = request.traceFile;
    RunOptions options;
    options.check = request.check;
    options.observersOnly = request.observersOnly;
    options.summary = !request.noSummary;
    // With --each the timeline is off even without --no-timeline.
    options.timeline = !request.noTimeline && !request.each;
    options.json = request.json;
    // One live capture is enough: a pipe named among plain files makes the whole run live.
    options.live = std::any_of(captures.begin(), captures.end(), IsLive);
    options.read = request.readOptions;
    // Settles the format from the file name and --trace-format while nothing has been opened yet,
    // so a bad choice leaves an existing trace file as it was.
    if (std::string why; !timeline::ChooseTraceFormat(traceFile, request.traceFormatName, options.traceFormat, why))
        return UsageError(why);
    CatchStopSignals();

    int status = kExitClean;
    if (request.each) {
        // The library may answer 0 when the number of cores is unknown; at least one worker is
        // needed, or RunEach would wait forever for its first result.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // No more workers than captures: with 16 cores and three captures there are three, and
        // --jobs 2 brings that down to two.
        const unsigned workers = std::min<size_t>(jobs != 0 ? jobs : cores, captures.size());
        status = RunEach(captures, options, workers);
    } else {
        // Declared outside the condition so that it outlives RunCaptures. Without --trace it is
        // never opened, and a null pointer is passed instead.
        cli::OutputFile trace;
        if (!traceFile.empty()) {
            // Opening truncates: refuse an output that is one of the inputs, however it is named.
            if (const auto target = cli::FileIdentityOf(traceFile)) {
                for (const std::string& capture : captures) {
                    const auto input = cli::InputIdentity(capture);
                    if (input && *input == *target) {
                        std::cerr << Printable(traceFile) << ": the trace would overwrite the capture "
                                  << Printable(DisplayName(capture)) << "\n";
                        return kExitTrouble;
                    }
                }
            }
            // Opened before any capture is read, so an output that cannot be written is refused at
            // once and not after a long read.
            if (const std::string why = trace.Open(traceFile, "trace", request.specialOutput); !why.empty()) {
                std::cerr << Printable(traceFile) << ": " << why << "\n";
                return kExitTrouble;
            }
        }
        status = RunCaptures(captures, options, std::cout, std::cerr, trace.IsOpen() ? &trace : nullptr, traceFile);
    }
    // Told after the results and without changing the status: a stopped read keeps the verdict on
    // the lines it did see.
    if (gStopSignal != 0)
        std::cerr << kProgram << ": stopped reading at " << (gStopSignal == SIGINT ? "SIGINT" : "SIGTERM")
                  << "; the results cover the lines read until then\n";
    return status;
}

}  // namespace

int LogcatCommand(int argc, char** argv) {
    CLI::App app{"Reads device captures of libvelcodec2_hooks.so's log and shows what the controller of each\n"
                 "process did: its lines with the capture's time and pid, a summary per process, and a trace.\n"
                 "A capture is logcat text in the threadtime, long, time, brief, process, thread or tag\n"
                 "layout with any modifiers (threadtime reads best), a bugreport, its zip, a Perfetto trace,\n"
                 "any of them gzip, xz or bzip2 compressed or UTF-16; - for standard input.\n"
                 "A pipe or a terminal is read as it comes: each line is shown when it is read, and\n"
                 "Ctrl-C (SIGINT) or SIGTERM ends the read with the summary and the verdict.\n"
                 "Environment: TMPDIR, where a zip read from a pipe is copied before it is read (default /tmp).\n"
                 "Exit status: 0 read (and, with --check, nothing contradicts the policy), 1 a contradiction,\n"
                 "2 trouble: a usage error, a capture that could not be read, an output that could not be\n"
                 "written. With --each, the highest of all captures."};
    // The options write into these fields by reference, so the object has to stay in place from
    // DeclareOptions until the parse is over.
    Request request;
    DeclareOptions(app, request);
    // The optional tests true whenever it holds a status, 0 included, so --help and --version
    // leave here as well.
    if (const std::optional<int> status = ParseCommandLine(app, argc, argv)) return *status;
    if (!request.maxBytes.empty()) request.readOptions.maxBytes = NumberOf(request.maxBytes, kMaxBytes);
    // 0 stands for an option not given, and ReadCaptures then uses the number of cores.
    const unsigned jobs = request.jobsText.empty() ? 0 : static_cast<unsigned>(NumberOf(request.jobsText, kJobs));
    if (!request.seedText.empty() && !request.compareSets) return UsageError("--seed is used with --compare");
    // Has to come before repeated "-" are removed below: CompareSets matches the length of
    // captures against a count taken from argv, and a shortened list would shift the border
    // between the two sets.
    if (request.compareSets) return CompareSets(request, argc, argv);
    std::vector<std::string>& captures = request.captures;
    if (captures.empty()) return UsageError("a capture is required (- for standard input)");
    // Standard input has one end: named again, it would be read as an empty capture and refused.
    if (const auto first = std::find(captures.begin(), captures.end(), "-"); first != captures.end())
        captures.erase(std::remove(first + 1, captures.end(), "-"), captures.end());
    if (request.each && !request.traceFile.empty())
        return UsageError("--trace writes one trace, so it cannot be used with --each");

    const bool scenario = !request.scenarioFile.empty();
    if (request.pidOption->count() > 0 && !scenario) return UsageError("--pid is used with --scenario");
    if (request.minimal && !scenario) return UsageError("--minimal is used with --scenario");
    // --minimal has already been tied to --scenario above, so requiring it here ties --keep to
    // --scenario too.
    if (request.keepOption->count() > 0 && !request.minimal) return UsageError("--keep is used with --minimal");
    if (request.observersFlag->count() > 0 && !request.check && !scenario)
        return UsageError("--observers-only is used with --check or --scenario");
    if (scenario) return WriteScenario(request);
    return ReadCaptures(request, jobs);
}

}  // namespace vel::logcat
