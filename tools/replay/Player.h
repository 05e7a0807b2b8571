// Plays a parsed scenario through the library and the host stand-ins, prints the timeline and
// keeps a record of the run for the summary and the trace.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "HostLog.h"
#include "PerfServiceRecorder.h"
#include "Scenario.h"

namespace vel::replay {

struct SessionView {
    float fps;
    uint32_t kind;
    uint32_t width;
    uint32_t height;
    bool boostOnStart;
};

// The controller's state after one command (or at the start, line 0).
struct StateSample {
    int64_t timeUs = 0;
    int line = 0;
    bool controller = false;
    int32_t hint = -1;  // mCurrentHintId
    int32_t lock = 0;   // mPerfLockHandle
    std::map<uint32_t, SessionView> sessions;
};

struct TimedCall {
    int64_t timeUs;
    int line;
    host::PerfCall call;
};

struct TimedLog {
    int64_t timeUs;
    int line;
    host::LogRecord record;
};

struct TimedCommand {
    int64_t timeUs;
    int line;
    std::string text;
};

struct Run {
    std::string file;
    std::vector<TimedCommand> commands;
    std::vector<TimedCall> calls;
    std::vector<TimedLog> logs;
    std::vector<StateSample> samples;
    int passed = 0;
    std::vector<std::string> failures;  // "file:line: ..." per failed expectation
    int64_t endUs = 0;
};

// A value in hexadecimal with a 0x prefix (0 stays 0), as hints and opcodes are written.
std::string Hex(int64_t value);

// Plays every command in order. The stand-ins are reset first; the process-wide controller is
// not, so a process plays one scenario.
Run Play(const Scenario& scenario, std::ostream& out);

}  // namespace vel::replay
