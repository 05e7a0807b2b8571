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
const cli::NumberRule kJobs{"--jobs", 1, 1024};
const cli::NumberRule kPid{"--pid", 1, INT32_MAX};
const cli::NumberRule kKeep{"--keep", 1, UINT64_MAX};
const cli::NumberRule kSeed{"--seed", 0, UINT64_MAX};

uint64_t NumberOf(const std::string& text, const cli::NumberRule& rule) {
    std::string why;
    return cli::ParseNumber(text, rule, why).value_or(0);  // checked by UsageMistake already
}

volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void OnStopSignal(int signal) {
    gStopSignal = signal;
    StopReading();
}

void CatchStopSignals() {
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read waiting on a pipe returns
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int UsageError(const std::string& why) {
    std::cerr << kProgram << ": error: " << Printable(why) << "\nRun '" << kProgram << " --help' for usage.\n";
    return kExitTrouble;
}

// A pipe, a terminal or another device: lines arrive as they are written, so the output follows.
bool IsLive(const std::string& capture) {
    struct stat info{};
    const int status = capture == "-" ? fstat(STDIN_FILENO, &info) : stat(capture.c_str(), &info);
    return status == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode));
}

struct Result {
    std::string out, err;
    int status = kExitClean;
    bool done = false;
};

// One run per capture on a bounded number of workers; the results are printed in the captures'
// order as soon as each and all before it are done.
int RunEach(const std::vector<std::string>& captures, const RunOptions& options, unsigned jobs) {
    std::vector<Result> results(captures.size());
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < captures.size(); i = next++) {
            std::ostringstream out, err;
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
            ready.wait(lock, [&] { return results[i].done; });
            result = std::move(results[i]);
            results[i].out.clear();  // printed: keep nothing of it
        }
        std::cout << result.out;
        std::cout.flush();
        std::cerr << result.err;
        status = std::max(status, result.status);
    }
    for (std::thread& worker : workers) worker.join();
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
                 "written. With --each, the highest of all captures.\n"
                 "Environment: TMPDIR, the folder a zip read from a pipe is copied to (default /tmp)."};
    std::vector<std::string> captures;
    std::string traceFile, traceFormatName;
    CaptureOptions readOptions;
    bool check = false, observersOnly = false, noSummary = false, noTimeline = false, json = false, each = false;
    unsigned jobs = 0;
    app.set_version_flag("--version", std::string(kProgram) + " " + VEL_VERSION);
    app.add_option("capture", captures, "Captures to read, in order (- for standard input)")->type_name("CAPTURE");
    app.add_flag("--check", check,
                 "Check the captures against the power-hint policy, allowing a direct call of any of the "
                 "controller's operations");
    auto* observersFlag = app.add_flag("--observers-only", observersOnly,
                                       "With --check or --scenario: hold the captures against a controller driven "
                                       "through its observers only, as code that never calls the controller directly "
                                       "does (stricter)");
    app.add_option("--trace", traceFile,
                   "Write the captures as a trace for the Perfetto UI: Perfetto's protobuf format when FILE ends "
                   "in .pftrace or .perfetto-trace, trace-event JSON otherwise")
            ->type_name("FILE");
    app.add_option("--trace-format", traceFormatName, "Write the trace as json or proto, whatever its name")
            ->type_name("FORMAT");
    app.add_option("--entry", readOptions.entry,
                   "Read this entry of a zip capture alone (e.g. a Perfetto trace of a bugreport zip, under "
                   "FS/data/misc/perfetto-traces/) instead of its bugreport text")
            ->type_name("NAME");
    std::string maxBytes, jobsText, pidText, keepText;
    app.add_option("--max-bytes", maxBytes,
                   "Stop with an error after N bytes of a capture's text (a device node such as /dev/zero "
                   "or /dev/urandom is otherwise read until it ends)")
            ->type_name("N");
    app.add_flag("--no-summary", noSummary, "Leave out the summary");
    app.add_flag("--no-timeline", noTimeline, "Leave out the line per event");
    app.add_flag("--json", json,
                 "Write the findings, each process's summary and the verdict as JSON Lines (one object a line)");
    app.add_flag("--each", each,
                 "Read and check each capture on its own, several at once; one result per capture, in order, "
                 "without the timeline");
    app.add_option("--jobs", jobsText, "With --each: the most captures read at once, 1 to 1024 (default: the machine's "
                   "cores)")
            ->type_name("N");
    std::string scenarioFile;
    app.add_option("--scenario", scenarioFile,
                   "Write a scenario that makes the library write this process's controller lines again "
                   "(vel_replay FILE plays it; exit 1 when none is found or the capture contradicts the policy)")
            ->type_name("FILE");
    auto* pidOption = app.add_option("--pid", pidText, "With --scenario: the process to reproduce")->type_name("PID");
    bool minimal = false;
    app.add_flag("--minimal", minimal,
                 "With --scenario: the shortest scenario found that still writes the --keep line (or still fails "
                 "at the contradiction), by delta debugging over its steps");
    auto* keepOption = app.add_option("--keep", keepText, "With --minimal: the capture line to keep")->type_name("LINE");
    bool compareSets = false;
    app.add_flag("--compare", compareSets,
                 "Take BEFORE... -- AFTER..., one capture a run, and compare each figure of the two sets: the "
                 "difference of medians and whether it is beyond the runs' noise (exit 1 when one is)");
    std::string seedText;
    app.add_option("--seed", seedText, "With --compare: the seed of the bootstrap and the permutations (default: 1)")
            ->type_name("N");
    bool specialOutput = false;
    app.add_flag("--special-output", specialOutput,
                 "Write --trace or --scenario even to a FIFO or a device (they may wait for a reader); "
                 "otherwise only to a file or /dev/null");

    // For scripts/logcat.sh: the command line's operands, found as the tool reads it (see CommandLine.h).
    app.add_flag("--operands", "")->group("");

    cli::UsageRules rules;
    rules.numbers = {kMaxBytes, kJobs, kPid, kKeep, kSeed};
    if (const std::string mistake = cli::UsageMistake(app, argc, argv, rules); !mistake.empty())
        return UsageError(mistake);
    if (cli::Given(argc, argv, "--operands")) {
        if (const int error = cli::PrintOperands(cli::Operands(app, argc, argv)); error != 0) {
            std::cerr << kProgram << ": error: cannot write standard output: " << std::strerror(error) << "\n";
            return kExitTrouble;
        }
        return 0;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        return UsageError(error.what());
    }
    if (!maxBytes.empty()) readOptions.maxBytes = NumberOf(maxBytes, kMaxBytes);
    if (!jobsText.empty()) jobs = static_cast<unsigned>(NumberOf(jobsText, kJobs));
    const int64_t scenarioPid = pidText.empty() ? 0 : static_cast<int64_t>(NumberOf(pidText, kPid));
    const uint64_t keepLine = keepText.empty() ? 0 : NumberOf(keepText, kKeep);
    if (!seedText.empty() && !compareSets) return UsageError("--seed is used with --compare");
    if (compareSets) {
        // The arguments after "--" are the after set, every capture before it the before set.
        size_t afterCount = 0;
        bool dashes = false;
        for (int i = 1; i < argc; ++i) {
            if (dashes) ++afterCount;
            else dashes = std::strcmp(argv[i], "--") == 0;
        }
        if (!dashes || afterCount == 0 || afterCount == captures.size())
            return UsageError("--compare needs BEFORE... -- AFTER..., at least one capture each side");
        if (each || !traceFile.empty() || !scenarioFile.empty() || check)
            return UsageError("--compare cannot be used with --each, --trace, --scenario or --check");
        if (std::find(captures.begin(), captures.end(), "-") != captures.end())
            return UsageError("--compare reads each capture as a run of its own; standard input cannot be one");
        compare::CaptureComparisonRequest request;
        request.before.assign(captures.begin(), captures.end() - static_cast<std::ptrdiff_t>(afterCount));
        request.after.assign(captures.end() - static_cast<std::ptrdiff_t>(afterCount), captures.end());
        request.json = json;
        if (!seedText.empty()) request.seed = NumberOf(seedText, kSeed);
        const int status = compare::CompareCaptures(request, std::cout, std::cerr);
        std::cout.flush();
        if (!std::cout) {
            std::cerr << kProgram << ": error: cannot write standard output\n";
            return kExitTrouble;
        }
        return status;
    }
    if (captures.empty()) return UsageError("a capture is required (- for standard input)");
    // Standard input has one end: named again, it would be read as an empty capture and refused.
    if (const auto first = std::find(captures.begin(), captures.end(), "-"); first != captures.end())
        captures.erase(std::remove(first + 1, captures.end(), "-"), captures.end());
    if (each && !traceFile.empty()) return UsageError("--trace writes one trace, so it cannot be used with --each");

    if (pidOption->count() > 0 && scenarioFile.empty()) return UsageError("--pid is used with --scenario");
    if (minimal && scenarioFile.empty()) return UsageError("--minimal is used with --scenario");
    if (keepOption->count() > 0 && !minimal) return UsageError("--keep is used with --minimal");
    if (observersFlag->count() > 0 && !check && scenarioFile.empty())
        return UsageError("--observers-only is used with --check or --scenario");
    if (!scenarioFile.empty()) {
        if (each || !traceFile.empty() || json)
            return UsageError("--scenario writes one scenario, so it cannot be used with --each, --trace or --json");
        ScenarioCommandOptions scenario;
        scenario.output = scenarioFile;
        if (pidOption->count() > 0) scenario.pid = scenarioPid;
        scenario.minimal = minimal;
        if (keepOption->count() > 0) scenario.keep = keepLine;
        // The client stand-ins --scenario plays through.
        scenario.clientDir = cli::DefaultClientDir(VEL_LOGCAT_CLIENT_DIR_FROM_BIN, VEL_LOGCAT_CLIENT_DIR);
        scenario.specialOutput = specialOutput;
        scenario.read = readOptions;
        scenario.observersOnly = observersOnly;
        for (const std::string& capture : captures) {
            const auto input = cli::InputIdentity(capture);
            const auto target = cli::FileIdentityOf(scenarioFile);
            if (input && target && *input == *target) {
                std::cerr << Printable(scenarioFile) << ": the scenario would overwrite the capture "
                          << Printable(DisplayName(capture)) << "\n";
                return kExitTrouble;
            }
        }
        // A FIFO or a folder is refused before the captures are read, not after the synthesis.
        if (const std::string why = cli::OutputProblem(scenarioFile, "scenario", specialOutput); !why.empty()) {
            std::cerr << Printable(scenarioFile) << ": " << why << "\n";
            return kExitTrouble;
        }
        return RunScenarioCommand(captures, scenario, std::cout, std::cerr);
    }

    RunOptions options;
    options.check = check;
    options.observersOnly = observersOnly;
    options.summary = !noSummary;
    options.timeline = !noTimeline && !each;
    options.json = json;
    options.live = std::any_of(captures.begin(), captures.end(), IsLive);
    options.read = readOptions;
    if (std::string why; !timeline::ChooseTraceFormat(traceFile, traceFormatName, options.traceFormat, why))
        return UsageError(why);
    CatchStopSignals();

    int status = kExitClean;
    if (each) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const unsigned workers = std::min<size_t>(jobs != 0 ? jobs : cores, captures.size());
        status = RunEach(captures, options, workers);
    } else {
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
            if (const std::string why = trace.Open(traceFile, "trace", specialOutput); !why.empty()) {
                std::cerr << Printable(traceFile) << ": " << why << "\n";
                return kExitTrouble;
            }
        }
        status = RunCaptures(captures, options, std::cout, std::cerr, trace.IsOpen() ? &trace : nullptr, traceFile);
    }
    if (gStopSignal != 0)
        std::cerr << kProgram << ": stopped reading at " << (gStopSignal == SIGINT ? "SIGINT" : "SIGTERM")
                  << "; the results cover the lines read until then\n";
    return status;
}

}  // namespace vel::logcat
