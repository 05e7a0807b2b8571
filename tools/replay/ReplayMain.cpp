// vel_replay: plays a scenario file through the library and the host stand-ins, prints the
// timeline and a summary, checks the scenario's expectations and can write a trace and a capture.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BehaviourRecord.h"
#include "BuildComparison.h"
#include "CommandLine.h"
#include "DescriptorOutput.h"
#include "Escape.h"
#include "LibraryChoice.h"
#include "LogcatWriter.h"
#include "OutputFile.h"
#include "Player.h"
#include "Scenario.h"
#include "Summary.h"
#include "TimelinePrinter.h"
#include "ToolFiles.h"
#include "TraceFormat.h"
#include "TraceWriter.h"

namespace {

namespace cli = vel::cli;
namespace compare = vel::compare;
namespace replay = vel::replay;
namespace timeline = vel::timeline;

// When several apply, the highest wins; every failure is printed either way.
constexpr int kExitFailedExpectation = 1;
constexpr int kExitBadInput = 2;  // a bad scenario or option, or an output that cannot be written
constexpr int kExitRunFailed = 3;

constexpr char kUsageHint[] = "Run 'vel_replay --help' for usage.";

void ReportStandardOutputFailure(int error) {
    std::cerr << "vel_replay: error: cannot write standard output: " << std::strerror(error) << "\n";
}

// An output file of the run: prepared before anything is played, put in place once written.
struct Output {
    const char* what;  // "trace", "capture"
    std::string path;
    cli::OutputFile file;
};

// What the command line asks for.
struct Request {
    std::vector<std::string> arguments;  // the scenario; with --compare OLD.so NEW.so SCENARIO|FOLDER...
    std::string traceFile;
    std::string traceFormatName;
    std::string logcatFile;
    std::string clientDir;
    std::string libraryFile;
    bool keepGoing = false;
    bool noSummary = false;
    bool compareBuilds = false;
    bool json = false;
    bool playRecord = false;
    bool specialOutput = false;
};

// Declares the options, each into its field of request.
void DeclareOptions(CLI::App& app, Request& request) {
    // Beside an installed tool, in its prefix's library folder, else in the build folder.
    request.clientDir = cli::DefaultClientDir(VEL_REPLAY_CLIENT_DIR_FROM_BIN, VEL_REPLAY_CLIENT_DIR);
    app.add_option("scenario", request.arguments, "Scenario file to play; - reads it from standard input")
            ->required()
            ->type_name("FILE");
    app.add_option("--library", request.libraryFile,
                   "Play through the build of libvelcodec2_hooks.so at PATH instead of the linked one (its "
                   "exports must be the same)")
            ->type_name("PATH");
    app.add_flag("--compare", request.compareBuilds,
                 "Take OLD.so NEW.so SCENARIO|FOLDER... and compare the two builds' plays of each scenario");
    app.add_flag("--json", request.json, "With --compare: one JSON record per scenario instead of the text");
    // A play for a comparison: its record, not the timeline, on standard output.
    app.add_flag("--play-record", request.playRecord, "")->group("");
    // For scripts/replay.sh: the command line's operands, found as the tool reads it (see CommandLine.h).
    app.add_flag("--operands", "")->group("");
    app.add_option("--trace", request.traceFile,
                   "Write the run as a trace for the Perfetto UI: Perfetto's protobuf format when FILE ends in "
                   ".pftrace or .perfetto-trace, trace-event JSON otherwise")
            ->type_name("FILE");
    app.add_option("--trace-format", request.traceFormatName, "Write the trace as json or proto, whatever its name")
            ->type_name("FORMAT");
    app.add_option("--logcat", request.logcatFile,
                   "Write the run's log lines as a logcat -v threadtime capture (01-01 00:00:00.000 is virtual "
                   "time 0; pid and tid 1)")
            ->type_name("FILE");
    app.add_option("--client-dir", request.clientDir, "Folder holding the client stand-ins libvelperf_client_*.so")
            ->capture_default_str()
            ->type_name("DIR");
    app.add_flag("--special-output", request.specialOutput,
                 "Write --trace and --logcat even to a FIFO or a device (they may wait for a reader); "
                 "otherwise only to a file or /dev/null");
    app.add_flag("--keep-going", request.keepGoing,
                 "Play the lines that parsed even when others are bad (exit status stays 2)");
    app.add_flag("--no-summary", request.noSummary, "Leave out the summary");
    app.set_version_flag("--version", std::string("vel_replay ") + VEL_REPLAY_VERSION, "Print the version and exit");
}

// Parses the command line into the options' fields. Nothing when a run follows; else the exit
// status of what was done instead: a usage error told, --help, --version or --operands printed.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
    cli::UsageRules rules;
    rules.positionals = cli::Given(argc, argv, "--compare") ? 0 : 1;
    rules.positionalsNote = "(one scenario is played)";
    if (const std::string mistake = cli::UsageMistake(app, argc, argv, rules); !mistake.empty()) {
        std::cerr << "vel_replay: error: " << mistake << "\n" << kUsageHint << "\n";
        return kExitBadInput;
    }
    if (cli::Given(argc, argv, "--operands")) {
        if (const int error = cli::PrintOperands(cli::Operands(app, argc, argv)); error != 0) {
            ReportStandardOutputFailure(error);
            return kExitBadInput;
        }
        return 0;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {  // --help, --version
            // The version line ends in a flush of its own: its failure must keep the errno it set.
            errno = 0;
            app.exit(error);
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
                ReportStandardOutputFailure(errno != 0 ? errno : EIO);
                return kExitBadInput;
            }
            return 0;
        }
        std::cerr << "vel_replay: error: " << error.what() << "\n" << kUsageHint << "\n";
        return kExitBadInput;
    }
    return std::nullopt;
}

// --compare: plays each scenario through both builds and compares their plays.
int CompareBuildPlays(const CLI::App& app, const Request& request) {
    std::string why;
    if (!request.compareBuilds) why = "option '--json' needs --compare";
    else if (request.arguments.size() < 3) why = "--compare needs OLD.so NEW.so and at least one scenario or folder";
    for (const char* other : {"--library", "--trace", "--trace-format", "--logcat", "--special-output",
                              "--keep-going", "--no-summary"})
        if (why.empty() && app.count(other) != 0) why = std::string("option '") + other + "' does not go with --compare";
    if (!why.empty()) {
        std::cerr << "vel_replay: error: " << why << "\n" << kUsageHint << "\n";
        return kExitBadInput;
    }
    compare::BuildComparisonRequest comparison{request.arguments[0], request.arguments[1], {}, request.clientDir,
                                               request.json};
    comparison.inputs.assign(request.arguments.begin() + 2, request.arguments.end());
    cli::DescriptorOutput standardOutput(STDOUT_FILENO);
    std::ostream out(&standardOutput);
    const int status = compare::CompareBuilds(comparison, out, std::cerr);
    out.flush();
    if (const int error = standardOutput.Flush(); error != 0) {
        ReportStandardOutputFailure(error);
        return kExitBadInput;
    }
    return status;
}

// Opens the trace and the capture asked for, each refused when it would overwrite the scenario or
// the other; the outputs opened are added to opened. False, with why told, when one is refused.
bool OpenOutputs(const replay::ScenarioReader& reader, bool specialOutput, Output& trace, Output& capture,
                 std::vector<Output*>& opened) {
    for (Output* output : {&trace, &capture}) {
        if (output->path.empty()) continue;
        const auto identity = cli::FileIdentityOf(output->path);
        const bool overwritesInput = identity && reader.identity() && *identity == *reader.identity();
        const bool sameAsOther = std::any_of(opened.begin(), opened.end(), [&](const Output* other) {
            return other->file.Target() == cli::ResolvedPath(output->path);
        });
        std::string why = overwritesInput || sameAsOther
                                  ? std::string("the ") + output->what + " would overwrite a file the run reads or writes"
                                  : output->file.Open(output->path, output->what, specialOutput);
        if (!why.empty()) {
            std::cerr << replay::FormatError(output->path, {0, why}) << "\n";
            return false;
        }
        opened.push_back(output);
    }
    return true;
}

// Plays the checked scenario into the timeline (or a comparison's record), the summary and the
// outputs opened, then puts the outputs in place: the exit status.
int PlayInto(replay::ScenarioReader& reader, const replay::Scenario& scenario, const Request& request,
             timeline::TraceFormat traceFormat, Output& trace, Output& capture, const std::vector<Output*>& outputs,
             bool badInput) {
    cli::DescriptorOutput standardOutput(STDOUT_FILENO);
    std::ostream out(&standardOutput);
    timeline::FanOut sinks;
    timeline::TimelinePrinter printer(out);
    compare::BehaviourWriter record(out);
    if (request.playRecord) sinks.Add(record);
    else sinks.Add(printer);
    const bool noSummary = request.noSummary || request.playRecord;
    timeline::SummaryWriter summary(out, {});
    if (!noSummary) sinks.Add(summary);
    std::optional<timeline::TraceWriter> traceWriter;
    if (trace.file.IsOpen()) {
        traceWriter.emplace(timeline::MakeTraceOutput(traceFormat, trace.file.Stream(), std::nullopt),
                            timeline::TraceOptions{"vel_replay", scenario.file, "virtual", std::nullopt, "scenario"});
        sinks.Add(*traceWriter);
    }
    std::optional<replay::LogcatWriter> logcatWriter;
    if (capture.file.IsOpen()) {
        logcatWriter.emplace(capture.file.Stream());
        sinks.Add(*logcatWriter);
    }

    replay::Player player(scenario.file, sinks);
    player.Start();
    replay::ParseError changed{0, {}};
    if (!reader.Play(request.clientDir, [&](const replay::Command& command) { player.Play(command); }, &changed))
        badInput = true;
    const replay::PlayResult run = player.Finish();
    if (!noSummary) out << "\n";
    sinks.Finish(run.endUs);

    // What the run found first, in scenario order, then what went wrong with the outputs.
    if (!changed.message.empty()) std::cerr << replay::FormatError(scenario.file, changed) << "\n";
    for (const auto& failure : run.failures) std::cerr << failure << "\n";
    bool outputFailed = false;
    for (Output* output : outputs) {
        const std::string why = output->file.Commit();
        if (why.empty()) continue;
        std::cerr << replay::FormatError(output->path, {0, why}) << "\n";
        outputFailed = true;
    }
    if (const int error = standardOutput.Flush(); error != 0) {
        ReportStandardOutputFailure(error);
        outputFailed = true;
    }
    if (badInput || outputFailed) return kExitBadInput;
    return run.failures.empty() ? 0 : kExitFailedExpectation;
}

// Plays the scenario: through another build when --library names one, else checked whole, its
// outputs opened, then played.
int PlayScenario(const Request& request, char** argv) {
    const std::string scenarioFile = request.arguments.front();
    // A tool started again through the build keeps --library among its arguments: it plays.
    const std::string chosen = compare::ChosenLibrary();
    if (!request.libraryFile.empty() && (chosen.empty() || chosen != compare::RealPath(request.libraryFile))) {
        std::string resolved;
        std::string why = compare::CheckLibrary(request.libraryFile, resolved);
        if (why.empty()) why = compare::RunAgainWith(resolved, argv);
        std::cerr << "vel_replay: error: " << cli::Printable(request.libraryFile) << ": " << why << "\n";
        return kExitBadInput;
    }

    timeline::TraceFormat traceFormat = timeline::TraceFormat::Json;
    if (std::string why; !timeline::ChooseTraceFormat(request.traceFile, request.traceFormatName, traceFormat, why)) {
        std::cerr << "vel_replay: error: " << why << "\n" << kUsageHint << "\n";
        return kExitBadInput;
    }

    replay::ScenarioReader reader(scenarioFile);
    replay::Scenario scenario = reader.Check(request.clientDir);
    for (const auto& [line, path] : scenario.clientVariants)
        if (!cli::IsFile(path))
            scenario.errors.push_back({line, "client library " + path + " not found (see --client-dir)"});
    for (const auto& error : scenario.errors) std::cerr << replay::FormatError(scenario.file, error) << "\n";
    const bool badInput = !scenario.errors.empty();
    // An input that could not be read, or is not a scenario at all, has no good lines to play.
    const bool wholeInputBad = std::any_of(scenario.errors.begin(), scenario.errors.end(),
                                           [](const replay::ParseError& error) { return error.line == 0; });
    if (badInput && (!request.keepGoing || wholeInputBad)) {
        std::cerr << cli::Printable(scenario.file) << ": nothing played\n";
        return kExitBadInput;
    }

    // The outputs are prepared before playing, and may not name the scenario or each other.
    Output trace{"trace", request.traceFile, {}};
    Output capture{"capture", request.logcatFile, {}};
    std::vector<Output*> outputs;
    if (!OpenOutputs(reader, request.specialOutput, trace, capture, outputs)) return kExitBadInput;
    return PlayInto(reader, scenario, request, traceFormat, trace, capture, outputs, badInput);
}

int Main(int argc, char** argv) {
    if (const std::string why = compare::ConfirmChosenLibrary(); !why.empty()) {
        std::cerr << "vel_replay: error: " << why << "\n";
        return kExitBadInput;
    }
    CLI::App app{"Plays a scenario of codec events through libvelcodec2_hooks.so and the host stand-ins,\n"
                 "prints every event, service call and log message at its virtual time, then a summary.\n"
                 "Exit status: 0 all expectations held, 1 an expectation failed, 2 bad input or an output\n"
                 "that cannot be written, 3 the run failed; when several apply, the highest.\n"
                 "With --compare OLD.so NEW.so SCENARIO|FOLDER...: plays each scenario through both builds\n"
                 "and reports whether their service calls and log lines are the same; exit status 0 all\n"
                 "the same, 1 one differs, 2 bad input."};
    Request request;
    DeclareOptions(app, request);
    if (const std::optional<int> status = ParseCommandLine(app, argc, argv)) return *status;
    if (request.compareBuilds || request.json) return CompareBuildPlays(app, request);
    return PlayScenario(request, argv);
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit makes a write fail (and be told) instead of killing the tool; a signal
    // removes the outputs' temporary files, leaving the old ones.
    vel::cli::GuardOutputs({SIGINT, SIGTERM, SIGHUP});
    vel::cli::ReapOwnChildren();
    // The library lets an allocation failure propagate; report it instead of aborting.
    try {
        return Main(argc, argv);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "vel_replay: the run failed: " << error.what() << "\n";
        return kExitRunFailed;
    }
}
