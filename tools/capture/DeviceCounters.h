// What a device trace says about the hardware beside the log: CPU frequencies and the energy of
// power rails, on the log's clock so that they line up with the controller's lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vel::logcat {

struct FrequencySample {
    int64_t atUs = 0;   // CLOCK_REALTIME, microseconds (the log's clock)
    uint32_t cpu = 0;
    uint32_t khz = 0;
};

struct EnergySample {
    int64_t atUs = 0;        // CLOCK_REALTIME, microseconds
    uint32_t rail = 0;
    uint64_t microjoules = 0;  // accumulated since boot (the rail reports microwatt-seconds)
};

struct DeviceCounters {
    std::vector<FrequencySample> frequencies;  // in time order
    std::vector<EnergySample> energies;        // in time order
    std::map<uint32_t, std::string> rails;     // index: name
    uint64_t clockSnapshots = 0;               // relating CLOCK_BOOTTIME to CLOCK_REALTIME
    uint64_t polledFrequencies = 0;            // of the frequencies, those sys_stats polled (cpufreq_khz)
    bool aligned = false;     // a snapshot related the counters' clock to the log's
    bool truncated = false;   // more samples than kept (kMaxDeviceSamples)
};

// Samples kept for the effect of the hints; a trace with more keeps the first ones and says so.
constexpr size_t kMaxDeviceSamples = 8 * 1024 * 1024;

}  // namespace vel::logcat
