#include "CaptureComparison.h"

#include <cmath>
#include <iomanip>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CaptureReader.h"
#include "Escape.h"
#include "Event.h"
#include "Noise.h"
#include "PolicyCheck.h"
#include "Reconstruction.h"

namespace vel::compare {

namespace {

using cli::Printable;
using timeline::Event;
using timeline::EventType;

const std::string kMeanRate = "mean rate";

// A device log does not name a session's kind; a figure of unknown kind is of all of them.
std::string OfKind(std::optional<uint32_t> kind) { return kind ? " of kind " + std::to_string(*kind) : ""; }

// Turns a run's events into its figures: counts as they come, times in force at their ends.
class FigureSink : public timeline::EventSink {
  public:
    explicit FigureSink(RunFigures& figures) : mFigures(figures) {}

    void OnEvent(const Event& event) override {
        if (event.type == EventType::DeviceCounter) return;
        if (!mStart) mStart = event.at;
        mEnd = std::max(mEnd, event.at);
        switch (event.type) {
            case EventType::HintApplied:
                mFigures.values["hint " + timeline::Hex(event.value) + " applied"] += 1;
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
            case EventType::SessionEnrolled: {
                mKinds[{event.process, event.session}] = event.kind;
                mFigures.values["sessions" + OfKind(event.kind)] += 1;
                break;
            }
            case EventType::RateChanged: {
                const auto kind = mKinds.find({event.process, event.session});
                if (kind == mKinds.end() || !std::isfinite(event.fps) || event.fps <= 0) break;
                Rate& rate = mRates[kind->second];
                rate.sum += event.fps;
                ++rate.count;
                break;
            }
            default:
                break;
        }
    }

    void Finish(timeline::TimeUs endUs) override {
        mEnd = std::max(mEnd, endUs);
        for (auto& [process, held] : mHeld) Close(held, mEnd);
        const double span = mStart ? static_cast<double>(mEnd - *mStart) : 0;
        for (const auto& [hint, us] : mInForce)
            mFigures.values["hint " + timeline::Hex(hint) + " in force (share)"] = span > 0 ? us / span : 0;
        for (const auto& [kind, rate] : mRates) mFigures.values[kMeanRate + OfKind(kind)] = rate.sum / rate.count;
    }

  private:
    struct Held {
        int64_t hint = -1;
        timeline::TimeUs since = 0;
    };
    struct Rate {
        double sum = 0;
        int count = 0;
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
    std::map<std::pair<uint32_t, uint32_t>, std::optional<uint32_t>> mKinds;
    std::map<std::optional<uint32_t>, Rate> mRates;
};

// The reader's lines to the reconstruction and the check, as vel_logcat --check feeds them.
class Feed : public logcat::LibraryLineConsumer {
  public:
    Feed(logcat::Reconstruction& reconstruction, logcat::PolicyCheck& check)
        : mReconstruction(reconstruction), mCheck(check) {}
    void OnOrigin(const logcat::CaptureCounts& counts) override {
        mReconstruction.OnOrigin(counts);
        if (counts.perfetto) mCheck.NumbersArePackets();
    }
    void OnLibraryLine(const logcat::LibraryLine& line) override {
        mReconstruction.OnLibraryLine(line);
        mCheck.OnMessage(line.number, line.pid, line.message);
    }
    void OnRestart(uint64_t number, std::string_view why) override {
        mReconstruction.OnRestart(number, why);
        mCheck.OnRestart(number);
    }

  private:
    logcat::Reconstruction& mReconstruction;
    logcat::PolicyCheck& mCheck;
};

bool Optional(const std::string& figure) { return figure.rfind(kMeanRate, 0) == 0; }

std::vector<double> Values(const std::vector<RunFigures>& runs, const std::string& figure) {
    std::vector<double> values;
    for (const RunFigures& run : runs) {
        const auto value = run.values.find(figure);
        if (value != run.values.end()) values.push_back(value->second);
        else if (!Optional(figure)) values.push_back(0);
    }
    return values;
}

std::string Number(double value) {
    std::ostringstream text;
    text << std::setprecision(4) << (value == 0 ? 0.0 : value);  // no "-0"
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
    logcat::Reconstruction reconstruction(sink);
    logcat::PolicyCheck check(logcat::CheckMode::Contract);
    reconstruction.StartCapture(capture);
    check.StartCapture(capture);
    Feed feed(reconstruction, check);
    logcat::CaptureCounts counts;
    std::string error;
    if (logcat::ReadCapture(capture, feed, counts, error) == logcat::ReadResult::Unreadable)
        return error.empty() ? "unreadable" : error;
    sink.Finish(reconstruction.EndUs());
    figures.values["contradictions"] = static_cast<double>(check.Contradictions().size());
    figures.values["notes"] = static_cast<double>(check.Notes().size());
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
    std::set<std::string> names;
    for (const auto* runs : {&before, &after})
        for (const RunFigures& run : *runs)
            for (const auto& [name, value] : run.values) names.insert(name);
    std::vector<std::string> figures;
    std::vector<FigureTest> tests;
    uint64_t index = 0;
    for (const std::string& name : names) {
        const std::vector<double> a = Values(before, name), b = Values(after, name);
        ++index;
        if (a.empty() || b.empty()) continue;  // a mean rate one side never had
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
        out << Cell("figure", 34) << Cell("before", 10) << Cell("after", 10) << Cell("difference", 12)
            << Cell("interval", 22) << "verdict\n";
        for (size_t i = 0; i < figures.size(); ++i) {
            const FigureTest& t = tests[i];
            const std::string interval = t.noiseMeasured ? "[" + Number(t.low) + ", " + Number(t.high) + "]" : "-";
            std::string verdict = Verdict(t);
            if (t.noiseMeasured) verdict += " (p " + Number(t.p) + ")";
            out << Cell(figures[i], 34) << Cell(Number(t.before), 10) << Cell(Number(t.after), 10)
                << Cell(Number(t.difference), 12) << Cell(interval, 22) << verdict << "\n";
        }
        out << "\nfigures beyond noise: " << beyond << " of " << figures.size() << "\n";
    }
    return beyond > 0 ? kCapturesDiffer : kCapturesSame;
}

}  // namespace vel::compare
