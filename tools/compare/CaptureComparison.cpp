#include "CaptureComparison.h"

#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CaptureReader.h"
#include "Escape.h"
#include "Event.h"
#include "HintEffect.h"
#include "Noise.h"
#include "PolicyCheck.h"
#include "Reconstruction.h"

namespace vel::compare {

namespace {

using cli::Printable;
using timeline::Event;
using timeline::EventType;

// A figure of a session kind; one of no kind is of all sessions.
std::string OfKind(uint32_t kind) { return " of kind " + std::to_string(kind); }

// Turns a run's events into its figures: counts as they come, times in force and rates at the end.
class FigureSink : public timeline::EventSink {
  public:
    explicit FigureSink(RunFigures& figures) : mFigures(figures) {}

    void OnEvent(const Event& event) override {
        if (event.type == EventType::DeviceCounter) return;
        if (!mStart) mStart = event.at;
        mEnd = std::max(mEnd, event.at);
        switch (event.type) {
            case EventType::HintApplied:
                mFigures.counts["hint " + timeline::Hex(event.value) + " applied"] += 1;
                break;
            case EventType::InForce: {
                Held& held = mHeld[event.process];
                Close(held, event.at);
                held = {event.source == timeline::Holder::Hint ? event.value : -1, event.at};
                break;
            }
            case EventType::ProcessEnded:
                Close(mHeld[event.process], event.at);
                break;
            case EventType::SessionEnrolled:
                mCurrent[{event.process, event.session}] = mSessions.size();
                mSessions.push_back({event.kind, {}});
                break;
            case EventType::RateChanged: {
                const auto session = mCurrent.find({event.process, event.session});
                if (session == mCurrent.end() || !std::isfinite(event.fps) || event.fps <= 0) break;
                mSessions[session->second].rates.sum += event.fps;
                ++mSessions[session->second].rates.count;
                break;
            }
            default:
                break;
        }
    }

    // The lines showed the session that process enrols under that id now to be of kind.
    void TellKind(uint32_t process, uint32_t session, uint32_t kind) {
        const auto current = mCurrent.find({process, session});
        if (current != mCurrent.end() && !mSessions[current->second].kind) mSessions[current->second].kind = kind;
    }

    void Finish(timeline::TimeUs endUs) override {
        mEnd = std::max(mEnd, endUs);
        for (auto& [process, held] : mHeld) Close(held, mEnd);
        const double span = mStart ? static_cast<double>(mEnd - *mStart) : 0;
        for (const auto& [hint, us] : mInForce)
            mFigures.counts["hint " + timeline::Hex(hint) + " in force (share)"] = span > 0 ? us / span : 0;
        std::map<std::string, Rates> rates;
        for (const Session& session : mSessions) {
            std::vector<std::string> suffixes = {""};
            if (session.kind) suffixes.push_back(OfKind(*session.kind));
            for (const std::string& suffix : suffixes) {
                mFigures.counts["sessions" + suffix] += 1;
                rates[suffix].sum += session.rates.sum;
                rates[suffix].count += session.rates.count;
            }
        }
        for (const auto& [suffix, rate] : rates)
            if (rate.count > 0) mFigures.measures["mean rate" + suffix] = rate.sum / rate.count;
    }

  private:
    struct Held {
        int64_t hint = -1;
        timeline::TimeUs since = 0;
    };
    struct Rates {
        double sum = 0;
        int count = 0;
    };
    struct Session {
        std::optional<uint32_t> kind;
        Rates rates;
    };
    void Close(Held& held, timeline::TimeUs at) {
        if (held.hint >= 0 && at > held.since) mInForce[held.hint] += static_cast<double>(at - held.since);
        held.hint = -1;
        held.since = at;
    }

    RunFigures& mFigures;
    std::optional<timeline::TimeUs> mStart;
    timeline::TimeUs mEnd = 0;
    std::map<uint32_t, Held> mHeld;
    std::map<int64_t, double> mInForce;
    std::map<std::pair<uint32_t, uint32_t>, size_t> mCurrent;  // (process, session id): its session now
    std::vector<Session> mSessions;                            // every session enrolled, in order
};

// The component kind of a decoder, the one kind the lines can tell.
constexpr uint32_t kDecoderKind = 1;

// The reader's lines to the reconstruction and the check, as vel_logcat --check feeds them, and
// the kinds the lines tell to the figures. A device log names no session's kind, but the policy
// picks a hint only when every session enrolled is a decoder: a session whose rate update is
// followed, in the same evaluation (the process's next lines, a release of the hint before
// allowed), by a hint set is a decoder. Nothing tells an encoder, nor a decoder whose rates never
// called for a new hint.
class Feed : public logcat::LibraryLineConsumer {
  public:
    Feed(logcat::Reconstruction& reconstruction, logcat::PolicyCheck& check, logcat::HintIntervals& hints,
         FigureSink& figures)
        : mReconstruction(reconstruction), mCheck(check), mHints(hints), mFigures(figures) {}
    void OnOrigin(const logcat::CaptureCounts& counts) override {
        mReconstruction.OnOrigin(counts);
        if (counts.perfetto) mCheck.NumbersArePackets();
        // As vel_logcat keeps them: only a trace, or a bugreport that carries one, has counters.
        mHints.SetKeeping(counts.perfetto || !counts.traceEntries.empty());
    }
    void OnLibraryLine(const logcat::LibraryLine& line) override {
        mReconstruction.OnLibraryLine(line);
        mCheck.OnMessage(line.number, line.pid, line.message);
        const uint32_t pid = static_cast<uint32_t>(line.pid);
        std::optional<uint32_t>& updated = mUpdated[pid];
        switch (line.message.id) {
            case logcat::MessageId::RateUpdated:
                updated = static_cast<uint32_t>(line.message.number);
                break;
            case logcat::MessageId::Released:         // the hint before, given back first
            case logcat::MessageId::EndHintAnswered:  // and the end hint sent after it
                break;
            case logcat::MessageId::HintSet:
                if (updated) mFigures.TellKind(pid, *updated, kDecoderKind);
                updated.reset();
                break;
            default:
                updated.reset();
                break;
        }
    }
    void OnRestart(uint64_t number, std::string_view why) override {
        mReconstruction.OnRestart(number, why);
        mCheck.OnRestart(number);
        mUpdated.clear();
    }
    void OnPart(const std::string& entry) override {
        (void)entry;
        mUpdated.clear();
    }

  private:
    logcat::Reconstruction& mReconstruction;
    logcat::PolicyCheck& mCheck;
    logcat::HintIntervals& mHints;
    FigureSink& mFigures;
    std::map<uint32_t, std::optional<uint32_t>> mUpdated;  // pid: the session of its last line, a rate update
};

// Per hint, over the intervals of every process that held it: what the device's counters did.
void AddDeviceFigures(const logcat::HintIntervals& intervals, const logcat::DeviceCounters& counters, int64_t originUs,
                      RunFigures& figures) {
    if (!counters.aligned) return;
    std::map<int64_t, std::vector<logcat::HintIntervals::Interval>> byHint;
    for (const auto& [key, list] : intervals.Intervals())
        byHint[key.second].insert(byHint[key.second].end(), list.begin(), list.end());
    const logcat::DeviceTimeline device(counters, originUs);
    for (const auto& [hint, list] : byHint) {
        const std::string name = "hint " + timeline::Hex(hint) + " ";
        const logcat::HintEffect effect = device.Measure(list);
        if (!effect.latencies.empty()) {
            figures.measures[name + "actuation latency median (ms)"] =
                    logcat::LatencyPercentile(effect.latencies, 0.5) / 1000.0;
            figures.measures[name + "actuation latency 90th percentile (ms)"] =
                    logcat::LatencyPercentile(effect.latencies, 0.9) / 1000.0;
        }
        for (const logcat::CpuEffect& cpu : effect.cpus)
            if (const auto mean = cpu.MeanKhz())
                figures.measures[name + "cpu " + std::to_string(cpu.cpu) + " mean frequency in force (kHz)"] = *mean;
        for (const logcat::RailEffect& rail : effect.rails)
            if (const auto power = rail.MilliwattsInForce())
                figures.measures[name + Printable(rail.name) + " energy per second in force (mW)"] = *power;
    }
}

std::vector<double> Values(const std::vector<RunFigures>& runs, const std::string& figure, bool measure) {
    std::vector<double> values;
    for (const RunFigures& run : runs) {
        const auto& figures = measure ? run.measures : run.counts;
        const auto value = figures.find(figure);
        if (value != figures.end()) values.push_back(value->second);
        else if (!measure) values.push_back(0);
    }
    return values;
}

// Four significant digits, and a large value (a frequency in kHz) whole rather than with an exponent.
std::string Number(double value) {
    std::ostringstream text;
    if (std::fabs(value) >= 1e4 && std::isfinite(value)) text << std::fixed << std::setprecision(0) << value;
    else text << std::setprecision(4) << (value == 0 ? 0.0 : value);  // no "-0"
    return text.str();
}

// A column of the table: the text and at least one space, padded to width.
std::string Cell(const std::string& text, size_t width) {
    return text + std::string(text.size() < width ? width - text.size() : 1, ' ');
}

// The smallest p-value the permutation test can give with these many runs a side: the two splits
// as extreme as the observed one among C(before + after, before).
double SmallestP(size_t before, size_t after) {
    double splits = 1;
    for (size_t i = 1; i <= before; ++i) splits = splits * static_cast<double>(after + i) / static_cast<double>(i);
    return std::min(1.0, 2 / splits);
}

std::string Verdict(const FigureTest& test) {
    if (!test.noiseMeasured) return "no noise measured";
    return test.beyondNoise ? "beyond noise" : "within noise";
}

}  // namespace

std::string ReadRunFigures(const std::string& capture, RunFigures& figures) {
    figures = {};
    FigureSink sink(figures);
    logcat::HintIntervals intervals;
    intervals.SetKeeping(false);  // until the capture shows it has counters
    timeline::FanOut sinks;
    sinks.Add(sink);
    sinks.Add(intervals);
    logcat::Reconstruction reconstruction(sinks);
    logcat::PolicyCheck check(logcat::CheckMode::Contract);
    reconstruction.StartCapture(capture);
    check.StartCapture(capture);
    Feed feed(reconstruction, check, intervals, sink);
    logcat::CaptureCounts counts;
    std::string error;
    if (logcat::ReadCapture(capture, feed, counts, error) == logcat::ReadResult::Unreadable)
        return error.empty() ? "unreadable" : error;
    sinks.Finish(reconstruction.EndUs());
    if (counts.device) AddDeviceFigures(intervals, *counts.device, reconstruction.OriginUs(), figures);
    figures.counts["contradictions"] = static_cast<double>(check.Contradictions().size());
    figures.counts["notes"] = static_cast<double>(check.Notes().size());
    return {};
}

int CompareCaptures(const CaptureComparisonRequest& request, std::ostream& out, std::ostream& err) {
    std::vector<RunFigures> before(request.before.size()), after(request.after.size());
    bool unreadable = false;
    for (auto [side, runs] : {std::pair{&request.before, &before}, std::pair{&request.after, &after}})
        for (size_t i = 0; i < side->size(); ++i)
            if (const std::string why = ReadRunFigures((*side)[i], (*runs)[i]); !why.empty()) {
                err << Printable((*side)[i]) << ": " << Printable(why) << "\n";
                unreadable = true;
            }
    if (unreadable) {
        err << "nothing compared: every capture must be read\n";
        return kCapturesTrouble;
    }
    std::map<std::string, bool> names;  // each figure: whether it is a measure
    for (const auto* runs : {&before, &after})
        for (const RunFigures& run : *runs) {
            for (const auto& [name, value] : run.counts) names[name] = false;
            for (const auto& [name, value] : run.measures) names[name] = true;
        }
    std::vector<std::string> figures;
    std::vector<FigureTest> tests;
    uint64_t index = 0;
    for (const auto& [name, measure] : names) {
        const std::vector<double> a = Values(before, name, measure), b = Values(after, name, measure);
        ++index;
        if (a.empty() || b.empty()) continue;  // a measure one side never had
        figures.push_back(name);
        tests.push_back(TestFigure(a, b, request.seed * 1000003 + index));
    }
    ApplyHolm(tests);
    const bool measured = request.before.size() >= 2 && request.after.size() >= 2;
    size_t beyond = 0;
    for (const FigureTest& test : tests) beyond += test.beyondNoise ? 1 : 0;
    const std::string method = measured ? "the difference of medians with a " + Number(kIntervalLevel * 100) +
                                                  "% bootstrap interval (" + std::to_string(kResamples) +
                                                  " resamples, seed " + std::to_string(request.seed) +
                                                  "); beyond noise: a permutation test's p-value under Holm's "
                                                  "method at a family-wise " + Number(kFamilyLevel * 100) + "%"
                                            : "the difference of medians alone: no noise is measured with one run a side";
    if (request.json) {
        for (size_t i = 0; i < figures.size(); ++i) {
            const FigureTest& t = tests[i];
            nlohmann::ordered_json record = {{"figure", figures[i]}, {"before", t.before}, {"after", t.after},
                                             {"difference", t.difference}, {"verdict", Verdict(t)}};
            record["interval"] = t.noiseMeasured ? nlohmann::ordered_json::array({t.low, t.high}) : nlohmann::ordered_json();
            record["p"] = t.noiseMeasured ? nlohmann::ordered_json(t.p) : nlohmann::ordered_json();
            out << record.dump() << "\n";
        }
        out << nlohmann::ordered_json{{"verdict", beyond > 0 ? "differs" : "same"},
                                      {"before_runs", request.before.size()}, {"after_runs", request.after.size()},
                                      {"figures", figures.size()}, {"beyond_noise", beyond}, {"method", method},
                                      {"smallest_p", measured ? nlohmann::ordered_json(SmallestP(request.before.size(),
                                                                                               request.after.size()))
                                                              : nlohmann::ordered_json()}}
                       .dump()
            << "\n";
    } else {
        out << "before: " << request.before.size() << (request.before.size() == 1 ? " run" : " runs")
            << "; after: " << request.after.size() << (request.after.size() == 1 ? " run" : " runs") << "\n"
            << method << "\n\n";
        if (measured && SmallestP(request.before.size(), request.after.size()) > kFamilyLevel)
            out << "with " << request.before.size() << " and " << request.after.size()
                << " runs no figure can be beyond noise: the smallest p-value possible is "
                << Number(SmallestP(request.before.size(), request.after.size())) << "\n";
        // The figures' column fits the longest name (a device counter's figures are long).
        size_t width = 34;
        for (const std::string& figure : figures) width = std::max(width, figure.size() + 2);
        out << Cell("figure", width) << Cell("before", 10) << Cell("after", 10) << Cell("difference", 12)
            << Cell("interval", 22) << "verdict\n";
        for (size_t i = 0; i < figures.size(); ++i) {
            const FigureTest& t = tests[i];
            const std::string interval = t.noiseMeasured ? "[" + Number(t.low) + ", " + Number(t.high) + "]" : "-";
            std::string verdict = Verdict(t);
            if (t.noiseMeasured) verdict += " (p " + Number(t.p) + ")";
            out << Cell(figures[i], width) << Cell(Number(t.before), 10) << Cell(Number(t.after), 10)
                << Cell(Number(t.difference), 12) << Cell(interval, 22) << verdict << "\n";
        }
        out << "\nfigures beyond noise: " << beyond << " of " << figures.size() << "\n";
    }
    return beyond > 0 ? kCapturesDiffer : kCapturesSame;
}

}  // namespace vel::compare
