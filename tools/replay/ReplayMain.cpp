// vel_replay: plays a scenario file through the library and the host stand-ins, prints the
// timeline and a summary, checks the scenario's expectations and can write a trace and a capture.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "LogcatWriter.h"
#include "Player.h"
#include "Scenario.h"
#include "Summary.h"
#include "TimelinePrinter.h"
#include "TraceFormat.h"
#include "TraceWriter.h"

namespace {

namespace replay = vel::replay;
namespace timeline = vel::timeline;

// When several apply, the highest wins; every failure is printed either way.
constexpr int kExitFailedExpectation = 1;
constexpr int kExitBadInput = 2;  // a bad scenario or option, or an output that cannot be written
constexpr int kExitRunFailed = 3;

bool IsFile(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// An output file of the run: opened before anything is played, checked again once written.
struct Output {
    const char* what;  // "trace", "capture"
    std::string path;
    std::ofstream stream;

    // Empty when opened; else why not, as a message for path:0.
    std::string Open(const std::vector<std::pair<dev_t, ino_t>>& taken) {
        struct stat info{};
        if (stat(path.c_str(), &info) == 0)
            for (const auto& [device, inode] : taken)
                if (info.st_dev == device && info.st_ino == inode)
                    return std::string("the ") + what + " would overwrite a file the run reads or writes";
        errno = 0;
        stream.open(path, std::ios::trunc | std::ios::binary);
        if (!stream) return std::string("cannot write the ") + what + ": " + std::strerror(errno != 0 ? errno : EIO);
        return {};
    }
    // Empty when everything reached the file.
    std::string Close() {
        errno = 0;
        stream.close();
        if (!stream) return std::string("cannot write the ") + what + ": " + std::strerror(errno != 0 ? errno : EIO);
        return {};
    }
};

std::optional<std::pair<dev_t, ino_t>> IdentityOf(const std::string& path) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::make_pair(info.st_dev, info.st_ino);
}

int Main(int argc, char** argv) {
    CLI::App app{"Plays a scenario of codec events through libvelcodec2_hooks.so and the host stand-ins,\n"
                 "prints every event, service call and log message at its virtual time, then a summary.\n"
                 "Exit status: 0 all expectations held, 1 an expectation failed, 2 bad input or an output\n"
                 "that cannot be written, 3 the run failed; when several apply, the highest."};
    std::string scenarioFile;
    std::string traceFile;
    std::string logcatFile;
    std::string clientDir = VEL_REPLAY_CLIENT_DIR;
    bool keepGoing = false;
    bool noSummary = false;
    app.add_option("scenario", scenarioFile, "Scenario file to play; - reads it from standard input")
            ->required()
            ->type_name("FILE");
    std::string traceFormatName;
    app.add_option("--trace", traceFile,
                   "Write the run as a trace for the Perfetto UI: Perfetto's protobuf format when FILE ends in "
                   ".pftrace or .perfetto-trace, trace-event JSON otherwise")
            ->type_name("FILE");
    app.add_option("--trace-format", traceFormatName, "Write the trace as json or proto, whatever its name")
            ->type_name("FORMAT");
    app.add_option("--logcat", logcatFile,
                   "Write the run's log lines as a logcat -v threadtime capture (01-01 00:00:00.000 is virtual "
                   "time 0; pid and tid 1)")
            ->type_name("FILE");
    app.add_option("--client-dir", clientDir, "Folder holding the client stand-ins libvelperf_client_*.so")
            ->capture_default_str()
            ->type_name("DIR");
    app.add_flag("--keep-going", keepGoing, "Play the lines that parsed even when others are bad (exit status stays 2)");
    app.add_flag("--no-summary", noSummary, "Leave out the summary");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        std::cerr << "vel_replay: error: " << error.what() << "\nRun vel_replay --help for the options.\n";
        return kExitBadInput;
    }

    timeline::TraceFormat traceFormat = timeline::TraceFormat::Json;
    if (std::string why; !timeline::ChooseTraceFormat(traceFile, traceFormatName, traceFormat, why)) {
        std::cerr << "vel_replay: error: " << why << "\nRun vel_replay --help for the options.\n";
        return kExitBadInput;
    }

    replay::ScenarioReader reader(scenarioFile);
    replay::Scenario scenario = reader.Check(clientDir);
    for (const auto& [line, path] : scenario.clientVariants)
        if (!IsFile(path))
            scenario.errors.push_back({line, "client library " + path + " not found (see --client-dir)"});
    for (const auto& error : scenario.errors) std::cerr << replay::FormatError(scenario.file, error) << "\n";
    bool badInput = !scenario.errors.empty();
    if (badInput && !keepGoing) {
        std::cerr << scenario.file << ": nothing played\n";
        return kExitBadInput;
    }

    // The outputs are opened before playing, and may not name the scenario or each other.
    std::vector<std::pair<dev_t, ino_t>> taken;
    if (reader.identity()) taken.push_back(*reader.identity());
    std::vector<Output*> outputs;
    Output trace{"trace", traceFile, {}};
    Output capture{"capture", logcatFile, {}};
    for (Output* output : {&trace, &capture}) {
        if (output->path.empty()) continue;
        const std::string why = output->Open(taken);
        if (!why.empty()) {
            std::cerr << replay::FormatError(output->path, {0, why}) << "\n";
            return kExitBadInput;
        }
        if (const auto identity = IdentityOf(output->path)) taken.push_back(*identity);
        outputs.push_back(output);
    }

    timeline::FanOut sinks;
    timeline::TimelinePrinter printer(std::cout);
    sinks.Add(printer);
    timeline::SummaryWriter summary(std::cout, {});
    if (!noSummary) sinks.Add(summary);
    std::optional<timeline::TraceWriter> traceWriter;
    if (trace.stream.is_open()) {
        traceWriter.emplace(timeline::MakeTraceOutput(traceFormat, trace.stream, std::nullopt),
                            timeline::TraceOptions{"vel_replay", scenario.file, "virtual", std::nullopt, "scenario"});
        sinks.Add(*traceWriter);
    }
    std::optional<replay::LogcatWriter> logcatWriter;
    if (capture.stream.is_open()) {
        logcatWriter.emplace(capture.stream);
        sinks.Add(*logcatWriter);
    }

    replay::Player player(scenario.file, sinks);
    player.Start();
    replay::ParseError changed{0, {}};
    if (!reader.Play(clientDir, [&](const replay::Command& command) { player.Play(command); }, &changed)) badInput = true;
    const replay::PlayResult run = player.Finish();
    if (!noSummary) std::cout << "\n";
    sinks.Finish(run.endUs);
    std::cout.flush();

    bool outputFailed = false;
    for (Output* output : outputs) {
        const std::string why = output->Close();
        if (why.empty()) continue;
        std::cerr << replay::FormatError(output->path, {0, why}) << "\n";
        outputFailed = true;
    }
    if (!changed.message.empty()) std::cerr << replay::FormatError(scenario.file, changed) << "\n";
    for (const auto& failure : run.failures) std::cerr << failure << "\n";
    if (badInput || outputFailed) return kExitBadInput;
    return run.failures.empty() ? 0 : kExitFailedExpectation;
}

}  // namespace

int main(int argc, char** argv) {
    // The library lets an allocation failure propagate; report it instead of aborting.
    try {
        return Main(argc, argv);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "vel_replay: the run failed: " << error.what() << "\n";
        return kExitRunFailed;
    }
}
