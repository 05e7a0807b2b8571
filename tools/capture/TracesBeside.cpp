// A trace read beside a text is read whole first, its lines kept (up to kMaxLinesBeside); then it
// is either the capture, when the text had no line of the controller, or compared with the text's
// lines on the text's clock.

#include "TracesBeside.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "PerfettoReader.h"

namespace vel::logcat {

namespace {

// The controller's lines of a trace read beside a text, kept to be compared (or read in its place).
class TraceLines : public LibraryLineConsumer {
  public:
    struct Kept {
        uint64_t number;
        int64_t timeUs, pid, tid;
        int priority;
        std::string text;
    };
    void OnOrigin(const CaptureCounts& counts) override { origin = counts; }
    void OnLibraryLine(const LibraryLine& line) override {
        ++seen;
        if (lines.size() < kMaxLinesBeside)
            lines.push_back({line.number, line.timeUs, line.pid, line.tid, line.message.priority, std::string(line.text)});
    }
    CaptureCounts origin;
    std::vector<Kept> lines;
    uint64_t seen = 0;
};

// The trace's wall clock less the text's: the shift, to the minute, most lines in both share, no
// more than a time zone can make (UTC-12:00 to UTC+14:00).
std::optional<int64_t> ClockOffset(const TextBesideTraces& text, const std::vector<TraceLines::Kept>& lines) {
    constexpr int64_t kMinuteUs = 60 * 1000 * 1000;
    std::map<int64_t, uint64_t> votes;
    for (const auto& line : lines) {
        const auto [from, to] = text.Times(line.pid, line.tid, line.text);
        for (auto it = from; it != to; ++it) {
            const int64_t diff = line.timeUs - it->second;
            const int64_t minutes = (diff >= 0 ? diff + kMinuteUs / 2 : diff - kMinuteUs / 2) / kMinuteUs;
            if (minutes >= -14 * 60 && minutes <= 12 * 60) ++votes[minutes];
        }
    }
    if (votes.empty()) return std::nullopt;
    const auto best = std::max_element(votes.begin(), votes.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return best->first * kMinuteUs;
}

// Adds a trace's counters, their times moved by -shiftUs, to those of the capture.
void AddCounters(CaptureCounts& counts, const DeviceCounters& device, int64_t shiftUs) {
    if (!counts.device) {
        counts.device = std::make_shared<DeviceCounters>();
        counts.device->aligned = true;
    }
    DeviceCounters& into = *counts.device;
    for (FrequencySample sample : device.frequencies) {
        sample.atUs -= shiftUs;
        into.frequencies.push_back(sample);
    }
    for (EnergySample sample : device.energies) {
        sample.atUs -= shiftUs;
        into.energies.push_back(sample);
    }
    for (const auto& [index, name] : device.rails) into.rails.emplace(index, name);
    into.clockSnapshots += device.clockSnapshots;
    into.polledFrequencies += device.polledFrequencies;
    into.aligned = into.aligned && device.aligned;
    into.truncated = into.truncated || device.truncated;
    auto byTime = [](const auto& a, const auto& b) { return a.atUs < b.atUs; };
    std::stable_sort(into.frequencies.begin(), into.frequencies.end(), byTime);
    std::stable_sort(into.energies.begin(), into.energies.end(), byTime);
}

}  // namespace

void ReadTracesBeside(ByteSource& source, const TextBesideTraces& text, LibraryLineConsumer& consumer,
                      CaptureCounts& counts) {
    bool readInstead = false;
    for (size_t index = 0; index < source.TraceEntries().size(); ++index) {
        TraceBeside beside;
        beside.entry = source.TraceEntries()[index];
        if (!source.OpenTrace(index)) {
            if (source.Error().empty()) return;  // the capture reads no trace beside its text
            beside.error = source.Error();
            counts.tracesBeside.push_back(std::move(beside));
            continue;
        }
        TraceLines lines;
        CaptureCounts trace;
        trace.perfetto = true;
        trace.format = counts.format;
        trace.entry = beside.entry;
        trace.traceEntries = counts.traceEntries;
        if (ReadPerfettoTrace(source, lines, trace, trace.trace, beside.error) == ReadResult::Read) beside.error.clear();
        beside.trace = trace.trace;
        beside.lines = lines.seen;
        if (!text.Passing() && !readInstead && !lines.lines.empty()) {
            // The text has no line of the controller: the trace's are the capture's, on its clock.
            readInstead = beside.asCapture = true;
            lines.origin.perfetto = true;
            consumer.OnOrigin(lines.origin);
            counts.haveOrigin = true;
            counts.origin = lines.origin.origin;
            counts.originUs = lines.origin.originUs;
            for (const TraceLines::Kept& kept : lines.lines) {
                const std::optional<Message> message = Recognize(kept.priority, kept.text);
                if (!message) continue;
                LibraryLine line;
                line.number = kept.number;
                line.timeUs = kept.timeUs;
                line.pid = kept.pid;
                line.tid = kept.tid;
                line.text = kept.text;
                line.message = *message;
                consumer.OnLibraryLine(line);
            }
            counts.unrecognised += trace.unrecognised;
            if (trace.device) AddCounters(counts, *trace.device, 0);
            beside.counters = trace.device != nullptr;
        } else if (text.Passing()) {
            beside.offsetUs = ClockOffset(text, lines.lines);
            if (beside.offsetUs) {
                for (const TraceLines::Kept& kept : lines.lines) {
                    const auto [from, to] = text.Times(kept.pid, kept.tid, kept.text);
                    for (auto it = from; it != to; ++it)
                        if (std::llabs(kept.timeUs - *beside.offsetUs - it->second) < 1000) {
                            ++beside.inText;
                            break;
                        }
                }
                if (trace.device) AddCounters(counts, *trace.device, *beside.offsetUs);
                beside.counters = trace.device != nullptr;
            }
        }
        counts.tracesBeside.push_back(std::move(beside));
    }
}

}  // namespace vel::logcat
