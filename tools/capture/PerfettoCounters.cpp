// Each sample is kept on the clock it came on and put on the log's clock only at the end, when
// every clock snapshot of the trace is known.

#include "PerfettoCounters.h"

#include <algorithm>
#include <climits>
#include <optional>

namespace vel::logcat {

namespace pb = perfetto::protos;

namespace {

// Perfetto's own reader refuses a bundle of a CPU past this.
constexpr uint32_t kMaxCpus = 1024;

}  // namespace

DeviceCounters& PerfettoCounters::Device() {
    if (!mDevice) mDevice = std::make_shared<DeviceCounters>();
    return *mDevice;
}

template <typename Sample>
void PerfettoCounters::Keep(std::vector<Sample>& samples, const Sample& sample) {
    DeviceCounters& device = Device();
    if (mBootFrequencies.size() + mRawFrequencies.size() + mRealFrequencies.size() + mBootEnergies.size() >=
        kMaxDeviceSamples) {
        device.truncated = true;
        return;
    }
    samples.push_back(sample);
}

// A snapshot that reads both clocks relates them: realtime - boottime, in microseconds.
void PerfettoCounters::Snapshot(const pb::ClockSnapshot& snapshot) {
    std::optional<int64_t> boot, real, raw;
    for (const auto& clock : snapshot.clocks()) {
        const int64_t us = static_cast<int64_t>(clock.timestamp() / 1000u);
        if (clock.clock_id() == pb::BUILTIN_CLOCK_BOOTTIME) boot = us;
        if (clock.clock_id() == pb::BUILTIN_CLOCK_REALTIME) real = us;
        if (clock.clock_id() == pb::BUILTIN_CLOCK_MONOTONIC_RAW) raw = us;
    }
    if (boot && real) mSnapshots.emplace_back(*boot, *real - *boot);
    if (boot && raw) mRawSnapshots.emplace_back(*raw, *boot - *raw);
}

// An ftrace bundle's CPU frequency events. A bundle without its cpu (which every device writes)
// is dropped whole, as Perfetto's own reader drops it, and counted. Its events' clock is the
// bundle's ftrace_clock: boot unless said; another clock is put on CLOCK_BOOTTIME by the bundle's
// own pair of timestamps (or the last pair its sequence gave), a raw monotonic one else by the
// clock snapshots; an event on a clock nothing relates is dropped and counted.
void PerfettoCounters::Bundle(const pb::FtraceEventBundle& bundle, uint32_t sequence) {
    if (!bundle.has_cpu() || bundle.cpu() >= kMaxCpus) {
        ++mTrace.bundlesWithoutCpu;
        return;
    }
    // A plain flag beside the offset rather than an optional: g++ -O3 takes the optional's
    // value for uninitialised on the paths that clear it.
    bool onBoot = true;
    int64_t toBootNs = 0;
    bool monotonicRaw = false;
    switch (bundle.ftrace_clock()) {
        case pb::FTRACE_CLOCK_UNSPECIFIED:
            break;
        case pb::FTRACE_CLOCK_GLOBAL:
        case pb::FTRACE_CLOCK_LOCAL:
        case pb::FTRACE_CLOCK_MONO_RAW:
            monotonicRaw = bundle.ftrace_clock() == pb::FTRACE_CLOCK_MONO_RAW;
            if (bundle.has_ftrace_timestamp() && bundle.has_boot_timestamp())
                mFtraceOffsets[sequence] = bundle.boot_timestamp() - bundle.ftrace_timestamp();
            if (const auto it = mFtraceOffsets.find(sequence); it != mFtraceOffsets.end())
                toBootNs = it->second;
            else
                onBoot = false;
            break;
        default:
            onBoot = false;
            break;
    }
    for (const pb::FtraceEvent& event : bundle.event()) {
        if (!event.has_cpu_frequency()) continue;
        const int64_t ns = static_cast<int64_t>(event.timestamp());
        FrequencySample sample{0, event.cpu_frequency().cpu_id(), event.cpu_frequency().state()};
        if (onBoot) {
            sample.atUs = (ns + toBootNs) / 1000;
            Keep(mBootFrequencies, sample);
        } else if (monotonicRaw) {
            sample.atUs = ns / 1000;
            Keep(mRawFrequencies, sample);
        } else {
            ++mTrace.unplacedSamples;
        }
    }
}

// CPU frequencies polled by sys_stats: one per CPU at the packet's time (CLOCK_BOOTTIME unless the
// packet or its sequence says another clock); an offline CPU's 0 is no frequency.
void PerfettoCounters::Polled(const pb::TracePacket& packet) {
    const auto& khz = packet.sys_stats().cpufreq_khz();
    if (khz.empty()) return;
    uint32_t clock = pb::BUILTIN_CLOCK_BOOTTIME;
    if (packet.has_timestamp_clock_id()) {
        clock = packet.timestamp_clock_id();
    } else if (const auto it = mSequenceClocks.find(packet.trusted_packet_sequence_id());
               it != mSequenceClocks.end()) {
        clock = it->second;
    }
    const int64_t atUs = static_cast<int64_t>(packet.timestamp() / 1000u);
    for (int cpu = 0; cpu < khz.size(); ++cpu) {
        if (khz.Get(cpu) == 0) continue;
        const FrequencySample sample{atUs, static_cast<uint32_t>(cpu), khz.Get(cpu)};
        if (clock == pb::BUILTIN_CLOCK_BOOTTIME) {
            Keep(mBootFrequencies, sample);
        } else if (clock == pb::BUILTIN_CLOCK_REALTIME) {
            Keep(mRealFrequencies, sample);
        } else {
            ++mTrace.unplacedSamples;
            continue;
        }
        ++Device().polledFrequencies;
    }
}

void PerfettoCounters::Rails(const pb::PowerRails& rails) {
    for (const auto& rail : rails.rail_descriptor()) Device().rails[rail.index()] = rail.rail_name();
    for (const auto& data : rails.energy_data())
        Keep(mBootEnergies, EnergySample{static_cast<int64_t>(data.timestamp_ms() * 1000u), data.index(), data.energy()});
}

// The counters on the log's clock, through the clock snapshots (as Perfetto aligns them: each
// time by the last snapshot at or before it, the first one before that).
std::shared_ptr<DeviceCounters> PerfettoCounters::Align() {
    if (!mDevice) return nullptr;
    mDevice->clockSnapshots = mSnapshots.size();
    mDevice->aligned =
            !mSnapshots.empty() || (mBootFrequencies.empty() && mRawFrequencies.empty() && mBootEnergies.empty());
    std::sort(mSnapshots.begin(), mSnapshots.end());
    auto toRealtime = [&](int64_t bootUs) {
        auto it = std::upper_bound(mSnapshots.begin(), mSnapshots.end(), std::make_pair(bootUs, INT64_MAX));
        if (it != mSnapshots.begin()) --it;
        return bootUs + it->second;
    };
    // Frequencies on the raw monotonic clock go to CLOCK_BOOTTIME first, by its own snapshots.
    std::sort(mRawSnapshots.begin(), mRawSnapshots.end());
    for (FrequencySample sample : mRawFrequencies) {
        if (mRawSnapshots.empty()) {
            ++mTrace.unplacedSamples;
            continue;
        }
        auto it = std::upper_bound(mRawSnapshots.begin(), mRawSnapshots.end(), std::make_pair(sample.atUs, INT64_MAX));
        if (it != mRawSnapshots.begin()) --it;
        sample.atUs += it->second;
        mBootFrequencies.push_back(sample);
    }
    for (const FrequencySample& sample : mRealFrequencies) mDevice->frequencies.push_back(sample);
    for (FrequencySample sample : mBootFrequencies) {
        if (mDevice->aligned) sample.atUs = toRealtime(sample.atUs);
        mDevice->frequencies.push_back(sample);
    }
    for (EnergySample sample : mBootEnergies) {
        if (mDevice->aligned) sample.atUs = toRealtime(sample.atUs);
        mDevice->energies.push_back(sample);
    }
    auto byTime = [](const auto& a, const auto& b) { return a.atUs < b.atUs; };
    std::stable_sort(mDevice->frequencies.begin(), mDevice->frequencies.end(), byTime);
    std::stable_sort(mDevice->energies.begin(), mDevice->energies.end(), byTime);
    mBootFrequencies.clear();
    mRawFrequencies.clear();
    mRealFrequencies.clear();
    mBootEnergies.clear();
    return std::move(mDevice);
}

}  // namespace vel::logcat
