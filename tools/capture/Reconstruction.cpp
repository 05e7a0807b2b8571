/*
 * Turns the recognised lines of the controller, one at a time, into timeline events, while a
 * record per pid keeps what those lines imply: binding, hint in force, handle and enrolled
 * sessions. OnLibraryLine first fixes the line's time, then writes its log event, then the events
 * its message stands for, through helpers that update the record before they emit. Times count
 * from the origin, so OnOrigin has to come before the first line. OnRestart closes what the old
 * boot left open and makes the next line move the time axis; CaptureTimeUs undoes that move.
 * PrintProcesses reports from the same records.
 */
#include "Reconstruction.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "Escape.h"
#include "PolicyRules.h"

namespace vel::logcat {

namespace {

using timeline::Event;
using timeline::EventType;
using timeline::Holder;

constexpr int64_t kBoostLimit = rules::kSchedBoostLimit;  // the only limit the controller asks a boost for
constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;

// The per-kind lock's opcode tells its kind.
std::optional<uint32_t> KindOfOpcode(int64_t opcode) {
    // The index is the kind, so the order of the table matters. An opcode that is not in it gives
    // no value, which the Released case reads as a hint.
    for (uint32_t kind = 0; kind < rules::kPerfLockOpcodeByKind.size(); ++kind)
        if (opcode == rules::kPerfLockOpcodeByKind[kind]) return kind;
    return std::nullopt;
}

}  // namespace

// Takes microseconds since 1970-01-01 and prints month, day and time without the year: 0 gives
// 01-01 00:00:00.000.
std::string FormatCaptureTime(int64_t micros) {
    int64_t days = micros / kMicrosPerDay;
    int64_t inDay = micros % kMicrosPerDay;
    // Division truncates toward zero, so a time before 1970 leaves a negative rest. For -1 the
    // rest becomes 86399999999 and the day -1, which prints as 12-31 23:59:59.999999.
    if (inDay < 0) {
        inDay += kMicrosPerDay;
        --days;
    }
    // Civil date of a day count since 1970-01-01.
    const int64_t z = days + 719468;
    // Days are counted from a 1 March, so that a leap day ends its year, and split into 400-year
    // spans of 146097 days. The 146096 makes the division round down for negative counts. Day 0
    // gives z 719468, era 4 and doe 135080.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. For doe 135080 that is (135080 - 92 + 3 - 0)
    // / 365 = 369, and the day of the year below becomes 135080 - 134774 = 306.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March on hold 153 days, which gives the month without a table. Day 306
    // gives mp 1532 / 153 = 10, then day 306 - 306 + 1 = 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March as 0, so 10 and 11 are January and February: mp 10 gives month 1.
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t seconds = inDay / 1000000, fraction = inDay % 1000000;
    char text[48];
    // Whole milliseconds print three digits, anything finer six, so no precision is lost: 2000
    // prints as .002 and 1500 as .001500.
    if (fraction % 1000 == 0)
        std::snprintf(text, sizeof(text), "%02lld-%02lld %02lld:%02lld:%02lld.%03lld", static_cast<long long>(month),
                      static_cast<long long>(day), static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                      static_cast<long long>(fraction / 1000));
    else
        std::snprintf(text, sizeof(text), "%02lld-%02lld %02lld:%02lld:%02lld.%06lld", static_cast<long long>(month),
                      static_cast<long long>(day), static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                      static_cast<long long>(fraction));
    return text;
}

// The name goes to processes first seen from now on. Known processes, the origin and the time
// shift carry over from the capture before.
void Reconstruction::StartCapture(const std::string& name) { mCapture = name; }

void Reconstruction::OnOrigin(const CaptureCounts& counts) {
    // Later captures keep the first one's origin, so that all of them share one time axis.
    if (mHaveOrigin) return;
    mHaveOrigin = true;
    mOrigin = counts.origin;
    mOriginUs = counts.originUs;
}

// The time comes from the process and not from the line, so lastAt must be up to date before any
// event is built. Of the line only the number is read, which lets OnRestart pass one with nothing
// else set.
Event Reconstruction::At(const Process& process, uint32_t pid, const LibraryLine& line, EventType type) const {
    Event event;
    event.type = type;
    event.at = process.lastAt;
    event.process = pid;
    // A number too large for the field stays at its maximum instead of wrapping to a small,
    // misleading one.
    event.line = static_cast<uint32_t>(std::min<uint64_t>(line.number, UINT32_MAX));
    return event;
}

// Tells what was asked or answered and changes no state; callers add Handle and InForce where the
// state moves too.
void Reconstruction::Semantic(const Process& process, uint32_t pid, const LibraryLine& line, EventType type,
                              int64_t value, std::optional<int64_t> handle) {
    Event event = At(process, pid, line, type);
    event.value = value;
    event.handle = handle;
    Emit(event);
}

// A value of -1 means nothing is in force and overrides the holder passed in. The event copies the
// process's handle, so a caller that changes both must call Handle first. Unlike Handle, this
// emits even when the value stays the same.
void Reconstruction::InForce(Process& process, uint32_t pid, const LibraryLine& line, int64_t value, Holder holder,
                             std::optional<uint32_t> kind) {
    process.hint = value;
    process.holder = value == -1 ? Holder::None : holder;
    process.hintKnown = true;
    Event event = At(process, pid, line, EventType::InForce);
    event.value = value;
    event.source = process.holder;
    event.kind = kind;
    event.handle = process.handle;
    Emit(event);
}

// No value means the handle is unknown, and 0 that none is held. Two unknown handles compare
// equal, so a second hint applied right after a first gives no event here.
void Reconstruction::Handle(Process& process, uint32_t pid, const LibraryLine& line, std::optional<int64_t> handle) {
    if (handle == process.handle) return;
    process.handle = handle;
    Event event = At(process, pid, line, EventType::HandleChanged);
    event.handle = handle;
    Emit(event);
}

// A session the lines show enrolled that this reconstruction had not seen enrol.
void Reconstruction::Seen(Process& process, uint32_t pid, const LibraryLine& line, uint32_t session) {
    if (!process.sessions.insert(session).second) return;
    // sessions holds what is enrolled now, seen every id met so far. An id that first shows
    // through a rate update is therefore not counted as enrolled in the capture, nor is one that
    // enrols again after a new controller cleared sessions.
    if (process.seen.insert(session).second && line.message.id == MessageId::Enrolling) ++process.enrolmentsSeen;
    Event event = At(process, pid, line, EventType::SessionEnrolled);
    event.session = session;
    event.enrolmentSeen = line.message.id == MessageId::Enrolling;
    Emit(event);
}

// A session the lines show no longer enrolled (its removal wrote nothing; this is where it shows).
void Reconstruction::Removed(Process& process, uint32_t pid, const LibraryLine& line, uint32_t session) {
    // Several lines may show the same removal; only the first finds the session and emits.
    if (process.sessions.erase(session) == 0) return;
    Event event = At(process, pid, line, EventType::SessionRemoved);
    event.session = session;
    Emit(event);
}

void Reconstruction::OnLibraryLine(const LibraryLine& line) {
    const uint32_t pid = static_cast<uint32_t>(line.pid);
    // A record outlives OnRestart, so a pid that comes back after a boot continues it and gets no
    // second Process event.
    auto [it, added] = mProcesses.try_emplace(pid);
    Process& process = it->second;
    // Times run from the first capture's first timestamp; a line out of time order is drawn at
    // the latest time of its process so far, so that intervals never run backwards.
    if (mRestartPending) {
        // The new boot's clock starts again: its first line follows the old boot's last.
        mRestartPending = false;
        // The shift only ever grows. With the old boot ending at 5000000 and a first raw time of
        // 2000000, it becomes 3000001 and the line lands at 5000001. With a raw time of 9000000
        // the line is already later, and the shift stays as it was.
        const int64_t raw = line.timeUs - mOriginUs;
        const int64_t shift = std::max<int64_t>(mShiftUs, mEndUs + 1 - raw);
        if (shift != mShiftUs) {
            mShiftUs = shift;
            // Entries are keyed by shifted time. Each starts after everything placed before it,
            // which keeps the list sorted for the search in CaptureTimeUs.
            mShifts.push_back({raw + shift, shift});
        }
    }
    const timeline::TimeUs at = line.timeUs - mOriginUs + mShiftUs;
    // The first line of a process has no earlier time to be held to, so it sets the time outright.
    // The running maximum is per process, while mEndUs spans all of them.
    process.lastAt = added ? at : std::max(process.lastAt, at);
    mEndUs = std::max(mEndUs, process.lastAt);
    if (added) {
        process.capture = mCapture;
        Event event = At(process, pid, line, EventType::Process);
        event.text = "pid " + std::to_string(pid);
        event.detail = mCapture + " pid " + std::to_string(pid);
        // Set when the process was already at work before its first line here, that is, when that
        // line is not the controller's creation.
        event.passed = line.message.id != MessageId::PerfHintInit;
        Emit(event);
    }
    const Message& message = line.message;
    // These flags stay set for the whole run, as PrintProcesses uses them to tell which kinds of
    // message never appeared.
    if (DebugClassOf(message.id) == 1) process.class1 = true;
    if (DebugClassOf(message.id) == 2) process.class2 = true;

    Event log = At(process, pid, line, EventType::Log);
    log.priority = message.priority;
    log.tag = std::string(kLibraryTag);
    log.text = std::string(line.text);
    log.thread = static_cast<uint32_t>(line.tid);
    Emit(log);

    // The outcome of binding follows the creation; any other line means it was not written.
    const bool bindingLine = message.id == MessageId::ControlEnabled || message.id == MessageId::PathMissing ||
                             message.id == MessageId::OpenFailed || message.id == MessageId::NoLockAcq ||
                             message.id == MessageId::NoLockRel || message.id == MessageId::NoHint;
    if (bindingLine) {
        static const std::map<MessageId, Bound> kBound = {
            {MessageId::ControlEnabled, Bound::Full},   {MessageId::PathMissing, Bound::None},
            {MessageId::OpenFailed, Bound::None},       {MessageId::NoLockAcq, Bound::None},
            {MessageId::NoLockRel, Bound::LockAcq},     {MessageId::NoHint, Bound::LockAcqRel}};
        // The message tells how far binding got before it stopped: a missing release function
        // still leaves acquire, a missing hint function leaves both lock calls. Every id tested in
        // bindingLine needs an entry, since at() throws on a missing one.
        process.bound = kBound.at(message.id);
        process.binding = message.id == MessageId::ControlEnabled ? "" : std::string(line.text);
        Event binding = At(process, pid, line, EventType::Binding);
        binding.passed = message.id == MessageId::ControlEnabled;
        if (!binding.passed) binding.text = std::string(line.text);
        Emit(binding);
        process.pendingBinding = false;
    }

    const uint32_t id = static_cast<uint32_t>(message.number);
    switch (message.id) {
        // A new controller starts from a known state: nothing in force and handle 0. The sessions
        // of the one before are dropped without removal events, while seen and the instance count
        // run on.
        case MessageId::PerfHintInit: {
            process.created = true;
            ++process.instances;
            process.binding.reset();
            process.pendingBinding = true;
            process.sessions.clear();
            process.bound = Bound::Unknown;
            process.hint = -1;
            process.holder = Holder::None;
            process.hintKnown = true;
            process.handle = 0;
            Emit(At(process, pid, line, EventType::ControllerCreated));
            break;
        }
        case MessageId::Enrolling:
            Seen(process, pid, line, id);
            break;
        case MessageId::RateUpdated: {
            // A rate update proves the session is enrolled, so an enrolment that was not seen is
            // emitted before the rate.
            Seen(process, pid, line, id);
            Event rate = At(process, pid, line, EventType::RateChanged);
            rate.session = id;
            rate.fps = static_cast<float>(message.fps);
            Emit(rate);
            break;
        }
        case MessageId::AlreadyRemoved:
        case MessageId::SessionNotFound:
            Removed(process, pid, line, id);
            break;
        case MessageId::HintSet:
            // An applied hint proves the client is bound, but an outcome that a binding line gave
            // is not overwritten.
            if (process.bound == Bound::Unknown) process.bound = Bound::Full;
            Semantic(process, pid, line, EventType::HintApplied, message.number);
            Handle(process, pid, line, std::nullopt);  // the service's answer is not written
            InForce(process, pid, line, message.number, Holder::Hint);
            break;
        case MessageId::HintFailed:
            // A failed hint leaves the one in force as it was; only the handle changes.
            Semantic(process, pid, line, EventType::HintFailed, -1);
            Handle(process, pid, line, std::nullopt);  // negative, value not written
            break;
        case MessageId::HintBlocked:
            Semantic(process, pid, line, EventType::HintFailed, -1);
            Handle(process, pid, line, message.number);
            break;
        case MessageId::Released: {
            // Hint ids and lock opcodes never coincide, so the value tells what was held, also when
            // the lock was taken unseen (class 2 hidden).
            const bool lock = KindOfOpcode(message.number).has_value();
            // The handle being released goes into this event, so it must be read before the next
            // call sets it to 0.
            Semantic(process, pid, line, lock ? EventType::LockReleased : EventType::HintReleased, message.number,
                     process.handle);
            Handle(process, pid, line, 0);
            InForce(process, pid, line, -1, Holder::None);
            // The end hint follows every release when perf_hint is bound (or may be, unseen).
            if (process.bound != Bound::LockAcqRel && process.bound != Bound::LockAcq && process.bound != Bound::None)
                Semantic(process, pid, line, EventType::EndHint, rules::kHintAfterRelease);
            break;
        }
        case MessageId::ReleaseFailed:
            // No InForce event follows: what was held stays in force, and the number in the
            // message becomes the handle.
            Semantic(process, pid, line, EventType::ReleaseFailed, -1, message.number);
            Handle(process, pid, line, message.number);
            break;
        case MessageId::EndHintAnswered:
            break;  // its end hint was counted with the release
        case MessageId::LockTaken: {
            // Only an acquired lock gives a LockTaken event and an unknown handle. Without that
            // text the lock still counts as in force, but the handle keeps its value.
            const bool bound = message.text2 == message::kLockTakenAcquired;
            if (bound) Semantic(process, pid, line, EventType::LockTaken, message.number);
            if (bound) Handle(process, pid, line, std::nullopt);
            InForce(process, pid, line, message.number, Holder::Lock, KindOfOpcode(message.number));
            break;
        }
        case MessageId::LockAcquireFailed:
        case MessageId::LockAlreadyHeld:
        case MessageId::LockInvalidKind:
            Semantic(process, pid, line, EventType::LockFailed, -1);
            // The other two failures leave the handle untouched.
            if (message.id == MessageId::LockAcquireFailed) Handle(process, pid, line, std::nullopt);
            break;
        case MessageId::LastAcquireFailed:
            Handle(process, pid, line, 0);
            break;
        case MessageId::BoostTaken:
            // Without perf_lock_acq the boost is reported taken but nothing is asked of the service.
            if (process.bound != Bound::None) Semantic(process, pid, line, EventType::Boost, kBoostLimit);
            break;
        case MessageId::BoostRefused:
            Semantic(process, pid, line, EventType::BoostRefused, kBoostLimit);
            break;
        default:
            break;
    }
}

void Reconstruction::OnRestart(uint64_t number, std::string_view why) {
    (void)why;
    LibraryLine line;
    line.number = number;
    for (auto& [pid, process] : mProcesses) {
        // Nothing the old instance held or enrolled lasts into the new boot.
        process.lastAt = std::max(process.lastAt, mEndUs);
        if (process.hint != -1) InForce(process, pid, line, -1, Holder::None);
        // Removed erases from process.sessions, so the loop runs over a copy to keep its iterator
        // valid.
        const std::set<uint32_t> sessions = process.sessions;
        for (uint32_t session : sessions) Removed(process, pid, line, session);
        process.hint = -1;
        process.holder = Holder::None;
        // Has to follow InForce, which marks the hint as known.
        process.hintKnown = false;
        process.handle.reset();
        process.bound = Bound::Unknown;
        process.binding.reset();
        process.pendingBinding = false;
    }
    // The shift needs the new boot's first time, so the next line works it out.
    mRestartPending = true;
}

int64_t Reconstruction::CaptureTimeUs(timeline::TimeUs at) const {
    auto after = std::upper_bound(mShifts.begin(), mShifts.end(), at,
                                  [](timeline::TimeUs value, const Shift& shift) { return value < shift.from; });
    // Takes the last shift that starts at or before the time. With a shift of 3000001 from 5000001
    // on, 5000001 maps to the origin plus 2000000, while 5000000 lies before it and maps to the
    // origin plus 5000000.
    const int64_t shift = after == mShifts.begin() ? 0 : std::prev(after)->byUs;
    return mOriginUs + at - shift;
}

void Reconstruction::PrintProcesses(std::ostream& out) const {
    for (const auto& [pid, process] : mProcesses) {
        out << "pid " << pid << ": ";
        if (process.instances == 0) out << "no \"Perf Hint Init\" (created before the capture or unseen)";
        else out << process.instances << (process.instances == 1 ? " instance" : " instances");
        // A value here means a binding line was seen for the latest controller. Without one, full
        // binding can only have come from an applied hint.
        if (process.binding) {
            out << (process.binding->empty() ? ", client bound" : ", client not bound: " + cli::Printable(*process.binding));
        } else {
            out << (process.bound == Bound::Full ? ", client bound (a hint was applied)" : ", binding not in the capture");
        }
        out << "; " << process.seen.size() << (process.seen.size() == 1 ? " session" : " sessions") << " seen, "
            << process.enrolmentsSeen << " enrolled in the capture\n";
    }
    for (const auto& [pid, process] : mProcesses) {
        // A second pass, so that the gaps follow the complete list of processes. A process that
        // showed both classes has none to report.
        if (process.class1 && process.class2) continue;
        std::string missing, unknown;
        if (!process.class1) {
            missing = "1";
            unknown = "enrolments, and which hint was applied or released (the hint in force)";
        }
        if (!process.class2) {
            missing += missing.empty() ? "2" : " and 2";
            unknown += std::string(unknown.empty() ? "" : "; ") +
                       "the creation and whether the client was bound, rate updates (so the session rates and "
                       "the policy's total), per-kind locks and scheduler boosts";
        }
        out << "pid " << pid << ": no message of debug class " << missing
            << " in the capture, so it cannot show " << unknown << ".\n";
    }
    // The advice is the same for every process, so it is printed once, if at least one lacked a
    // class.
    bool any = false;
    for (const auto& entry : mProcesses) any |= !(entry.second.class1 && entry.second.class2);
    if (any)
        out << "  Either the log-level word hid them or nothing of the kind happened. To see them, set the codec "
               "base library's log-level word (gC2LogLevel) to 0x3 before the first codec starts: bit 0 enables "
               "class 1, bit 1 class 2; when any module bit 24..31 is set, bit 24 must be set too (0x01000003).\n";
}

}  // namespace vel::logcat
