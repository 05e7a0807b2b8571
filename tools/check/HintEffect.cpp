/*
 * Measures what the device did while each hint was in force, from CPU frequency samples and rail
 * energy counters. Events open and close one interval per process, and closed intervals collect
 * under their pid and hint. The samples, shifted by an origin onto the intervals' time scale,
 * become step functions for frequencies and interpolated curves for energies. Measuring a hint's
 * intervals against them gives mean and peak frequencies, latencies to the first rise and energy
 * per rail, which the report prints. The samples can also be sent to an event sink as counters of
 * their own.
 */
#include "HintEffect.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "Escape.h"

namespace vel::logcat {

using timeline::Event;
using timeline::EventType;
using timeline::Holder;
using timeline::TimeUs;

// A pid with nothing open is left alone, so callers may close without checking. The open entry
// goes even when nothing is stored: an interval of no length, or any while mKeeping is false, is
// dropped.
void HintIntervals::Close(uint32_t pid, TimeUs at) {
    const auto it = mOpen.find(pid);
    if (it == mOpen.end()) return;
    const auto [hint, since] = it->second;
    if (mKeeping && at > since) mIntervals[{pid, hint}].push_back({since, at});
    mOpen.erase(it);
}

// A new state in force ends the one before it, so a process has at most one interval open. When
// the source is not a hint, or the value is -1, the event only closes. The same hint reported
// twice gives two adjoining intervals.
void HintIntervals::OnEvent(const Event& event) {
    switch (event.type) {
        case EventType::InForce:
            Close(event.process, event.at);
            if (event.source == Holder::Hint && event.value != -1) mOpen[event.process] = {event.value, event.at};
            break;
        case EventType::ControllerCreated:
        case EventType::ProcessEnded:
            Close(event.process, event.at);
            break;
        default:
            break;
    }
}

// Hints still in force at the end are cut off at endUs. Each Close() erases the entry it is given,
// which is what ends the loop.
void HintIntervals::Finish(TimeUs endUs) {
    while (!mOpen.empty()) Close(mOpen.begin()->first, endUs);
}

namespace {

// The remainder is padded to three digits, so 1005 us reads "1.005 ms" and not "1.5 ms".
std::string Milliseconds(TimeUs us) {
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRId64 ".%03d ms", us / 1000, static_cast<int>(us % 1000));
    return text;
}

std::string Millijoules(uint64_t microjoules) {
    char text[40];
    std::snprintf(text, sizeof(text), "%" PRIu64 ".%03d mJ", microjoules / 1000, static_cast<int>(microjoules % 1000));
    return text;
}

// uJ over us is W, hence the factor of 1000: 500 uJ over 2000 us is 250 mW. Without any time there
// is no power to tell, and the division is avoided.
std::string Milliwatts(double microjoules, TimeUs us) {
    if (us <= 0) return "n/a";
    char text[40];
    std::snprintf(text, sizeof(text), "%.3f mW", microjoules / static_cast<double>(us) * 1000.0);
    return text;
}

}  // namespace

// Adds to the caller's sums, so that several intervals can share them. Each point holds until the
// next one, the last until end. With 1000 kHz from 0 and 2000 kHz from 10, the range 4 to 12 adds
// 1000 * 6 + 2000 * 2 = 10000 over 8 us, a mean of 1250. Time before the first point is not
// covered.
void FrequencySteps::Over(TimeUs begin, TimeUs end, double& weighted, TimeUs& covered, uint32_t& peak) const {
    // UINT32_MAX puts the search past a point at begin itself, so the step back lands on the value
    // already holding at begin. The points must be in time order.
    auto it = std::upper_bound(points.begin(), points.end(), std::make_pair(begin, UINT32_MAX));
    if (it != points.begin()) --it;
    for (; it != points.end() && it->first < end; ++it) {
        const TimeUs from = std::max(begin, it->first);
        const TimeUs to = std::next(it) == points.end() ? end : std::min(end, std::next(it)->first);
        if (to <= from) continue;
        weighted += static_cast<double>(it->second) * static_cast<double>(to - from);
        covered += to - from;
        peak = std::max(peak, it->second);
    }
}

// A rise exactly at begin counts, one at end does not. The first point of all has nothing before
// it to rise from, while the first one inside the range is compared with the point before the
// range.
std::optional<TimeUs> FrequencySteps::FirstRise(TimeUs begin, TimeUs end) const {
    auto it = std::lower_bound(points.begin(), points.end(), std::make_pair(begin, uint32_t{0}));
    for (; it != points.end() && it->first < end; ++it)
        if (it != points.begin() && it->second > std::prev(it)->second) return it->first;
    return std::nullopt;
}

// Same range as FirstRise(), but a fall counts too: a hint may lower a frequency without ever
// raising one.
bool FrequencySteps::ChangesIn(TimeUs begin, TimeUs end) const {
    auto it = std::lower_bound(points.begin(), points.end(), std::make_pair(begin, uint32_t{0}));
    for (; it != points.end() && it->first < end; ++it)
        if (it != points.begin() && it->second != std::prev(it)->second) return true;
    return false;
}

// Interpolates linearly between the samples around the time, and gives nothing outside them rather
// than extrapolate. With 100 uJ at 0 and 300 uJ at 10, the energy at 4 is 180 uJ.
std::optional<double> EnergyCurve::At(TimeUs at) const {
    if (points.empty() || at < points.front().first || at > points.back().first) return std::nullopt;
    auto it = std::lower_bound(points.begin(), points.end(), std::make_pair(at, uint64_t{0}));
    // An exact hit returns here, which also covers the first point; past this line a previous
    // point always exists.
    if (it->first == at) return static_cast<double>(it->second);
    const auto& [t1, e1] = *it;
    const auto& [t0, e0] = *std::prev(it);
    return static_cast<double>(e0) +
           static_cast<double>(e1 - e0) * static_cast<double>(at - t0) / static_cast<double>(t1 - t0);
}

// The divisor is the time covered by samples, not the intervals' length, so gaps in the samples do
// not pull the mean down.
std::optional<double> CpuEffect::MeanKhz() const {
    if (us <= 0) return std::nullopt;
    return khzUs / static_cast<double>(us);
}

std::optional<double> CpuEffect::MeanBeforeKhz() const {
    if (beforeUs <= 0) return std::nullopt;
    return beforeKhzUs / static_cast<double>(beforeUs);
}

std::optional<double> RailEffect::MilliwattsInForce() const {
    if (insideUs <= 0) return std::nullopt;
    return insideUj / static_cast<double>(insideUs) * 1000.0;  // uJ per us is W
}

// The earliest rise on any CPU, counted from begin; nothing when no CPU rose within the interval.
std::optional<TimeUs> ActuationLatency(const std::map<uint32_t, FrequencySteps>& cpus, TimeUs begin, TimeUs end) {
    std::optional<TimeUs> first;
    for (const auto& [cpu, steps] : cpus)
        if (const auto rise = steps.FirstRise(begin, end)) first = first ? std::min(*first, *rise) : *rise;
    if (!first) return std::nullopt;
    return *first - begin;
}

// Interpolates between the two nearest ranks: for 10, 20, 30, 40 and a share of 0.5 the rank is
// 1.5, giving 25. The list must not be empty, and share lies between 0 and 1. The list is taken by
// value, so sorting leaves the caller's order as it was.
double LatencyPercentile(std::vector<TimeUs> latencies, double share) {
    std::sort(latencies.begin(), latencies.end());
    const double at = share * static_cast<double>(latencies.size() - 1);
    const size_t below = static_cast<size_t>(at);
    const size_t above = std::min(below + 1, latencies.size() - 1);
    return static_cast<double>(latencies[below]) +
           static_cast<double>(latencies[above] - latencies[below]) * (at - static_cast<double>(below));
}

// Points are appended in the order of the samples, and the searches above rely on that order being
// by time within each CPU and rail.
DeviceTimeline::DeviceTimeline(const DeviceCounters& counters, int64_t originUs) : mNames(counters.rails) {
    for (const FrequencySample& s : counters.frequencies) mCpus[s.cpu].points.emplace_back(s.atUs - originUs, s.khz);
    for (const EnergySample& s : counters.energies) mRails[s.rail].points.emplace_back(s.atUs - originUs, s.microjoules);
}

HintEffect DeviceTimeline::Measure(const std::vector<HintIntervals::Interval>& intervals) const {
    HintEffect effect;
    effect.intervals = intervals.size();
    for (const auto& interval : intervals) effect.inForce += interval.end - interval.begin;
    for (const auto& [cpu, steps] : mCpus) {
        CpuEffect& one = effect.cpus.emplace_back();
        one.cpu = cpu;
        for (const auto& interval : intervals) {
            steps.Over(interval.begin, interval.end, one.khzUs, one.us, one.peak);
            // The comparison window is as long as the interval and ends where it begins: 100 to
            // 130 is compared with 70 to 100. Another interval may reach into that window; it is
            // not cut out.
            const TimeUs length = interval.end - interval.begin;
            steps.Over(interval.begin - length, interval.begin, one.beforeKhzUs, one.beforeUs, one.beforePeak);
            effect.frequencyChanged = effect.frequencyChanged || steps.ChangesIn(interval.begin, interval.end);
        }
    }
    if (!mCpus.empty())
        for (const auto& interval : intervals)
            if (const auto latency = ActuationLatency(mCpus, interval.begin, interval.end))
                effect.latencies.push_back(*latency);
    for (const auto& [index, energy] : mRails) {
        // One sample gives no energy difference, so such a rail is left out altogether.
        if (energy.points.size() < 2) continue;
        RailEffect& rail = effect.rails.emplace_back();
        rail.index = index;
        const auto name = mNames.find(index);
        rail.name = name != mNames.end() ? name->second : "rail " + std::to_string(index);
        for (const auto& interval : intervals) {
            const auto from = energy.At(interval.begin);
            const auto to = energy.At(interval.end);
            // An interval counts only if the samples reach both its ends. One skipped here adds
            // neither energy nor time, so insideUs may be less than inForce, which the report
            // mentions.
            if (!from || !to) continue;
            rail.insideUj += *to - *from;
            rail.insideUs += interval.end - interval.begin;
        }
        rail.allUj = static_cast<double>(energy.points.back().second - energy.points.front().second);
        rail.allUs = energy.points.back().first - energy.points.front().first;
    }
    return effect;
}

// Sends nothing without a clock alignment, as the times could not be placed beside the log's. Each
// energy interval becomes a power value at its start, with the counter's reading there in handle.
void EmitDeviceCounters(const DeviceCounters& counters, int64_t originUs, timeline::EventSink& trace) {
    if (!counters.aligned) return;
    std::vector<Event> events;
    for (const FrequencySample& s : counters.frequencies) {
        Event& e = events.emplace_back();
        e.type = EventType::DeviceCounter;
        e.process = 0;
        e.at = s.atUs - originUs;
        e.text = "cpu " + std::to_string(s.cpu) + " frequency";
        e.detail = "kHz";
        e.value = s.khz;
        e.kind = s.cpu;
    }
    // Samples of different rails may be interleaved, so the previous one is remembered per rail.
    std::map<uint32_t, const EnergySample*> last;
    // Each rail's last interval and the sample that ends it.
    std::map<uint32_t, std::pair<size_t, const EnergySample*>> closing;
    for (const EnergySample& s : counters.energies) {
        const EnergySample*& previous = last[s.rail];
        // A pair with no time between its samples, or with a falling counter, gives no power. The
        // later sample still becomes the previous one, so measuring resumes from it.
        if (previous != nullptr && s.atUs > previous->atUs && s.microjoules >= previous->microjoules) {
            Event& e = events.emplace_back();
            e.type = EventType::DeviceCounter;
            e.process = 0;
            e.at = previous->atUs - originUs;
            const auto name = counters.rails.find(s.rail);
            e.text = (name != counters.rails.end() ? name->second : "rail " + std::to_string(s.rail)) + " power";
            e.detail = "uW";
            // uJ over us is W: a million times that is uW.
            e.value = static_cast<int64_t>((s.microjoules - previous->microjoules) * 1000000 /
                                           static_cast<uint64_t>(s.atUs - previous->atUs));
            e.handle = static_cast<int64_t>(previous->microjoules);
            // An index and not a pointer, because events may move its elements as it grows.
            closing[s.rail] = {events.size() - 1, &s};
        }
        previous = &s;
    }
    // The rail's last sample too, with the power before it, so that its energy is there to the end.
    for (const auto& [rail, interval] : closing) {
        // A copy, since the event at the interval's start has to keep its own time and energy.
        Event e = events[interval.first];
        e.at = interval.second->atUs - originUs;
        e.handle = static_cast<int64_t>(interval.second->microjoules);
        events.push_back(e);
    }
    // Frequencies, powers and closing samples were added group by group, but are sent in time
    // order. Events at the same time keep the order in which they were added.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    for (const Event& e : events) trace.OnEvent(e);
}

void PrintHintEffects(const HintIntervals& intervals, const DeviceCounters& counters, int64_t originUs,
                      std::ostream& out) {
    // Without any samples the report has no such section at all, not even its heading.
    if (counters.frequencies.empty() && counters.energies.empty()) return;
    out << "\nwhat each hint did";
    if (!counters.aligned) {
        out << ": not told, no clock snapshot relates the counters' CLOCK_BOOTTIME to the log's CLOCK_REALTIME\n";
        return;
    }
    out << " (CPU frequencies and rail energies on CLOCK_BOOTTIME, aligned to the log's CLOCK_REALTIME by "
        << counters.clockSnapshots << " clock snapshot" << (counters.clockSnapshots == 1 ? "" : "s") << ")";
    if (counters.polledFrequencies > 0)
        out << "; " << counters.polledFrequencies << " of " << counters.frequencies.size()
            << " frequencies polled by sys_stats, each held until the next poll";
    if (counters.truncated) out << "; only the first " << kMaxDeviceSamples << " samples were kept";
    out << "\n";
    const DeviceTimeline device(counters, originUs);
    if (intervals.Intervals().empty()) out << "  no hint was in force\n";

    for (const auto& [key, list] : intervals.Intervals()) {
        const auto [pid, hint] = key;
        const HintEffect effect = device.Measure(list);
        out << "  pid " << pid << " " << timeline::HintName(hint) << ": in force " << timeline::Seconds(effect.inForce)
            << " in " << list.size() << " interval" << (list.size() == 1 ? "" : "s") << "\n";
        const auto kHz = [](std::optional<double> mean) {
            return mean ? std::to_string(static_cast<uint64_t>(*mean + 0.5)) + " kHz" : std::string("unknown");
        };
        for (const CpuEffect& cpu : effect.cpus)
            out << "    cpu " << cpu.cpu << ": mean " << kHz(cpu.MeanKhz()) << " in force, peak " << cpu.peak
                << " kHz; before: mean " << kHz(cpu.MeanBeforeKhz()) << "\n";
        if (device.HasCpus()) {
            const auto& latencies = effect.latencies;
            if (latencies.empty()) {
                out << "    latency: no frequency rise in any interval\n";
            } else {
                // The mean is a division of whole microseconds, so any fraction of one is dropped.
                TimeUs sum = 0;
                for (const TimeUs l : latencies) sum += l;
                out << "    latency to the first frequency rise: min "
                    << Milliseconds(*std::min_element(latencies.begin(), latencies.end())) << ", mean "
                    << Milliseconds(sum / static_cast<TimeUs>(latencies.size())) << ", max "
                    << Milliseconds(*std::max_element(latencies.begin(), latencies.end())) << " ("
                    << latencies.size() << " of " << list.size() << " intervals)\n";
            }
            if (!effect.frequencyChanged)
                out << "    note: hint " << timeline::Hex(hint) << " in force " << timeline::Seconds(effect.inForce)
                    << ", no CPU frequency change observed\n";
        }
        // "Outside" is the rail's whole sampled span less the intervals measured for this pid and
        // hint. It therefore takes in time under other hints, and the sampled part of any interval
        // that was skipped.
        for (const RailEffect& rail : effect.rails) {
            // A rail's name is the trace's text: a line end or a control byte in it is shown escaped.
            out << "    " << cli::Printable(rail.name) << ": " << Millijoules(static_cast<uint64_t>(rail.insideUj + 0.5))
                << " in force, mean " << Milliwatts(rail.insideUj, rail.insideUs) << " (outside "
                << Milliwatts(rail.allUj - rail.insideUj, rail.allUs - rail.insideUs) << ")";
            if (rail.insideUs < effect.inForce)
                out << "; " << timeline::Seconds(effect.inForce - rail.insideUs) << " of it outside the samples";
            out << "\n";
        }
    }
}

}  // namespace vel::logcat
