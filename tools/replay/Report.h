// What a run leaves behind besides its timeline: the summary and the trace for the Perfetto UI.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

#include "Player.h"

namespace vel::replay {

// Hints applied and released, time each was in force, locks and boosts, errors and warnings,
// expectations.
void PrintSummary(const Run& run, std::ostream& out);

// The run as trace-event JSON ({"traceEvents": [...]}, microsecond timestamps): a slice per
// session from enrolment to removal, counters for the hint in force, the lock handle and each
// session's frame rate, instants for commands, service calls, warnings and errors.
nlohmann::json BuildTrace(const Run& run);

}  // namespace vel::replay
