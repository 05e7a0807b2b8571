// The device's counters a Perfetto trace carries beside its log: CPU frequencies (ftrace events and
// sys_stats polls), power rails' energy, and the clock snapshots that put them on the log's clock.
// The trace reader hands each such packet over as it comes; the samples are kept, within
// kMaxDeviceSamples, until the end puts them on the log's clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "CaptureReader.h"
#include "DeviceCounters.h"
#include "perfetto_trace.pb.h"

namespace vel::logcat {

class PerfettoCounters {
  public:
    // trace: where the samples dropped are counted (no CPU, or on a clock nothing relates).
    explicit PerfettoCounters(TraceCounts& trace) : mTrace(trace) {}

    // A snapshot that reads both clocks relates them.
    void Snapshot(const perfetto::protos::ClockSnapshot& snapshot);
    // A sequence's default clock for its packets' times, from its trace_packet_defaults.
    void SequenceClock(uint32_t sequence, uint32_t clock) { mSequenceClocks[sequence] = clock; }
    // An ftrace bundle's CPU frequency events, on the bundle's clock.
    void Bundle(const perfetto::protos::FtraceEventBundle& bundle, uint32_t sequence);
    // CPU frequencies polled by sys_stats, at the packet's time.
    void Polled(const perfetto::protos::TracePacket& packet);
    // The rails' names and their energy samples.
    void Rails(const perfetto::protos::PowerRails& rails);
    // After the last packet: every sample on the log's clock (CLOCK_REALTIME) in time order, or
    // nothing when the trace held no counter.
    std::shared_ptr<DeviceCounters> Align();

  private:
    DeviceCounters& Device();
    template <typename Sample>
    void Keep(std::vector<Sample>& samples, const Sample& sample);

    TraceCounts& mTrace;
    std::shared_ptr<DeviceCounters> mDevice;
    std::vector<FrequencySample> mBootFrequencies;  // on CLOCK_BOOTTIME until aligned
    std::vector<EnergySample> mBootEnergies;
    std::vector<FrequencySample> mRawFrequencies;   // on CLOCK_MONOTONIC_RAW, until put on CLOCK_BOOTTIME
    std::vector<FrequencySample> mRealFrequencies;  // already on CLOCK_REALTIME
    std::vector<std::pair<int64_t, int64_t>> mSnapshots;  // (boottime, realtime - boottime), microseconds
    std::vector<std::pair<int64_t, int64_t>> mRawSnapshots;  // (monotonic raw, boottime - it), microseconds
    std::map<uint32_t, int64_t> mFtraceOffsets;  // per sequence: CLOCK_BOOTTIME - the ftrace clock, ns
    std::map<uint32_t, uint32_t> mSequenceClocks;  // per sequence: its packets' default clock
};

}  // namespace vel::logcat
