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
#include "HintEffect.h"
#include "TraceFormat.h"
#include "TraceWriter.h"

namespace {

namespace timeline = vel::timeline;
using vel::logcat::CaptureCounts;
using vel::logcat::LibraryLine;

// Returned when all captures were read, the trace was written and --check still found a
// contradiction. Main tests for trouble first, so a run with both an unreadable capture and a
// contradiction ends with 2, not 1.
constexpr int kExitContradiction = 1;
// Shared by bad arguments, an unreadable capture, a trace that cannot be written and an exception
// that reaches main.
constexpr int kExitUnreadable = 2;

// Feeds each line to the reconstruction and, with --check, to the check.
class Feed : public vel::logcat::LibraryLineConsumer {
  public:
    // Both are borrowed and must outlive the feed, as the locals of Main do. A null check means
    // that --check was not given.
    Feed(vel::logcat::Reconstruction& reconstruction, vel::logcat::PolicyCheck* check)
        : mReconstruction(reconstruction), mCheck(check) {}
    void OnOrigin(const CaptureCounts& counts) override { mReconstruction.OnOrigin(counts); }
    void OnLibraryLine(const LibraryLine& line) override {
        mReconstruction.OnLibraryLine(line);
        if (mCheck != nullptr) mCheck->OnMessage(line.number, line.pid, line.message);
    }
    // Lines of a bugreport zip's persisted log are named "CAPTURE!ENTRY:LINE".
    void OnPart(const std::string& entry) override {
        // With capture "bug.zip" and entry "log.1" the name is "bug.zip!log.1"; an empty entry
        // gives back the plain "bug.zip".
        const std::string name = capture + (entry.empty() ? "" : "!" + entry);
        mReconstruction.StartCapture(name);
        // The check continues rather than starts here, because a part belongs to the capture that
        // Main has already announced to it.
        if (mCheck != nullptr) mCheck->ContinueCapture(name);
    }
    // Main sets this before it calls ReadCapture. OnPart builds names from it, so a stale value
    // would file lines under the previous capture.
    std::string capture;

  private:
    vel::logcat::Reconstruction& mReconstruction;
    vel::logcat::PolicyCheck* mCheck;
};

// The trace writer needs the capture's first timestamp, which is known only once reading began:
// it is made at the first event.
class LazyTrace : public timeline::EventSink {
  public:
    // The stream and the reconstruction are held by reference and are first used when the writer
    // is made, so both must live as long as this sink.
    LazyTrace(std::ostream& out, timeline::TraceFormat format, std::string source,
              const vel::logcat::Reconstruction& reconstruction)
        : mOut(out), mFormat(format), mSource(std::move(source)), mReconstruction(reconstruction) {}
    void OnEvent(const timeline::Event& event) override { Writer().OnEvent(event); }
    void Finish(timeline::TimeUs endUs) override { Writer().Finish(endUs); }
    // Not const, because asking may itself make the writer. Main asks after Finish, when the
    // writer already exists.
    bool Failed() { return Writer().Failed(); }

  private:
    // Makes the writer on the first call and returns the same one after that. The origin is taken
    // at that moment and is not updated later, so nothing may reach this sink before the
    // reconstruction knows its origin, if the trace is to carry one.
    timeline::TraceWriter& Writer() {
        if (!mWriter) {
            std::optional<std::string> origin;
            std::optional<int64_t> originNs;
            if (mReconstruction.HaveOrigin()) {
                origin = mReconstruction.Origin();
                // Microseconds to nanoseconds: an origin of 2,500,000 us is passed on as
                // 2,500,000,000 ns.
                originNs = mReconstruction.OriginUs() * 1000;
            }
            mWriter.emplace(timeline::MakeTraceOutput(mFormat, mOut, originNs),
                            timeline::TraceOptions{"vel_logcat", mSource, "capture", origin, "capture"});
        }
        return *mWriter;
    }

    std::ostream& mOut;
    timeline::TraceFormat mFormat;
    std::string mSource;
    const vel::logcat::Reconstruction& mReconstruction;
    std::optional<timeline::TraceWriter> mWriter;
};

// Writes the "read ..." line of one capture. A Perfetto trace is counted in packets and log
// events, so it has its own wording and returns early; text captures are counted in lines further
// down.
void PrintCounts(const std::string& capture, const CaptureCounts& counts, std::ostream& out) {
    if (counts.perfetto) {
        const auto& trace = counts.trace;
        out << "read " << capture << " (Perfetto trace"
            << (counts.format == vel::logcat::CaptureFormat::Text ? "" : std::string(", ") + FormatName(counts.format))
            << (counts.entry.empty() ? "" : ", entry " + counts.entry) << "): "
            << trace.packets << " packets (" << trace.batches << " compressed batch" << (trace.batches == 1 ? "" : "es")
            << "), " << trace.logEvents
            << " log lines, " << counts.library << " of the controller, " << counts.unrecognised
            << " under its tag not recognised, " << trace.unknownPackets << " packets of other kinds skipped";
        if (trace.reordered > 0) out << ", " << trace.reordered << " put back in time order";
        if (counts.haveOrigin) out << "; times are CLOCK_REALTIME, first " << counts.origin;
        out << "\n";
        return;
    }
    const auto& scan = counts.scan;
    // The skipped lines are what remains after the other groups: 1000 lines with 40 of the
    // controller, 2 not recognised and 1 overlong leave 957 others.
    out << "read " << capture << " (" << vel::logcat::FormatName(counts.format)
        << (counts.encoding == vel::logcat::CaptureEncoding::Utf8 ? "" : std::string(", ") +
                                                                           vel::logcat::EncodingName(counts.encoding))
        << (counts.entry.empty() ? "" : ", entry " + counts.entry) << (scan.bugreport ? ", bugreport system log" : "")
        << "): " << scan.lines << " lines, " << counts.library << " of the controller, " << counts.unrecognised
        << " under its tag not recognised, " << (scan.lines - counts.library - counts.unrecognised - scan.overlong)
        << " others skipped";
    if (scan.bugreport) out << " (" << scan.otherSections << " outside the system log)";
    if (counts.persistedLogs > 0)
        out << ", after " << counts.persistedLogs << " persisted logs (" << counts.repeated
            << " lines repeated read once)";
    if (scan.overlong > 0) out << ", " << scan.overlong << " longer than 1 MiB skipped";
    if (counts.outOfOrder > 0) out << ", " << counts.outOfOrder << " out of time order";
    if (counts.haveOrigin) out << "; first time " << counts.origin;
    out << "\n";
    if (!counts.traceEntries.empty()) {
        out << "  the zip also holds " << counts.traceEntries.size() << " Perfetto trace"
            << (counts.traceEntries.size() == 1 ? "" : "s") << ", not read (their log lines are mostly these again): ";
        // Names at most eight entries. With ten, the count printed before says 10, eight names
        // follow and ", ..." stands for the other two.
        for (size_t i = 0; i < counts.traceEntries.size() && i < 8; ++i) out << (i ? ", " : "") << counts.traceEntries[i];
        if (counts.traceEntries.size() > 8) out << ", ...";
        out << "; read one with --entry NAME\n";
    }
}

// A stream can fail without setting errno, so zero is reported as EIO instead of as success. This
// relies on errno being cleared before the writing starts, as Main does. The status is returned so
// that callers can return it directly.
int CannotWriteTrace(const std::string& traceFile) {
    const int error = errno != 0 ? errno : EIO;
    std::cerr << traceFile << ":0: cannot write the trace: " << std::strerror(error) << "\n";
    return kExitUnreadable;
}

// Parses the options, opens the trace, connects the sinks to the reconstruction, reads the
// captures in order, then finishes the sinks and prints counts, processes and the check's result.
// The setup comes before any reading, so a bad option or trace path ends the run early.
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
    std::string traceFormatName;
    app.add_option("--trace", traceFile,
                   "Write the captures as a trace for the Perfetto UI: Perfetto's protobuf format when FILE ends "
                   "in .pftrace or .perfetto-trace, trace-event JSON otherwise")
            ->type_name("FILE");
    app.add_option("--trace-format", traceFormatName, "Write the trace as json or proto, whatever its name")
            ->type_name("FORMAT");
    app.add_flag("--no-summary", noSummary, "Leave out the summary");
    app.add_flag("--no-timeline", noTimeline, "Leave out the line per event");
    // One set of options serves all captures, so --entry and --max-bytes apply to each one on the
    // command line.
    vel::logcat::CaptureOptions readOptions;
    app.add_option("--entry", readOptions.entry,
                   "Read this entry of a zip capture alone (e.g. a Perfetto trace of a bugreport zip, under "
                   "FS/data/misc/perfetto-traces/) instead of its bugreport text")
            ->type_name("NAME");
    app.add_option("--max-bytes", readOptions.maxBytes,
                   "Stop with an error after N bytes of a capture's text (a device node such as /dev/zero "
                   "or /dev/urandom is otherwise read until it ends)")
            ->type_name("N");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help through the same exception; exit prints the text and returns 0 for
        // it. Its other codes are folded into 2, which keeps 1 for contradictions.
        const int status = app.exit(error);
        return status == 0 ? 0 : kExitUnreadable;
    }

    timeline::TraceFormat traceFormat = timeline::TraceFormat::Json;
    // Decided before the file is opened, since opening truncates it: a format that is refused
    // leaves an existing trace untouched.
    if (std::string why; !timeline::ChooseTraceFormat(traceFile, traceFormatName, traceFormat, why)) {
        std::cerr << "vel_logcat: error: " << why << "\n";
        return kExitUnreadable;
    }
    std::ofstream trace;
    if (!traceFile.empty()) {
        errno = 0;
        // Binary mode keeps the bytes of a protobuf trace from being changed by newline
        // translation on platforms that do so.
        trace.open(traceFile, std::ios::trunc | std::ios::binary);
        if (!trace) return CannotWriteTrace(traceFile);
    }

    timeline::FanOut sinks;
    vel::logcat::Reconstruction reconstruction(sinks);
    timeline::TimelineOptions timelineOptions;
    timelineOptions.showProcess = true;
    timelineOptions.numberLogLines = true;
    // Event times count from the origin: with an origin of 5,000,000 us, an event at 250,000 is
    // formatted as 5,250,000. The origin is looked up at each call, because it is not yet known
    // when this lambda is made.
    timelineOptions.formatTime = [&reconstruction](timeline::TimeUs us) {
        return vel::logcat::FormatCaptureTime(reconstruction.OriginUs() + us);
    };
    timeline::TimelinePrinter printer(std::cout, timelineOptions);
    if (!noTimeline) sinks.Add(printer);
    timeline::SummaryWriter summary(std::cout, {"capture", false});
    if (!noSummary) sinks.Add(summary);
    std::string source;
    for (const std::string& capture : captures) source += (source.empty() ? "" : " ") + capture;
    LazyTrace traceSink(trace, traceFormat, source, reconstruction);
    vel::logcat::HintIntervals hintIntervals;
    sinks.Add(hintIntervals);
    // Without --trace the sink is not added and never makes a writer, so the unopened stream is
    // not written to.
    if (trace.is_open()) sinks.Add(traceSink);

    std::optional<vel::logcat::PolicyCheck> policy;
    if (check) policy.emplace();
    Feed feed(reconstruction, policy ? &*policy : nullptr);
    // One slot per capture, at the same index as in captures, so the counts of a capture that
    // failed midway are still there for the summary.
    std::vector<CaptureCounts> counts(captures.size());
    std::vector<std::string> errors(captures.size());
    bool unreadable = false;
    for (size_t i = 0; i < captures.size(); ++i) {
        // The reconstruction, the feed and the check must all have the new name before
        // ReadCapture, which calls back into the feed while it runs.
        reconstruction.StartCapture(captures[i]);
        feed.capture = captures[i];
        if (policy) policy->StartCapture(captures[i]);
        std::string error;
        // A failure does not end the loop. The remaining captures are still read and the exit
        // status tells of it at the end.
        if (vel::logcat::ReadCapture(captures[i], feed, counts[i], error, readOptions) ==
            vel::logcat::ReadResult::Unreadable) {
            std::cerr << captures[i] << ":0: " << error << "\n";
            // A non-empty text marks this capture as failed further down, so an empty reason is
            // replaced.
            errors[i] = error.empty() ? "unreadable" : error;
            unreadable = true;
        }
    }
    // The counters go straight to the trace, not through the fan-out, so the timeline and summary
    // do not see them. They must come before Finish closes the trace's events.
    if (trace.is_open())
        for (const CaptureCounts& read : counts)
            if (read.device) vel::logcat::EmitDeviceCounters(*read.device, reconstruction.OriginUs(), traceSink);
    if (!noTimeline && !noSummary) std::cout << "\n";
    // Clears what reading left behind, so that a failed trace write is not explained by an older,
    // unrelated error.
    errno = 0;
    sinks.Finish(reconstruction.EndUs());
    if (!noSummary) {
        std::cout << "\n";
        for (size_t i = 0; i < captures.size(); ++i) {
            // A capture that broke off after some lines keeps its counts; one that failed with no
            // line read is named as not read.
            if (!errors[i].empty() && counts[i].scan.lines == 0) {
                std::cout << "not read " << captures[i] << ": " << errors[i] << "\n";
                continue;
            }
            PrintCounts(captures[i], counts[i], std::cout);
        }
        reconstruction.PrintProcesses(std::cout);
        for (const CaptureCounts& read : counts)
            if (read.device)
                vel::logcat::PrintHintEffects(hintIntervals, *read.device, reconstruction.OriginUs(), std::cout);
    }
    if (policy) policy->Print(std::cout);
    std::cout.flush();
    if (trace.is_open()) {
        // Closing writes out the buffered rest, so a full disk may show itself here; the state is
        // tested afterwards for that reason.
        trace.close();
        if (!trace || traceSink.Failed()) return CannotWriteTrace(traceFile);
    }
    if (unreadable) return kExitUnreadable;
    return policy && !policy->Contradictions().empty() ? kExitContradiction : 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Main's output is flushed in the handler before the message is written, so what was
        // already found appears ahead of the error.
        return Main(argc, argv);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "vel_logcat: " << error.what() << "\n";
        return kExitUnreadable;
    }
}
