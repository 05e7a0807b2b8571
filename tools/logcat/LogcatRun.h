// One run of vel_logcat over a list of captures read in order as one log: the timeline, the
// summary, what was read, the check, the trace, as text or as JSON Lines. With --each the tool
// makes one run per capture.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CaptureSource.h"
#include "OutputFile.h"
#include "TraceFormat.h"

namespace vel::logcat {

constexpr int kExitClean = 0;
constexpr int kExitContradiction = 1;
constexpr int kExitTrouble = 2;

// How a capture is named in every message: standard input ("-") is "<stdin>".
std::string DisplayName(const std::string& capture);

struct RunOptions {
    bool check = false;
    bool observersOnly = false;  // with check: the controller driven through its observers only
    bool summary = true;
    bool timeline = true;
    bool json = false;   // JSON Lines: the findings, each process's summary, the verdict
    bool live = false;   // flush the output after each line of the controller and each finding
    timeline::TraceFormat traceFormat = timeline::TraceFormat::Json;
    CaptureOptions read;  // how far a capture is read (--max-bytes)
};

// One line of the JSON output, in the order of the keys every object has (capture, line, pid,
// kind, text) followed by the kind's own keys.
nlohmann::ordered_json JsonRecord(const std::string& capture, std::optional<uint64_t> line,
                                  std::optional<int64_t> pid, const char* kind, const std::string& text);
// The record as one line: text escaped as the tool escapes everything it prints, the rest as JSON.
void WriteJsonLine(std::ostream& out, const nlohmann::ordered_json& record);

// Reads the captures (as given on the command line; "-" is standard input) and writes what the
// options ask to out, messages to err. trace, when given (open), is written and put in place when
// every capture was read, and abandoned, the old file left as it was, when one could not be
// (traceFile names it in messages). Returns the exit status: 0, 1 (a contradiction) or 2 (a
// capture or the trace failed).
int RunCaptures(const std::vector<std::string>& captures, const RunOptions& options, std::ostream& out,
                std::ostream& err, cli::OutputFile* trace, const std::string& traceFile);

}  // namespace vel::logcat
