// vel_logcat: reads device captures (logcat threadtime text, a bugreport, its zip, gzip), rebuilds
// what the controller of each process did, and can check the capture against the policy.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "CaptureReader.h"
#include "PolicyCheck.h"
#include "Reconstruction.h"
#include "Summary.h"
#include "TimelinePrinter.h"
#include "TraceWriter.h"

namespace {

namespace timeline = vel::timeline;
using vel::logcat::CaptureCounts;
using vel::logcat::LibraryLine;

constexpr int kExitContradiction = 1;
constexpr int kExitUnreadable = 2;

// Feeds each line to the reconstruction and, with --check, to the check.
class Feed : public vel::logcat::LibraryLineConsumer {
  public:
    Feed(vel::logcat::Reconstruction& reconstruction, vel::logcat::PolicyCheck* check)
        : mReconstruction(reconstruction), mCheck(check) {}
    void OnOrigin(const CaptureCounts& counts) override { mReconstruction.OnOrigin(counts); }
    void OnLibraryLine(const LibraryLine& line) override {
        mReconstruction.OnLibraryLine(line);
        if (mCheck != nullptr) mCheck->OnMessage(line.number, line.pid, line.message);
    }
    void OnRestart(uint64_t number, std::string_view why) override {
        mReconstruction.OnRestart(number, why);
        if (mCheck != nullptr) mCheck->OnRestart(number);
    }

  private:
    vel::logcat::Reconstruction& mReconstruction;
    vel::logcat::PolicyCheck* mCheck;
};

// The trace writer needs the capture's first timestamp, which is known only once reading began:
// it is made at the first event.
class LazyTrace : public timeline::EventSink {
  public:
    LazyTrace(std::ostream& out, std::string source, const vel::logcat::Reconstruction& reconstruction)
        : mOut(out), mSource(std::move(source)), mReconstruction(reconstruction) {}
    void OnEvent(const timeline::Event& event) override { Writer().OnEvent(event); }
    void Finish(timeline::TimeUs endUs) override { Writer().Finish(endUs); }
    bool Failed() { return Writer().Failed(); }

  private:
    timeline::TraceWriter& Writer() {
        if (!mWriter) {
            std::optional<std::string> origin;
            if (mReconstruction.HaveOrigin()) origin = mReconstruction.Origin();
            mWriter.emplace(mOut, timeline::TraceOptions{"vel_logcat", mSource, "capture", origin, "capture"});
        }
        return *mWriter;
    }

    std::ostream& mOut;
    std::string mSource;
    const vel::logcat::Reconstruction& mReconstruction;
    std::optional<timeline::TraceWriter> mWriter;
};

const char* FormatName(vel::logcat::CaptureFormat format) {
    switch (format) {
        case vel::logcat::CaptureFormat::Gzip: return "gzip";
        case vel::logcat::CaptureFormat::Zip: return "bugreport zip";
        case vel::logcat::CaptureFormat::Text: break;
    }
    return "text";
}

void PrintCounts(const std::string& capture, const CaptureCounts& counts, std::ostream& out) {
    const auto& scan = counts.scan;
    out << "read " << capture << " (" << FormatName(counts.format)
        << (counts.entry.empty() ? "" : ", entry " + counts.entry) << (scan.bugreport ? ", bugreport system log" : "")
        << "): " << scan.lines << " lines, " << counts.library << " of the controller, " << counts.unrecognised
        << " under its tag not recognised, " << (scan.lines - counts.library - counts.unrecognised - scan.overlong)
        << " others skipped";
    if (scan.bugreport) out << " (" << scan.otherSections << " outside the system log)";
    if (scan.overlong > 0) out << ", " << scan.overlong << " longer than 1 MiB skipped";
    if (counts.outOfOrder > 0) out << ", " << counts.outOfOrder << " out of time order";
    if (counts.haveOrigin) out << "; first time " << counts.origin;
    out << "\n";
}

int CannotWriteTrace(const std::string& traceFile) {
    const int error = errno != 0 ? errno : EIO;
    std::cerr << traceFile << ":0: cannot write the trace: " << std::strerror(error) << "\n";
    return kExitUnreadable;
}

int Main(int argc, char** argv) {
    CLI::App app{"Reads device captures of libvelcodec2_hooks.so's log (logcat -v threadtime, a bugreport,\n"
                 "its zip, gzip; - for standard input) and shows what the controller of each process did:\n"
                 "its lines with the capture's time and pid, a summary per process, and a trace.\n"
                 "Exit status: 0 read (and, with --check, nothing contradicts the policy), 1 a contradiction,\n"
                 "2 a capture could not be read."};
    std::vector<std::string> captures;
    std::string traceFile;
    bool check = false, noSummary = false, noTimeline = false;
    app.add_option("capture", captures, "Captures to read, in order (- for standard input)")
            ->required()
            ->type_name("CAPTURE");
    app.add_flag("--check", check, "Check the captures against the power-hint policy");
    app.add_option("--trace", traceFile, "Write the captures as trace-event JSON for the Perfetto UI")
            ->type_name("FILE");
    app.add_flag("--no-summary", noSummary, "Leave out the summary");
    app.add_flag("--no-timeline", noTimeline, "Leave out the line per event");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : kExitUnreadable;
    }

    std::ofstream trace;
    if (!traceFile.empty()) {
        errno = 0;
        trace.open(traceFile, std::ios::trunc);
        if (!trace) return CannotWriteTrace(traceFile);
    }

    timeline::FanOut sinks;
    vel::logcat::Reconstruction reconstruction(sinks);
    timeline::TimelineOptions timelineOptions;
    timelineOptions.showProcess = true;
    timelineOptions.numberLogLines = true;
    timelineOptions.formatTime = [&reconstruction](timeline::TimeUs us) {
        return vel::logcat::FormatCaptureTime(reconstruction.CaptureTimeUs(us));
    };
    timeline::TimelinePrinter printer(std::cout, timelineOptions);
    if (!noTimeline) sinks.Add(printer);
    timeline::SummaryWriter summary(std::cout, {"capture", false});
    if (!noSummary) sinks.Add(summary);
    std::string source;
    for (const std::string& capture : captures) source += (source.empty() ? "" : " ") + capture;
    LazyTrace traceSink(trace, source, reconstruction);
    if (trace.is_open()) sinks.Add(traceSink);

    std::optional<vel::logcat::PolicyCheck> policy;
    if (check) policy.emplace();
    Feed feed(reconstruction, policy ? &*policy : nullptr);
    std::vector<CaptureCounts> counts(captures.size());
    std::vector<std::string> errors(captures.size());
    bool unreadable = false;
    for (size_t i = 0; i < captures.size(); ++i) {
        reconstruction.StartCapture(captures[i]);
        if (policy) policy->StartCapture(captures[i]);
        std::string error;
        if (vel::logcat::ReadCapture(captures[i], feed, counts[i], error) == vel::logcat::ReadResult::Unreadable) {
            std::cerr << captures[i] << ":0: " << error << "\n";
            errors[i] = error.empty() ? "unreadable" : error;
            unreadable = true;
        }
    }
    if (!noTimeline && !noSummary) std::cout << "\n";
    errno = 0;
    sinks.Finish(reconstruction.EndUs());
    if (!noSummary) {
        std::cout << "\n";
        for (size_t i = 0; i < captures.size(); ++i) {
            if (!errors[i].empty() && counts[i].scan.lines == 0) {
                std::cout << "not read " << captures[i] << ": " << errors[i] << "\n";
                continue;
            }
            PrintCounts(captures[i], counts[i], std::cout);
        }
        reconstruction.PrintProcesses(std::cout);
    }
    if (policy) policy->Print(std::cout);
    std::cout.flush();
    if (trace.is_open()) {
        trace.close();
        if (!trace || traceSink.Failed()) return CannotWriteTrace(traceFile);
    }
    if (unreadable) return kExitUnreadable;
    return policy && !policy->Contradictions().empty() ? kExitContradiction : 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "vel_logcat: " << error.what() << "\n";
        return kExitUnreadable;
    }
}
