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

void HintIntervals::Close(uint32_t pid, TimeUs at) {
    const auto it = mOpen.find(pid);
    if (it == mOpen.end()) return;
    const auto [hint, since] = it->second;
    if (mKeeping && at > since) mIntervals[{pid, hint}].push_back({since, at});
    mOpen.erase(it);
}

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

void HintIntervals::Finish(TimeUs endUs) {
    while (!mOpen.empty()) Close(mOpen.begin()->first, endUs);
}

namespace {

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

std::string Milliwatts(double microjoules, TimeUs us) {
    if (us <= 0) return "n/a";
    char text[40];
    std::snprintf(text, sizeof(text), "%.3f mW", microjoules / static_cast<double>(us) * 1000.0);
    return text;
}

// One CPU's frequency as a step function of time: each sample holds until the next.
struct Steps {
    std::vector<std::pair<TimeUs, uint32_t>> points;  // (since, kHz), in time order

    // The time-weighted sum of kHz over [begin, end) and the time it covers (before the first
    // sample the frequency is unknown), and the peak there.
    void Over(TimeUs begin, TimeUs end, double& weighted, TimeUs& covered, uint32_t& peak) const {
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
    // The first time in [begin, end) at which the frequency goes up.
    std::optional<TimeUs> FirstRise(TimeUs begin, TimeUs end) const {
        auto it = std::lower_bound(points.begin(), points.end(), std::make_pair(begin, uint32_t{0}));
        for (; it != points.end() && it->first < end; ++it)
            if (it != points.begin() && it->second > std::prev(it)->second) return it->first;
        return std::nullopt;
    }
    bool ChangesIn(TimeUs begin, TimeUs end) const {
        auto it = std::lower_bound(points.begin(), points.end(), std::make_pair(begin, uint32_t{0}));
        for (; it != points.end() && it->first < end; ++it)
            if (it != points.begin() && it->second != std::prev(it)->second) return true;
        return false;
    }
};

// A rail's accumulated energy, read at any time by interpolating between its samples.
struct Energy {
    std::vector<std::pair<TimeUs, uint64_t>> points;

    std::optional<double> At(TimeUs at) const {
        if (points.empty() || at < points.front().first || at > points.back().first) return std::nullopt;
        auto it = std::lower_bound(points.begin(), points.end(), std::make_pair(at, uint64_t{0}));
        if (it->first == at) return static_cast<double>(it->second);
        const auto& [t1, e1] = *it;
        const auto& [t0, e0] = *std::prev(it);
        return static_cast<double>(e0) +
               static_cast<double>(e1 - e0) * static_cast<double>(at - t0) / static_cast<double>(t1 - t0);
    }
};

}  // namespace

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
    std::map<uint32_t, const EnergySample*> last;
    // Each rail's last interval and the sample that ends it.
    std::map<uint32_t, std::pair<size_t, const EnergySample*>> closing;
    for (const EnergySample& s : counters.energies) {
        const EnergySample*& previous = last[s.rail];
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
            closing[s.rail] = {events.size() - 1, &s};
        }
        previous = &s;
    }
    // The rail's last sample too, with the power before it, so that its energy is there to the end.
    for (const auto& [rail, interval] : closing) {
        Event e = events[interval.first];
        e.at = interval.second->atUs - originUs;
        e.handle = static_cast<int64_t>(interval.second->microjoules);
        events.push_back(e);
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    for (const Event& e : events) trace.OnEvent(e);
}

void PrintHintEffects(const HintIntervals& intervals, const DeviceCounters& counters, int64_t originUs,
                      std::ostream& out) {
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
    std::map<uint32_t, Steps> cpus;
    for (const FrequencySample& s : counters.frequencies) cpus[s.cpu].points.emplace_back(s.atUs - originUs, s.khz);
    std::map<uint32_t, Energy> rails;
    for (const EnergySample& s : counters.energies) rails[s.rail].points.emplace_back(s.atUs - originUs, s.microjoules);
    if (intervals.Intervals().empty()) out << "  no hint was in force\n";

    for (const auto& [key, list] : intervals.Intervals()) {
        const auto [pid, hint] = key;
        TimeUs inForce = 0;
        for (const auto& interval : list) inForce += interval.end - interval.begin;
        out << "  pid " << pid << " " << timeline::HintName(hint) << ": in force " << timeline::Seconds(inForce)
            << " in " << list.size() << " interval" << (list.size() == 1 ? "" : "s") << "\n";
        bool changed = false;
        for (const auto& [cpu, steps] : cpus) {
            double during = 0, before = 0;
            TimeUs duringUs = 0, beforeUs = 0;
            uint32_t peak = 0, beforePeak = 0;
            for (const auto& interval : list) {
                steps.Over(interval.begin, interval.end, during, duringUs, peak);
                const TimeUs length = interval.end - interval.begin;
                steps.Over(interval.begin - length, interval.begin, before, beforeUs, beforePeak);
                changed = changed || steps.ChangesIn(interval.begin, interval.end);
            }
            out << "    cpu " << cpu << ": mean ";
            if (duringUs > 0) out << static_cast<uint64_t>(during / static_cast<double>(duringUs) + 0.5) << " kHz";
            else out << "unknown";
            out << " in force, peak " << peak << " kHz; before: mean ";
            if (beforeUs > 0) out << static_cast<uint64_t>(before / static_cast<double>(beforeUs) + 0.5) << " kHz";
            else out << "unknown";
            out << "\n";
        }
        if (!cpus.empty()) {
            std::vector<TimeUs> latencies;
            for (const auto& interval : list) {
                std::optional<TimeUs> first;
                for (const auto& [cpu, steps] : cpus)
                    if (const auto rise = steps.FirstRise(interval.begin, interval.end))
                        first = first ? std::min(*first, *rise) : *rise;
                if (first) latencies.push_back(*first - interval.begin);
            }
            if (latencies.empty()) {
                out << "    latency: no frequency rise in any interval\n";
            } else {
                TimeUs sum = 0;
                for (const TimeUs l : latencies) sum += l;
                out << "    latency to the first frequency rise: min "
                    << Milliseconds(*std::min_element(latencies.begin(), latencies.end())) << ", mean "
                    << Milliseconds(sum / static_cast<TimeUs>(latencies.size())) << ", max "
                    << Milliseconds(*std::max_element(latencies.begin(), latencies.end())) << " ("
                    << latencies.size() << " of " << list.size() << " intervals)\n";
            }
            if (!changed)
                out << "    note: hint " << timeline::Hex(hint) << " in force " << timeline::Seconds(inForce)
                    << ", no CPU frequency change observed\n";
        }
        for (const auto& [index, energy] : rails) {
            if (energy.points.size() < 2) continue;
            double inside = 0;
            TimeUs insideUs = 0;
            for (const auto& interval : list) {
                const auto from = energy.At(interval.begin);
                const auto to = energy.At(interval.end);
                if (!from || !to) continue;
                inside += *to - *from;
                insideUs += interval.end - interval.begin;
            }
            const double all = static_cast<double>(energy.points.back().second - energy.points.front().second);
            const TimeUs allUs = energy.points.back().first - energy.points.front().first;
            // A rail's name is the trace's text: a line end or a control byte in it is shown escaped.
            const auto name =
                    counters.rails.count(index) ? cli::Printable(counters.rails.at(index)) : "rail " + std::to_string(index);
            out << "    " << name << ": " << Millijoules(static_cast<uint64_t>(inside + 0.5)) << " in force, mean "
                << Milliwatts(inside, insideUs) << " (outside " << Milliwatts(all - inside, allUs - insideUs) << ")";
            if (insideUs < inForce) out << "; " << timeline::Seconds(inForce - insideUs) << " of it outside the samples";
            out << "\n";
        }
    }
}

}  // namespace vel::logcat
