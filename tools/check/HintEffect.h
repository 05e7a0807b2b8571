// What each hint did to the hardware, where a device trace also recorded CPU frequencies or power
// rails: per process and hint, its time in force, each CPU's mean and peak frequency while it was
// in force against the same length of time before each interval, the latency from the hint's log
// line to the first frequency rise on any CPU, and each rail's energy in the intervals with its mean
// power inside and outside them.
//
// What the figures cannot tell: a governor may raise a frequency for reasons of its own (other load,
// thermal limits lifted), and a hint may act on something no counter here shows; a rise is a rise
// after the hint, not one caused by it. A hint whose intervals show no frequency change at all is a
// note, never a contradiction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DeviceCounters.h"
#include "Event.h"

namespace vel::logcat {

// Collects the intervals in which each process held each hint (a hint applied by powerHint, from
// the InForce events), on the timeline's clock.
class HintIntervals : public timeline::EventSink {
  public:
    struct Interval {
        timeline::TimeUs begin = 0, end = 0;
    };
    void OnEvent(const timeline::Event& event) override;
    void Finish(timeline::TimeUs endUs) override;
    // (pid, hint id): its intervals in time order.
    const std::map<std::pair<uint32_t, int64_t>, std::vector<Interval>>& Intervals() const { return mIntervals; }
    // Whether the intervals closed from now on are kept. Only a device trace has the counters they
    // are compared with; a text capture's hints would be kept for nothing, one per hint.
    void SetKeeping(bool keeping) { mKeeping = keeping; }

  private:
    void Close(uint32_t pid, timeline::TimeUs at);
    std::map<uint32_t, std::pair<int64_t, timeline::TimeUs>> mOpen;  // pid: (hint, since)
    std::map<std::pair<uint32_t, int64_t>, std::vector<Interval>> mIntervals;
    bool mKeeping = true;
};

// One CPU's frequency as a step function of the timeline's time: each sample holds until the next.
struct FrequencySteps {
    std::vector<std::pair<timeline::TimeUs, uint32_t>> points;  // (since, kHz), in time order

    // Adds the time-weighted kHz over [begin, end) and the time it covers (before the first sample
    // the frequency is unknown) to weighted and covered, and raises peak to the highest there.
    void Over(timeline::TimeUs begin, timeline::TimeUs end, double& weighted, timeline::TimeUs& covered,
              uint32_t& peak) const;
    // The first sample in [begin, end) above the one before it.
    std::optional<timeline::TimeUs> FirstRise(timeline::TimeUs begin, timeline::TimeUs end) const;
    bool ChangesIn(timeline::TimeUs begin, timeline::TimeUs end) const;
};

// A rail's accumulated energy, read at any time between its first and last sample by
// interpolating between the two around it.
struct EnergyCurve {
    std::vector<std::pair<timeline::TimeUs, uint64_t>> points;  // (at, uJ), in time order
    std::optional<double> At(timeline::TimeUs at) const;
};

// What one CPU did while a hint was in force.
struct CpuEffect {
    uint32_t cpu = 0;
    double khzUs = 0;            // in force: the time-weighted kHz
    timeline::TimeUs us = 0;     // and the time of it with a known frequency
    uint32_t peak = 0;
    double beforeKhzUs = 0;      // the same over the same length of time before each interval
    timeline::TimeUs beforeUs = 0;
    uint32_t beforePeak = 0;
    std::optional<double> MeanKhz() const;
    std::optional<double> MeanBeforeKhz() const;
};

// What one rail did while a hint was in force.
struct RailEffect {
    uint32_t index = 0;
    std::string name;             // the trace's text, unescaped; "rail N" when it names none
    double insideUj = 0;          // the energy in the intervals, over their parts between two samples
    timeline::TimeUs insideUs = 0;  // and the time of those parts
    double allUj = 0;             // from the rail's first sample to its last
    timeline::TimeUs allUs = 0;
    // The energy per second in force, in mW; none when no interval lies between two samples.
    std::optional<double> MilliwattsInForce() const;
};

// What a hint did over its intervals (of one process, or of several taken together).
struct HintEffect {
    timeline::TimeUs inForce = 0;
    size_t intervals = 0;
    std::vector<CpuEffect> cpus;              // each CPU with a frequency, by number
    std::vector<timeline::TimeUs> latencies;  // the actuation latency of each interval that has one
    bool frequencyChanged = false;            // some CPU's frequency changed in some interval
    std::vector<RailEffect> rails;            // each rail with two samples or more, by index
};

// The actuation latency of a hint's interval: from the start of the interval (the hint's apply
// line, "Power hint is set successfully") to the first frequency sample in it, on any CPU, that is
// higher than that CPU's sample before it. The hints ask for performance, so a rise is the change
// they ask for. None when no CPU rises before the interval ends (a CPU needs a sample before the
// rise). The one definition for vel_logcat's hint effect and the comparison of captures.
std::optional<timeline::TimeUs> ActuationLatency(const std::map<uint32_t, FrequencySteps>& cpus,
                                                 timeline::TimeUs begin, timeline::TimeUs end);

// The value at `share` (0.5 the median, 0.9 the 90th percentile) of latencies, interpolated
// linearly between the two sorted values around it. latencies is not empty.
double LatencyPercentile(std::vector<timeline::TimeUs> latencies, double share);

// A capture's counters on the timeline's clock, to measure hints against.
class DeviceTimeline {
  public:
    // originUs: the timeline's time 0 on the counters' clock.
    DeviceTimeline(const DeviceCounters& counters, int64_t originUs);
    HintEffect Measure(const std::vector<HintIntervals::Interval>& intervals) const;
    bool HasCpus() const { return !mCpus.empty(); }

  private:
    std::map<uint32_t, FrequencySteps> mCpus;
    std::map<uint32_t, EnergyCurve> mRails;
    std::map<uint32_t, std::string> mNames;
};

// Hands the device's counters to a trace as DeviceCounter events of process 0: each CPU's frequency
// ("cpu N frequency", kHz) and each rail's mean power between two of its samples ("RAIL power", uW).
void EmitDeviceCounters(const DeviceCounters& counters, int64_t originUs, timeline::EventSink& trace);

// Writes the effect of every hint. originUs: the timeline's time 0 on the counters' clock.
void PrintHintEffects(const HintIntervals& intervals, const DeviceCounters& counters, int64_t originUs,
                      std::ostream& out);

}  // namespace vel::logcat
