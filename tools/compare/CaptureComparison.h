// Two sets of device captures compared with their noise: each capture is one run; its figures (per
// hint: times applied and the share of the capture it was in force, and where a trace holds device
// counters its actuation latency, each CPU's mean frequency and each rail's energy per second in
// force; per session kind: sessions and their mean rate; the policy check's contradictions and
// notes) are read as vel_logcat reads it, and each figure is compared between the sets (Noise.h).
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vel::compare {

// One run's figures by name ("hint 0x1502 applied").
struct RunFigures {
    std::map<std::string, double> counts;    // a count a run lacks is 0 there (a hint never applied)
    std::map<std::string, double> measures;  // a measure a run lacks it has not: a mean rate without
                                             // rates, a device counter's figure without counters
};

// Reads one capture. Empty when read; else why not, a sentence for "CAPTURE: why".
std::string ReadRunFigures(const std::string& capture, RunFigures& figures);

struct CaptureComparisonRequest {
    std::vector<std::string> before;  // one capture a run
    std::vector<std::string> after;
    bool json = false;
    uint64_t seed = 1;
};

// Exit statuses as diff has them.
inline constexpr int kCapturesSame = 0;
inline constexpr int kCapturesDiffer = 1;
inline constexpr int kCapturesTrouble = 2;

// Reads every capture, compares each figure and writes the table (or one JSON record per figure
// and a verdict) to out, messages to err. Returns kCapturesSame when no figure differs beyond its
// noise, kCapturesDiffer when one does, kCapturesTrouble when a capture could not be read.
int CompareCaptures(const CaptureComparisonRequest& request, std::ostream& out, std::ostream& err);

}  // namespace vel::compare
