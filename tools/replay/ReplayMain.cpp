// vel_replay: plays a scenario file through the library and the host stand-ins, prints the
// timeline and a summary, checks the scenario's expectations and can write a trace.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "Player.h"
#include "Scenario.h"
#include "Summary.h"
#include "TimelinePrinter.h"
#include "TraceWriter.h"

namespace {

constexpr int kExitFailedExpectation = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitRunFailed = 3;

// A file the tool cannot write is reported like a scenario it cannot read: at line 0, with why.
int CannotWriteTrace(const std::string& traceFile) {
    const int error = errno != 0 ? errno : EIO;
    std::cerr << vel::replay::FormatError(traceFile, {0, std::string("cannot write the trace: ") + std::strerror(error)})
              << "\n";
    return kExitBadInput;
}

bool IsFile(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int Main(int argc, char** argv) {
    CLI::App app{"Plays a scenario of codec events through libvelcodec2_hooks.so and the host stand-ins,\n"
                 "prints every event, service call and log message at its virtual time, then a summary.\n"
                 "Exit status: 0 all expectations held, 1 an expectation failed, 2 bad input, 3 the run failed."};
    std::string scenarioFile;
    std::string traceFile;
    std::string clientDir = VEL_REPLAY_CLIENT_DIR;
    bool keepGoing = false;
    bool noSummary = false;
    app.add_option("scenario", scenarioFile, "Scenario file to play")->required()->type_name("FILE");
    app.add_option("--trace", traceFile, "Write the run as trace-event JSON for the Perfetto UI")->type_name("FILE");
    app.add_option("--client-dir", clientDir, "Folder holding the client stand-ins libvelperf_client_*.so")
            ->capture_default_str()
            ->type_name("DIR");
    app.add_flag("--keep-going", keepGoing, "Play the lines that parsed even when others are bad (exit status stays 2)");
    app.add_flag("--no-summary", noSummary, "Leave out the summary");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : kExitBadInput;
    }

    vel::replay::Scenario scenario = vel::replay::LoadScenario(scenarioFile, clientDir);
    for (const auto& [line, path] : scenario.clientVariants)
        if (!IsFile(path))
            scenario.errors.push_back({line, "client library " + path + " not found (see --client-dir)"});
    for (const auto& error : scenario.errors) std::cerr << vel::replay::FormatError(scenario.file, error) << "\n";
    const bool badInput = !scenario.errors.empty();
    if (badInput && !keepGoing) {
        std::cerr << scenario.file << ": nothing played\n";
        return kExitBadInput;
    }

    std::ofstream trace;
    if (!traceFile.empty()) {
        errno = 0;
        trace.open(traceFile, std::ios::trunc);
        if (!trace) return CannotWriteTrace(traceFile);
    }

    namespace timeline = vel::timeline;
    timeline::FanOut sinks;
    timeline::TimelinePrinter printer(std::cout);
    sinks.Add(printer);
    timeline::SummaryWriter summary(std::cout, {});
    if (!noSummary) sinks.Add(summary);
    std::optional<timeline::TraceWriter> traceWriter;
    if (trace.is_open()) {
        traceWriter.emplace(trace, timeline::TraceOptions{"vel_replay", scenario.file, "virtual", std::nullopt, "scenario"});
        sinks.Add(*traceWriter);
    }
    const vel::replay::PlayResult run = vel::replay::Play(scenario, sinks);
    if (!noSummary) std::cout << "\n";
    errno = 0;
    sinks.Finish(run.endUs);
    std::cout.flush();
    if (trace.is_open()) {
        trace.close();
        if (!trace) return CannotWriteTrace(traceFile);
    }
    for (const auto& failure : run.failures) std::cerr << failure << "\n";
    if (badInput) return kExitBadInput;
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
