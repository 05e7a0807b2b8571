// vel_logcat --scenario --minimal: the shortest scenario found that still reproduces one chosen
// capture line (--keep LINE) or the contradiction, by delta debugging over the scenario's steps,
// each candidate confirmed by playing it through the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ScenarioPlay.h"
#include "ScenarioSynthesis.h"

namespace vel::logcat {

struct MinimizeResult {
    bool ok = false;
    std::string scenario;  // the reduced scenario
    std::string why;       // when not ok
    size_t stepsBefore = 0, stepsAfter = 0;
    uint64_t plays = 0;    // candidates played
};

// Reduces a scenario written by SynthesizeScenario. keep is the capture line to keep reproducing;
// with contradiction set it is the flagged line, and the reduced scenario must still fail there
// (the library writes the operation's earlier lines and not that one).
MinimizeResult MinimizeScenario(const std::string& scenario, const KeptLines& lines, uint64_t keep,
                                bool contradiction, const std::string& clientDir);

}  // namespace vel::logcat
