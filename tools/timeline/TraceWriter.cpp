// The streaming trace writer: each event becomes at most a few trace records written at once; only
// slices still open are held until they close.

#include "TraceWriter.h"

#include <cmath>
#include <limits>

#include "JsonTraceOutput.h"

namespace vel::timeline {

namespace {

// What a counter shows where its value is not known or not a number: -1, the controller's own value
// for a rate not reported yet, and a total that picks no hint. Perfetto's counters have no gaps.
constexpr double kNoValue = -1.0;
// Session tracks sort from 11 upwards, below the fixed tracks, which use 0 to 5.
constexpr int kSessionSortBase = 10;

// Meant for rates that have no number to draw: whatever is neither NaN nor infinite comes out as
// "-1.0", so the caller must first rule out ordinary rates.
const char* RateText(float fps) {
    if (std::isnan(fps)) return "nan";
    if (std::isinf(fps)) return fps > 0 ? "inf" : "-inf";
    return "-1.0";
}

}  // namespace

TraceWriter::TraceWriter(std::ostream& out, TraceOptions options)
    : TraceWriter(std::make_unique<JsonTraceOutput>(out), std::move(options)) {}

TraceWriter::TraceWriter(std::unique_ptr<TraceOutput> output, TraceOptions options)
    : mOutput(std::move(output)), mOptions(std::move(options)) {}

// A writer destroyed without Finish ends the run at the latest event time, so slices still open
// are written. The output member is still alive while this body runs.
TraceWriter::~TraceWriter() {
    if (!mFinished) Finish(mLastAt);
}

bool TraceWriter::Failed() const { return mOutput->Failed(); }

// last is the caller's slot for this counter and is updated here, which is how repeats are
// dropped. After a sample of 60, a missing value writes -1 once, and a second missing value writes
// nothing.
void TraceWriter::Counter(uint32_t pid, TimeUs at, const std::string& name, const char* series,
                          std::optional<double>& last, std::optional<double> value, CounterKind kind) {
    if (!value && !last) return;  // a counter starts at its first known value
    const double shown = value ? *value : kNoValue;
    if (last && *last == shown) return;
    last = shown;
    mOutput->Counter(pid, at, name, series, shown, kind);
}

// Declares the track on first use only, since the set refuses a tid it already holds. It returns
// the tid so that it can be called within the arguments of Slice or Instant: arguments are
// evaluated before the call, so the declaration reaches the output first.
int TraceWriter::Track(uint32_t pid, Process& process, int tid, const std::string& name, int sortIndex) {
    if (process.tracks.insert(tid).second) mOutput->Track(pid, tid, name, sortIndex);
    return tid;
}

// An id keeps its track for the whole life of the process entry, even when removed and enrolled
// again or carried into a new instance. The number comes from the map's size before insertion: the
// first id gets tid 100 and sort index 11, the second 101 and 12.
int TraceWriter::SessionTrack(uint32_t pid, Process& process, uint32_t id) {
    const auto it = process.sessionTrack.find(id);
    if (it != process.sessionTrack.end()) return it->second;
    const int n = static_cast<int>(process.sessionTrack.size());
    const int tid = kFirstSessionTrack + n;
    process.sessionTrack.emplace(id, tid);
    return Track(pid, process, tid, "session " + std::to_string(id), kSessionSortBase + n + 1);
}

// Writes the creation that was held back until its binding outcome was known, stamped with the
// creation's own time rather than the current event's. Without an outcome, both bound and why are
// written as null. Does nothing when no creation waits.
void TraceWriter::FlushInstance(uint32_t pid, Process& process, std::optional<bool> bound, const std::string& why) {
    if (!process.pendingInstance) return;
    process.pendingInstance = false;
    TraceArgs args;
    args.BoolOrNull("bound", bound);
    if (bound) args.Str("why", why);
    else args.Null("why");
    if (process.instanceLine > 0) args.Int("line", process.instanceLine);
    mOutput->Instant(pid, Track(pid, process, kFirstTrack, mOptions.firstTrack, 0), process.instanceAt,
                     "controller created", "instance", args);
}

// Adds a session's rate to the running totals (sign +1) or takes it out (-1). Removal must see the
// same fps that was added, so a change removes, assigns, then adds. Rates that are not finite are
// only counted, because an infinity once in the sum could not be subtracted again: inf - inf is
// NaN.
void TraceWriter::RateOf(Process& process, const Session& session, int sign) {
    const float fps = session.fps;
    auto count = [sign](size_t& counter) { counter = sign > 0 ? counter + 1 : counter - 1; };
    if (fps == -1.0f) count(process.unknown);
    else if (std::isnan(fps)) count(process.nan);
    else if (std::isinf(fps)) count(fps > 0 ? process.plusInf : process.minusInf);
    else process.finiteSum += sign * static_cast<double>(fps);
}

// A total exists only when the table has sessions and each has a finite known rate: 60 and 30 give
// a finiteSum of 90 and a total of 89. The sum is kept in double and narrowed to float precision
// for display. Otherwise Counter gets no value and shows -1, or nothing if the total has not
// started.
void TraceWriter::WriteTotal(uint32_t pid, Process& process, TimeUs at) {
    std::optional<double> total;
    if (!process.open.empty() && process.unknown == 0 && process.nan + process.plusInf + process.minusInf == 0)
        total = static_cast<double>(static_cast<float>(-1.0 + process.finiteSum));
    Counter(pid, at, "policy total", "total", process.counters.total, total, CounterKind::Real);
}

// Writes the session's slice and removes it from the open table; an unknown id is ignored. The id
// is passed by value because EndInstance hands over a key of the very map entry erased here.
// Callers write the sessions count and the total afterwards.
void TraceWriter::CloseSession(uint32_t pid, Process& process, uint32_t id, TimeUs at) {
    const auto it = process.open.find(id);
    if (it == process.open.end()) return;
    const Session& session = it->second;
    std::string name = "session " + std::to_string(id);
    if (session.width && session.height) name += " " + std::to_string(*session.width) + "x" + std::to_string(*session.height);
    TraceArgs args;
    args.Int("id", id);
    if (session.kind) args.Int("kind", *session.kind);
    if (session.width) args.Int("width", *session.width);
    if (session.height) args.Int("height", *session.height);
    if (session.boostOnStart) args.Bool("boostOnStart", *session.boostOnStart);
    if (session.line > 0) args.Int("enrolled at line", session.line);
    if (session.enrolmentSeen) args.Bool("enrolment seen", *session.enrolmentSeen);
    mOutput->Slice(pid, SessionTrack(pid, process, id), session.since, at, name, "session", args);
    // The session's rate ends with it.
    if (session.fpsWritten && !session.fpsNone)
        mOutput->Counter(pid, at, "fps session " + std::to_string(id), "fps", kNoValue, CounterKind::Rate);
    // Must come before the erase, as session refers to the map entry and its rate has to leave the
    // totals.
    RateOf(process, session, -1);
    process.open.erase(it);
    if (process.open.empty()) process.finiteSum = 0.0;  // drop what rounding left behind
}

// Draws the hint or lock in force as a slice ending at the given time, then clears it, so a second
// call draws nothing.
void TraceWriter::CloseHolding(uint32_t pid, Process& process, TimeUs at) {
    const Holding& held = process.holding;
    if (held.source == Holder::None) return;
    TraceArgs args;
    std::string name;
    int tid = 0;
    const char* category = nullptr;
    if (held.source == Holder::Hint) {
        args.Int("hint", held.value).IntOrNull("handle", held.handle);
        // Three outcomes: a nonzero handle gives true, handle 0 gives false, and an unset handle
        // gives null.
        args.BoolOrNull("held", held.handle ? std::optional<bool>(*held.handle != 0) : std::nullopt);
        name = HintName(held.value);
        tid = Track(pid, process, kHintTrack, "hint in force", 3);
        category = "hint";
    } else {
        args.Int("opcode", held.value).IntOrNull("handle", held.handle).IntOrNull("kind", held.kind);
        name = "lock " + (held.kind ? std::string(KindName(*held.kind)) + " " : std::string()) + Hex(held.value);
        tid = Track(pid, process, kLockTrack, "lock", 4);
        category = "lock";
    }
    if (held.line > 0) args.Int("line", held.line);
    mOutput->Slice(pid, tid, held.since, at, name, category, args);
    // held refers to this same object, so it can be reset only after the slice is written.
    process.holding = Holding{};
}

void TraceWriter::EndInstance(uint32_t pid, Process& process, TimeUs at) {
    // Remembered before the loop empties the table, since the counters below need writing only if
    // sessions were open.
    const bool sessions = !process.open.empty();
    while (!process.open.empty()) CloseSession(pid, process, process.open.begin()->first, at);
    CloseHolding(pid, process, at);
    process.finiteSum = 0.0;
    // Closing the sessions has already taken their rates out one by one; the reset makes sure that
    // the next instance starts from zero.
    process.unknown = process.nan = process.plusInf = process.minusInf = 0;
    if (sessions) {  // the table ends with its instance: so do its counters
        Counter(pid, at, "sessions", "count", process.counters.sessions, 0.0, CounterKind::Whole);
        WriteTotal(pid, process, at);
    }
}

void TraceWriter::OnEvent(const Event& event) {
    if (mFinished) return;
    // Keeps the maximum, so an event with an earlier time does not move the fallback end of the
    // run backwards.
    if (event.at > mLastAt) mLastAt = event.at;
    const uint32_t pid = event.process;
    // The first event from a pid creates its entry, whatever the event's type.
    Process& process = mProcesses[pid];
    auto line = [&](TraceArgs args) {
        if (event.line > 0) args.Int("line", event.line);
        return args;
    };
    // Reads the table's size when called, so it must run after the table has changed.
    auto sessions = [&] {
        Counter(pid, event.at, "sessions", "count", process.counters.sessions, static_cast<double>(process.open.size()),
                CounterKind::Whole);
    };

    switch (event.type) {
        case EventType::Process:
            mOutput->Process(pid, event.text);
            break;
        case EventType::ProcessEnded:
            // The waiting creation goes out first, with its outcome unknown, before the instance's
            // slices are closed.
            FlushInstance(pid, process, std::nullopt, {});
            EndInstance(pid, process, event.at);
            break;
        case EventType::Command:
            mOutput->Instant(pid, Track(pid, process, kFirstTrack, mOptions.firstTrack, 0), event.at, event.text,
                             "command", line({}));
            break;
        case EventType::ServiceCall: {
            TraceArgs args;
            if (event.line > 0) args.Int("line", event.line);
            args.Str("entry", event.call.entry).Ints("args", event.call.args).Int("answer", event.call.answer);
            if (event.call.hasList) args.Ints("list", event.call.list);
            mOutput->Instant(pid, Track(pid, process, kServiceTrack, "service calls", 1), event.at, event.text,
                             "service", args);
            break;
        }
        case EventType::Log:
            mOutput->LogLine(pid, event.thread, event.at, event.priority, event.tag, event.text, event.line);
            // Each log message goes to LogLine; those at warning priority or above are also drawn
            // as an instant.
            if (event.priority >= kPriorityWarn)
                mOutput->Instant(pid, Track(pid, process, kLogTrack, "warnings and errors", 2), event.at, event.text,
                                 event.priority >= kPriorityError ? "error" : "warning",
                                 line(TraceArgs().Str("tag", event.tag)));
            break;
        case EventType::ControllerCreated:
            // A new controller ends the previous instance. The flush must precede the assignments
            // below, which would otherwise overwrite a creation still waiting for its outcome.
            FlushInstance(pid, process, std::nullopt, {});
            EndInstance(pid, process, event.at);
            process.pendingInstance = true;
            process.instanceAt = event.at;
            process.instanceLine = event.line;
            // Puts the counters back to a new instance's starting values. Counter drops those that
            // already show them.
            Counter(pid, event.at, "hint in force", "mCurrentHintId", process.counters.hint, -1.0, CounterKind::Whole);
            Counter(pid, event.at, "lock handle", "mPerfLockHandle", process.counters.handle, 0.0, CounterKind::Whole);
            sessions();
            WriteTotal(pid, process, event.at);
            break;
        case EventType::Binding:
            // The first binding after a creation completes the waiting instant; later ones get
            // instants of their own.
            if (process.pendingInstance) {
                FlushInstance(pid, process, event.passed, event.text);
            } else {
                mOutput->Instant(pid, Track(pid, process, kFirstTrack, mOptions.firstTrack, 0), event.at,
                                 event.passed ? "client bound" : "client not bound", "instance",
                                 line(TraceArgs().Bool("bound", event.passed).Str("why", event.text)));
            }
            break;
        case EventType::SessionEnrolled: {
            if (process.open.count(event.session) != 0) break;  // a second enrolment keeps the first
            // Claims the track at enrolment, so tracks are numbered by first appearance and not by
            // the order in which sessions close.
            SessionTrack(pid, process, event.session);
            Session session;
            session.since = event.at;
            session.line = event.line;
            session.kind = event.kind;
            session.width = event.width;
            session.height = event.height;
            session.boostOnStart = event.boostOnStart;
            session.enrolmentSeen = event.enrolmentSeen;
            // The rate is still -1.0 here, so the session counts as unknown and the policy total
            // has no value until a rate arrives. CloseSession makes the matching removal.
            RateOf(process, session, +1);
            process.open.emplace(event.session, session);
            sessions();
            WriteTotal(pid, process, event.at);
            break;
        }
        case EventType::SessionRemoved:
            if (process.open.count(event.session) == 0) break;
            CloseSession(pid, process, event.session, event.at);
            sessions();
            WriteTotal(pid, process, event.at);
            break;
        case EventType::RateChanged: {
            const auto it = process.open.find(event.session);
            if (it == process.open.end()) break;
            Session& session = it->second;
            // NaN never equals itself, so a repeated NaN needs its own test. The comparison has to
            // happen before fps is overwritten.
            const bool same = session.fps == event.fps || (std::isnan(session.fps) && std::isnan(event.fps));
            RateOf(process, session, -1);
            session.fps = event.fps;
            RateOf(process, session, +1);
            // -1.0 and rates that are not finite have no number to draw: an instant on the session's
            // track names them, and the counter, once it has started at a known rate, shows -1.
            const bool none = !std::isfinite(event.fps) || event.fps == -1.0f;
            const int track = SessionTrack(pid, process, event.session);
            // Only a change is named. As fps starts at -1.0, a first report of -1.0 counts as the
            // same and draws no instant.
            if (none && !same)
                mOutput->Instant(pid, track, event.at, std::string("rate ") + RateText(event.fps), "rate",
                                 line(TraceArgs().Int("id", event.session).Str("fps", RateText(event.fps))));
            // A known rate is written when it changed or is the first sample; a missing one only
            // when the last sample was a number. Reports of 60, 60, nan, inf, 60 write 60,
            // nothing, -1, nothing, 60.
            if ((!none && !(same && session.fpsWritten)) || (none && session.fpsWritten && !session.fpsNone)) {
                mOutput->Counter(pid, event.at, "fps session " + std::to_string(event.session), "fps",
                                 none ? kNoValue : static_cast<double>(event.fps), CounterKind::Rate);
                session.fpsWritten = true;
                session.fpsNone = none;
            }
            WriteTotal(pid, process, event.at);
            break;
        }
        case EventType::InForce:
            // The old slice ends at the time the new one starts, so the two meet without
            // overlapping. A repeat of the same value also begins a new slice.
            CloseHolding(pid, process, event.at);
            // With no source or a value of -1, nothing is held and no slice is drawn until the
            // next change. The initializer is positional and must follow the field order of
            // Holding.
            if (event.source != Holder::None && event.value != -1)
                process.holding = {event.source, event.value, event.handle, event.kind, event.at, event.line};
            Counter(pid, event.at, "hint in force", "mCurrentHintId", process.counters.hint,
                    static_cast<double>(event.value), CounterKind::Whole);
            break;
        case EventType::HandleChanged:
            // An unset handle is passed on as no value, which Counter shows as -1 once the counter
            // has started.
            Counter(pid, event.at, "lock handle", "mPerfLockHandle", process.counters.handle,
                    event.handle ? std::optional<double>(static_cast<double>(*event.handle)) : std::nullopt,
                    CounterKind::Whole);
            break;
        case EventType::Boost:
        case EventType::BoostRefused: {
            const bool refused = event.type == EventType::BoostRefused;
            mOutput->Instant(pid, Track(pid, process, kBoostTrack, "boosts", 5), event.at,
                             "sched boost " + std::to_string(event.value) + (refused ? " refused" : ""), "boost",
                             line(TraceArgs().Int("limit", event.value).Bool("refused", refused)));
            break;
        }
        case EventType::DeviceCounter: {
            DeviceSample sample;
            sample.at = event.at;
            sample.value = event.value;
            // The presence of kind tells the two samples apart: it carries the CPU number for a
            // frequency and is unset for a rail's power.
            if (event.kind) {
                sample.kind = DeviceSample::Kind::CpuFrequency;
                sample.cpu = *event.kind;
            } else {
                sample.kind = DeviceSample::Kind::RailPower;
                static const std::string kPower = " power";
                sample.rail = event.text;
                // Strips the suffix to leave the rail's name: "big power" becomes "big". The size
                // test requires something before the suffix, so a name is never cut to nothing.
                if (sample.rail.size() > kPower.size() &&
                    sample.rail.compare(sample.rail.size() - kPower.size(), kPower.size(), kPower) == 0)
                    sample.rail.resize(sample.rail.size() - kPower.size());
                // For a rail, handle carries the accumulated energy; unset, the sample goes out
                // without it.
                if (event.handle) sample.energy = static_cast<uint64_t>(*event.handle);
            }
            mOutput->Device(sample);
            break;
        }
        default:
            break;
    }
}

// Takes effect once; later calls return at once. For each process the waiting creation is written
// and the instance ended before the output completes the file, since those steps still write
// records.
void TraceWriter::Finish(TimeUs endUs) {
    if (mFinished) return;
    for (auto& [pid, process] : mProcesses) {
        FlushInstance(pid, process, std::nullopt, {});
        EndInstance(pid, process, endUs);
    }
    mOutput->Finish(mOptions);
    // Stops the destructor from finishing again and makes OnEvent ignore whatever arrives later.
    mFinished = true;
}

}  // namespace vel::timeline
