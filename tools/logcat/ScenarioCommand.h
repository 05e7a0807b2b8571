// vel_logcat --scenario: reads the captures, picks the process, runs the synthesis and writes the
// scenario it confirmed.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CaptureSource.h"

namespace vel::logcat {

struct ScenarioCommandOptions {
    std::string output;            // the scenario file to write
    std::optional<int64_t> pid;    // the process, when the captures hold several
    std::string clientDir;         // where the client stand-ins are
    CaptureOptions read;
    bool minimal = false;          // reduce the scenario to what still writes `keep`
    std::optional<uint64_t> keep;  // the capture line to keep (default: the flagged line)
    bool specialOutput = false;    // output may be a FIFO or a device (--special-output)
    // Histories through the observers alone, held against the observers-only check
    // (--observers-only); otherwise direct calls of the exported operations explain lines too.
    bool observersOnly = false;
};

// Returns the exit status: 0 written and confirmed, 1 a contradiction (written, fails where the
// capture does) or no history found (nothing written), 2 a capture or the output that cannot be
// read or written, or a process not named where several are.
int RunScenarioCommand(const std::vector<std::string>& captures, const ScenarioCommandOptions& options,
                       std::ostream& out, std::ostream& err);

}  // namespace vel::logcat
