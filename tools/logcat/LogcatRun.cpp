/*
 * Reads the given captures one after another through a single reconstruction, an optional policy
 * check and a fan-out of event sinks, then reports as text or JSON lines and turns the outcome
 * into an exit status. Feed receives the reader's callbacks and passes them to the reconstruction
 * and the check; the reconstruction's events reach the timeline, summary, process order, hint
 * intervals and trace through the fan-out. These objects refer to one another and live on the
 * stack of RunCaptures. The sinks are finished once, after the last capture, and the trace file is
 * committed only after that, and only if no capture was unreadable.
 */
#include "LogcatRun.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

#include "CaptureReader.h"
#include "Escape.h"
#include "HintEffect.h"
#include "PolicyCheck.h"
#include "Reconstruction.h"
#include "Summary.h"
#include "TimelinePrinter.h"
#include "TraceWriter.h"

namespace vel::logcat {

namespace {

using cli::Printable;

// Feeds each line to the reconstruction and, with --check, to the check; a live run pushes out
// what the line printed before the next one is read.
class Feed : public LibraryLineConsumer {
  public:
    // assumedYear: set to the year the first capture with a time was placed in when it names none.
    Feed(Reconstruction& reconstruction, PolicyCheck* check, HintIntervals& hints, std::ostream& out, bool live,
         int& assumedYear)
        : mReconstruction(reconstruction), mCheck(check), mHints(hints), mOut(out), mLive(live),
          mAssumedYear(assumedYear) {}
    // HaveOrigin is asked before the reconstruction gets these counts. In the other order the year
    // would be tested against an origin that may have just been set, and the assumed year could
    // belong to a different capture than the origin in force.
    void OnOrigin(const CaptureCounts& counts) override {
        if (!mReconstruction.HaveOrigin()) mAssumedYear = counts.assumedYear;  // the origin's, as kept
        mReconstruction.OnOrigin(counts);
        // Tells the check that the numbers it is handed from here on count packets of the trace,
        // not lines of text.
        if (mCheck != nullptr && counts.perfetto) mCheck->NumbersArePackets();
        // A bugreport zip's traces are read beside its text: the text's hints meet their counters.
        mHints.SetKeeping(counts.perfetto || !counts.traceEntries.empty());
    }
    // The reconstruction goes first, so the line's own events are out before the check can report
    // a contradiction through Findings, which writes to the same stream. Swapped, a finding would
    // stand ahead of the line that shows it.
    void OnLibraryLine(const LibraryLine& line) override {
        mReconstruction.OnLibraryLine(line);
        if (mCheck != nullptr) mCheck->OnMessage(line.number, line.pid, line.message);
        // Comes after the check as well, so a finding leaves together with its line.
        if (mLive) mOut.flush();
    }
    void OnRestart(uint64_t number, std::string_view why) override {
        mReconstruction.OnRestart(number, why);
        if (mCheck != nullptr) mCheck->OnRestart(number);
    }
    // Lines of a bugreport zip's persisted log are named "CAPTURE!ENTRY:LINE".
    void OnPart(const std::string& entry) override {
        // With capture "a.zip", entry "log.1" gives "a.zip!log.1"; an empty entry gives "a.zip"
        // again, which is how the name returns to the capture itself.
        const std::string name = capture + (entry.empty() ? "" : "!" + entry);
        mReconstruction.StartCapture(name);
        // RunCaptures has already called StartCapture on the check for this capture, so a part is
        // announced as a continuation under another name and not as a new capture.
        if (mCheck != nullptr) mCheck->ContinueCapture(name);
    }
    // Display name of the capture being read. RunCaptures must set it before each ReadCapture,
    // because OnPart builds the names of parts from it.
    std::string capture;

  private:
    Reconstruction& mReconstruction;
    // Null when no check was asked for, so each use is guarded.
    PolicyCheck* mCheck;
    HintIntervals& mHints;
    std::ostream& mOut;
    bool mLive;
    // Shared with LazyTrace, which reads it when its writer is made. Zero means that no year was
    // assumed.
    int& mAssumedYear;
};

// Each contradiction as it is found: in the timeline after the line that shows it, or as a JSON
// record. The verdict lists them all again at the end.
class Findings : public ContradictionListener {
  public:
    Findings(std::ostream& out, const RunOptions& options) : mOut(out), mOptions(options) {}
    // JSON is tested first, so with it a record is written whether or not the timeline is on. In
    // text mode without the timeline nothing is written here, and the finding shows only in the
    // final verdict.
    void OnContradiction(const Contradiction& c) override {
        if (mOptions.json) {
            WriteJsonLine(mOut, JsonRecord(c.capture, c.line, c.pid, "contradiction", c.why));
        } else if (mOptions.timeline) {
            // The text goes through Printable here because this path bypasses JsonRecord, which
            // does the escaping for the JSON form.
            mOut << FindingPlace(c.capture, c.line, c.packet) << ": " << Printable(c.why) << "\n";
        }
    }

    // A note of the check (what it cannot judge, and why): the same shape, kind "note".
    void OnNote(const Note& note) override {
        if (mOptions.json) {
            WriteJsonLine(mOut, JsonRecord(note.capture, note.line, note.pid, "note", note.text));
        } else if (mOptions.timeline) {
            mOut << FindingPlace(note.capture, note.line, note.packet) << ": note: " << Printable(note.text) << "\n";
        }
    }

  private:
    std::ostream& mOut;
    const RunOptions& mOptions;
};

// The trace writer needs the capture's first timestamp, which is known only once reading began:
// it is made at the first event.
class LazyTrace : public timeline::EventSink {
  public:
    // The reconstruction and the year are kept by reference, not read yet: both are still unset
    // when RunCaptures builds this sink, before any capture is opened.
    LazyTrace(std::ostream& out, timeline::TraceFormat format, std::string source, const Reconstruction& reconstruction,
              const int& assumedYear)
        : mOut(out), mFormat(format), mSource(std::move(source)), mReconstruction(reconstruction),
          mAssumedYear(assumedYear) {}
    void OnEvent(const timeline::Event& event) override { Writer().OnEvent(event); }
    // If no event came before, the writer is made here, so a run without events still goes through
    // a writer's Finish.
    void Finish(timeline::TimeUs endUs) override { Writer().Finish(endUs); }

  private:
    // Makes the writer on the first call and returns the same one afterwards. Origin and year are
    // read at that moment and not again, so a first event that came before the origin was known
    // would leave the trace without one for good.
    timeline::TraceWriter& Writer() {
        if (!mWriter) {
            std::optional<std::string> origin;
            std::optional<int64_t> originNs;
            // A capture that names no year is placed in one, its local time read as UTC: the trace
            // says so where both formats show it, the capture's track, and the JSON's origin too.
            std::string track = "capture";
            if (mReconstruction.HaveOrigin()) {
                origin = mReconstruction.Origin();
                // Microseconds to nanoseconds: 1,000,000 becomes 1,000,000,000.
                originNs = mReconstruction.OriginUs() * 1000;
                if (mAssumedYear != 0) {
                    const std::string note =
                            "year " + std::to_string(mAssumedYear) + " assumed, local time read as UTC";
                    *origin += " (" + note + ")";
                    track += " (" + note + ": the capture names no year)";
                }
            }
            mWriter.emplace(timeline::MakeTraceOutput(mFormat, mOut, originNs),
                            timeline::TraceOptions{"vel_logcat", mSource, "capture", origin, track});
        }
        return *mWriter;
    }

    std::ostream& mOut;
    timeline::TraceFormat mFormat;
    std::string mSource;
    const Reconstruction& mReconstruction;
    const int& mAssumedYear;
    std::optional<timeline::TraceWriter> mWriter;
};

// The processes in the order they first appeared, with the capture each was first seen in.
class ProcessOrder : public timeline::EventSink {
  public:
    // Entries stay in order of arrival and are not merged, so WriteProcesses writes one record for
    // each Process event.
    void OnEvent(const timeline::Event& event) override {
        if (event.type == timeline::EventType::Process) mProcesses.emplace_back(event.process, event.detail);
    }
    void Finish(timeline::TimeUs) override {}
    const std::vector<std::pair<uint32_t, std::string>>& Processes() const { return mProcesses; }

  private:
    std::vector<std::pair<uint32_t, std::string>> mProcesses;
};

// Builds the one-line account of a capture. Clauses past the main counts appear only when they
// have something to say, so an ordinary capture gives a short line. The capture name is inserted
// as given: RunCaptures escapes it beforehand for text output, and JsonRecord escapes the whole
// line for JSON.
std::string CountsText(const std::string& capture, const CaptureCounts& counts) {
    std::ostringstream out;
    if (counts.perfetto) {
        const auto& trace = counts.trace;
        out << "read " << capture << " (Perfetto trace"
            << (counts.format == CaptureFormat::Text ? "" : std::string(", ") + FormatName(counts.format))
            << (counts.entry.empty() ? "" : ", entry " + Printable(counts.entry)) << "): " << trace.packets
            << " packets (" << trace.batches << " compressed batch" << (trace.batches == 1 ? "" : "es") << "), "
            << trace.logEvents << " log lines, " << counts.library << " of the controller, " << counts.unrecognised
            << " under its tag not recognised, " << trace.unknownPackets << " packets of other kinds skipped";
        if (trace.reordered > 0) out << ", " << trace.reordered << " put back in time order";
        if (trace.bundlesWithoutCpu > 0)
            out << ", " << trace.bundlesWithoutCpu << " ftrace bundle" << (trace.bundlesWithoutCpu == 1 ? "" : "s")
                << " without a cpu dropped (as Perfetto drops them)";
        if (trace.unplacedSamples > 0)
            out << ", " << trace.unplacedSamples << " CPU frequenc" << (trace.unplacedSamples == 1 ? "y" : "ies")
                << " on a clock the trace does not relate to CLOCK_BOOTTIME dropped";
        if (counts.haveOrigin) out << "; times are CLOCK_REALTIME, first " << Printable(counts.origin);
        return out.str();
    }
    const auto& scan = counts.scan;
    const LogLayout layout = counts.layout;
    // The others are what remains after the counted kinds: 1000 lines with 40 of the controller, 5
    // unrecognised, 1 with a wide pid, 2 overlong and 1 cut leave 951. The std::min holds the
    // remainder at zero if the kinds ever add up to more than the lines.
    out << "read " << capture << " (" << FormatName(counts.format)
        << (counts.encoding == CaptureEncoding::Utf8 ? "" : std::string(", ") + EncodingName(counts.encoding))
        << (counts.entry.empty() ? "" : ", entry " + Printable(counts.entry))
        << (scan.bugreport ? ", bugreport system log" : "")
        << (layout != LogLayout::Threadtime ? std::string(", ") + LayoutName(layout) : "") << "): " << scan.lines
        << " lines, " << counts.library << " of the controller, " << counts.unrecognised
        << " under its tag not recognised, "
        << (scan.lines -
            std::min(scan.lines, counts.library + counts.unrecognised + counts.wideIds + scan.overlong + scan.cut))
        << " others skipped";
    if (scan.bugreport) out << " (" << scan.otherSections << " outside the system log)";
    if (counts.persistedLogs > 0)
        out << ", after " << counts.persistedLogs << " persisted logs (" << counts.repeated
            << " lines repeated read once)";
    if (scan.overlong > 0) out << ", " << scan.overlong << " longer than 1 MiB skipped";
    if (scan.cut > 0) out << ", the last line cut (no line end) not read";
    if (counts.joined > 0) out << ", " << counts.joined << " messages written over several lines";
    if (counts.outOfOrder > 0) out << ", " << counts.outOfOrder << " out of time order";
    if (counts.restarts > 0) out << ", " << counts.restarts << " new boots (the time goes back)";
    if (counts.reconnections > 0)
        out << ", " << counts.reconnections << " reconnections (a buffer begins again: nothing in force across)";
    if (counts.wideIds > 0) out << ", " << counts.wideIds << " of the controller with a pid past 32 bits not read";
    if (counts.haveOrigin) out << "; first time " << Printable(counts.origin);
    // With an unknown layout nothing can be said of its fields, so the three remarks are left out.
    // They are independent of each other: a format lacking both time and pid gets both.
    if (layout != LogLayout::Unknown) {
        if (!LayoutHasTime(layout)) out << "; no times in this format: lines in order, times unknown";
        if (!LayoutHasPid(layout)) out << "; no pid in this format: read as one process (pid 0)";
        if (!LayoutHasTag(layout)) out << "; no tag in this format: the controller told by its messages";
    }
    return out.str();
}

// The time zone a shift of the wall clock shows: the text's local time less UTC.
std::string Zone(int64_t traceLessTextUs) {
    // The argument is trace less text, hence the minus sign. Text nine hours ahead of UTC gives
    // -32,400,000,000 us, so 540 minutes and "UTC+09:00". The division drops any part of a minute.
    const int64_t minutes = -traceLessTextUs / (60 * 1000 * 1000);
    char text[32];
    // The sign is printed apart and both figures come from the absolute value. For -30 minutes the
    // hours are 0 and could not carry the sign themselves; this way it prints "UTC-00:30".
    std::snprintf(text, sizeof text, "UTC%c%02lld:%02lld", minutes < 0 ? '-' : '+',
                  static_cast<long long>(std::llabs(minutes) / 60), static_cast<long long>(std::llabs(minutes) % 60));
    return text;
}

// What became of one Perfetto trace read beside a bugreport's text, as one line.
std::string TraceBesideText(const TraceBeside& t) {
    std::ostringstream out;
    out << (t.asCapture ? "the text holds no line of the controller: read from its Perfetto trace "
                        : "read beside it, its Perfetto trace ")
        << Printable(t.entry);
    // Only an error with no packet read ends the line here. An error after some packets falls
    // through: the counts are given as far as they go, and the error follows at the end after ";
    // then: ".
    if (!t.error.empty() && t.trace.packets == 0) {
        out << ": not read: " << Printable(t.error);
        return out.str();
    }
    out << ": " << t.trace.packets << " packets, " << t.lines << " line" << (t.lines == 1 ? "" : "s")
        << " of the controller";
    if (t.asCapture) {
        out << ", on the trace's own clock";
    } else if (t.offsetUs) {
        // A set offset means that the trace's clock was related to the text's, which is what makes
        // the zone and the count of shared lines meaningful.
        out << ", " << t.inText << " also in the text (read once, from it; the text's local time is "
            << Zone(*t.offsetUs) << ")";
        // With 120 lines in the trace and 100 of them in the text, 20 are told as only in the
        // trace. The comparison also keeps the subtraction from going below zero.
        if (t.lines > t.inText)
            out << ", " << (t.lines - t.inText) << " only in the trace, not read (read it alone with --entry NAME)";
    } else if (t.lines > 0 || t.counters || t.trace.logEvents > 0) {
        // Reached only when no offset was found and the trace did hold lines, counters or log
        // events. A trace with none of these gets no remark, since nothing of it was left unused.
        out << ", none also in the text: nothing relates its clock to the text's, so neither its lines nor its "
               "counters are used (read it alone with --entry NAME)";
    }
    if (t.counters) out << "; its CPU frequencies and rails go into what each hint did";
    if (!t.error.empty()) out << "; then: " << Printable(t.error);
    return out.str();
}

// The lines after the read line that say what became of each Perfetto trace a bugreport zip
// carries, read beside its text; empty when it carries none.
std::string TraceEntriesText(const CaptureCounts& counts) {
    if (counts.traceEntries.empty()) return {};
    std::ostringstream out;
    if (counts.tracesBeside.empty()) {
        if (counts.perfetto) return {};  // one of them asked for, read alone
        // Another entry asked for: the traces are not read with it.
        out << "  the zip also holds " << counts.traceEntries.size() << " Perfetto trace"
            << (counts.traceEntries.size() == 1 ? "" : "s") << ", not read with this entry: ";
        // At most eight names are listed, then "..."; the number printed before them is the full
        // one.
        for (size_t i = 0; i < counts.traceEntries.size() && i < 8; ++i)
            out << (i ? ", " : "") << Printable(counts.traceEntries[i]);
        if (counts.traceEntries.size() > 8) out << ", ...";
        return out.str();
    }
    // Line breaks go between the entries and not after the last, because the caller ends the text
    // with its own.
    for (size_t i = 0; i < counts.tracesBeside.size(); ++i)
        out << (i > 0 ? "\n  " : "  ") << TraceBesideText(counts.tracesBeside[i]);
    return out.str();
}

// 26 gives "0x1a". A negative hint is given in decimal, since the cast to unsigned would turn -1
// into "0xffffffffffffffff".
std::string HintName(int64_t hint) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(hint));
    return hint < 0 ? std::to_string(hint) : text;
}

// Starting from object() makes an empty map come out as {}; a default-made value would be null.
nlohmann::ordered_json ByText(const std::map<std::string, int>& counts) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [text, count] : counts) object[Printable(text)] = count;
    return object;
}

// The per-process lines of the reconstruction ("pid N: ..."), by pid.
std::map<uint32_t, std::vector<std::string>> ProcessLines(const Reconstruction& reconstruction) {
    // The reconstruction prints its process lines as text only, so they are printed into a string
    // and taken apart again. This ties the function to the wording of PrintProcesses: a changed
    // "pid N: " prefix would silently leave the JSON records without their text.
    std::ostringstream text;
    reconstruction.PrintProcesses(text);
    std::map<uint32_t, std::vector<std::string>> lines;
    std::istringstream in(text.str());
    constexpr std::string_view kPrefix = "pid ";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        uint32_t pid = 0;
        const char* end = line.data() + line.size();
        const auto [after, error] = std::from_chars(line.data() + kPrefix.size(), end, pid);
        // Keeps "pid 812: ..." and drops lines such as "pid 81x: ..." or a number past 32 bits,
        // which from_chars reports as an error. The length is tested before the two characters are
        // looked at, so a line ending right after the number is not read past its end.
        if (error == std::errc() && end - after >= 2 && after[0] == ':' && after[1] == ' ') lines[pid].push_back(line);
    }
    return lines;
}

// Joins three sources by pid: the order of appearance, the printed process lines and the summary's
// figures. A process without printed lines still gets a record, with empty text and details.
void WriteProcesses(std::ostream& out, const ProcessOrder& order, const timeline::SummaryWriter& summary,
                    const Reconstruction& reconstruction) {
    const auto lines = ProcessLines(reconstruction);
    for (const auto& [pid, capture] : order.Processes()) {
        const auto it = lines.find(pid);
        // A named object, so that the reference below has something that lives as long as it does
        // when the pid has no lines.
        const std::vector<std::string> noLines;
        const std::vector<std::string>& text = it != lines.end() ? it->second : noLines;
        // The Process event names its summary "CAPTURE pid N".
        const std::string suffix = " pid " + std::to_string(pid);
        // For pid 812, "boot.log pid 812" is cut to "boot.log". The name must be longer than the
        // suffix, so the cut never leaves an empty capture; a name without the suffix is used
        // whole.
        const bool named = capture.size() > suffix.size() && capture.compare(capture.size() - suffix.size(), suffix.size(), suffix) == 0;
        auto record = JsonRecord(named ? capture.substr(0, capture.size() - suffix.size()) : capture, std::nullopt, pid,
                                 "process", text.empty() ? "" : text.front());
        // The first line is already the record's text, so the details begin at the second. With no
        // lines the offset is 0, as begin() + 1 would then lie past the end.
        record["details"] = std::vector<std::string>(text.begin() + (text.empty() ? 0 : 1), text.end());
        const auto figures = summary.FiguresOf(pid);
        nlohmann::ordered_json applied = nlohmann::ordered_json::object();
        for (const auto& [hint, count] : figures.applied) applied[HintName(hint)] = count;
        record["hintsApplied"] = applied;
        record["hintFailures"] = figures.hintFailures;
        record["hintReleases"] = figures.hintReleases;
        record["endHints"] = figures.endHints;
        record["locksTaken"] = figures.locksTaken;
        record["lockFailures"] = figures.lockFailures;
        record["lockReleases"] = figures.lockReleases;
        record["releaseFailures"] = figures.releaseFailures;
        record["boosts"] = figures.boosts;
        record["boostRefusals"] = figures.boostRefusals;
        record["warnings"] = ByText(figures.warnings);
        record["errors"] = ByText(figures.errors);
        WriteJsonLine(out, record);
    }
}

// A capture refused before any of it was read, or whose lines were in no layout the reader
// knows: nothing of it is counted, it is named as not read.
bool NotRead(const std::string& error, const CaptureCounts& counts) {
    // An error alone is not enough: a capture that failed after some lines in a known layout still
    // gets its read line with the counts reached. A Perfetto trace is exempt from the layout test,
    // which concerns text only.
    return !error.empty() && (counts.scan.lines == 0 || (!counts.perfetto && counts.layout == LogLayout::Unknown));
}

// Captures "a.log" and "-" give "a.log <stdin>". Used as the trace's source and as the capture of
// the verdict record, both of which speak for the whole run.
std::string JoinedNames(const std::vector<std::string>& captures) {
    std::string names;
    for (const std::string& capture : captures) names += (names.empty() ? "" : " ") + DisplayName(capture);
    return names;
}

}  // namespace

// For names that are shown or recorded. ReadCapture is given the capture as it was passed in, not
// this form.
std::string DisplayName(const std::string& capture) { return capture == "-" ? "<stdin>" : capture; }

// Builds the five keys that each JSON line shares, in this fixed order; callers append their own
// after them. An absent line or pid is written as null, so the keys are always there. Capture and
// text are escaped here, but any text a caller adds afterwards must go through Printable itself.
nlohmann::ordered_json JsonRecord(const std::string& capture, std::optional<uint64_t> line,
                                  std::optional<int64_t> pid, const char* kind, const std::string& text) {
    nlohmann::ordered_json record;
    record["capture"] = Printable(capture);
    record["line"] = line ? nlohmann::ordered_json(*line) : nlohmann::ordered_json(nullptr);
    record["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
    record["kind"] = kind;
    record["text"] = Printable(text);
    return record;
}

// The indent of -1 keeps a record on one line, and dump escapes line breaks inside strings, so a
// consumer can split the output at line ends.
void WriteJsonLine(std::ostream& out, const nlohmann::ordered_json& record) {
    // Every text in a record went through Printable, so it is valid UTF-8; replace is a guard.
    out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// A null trace means that none was asked for, and traceFile, which serves only in messages, is
// then unused. A trace that is given has been either committed or abandoned by the time this
// returns.
int RunCaptures(const std::vector<std::string>& captures, const RunOptions& options, std::ostream& out,
                std::ostream& err, cli::OutputFile* trace, const std::string& traceFile) {
    const bool text = !options.json;
    // A stream without a buffer discards what is written to it. It lets the summary collect
    // figures in a JSON run without printing any.
    std::ostream nowhere(nullptr);
    timeline::FanOut sinks;
    Reconstruction reconstruction(sinks);
    timeline::TimelineOptions timelineOptions;
    timelineOptions.showProcess = true;
    timelineOptions.numberLogLines = true;
    // Times are converted as they are printed, through the reconstruction, because the origin is
    // not known until reading has begun.
    timelineOptions.formatTime = [&reconstruction](timeline::TimeUs us) {
        return FormatCaptureTime(reconstruction.CaptureTimeUs(us));
    };
    timeline::TimelinePrinter printer(out, timelineOptions);
    if (text && options.timeline) sinks.Add(printer);
    timeline::SummaryWriter summary(text ? out : nowhere, {"capture", false});
    // In a JSON run the summary is added whatever the options say, since WriteProcesses takes its
    // figures from it.
    if (!text || options.summary) sinks.Add(summary);
    ProcessOrder order;
    sinks.Add(order);
    const std::string source = JoinedNames(captures);
    std::optional<LazyTrace> traceSink;
    HintIntervals hintIntervals;
    sinks.Add(hintIntervals);
    int assumedYear = 0;  // set by the feed at the first origin, read by the trace at its first event
    if (trace != nullptr)
        sinks.Add(traceSink.emplace(trace->Stream(), options.traceFormat, source, reconstruction, assumedYear));

    std::optional<PolicyCheck> policy;
    Findings findings(out, options);
    if (options.check) {
        policy.emplace(options.observersOnly ? CheckMode::ObserversOnly : CheckMode::Contract);
        policy->SetListener(&findings);
    }
    Feed feed(reconstruction, policy ? &*policy : nullptr, hintIntervals, out, options.live, assumedYear);
    // Counts and errors run parallel to captures by index and are kept until the end, because the
    // reports are written only after the last capture was read.
    std::vector<CaptureCounts> counts(captures.size());
    std::vector<std::string> errors(captures.size());
    bool unreadable = false;
    for (size_t i = 0; i < captures.size(); ++i) {
        const std::string name = DisplayName(captures[i]);
        reconstruction.StartCapture(name);
        feed.capture = name;
        if (policy) policy->StartCapture(name);
        hintIntervals.SetKeeping(false);  // until the capture shows it is a trace
        std::string error;
        if (ReadCapture(captures[i], feed, counts[i], error, options.read) == ReadResult::Unreadable) {
            // An empty entry in errors stands for a capture that was read, so a failure without a
            // message is given a word of its own. Left empty, it would pass for a success in the
            // tests below.
            errors[i] = error.empty() ? "unreadable" : error;
            err << Printable(name) << ": " << Printable(errors[i]) << "\n";
            // The failure goes to both streams in a JSON run, so a consumer of the records alone
            // learns of it too. The loop then goes on with the next capture.
            if (options.json) WriteJsonLine(out, JsonRecord(name, std::nullopt, std::nullopt, "unreadable", errors[i]));
            unreadable = true;
        }
    }
    // Device counters go straight to the trace and not through the fan-out, so the timeline and
    // the summary do not see them. This has to happen before Finish closes the trace.
    if (traceSink)
        for (const CaptureCounts& read : counts)
            if (read.device) EmitDeviceCounters(*read.device, reconstruction.OriginUs(), *traceSink);
    // Written before Finish, so that the blank line parts the timeline from what the sinks print
    // as they end.
    if (text && options.timeline && options.summary) out << "\n";
    sinks.Finish(reconstruction.EndUs());
    if (text && options.summary) {
        out << "\n";
        for (size_t i = 0; i < captures.size(); ++i) {
            const std::string name = Printable(DisplayName(captures[i]));
            if (NotRead(errors[i], counts[i])) {
                out << "not read " << name << ": " << Printable(errors[i]) << "\n";
                continue;
            }
            out << CountsText(name, counts[i]) << "\n";
            if (const std::string entries = TraceEntriesText(counts[i]); !entries.empty()) out << entries << "\n";
        }
        reconstruction.PrintProcesses(out);
        // Only captures that carried device counters give something to measure the hints against;
        // the others are passed over.
        for (const CaptureCounts& read : counts)
            if (read.device) PrintHintEffects(hintIntervals, *read.device, reconstruction.OriginUs(), out);
    }
    if (options.json) {
        for (size_t i = 0; i < captures.size(); ++i) {
            if (NotRead(errors[i], counts[i])) continue;
            auto record = JsonRecord(DisplayName(captures[i]), std::nullopt, std::nullopt, "read",
                                     CountsText(DisplayName(captures[i]), counts[i]));
            record["format"] = FormatName(counts[i].format);
            // A Perfetto trace has packets, not lines: its log lines are counted instead.
            record["perfetto"] = counts[i].perfetto;
            record["lines"] = counts[i].perfetto ? counts[i].trace.logEvents : counts[i].scan.lines;
            record["controllerLines"] = counts[i].library;
            std::vector<std::string> traces;
            for (const std::string& entry : counts[i].traceEntries) traces.push_back(Printable(entry));
            record["traceEntries"] = traces;  // Perfetto traces the zip carries, not read
            // The figures the read line gives when they are not zero, always here.
            record["persistedLogs"] = counts[i].persistedLogs;
            record["repeatedLines"] = counts[i].repeated;
            record["newBoots"] = counts[i].restarts;
            record["reconnections"] = counts[i].reconnections;
            record["refusedPids"] = counts[i].wideIds;
            auto read = nlohmann::ordered_json::array();
            for (const TraceBeside& t : counts[i].tracesBeside) {
                nlohmann::ordered_json trace;
                trace["entry"] = Printable(t.entry);
                trace["text"] = TraceBesideText(t);
                trace["packets"] = t.trace.packets;
                trace["controllerLines"] = t.lines;
                trace["alsoInText"] = t.inText;
                trace["insteadOfText"] = t.asCapture;
                trace["counters"] = t.counters;
                // A default-made value is null, so a trace read without trouble shows null here
                // and not an empty string.
                trace["error"] = t.error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(Printable(t.error));
                read.push_back(std::move(trace));
            }
            record["tracesRead"] = std::move(read);  // those of traceEntries read beside the text
            WriteJsonLine(out, record);
        }
        WriteProcesses(out, order, summary, reconstruction);
    } else if (policy) {
        // A capture that could not be read was not checked: no verdict may seem to clear it.
        if (std::find(errors.begin(), errors.end(), std::string()) == errors.end()) out << "check: nothing read, nothing checked\n";
        else policy->Print(out);
    }

    bool traceFailed = false;
    if (trace != nullptr && unreadable) {
        // A trace of part of the input would pass for the whole: the old file stays.
        trace->Abandon();
        err << Printable(traceFile) << ": the trace is not written (a capture could not be read); the file is left as it was\n";
    } else if (trace != nullptr) {
        // Must follow sinks.Finish, which writes the end of the trace. An empty result means
        // success; otherwise it is the reason for the failure.
        if (const std::string why = trace->Commit(); !why.empty()) {
            err << Printable(traceFile) << ": " << why << "\n";
            traceFailed = true;
        }
    }
    const size_t found = policy ? policy->Contradictions().size() : 0;
    // Trouble outranks contradictions: with one capture unreadable and three contradictions found
    // in the rest, the status is kExitTrouble, while the JSON verdict still gives the count of 3.
    const int status = unreadable || traceFailed ? kExitTrouble : found > 0 ? kExitContradiction : kExitClean;
    if (options.json) {
        std::string verdict;
        // The cases run from the gravest down, so the policy's own verdict is given only when
        // every capture was read and any trace was written. An empty list of captures also ends in
        // this first case, as there is no empty entry to find.
        if (std::find(errors.begin(), errors.end(), std::string()) == errors.end()) verdict = "nothing read, nothing checked";
        else if (unreadable) verdict = "not every capture could be read";
        else if (traceFailed) verdict = "the trace could not be written";
        else if (!policy) verdict = "read";
        else verdict = policy->Verdict();
        // The last record of a JSON run, written after the trace was settled so that its status
        // matches the one returned.
        auto record = JsonRecord(source, std::nullopt, std::nullopt, "verdict", verdict);
        // Says that a check was asked for; whether it had anything to judge is told by the verdict
        // text.
        record["checked"] = policy.has_value();
        record["contradictions"] = found;
        record["status"] = status;
        WriteJsonLine(out, record);
    }
    out.flush();
    return status;
}

}  // namespace vel::logcat
