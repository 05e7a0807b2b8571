// The streaming trace writer: each event becomes at most a few JSON objects written at once; only
// slices still open are held until they close.

#include "TraceWriter.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace vel::timeline {

namespace {

using nlohmann::json;

constexpr double kNull = std::numeric_limits<double>::quiet_NaN();  // a counter gap: written as null
constexpr int kSessionSortBase = 10;

bool Same(const std::optional<double>& last, double value) {
    if (!last) return false;
    return *last == value || (std::isnan(*last) && std::isnan(value));
}

json OrNull(const std::optional<int64_t>& value) { return value ? json(*value) : json(nullptr); }
json OrNull(const std::optional<uint32_t>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

TraceWriter::TraceWriter(std::ostream& out, TraceOptions options) : mOut(out), mOptions(std::move(options)) {
    mOut << "{\"traceEvents\": [\n";
}

TraceWriter::~TraceWriter() {
    if (!mFinished) Finish(mLastAt);
}

bool TraceWriter::Failed() const { return !mOut; }

void TraceWriter::Write(const json& event) {
    if (!mFirst) mOut << ",\n";
    mFirst = false;
    // A scenario's text need not be UTF-8; such bytes become U+FFFD rather than stop the trace.
    mOut << event.dump(-1, ' ', false, json::error_handler_t::replace);
}

void TraceWriter::Instant(uint32_t pid, int tid, TimeUs at, const std::string& name, const char* category, json args) {
    Write({{"ph", "i"}, {"s", "t"}, {"name", name}, {"cat", category}, {"ts", at}, {"pid", pid}, {"tid", tid},
           {"args", std::move(args)}});
}

void TraceWriter::Counter(uint32_t pid, TimeUs at, const std::string& name, const char* series,
                          std::optional<double>& last, std::optional<double> value) {
    const double shown = value ? *value : kNull;
    if (Same(last, shown)) return;
    if (!last && std::isnan(shown)) return;  // a counter starts at its first known value
    last = shown;
    Write({{"ph", "C"}, {"name", name}, {"ts", at}, {"pid", pid},
           {"args", {{series, std::isnan(shown) ? json(nullptr) : json(shown)}}}});
}

int TraceWriter::Track(uint32_t pid, Process& process, int tid, const std::string& name, int sortIndex) {
    if (process.tracks.insert(tid).second) {
        Write({{"ph", "M"}, {"name", "thread_name"}, {"pid", pid}, {"tid", tid}, {"args", {{"name", name}}}});
        Write({{"ph", "M"}, {"name", "thread_sort_index"}, {"pid", pid}, {"tid", tid},
               {"args", {{"sort_index", sortIndex}}}});
    }
    return tid;
}

int TraceWriter::SessionTrack(uint32_t pid, Process& process, uint32_t id) {
    const auto it = process.sessionTrack.find(id);
    if (it != process.sessionTrack.end()) return it->second;
    const int n = static_cast<int>(process.sessionTrack.size());
    const int tid = kFirstSessionTrack + n;
    process.sessionTrack.emplace(id, tid);
    return Track(pid, process, tid, "session " + std::to_string(id), kSessionSortBase + n + 1);
}

void TraceWriter::FlushInstance(uint32_t pid, Process& process, std::optional<bool> bound, const std::string& why) {
    if (!process.pendingInstance) return;
    process.pendingInstance = false;
    json args = {{"bound", bound ? json(*bound) : json(nullptr)}, {"why", bound ? json(why) : json(nullptr)}};
    if (process.instanceLine > 0) args["line"] = process.instanceLine;
    Instant(pid, Track(pid, process, kFirstTrack, mOptions.firstTrack, 0), process.instanceAt, "controller created",
            "instance", std::move(args));
}

void TraceWriter::RateOf(Process& process, const Session& session, int sign) {
    const float fps = session.fps;
    auto count = [sign](size_t& counter) { counter = sign > 0 ? counter + 1 : counter - 1; };
    if (fps == -1.0f) count(process.unknown);
    else if (std::isnan(fps)) count(process.nan);
    else if (std::isinf(fps)) count(fps > 0 ? process.plusInf : process.minusInf);
    else process.finiteSum += sign * static_cast<double>(fps);
}

void TraceWriter::WriteTotal(uint32_t pid, Process& process, TimeUs at) {
    std::optional<double> total;
    if (!process.open.empty() && process.unknown == 0) {
        if (process.nan > 0 || (process.plusInf > 0 && process.minusInf > 0)) total = kNull;
        else if (process.plusInf > 0 || process.minusInf > 0) total = kNull;  // not finite: a gap
        else total = static_cast<double>(static_cast<float>(-1.0 + process.finiteSum));
    }
    Counter(pid, at, "policy total", "total", process.counters.total, total);
}

void TraceWriter::CloseSession(uint32_t pid, Process& process, uint32_t id, TimeUs at) {
    const auto it = process.open.find(id);
    if (it == process.open.end()) return;
    const Session& session = it->second;
    std::string name = "session " + std::to_string(id);
    if (session.width && session.height) name += " " + std::to_string(*session.width) + "x" + std::to_string(*session.height);
    json args = {{"id", id}};
    if (session.kind) args["kind"] = *session.kind;
    if (session.width) args["width"] = *session.width;
    if (session.height) args["height"] = *session.height;
    if (session.boostOnStart) args["boostOnStart"] = *session.boostOnStart;
    if (session.line > 0) args["enrolled at line"] = session.line;
    if (session.enrolmentSeen) args["enrolment seen"] = *session.enrolmentSeen;
    Write({{"ph", "X"}, {"name", name}, {"cat", "session"}, {"ts", session.since}, {"dur", at - session.since},
           {"pid", pid}, {"tid", SessionTrack(pid, process, id)}, {"args", std::move(args)}});
    RateOf(process, session, -1);
    process.open.erase(it);
    if (process.open.empty()) process.finiteSum = 0.0;  // drop what rounding left behind
}

void TraceWriter::CloseHolding(uint32_t pid, Process& process, TimeUs at) {
    const Holding& held = process.holding;
    if (held.source == Holder::Hint) {
        json args = {{"hint", held.value}, {"handle", OrNull(held.handle)},
                     {"held", held.handle ? json(*held.handle != 0) : json(nullptr)}};
        if (held.line > 0) args["line"] = held.line;
        Write({{"ph", "X"}, {"name", HintName(held.value)}, {"cat", "hint"}, {"ts", held.since},
               {"dur", at - held.since}, {"pid", pid}, {"tid", Track(pid, process, kHintTrack, "hint in force", 3)},
               {"args", std::move(args)}});
    } else if (held.source == Holder::Lock) {
        json args = {{"opcode", held.value}, {"handle", OrNull(held.handle)}, {"kind", OrNull(held.kind)}};
        if (held.line > 0) args["line"] = held.line;
        const std::string name = "lock " + (held.kind ? std::string(KindName(*held.kind)) + " " : std::string()) +
                                 Hex(held.value);
        Write({{"ph", "X"}, {"name", name}, {"cat", "lock"}, {"ts", held.since}, {"dur", at - held.since},
               {"pid", pid}, {"tid", Track(pid, process, kLockTrack, "lock", 4)}, {"args", std::move(args)}});
    }
    process.holding = Holding{};
}

void TraceWriter::EndInstance(uint32_t pid, Process& process, TimeUs at) {
    while (!process.open.empty()) CloseSession(pid, process, process.open.begin()->first, at);
    CloseHolding(pid, process, at);
    process.finiteSum = 0.0;
    process.unknown = process.nan = process.plusInf = process.minusInf = 0;
}

void TraceWriter::OnEvent(const Event& event) {
    if (mFinished) return;
    if (event.at > mLastAt) mLastAt = event.at;
    const uint32_t pid = event.process;
    Process& process = mProcesses[pid];
    auto withLine = [&](json args) {
        if (event.line > 0) args["line"] = event.line;
        return args;
    };

    switch (event.type) {
        case EventType::Process:
            Write({{"ph", "M"}, {"name", "process_name"}, {"pid", pid}, {"args", {{"name", event.text}}}});
            break;
        case EventType::Command:
            Instant(pid, Track(pid, process, kFirstTrack, mOptions.firstTrack, 0), event.at, event.text, "command",
                    withLine(json::object()));
            break;
        case EventType::ServiceCall: {
            json args = withLine({{"entry", event.call.entry}, {"args", event.call.args}, {"answer", event.call.answer}});
            if (event.call.hasList) args["list"] = event.call.list;
            Instant(pid, Track(pid, process, kServiceTrack, "service calls", 1), event.at, event.text, "service",
                    std::move(args));
            break;
        }
        case EventType::Log:
            if (event.priority >= kPriorityWarn)
                Instant(pid, Track(pid, process, kLogTrack, "warnings and errors", 2), event.at, event.text,
                        event.priority >= kPriorityError ? "error" : "warning", withLine({{"tag", event.tag}}));
            break;
        case EventType::ProcessEnded:
            FlushInstance(pid, process, std::nullopt, {});
            EndInstance(pid, process, event.at);
            break;
        case EventType::ControllerCreated:
            FlushInstance(pid, process, std::nullopt, {});
            EndInstance(pid, process, event.at);
            process.pendingInstance = true;
            process.instanceAt = event.at;
            process.instanceLine = event.line;
            Counter(pid, event.at, "hint in force", "mCurrentHintId", process.counters.hint, -1.0);
            Counter(pid, event.at, "lock handle", "mPerfLockHandle", process.counters.handle, 0.0);
            Counter(pid, event.at, "sessions", "count", process.counters.sessions, 0.0);
            WriteTotal(pid, process, event.at);
            break;
        case EventType::Binding:
            if (process.pendingInstance) {
                FlushInstance(pid, process, event.passed, event.text);
            } else {
                Instant(pid, Track(pid, process, kFirstTrack, mOptions.firstTrack, 0), event.at,
                        event.passed ? "client bound" : "client not bound", "instance",
                        withLine({{"bound", event.passed}, {"why", event.text}}));
            }
            break;
        case EventType::SessionEnrolled: {
            if (process.open.count(event.session) != 0) break;  // a second enrolment keeps the first
            SessionTrack(pid, process, event.session);
            Session session;
            session.since = event.at;
            session.line = event.line;
            session.kind = event.kind;
            session.width = event.width;
            session.height = event.height;
            session.boostOnStart = event.boostOnStart;
            session.enrolmentSeen = event.enrolmentSeen;
            RateOf(process, session, +1);
            process.open.emplace(event.session, session);
            Counter(pid, event.at, "sessions", "count", process.counters.sessions, static_cast<double>(process.open.size()));
            WriteTotal(pid, process, event.at);
            break;
        }
        case EventType::SessionRemoved:
            if (process.open.count(event.session) == 0) break;
            CloseSession(pid, process, event.session, event.at);
            Counter(pid, event.at, "sessions", "count", process.counters.sessions, static_cast<double>(process.open.size()));
            WriteTotal(pid, process, event.at);
            break;
        case EventType::RateChanged: {
            const auto it = process.open.find(event.session);
            if (it == process.open.end()) break;
            Session& session = it->second;
            const bool same = session.fps == event.fps || (std::isnan(session.fps) && std::isnan(event.fps));
            RateOf(process, session, -1);
            session.fps = event.fps;
            RateOf(process, session, +1);
            const bool null = !std::isfinite(event.fps) || event.fps == -1.0f;
            if (!(same && session.fpsWritten) && !(null && (session.fpsNull))) {
                Write({{"ph", "C"}, {"name", "fps session " + std::to_string(event.session)}, {"ts", event.at},
                       {"pid", pid}, {"args", {{"fps", null ? json(nullptr) : json(event.fps)}}}});
                session.fpsWritten = true;
                session.fpsNull = null;
            }
            WriteTotal(pid, process, event.at);
            break;
        }
        case EventType::InForce:
            CloseHolding(pid, process, event.at);
            if (event.source != Holder::None && event.value != -1)
                process.holding = {event.source, event.value, event.handle, event.kind, event.at, event.line};
            Counter(pid, event.at, "hint in force", "mCurrentHintId", process.counters.hint,
                    static_cast<double>(event.value));
            break;
        case EventType::HandleChanged:
            Counter(pid, event.at, "lock handle", "mPerfLockHandle", process.counters.handle,
                    event.handle ? std::optional<double>(static_cast<double>(*event.handle)) : kNull);
            break;
        case EventType::Boost:
        case EventType::BoostRefused: {
            const bool refused = event.type == EventType::BoostRefused;
            Instant(pid, Track(pid, process, kBoostTrack, "boosts", 5), event.at,
                    "sched boost " + std::to_string(event.value) + (refused ? " refused" : ""), "boost",
                    withLine({{"limit", event.value}, {"refused", refused}}));
            break;
        }
        default:
            break;
    }
}

void TraceWriter::Finish(TimeUs endUs) {
    if (mFinished) return;
    for (auto& [pid, process] : mProcesses) {
        FlushInstance(pid, process, std::nullopt, {});
        EndInstance(pid, process, endUs);
    }
    json other = {{"tool", mOptions.tool}, {"source", mOptions.source}, {"clock", mOptions.clock}};
    if (mOptions.origin) other["origin"] = *mOptions.origin;
    mOut << "\n], \"displayTimeUnit\": \"ms\", \"otherData\": "
         << other.dump(-1, ' ', false, json::error_handler_t::replace) << "}\n";
    mOut.flush();
    mFinished = true;
}

}  // namespace vel::timeline
