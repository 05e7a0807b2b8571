// Plays a scenario: each command runs at its virtual time (nothing sleeps), then the log records
// and service calls it caused are taken from the stand-ins and become events, together with what
// they mean for the controller's state. The meaning is read from the calls and the state (and,
// for the failures that make no call, from their error messages), never from the debug messages,
// so a run with the debug log off still counts every hint and lock.

#include "Player.h"

#include <mutex>

#include "HostBase.h"
#include "PerfClient.h"
#include "PolicyRules.h"
#include "vel/VelComponentObserver.h"
#include "vel/VelPerfController.h"

namespace vel::replay {

namespace {

using timeline::Event;
using timeline::EventType;
using timeline::Holder;

// The pid Emit and Start put on events. It has the same value as kLogcatPid, so the timeline and
// the logcat capture name the same process.
constexpr uint32_t kProcess = 1;
// The library runs on the player's one thread: its log lines are that thread's.
constexpr uint32_t kReplayThread = 1;

// The record of one session, if the table holds it.
std::optional<VelPerfController::SessionStats> StatsOf(uint32_t id) {
    // Returns a copy made under mLock, so callers can read the fields after the lock is gone and
    // compare them across a command. No controller and no such session give the same empty answer.
    const auto controller = ExistingController();
    if (!controller) return std::nullopt;
    std::lock_guard<std::mutex> guard(controller->mLock);
    const auto it = controller->mSessionInfo.find(id);
    if (it == controller->mSessionInfo.end()) return std::nullopt;
    return it->second;
}

// Per message of the command being played: the number of service calls made before it.
std::vector<size_t> gCallsBeforeLog;

// Listens to the log stand-in: called for each message the library writes, it notes how many
// service calls came before, so the timeline shows log lines and calls in the order they happened.
void NoteLogWritten() { gCallsBeforeLog.push_back(host::PerfCallCount()); }

// Compares the format the message was written with, not the finished text, so a message is
// recognised whatever values were filled into it.
bool FormatIs(const host::LogRecord& record, const char* format) { return record.format == format; }

// Copies a recorded call into the event model's own form. hasList is set by the entry and not by
// the list's size, so a lock request with an empty list still differs from a call that takes no
// list.
timeline::CallDetail DetailOf(const host::PerfCall& call) {
    timeline::CallDetail detail;
    detail.entry = host::PerfEntryName(call.entry);
    detail.args.assign(call.args.begin(), call.args.end());
    detail.hasList = call.entry == host::PerfEntry::LockAcq;
    detail.list.assign(call.list.begin(), call.list.end());
    detail.answer = call.answer;
    return detail;
}

}  // namespace

// The controller as it stands, without creating it.
std::shared_ptr<VelPerfController> ExistingController() {
    // The flag is read with acquire before the pointer is touched, so a reader that sees it set
    // also sees what was written before it was set. The returned shared_ptr keeps the controller
    // alive while the caller looks at it.
    if (!VelPerfController::isInstCreated.load(std::memory_order_acquire)) return nullptr;
    return VelPerfController::mPerfController;
}

// What the command's session looked like before the command ran.
struct Player::Before {
    // Filled in Play before Execute runs, since afterwards the old state can't be recovered.
    // EmitEffects compares it with the state after the command to tell an enrolment from an update
    // or a removal.
    bool controller = false;
    std::optional<uint32_t> session;
    bool present = false;
};

// The sink is held by reference and must outlive the player. Nothing is captured until Start is
// called.
Player::Player(std::string file, timeline::EventSink& sink) : mFile(std::move(file)), mSink(sink) {}

// Repeats the part of Finish that touches process-wide state, so a player dropped without Finish
// doesn't leave the capture on or the listener installed.
Player::~Player() {
    host::SetLogCapture(false);
    host::SetLogListener(nullptr);
}

void Player::Start() {
    host::ClearAllProperties();
    host::ClearLogLevel();
    host::ResetPerfService();
    host::SetLogEcho(false);
    host::SetLogCapture(true);
    host::SetLogListener(&NoteLogWritten);
    // Taken and thrown away: records from before this play must not be counted as the first
    // command's.
    host::TakeLogRecords();
    Event process;
    process.type = EventType::Process;
    process.process = kProcess;
    process.text = "replay " + mFile;
    process.detail = mFile;
    // Sent straight to the sink and not through Emit, because there is no command yet to supply a
    // time or a line number.
    mSink.OnEvent(process);
}

PlayResult Player::Finish() {
    // Capture and listener go off before the observers are destroyed, so what their destructors
    // log is not recorded after the last command. The results are moved out, so this is to be
    // called once, at the end.
    host::SetLogCapture(false);
    host::SetLogListener(nullptr);
    mObservers.clear();
    return std::move(mResult);
}

// Stamps an event with the time, process and scenario line of its command, overwriting what those
// fields held. Everything a command causes thus carries one and the same time, and only the order
// of the calls to the sink tells what came first.
void Player::Emit(Event event, const Command& command) {
    event.at = command.timeUs;
    event.process = kProcess;
    event.line = static_cast<uint32_t>(command.line);
    mSink.OnEvent(event);
}

// Names the one session whose record is compared before and after the command. An observer event
// finds it through the id its handle was created with, and three controller methods carry it
// themselves. Other commands give nothing, so EmitEffects reports no session event for them.
std::optional<uint32_t> Player::SessionOf(const Command& command) const {
    if (command.type == Command::Type::Event) {
        const auto it = mObserverIds.find(command.handle);
        if (it != mObserverIds.end()) return it->second;
    } else if (command.type == Command::Type::Controller &&
               (command.method == ControllerMethod::AddSession || command.method == ControllerMethod::RemoveSession ||
                command.method == ControllerMethod::UpdateSessionStats)) {
        return command.id;
    }
    return std::nullopt;
}

void Player::Play(const Command& command) {
    mResult.endUs = command.timeUs;
    // An expectation returns before the last logs, calls and result are cleared, so several
    // expectations in a row all look at the same preceding command.
    if (command.type == Command::Type::Expect) {
        Check(command);
        return;
    }
    mLastLogs.clear();
    mLastCalls.clear();
    mLastResult.reset();
    Before before;
    // Takes what the events have said so far and not a fresh look at the controller, so an
    // instance that hasn't been announced yet is announced by this command.
    before.controller = mController;
    before.session = SessionOf(command);
    if (before.session) before.present = StatsOf(*before.session).has_value();

    // Emptied right before the command runs, so that entry i belongs to log record i when
    // EmitEffects pairs the two by index.
    gCallsBeforeLog.clear();
    Event event;
    event.type = EventType::Command;
    event.text = command.text;
    // The command has to run before its own event is sent, because its detail holds the result.
    // The event still precedes those for the command's effects, which are sent from EmitEffects
    // below.
    event.detail = Execute(command);
    Emit(event, command);
    // Kept in members and not in locals, because the expectations that follow are checked against
    // them.
    mLastCalls = host::TakePerfCalls();
    mLastLogs = host::TakeLogRecords();
    EmitEffects(command, before);
}

void Player::EmitEffects(const Command& command, const Before& before) {
    EmitTraffic(command);
    const auto controller = ExistingController();
    EmitInstance(command, before, controller.get());
    const bool presentAfter = EmitSessionChanges(command, before);
    bool reset = EmitCallMeanings(command);
    EmitSilentFailures(command);
    // A per-kind lock taken without a client: in force, with no call.
    const bool unboundLock = command.type == Command::Type::Controller && command.method == ControllerMethod::Acquire &&
                             mLastResult == 1 && controller && controller->mPerfLockAcq == nullptr;
    if (unboundLock) {
        mHolder = Holder::Lock;
        reset = true;
    }
    if (before.session && !presentAfter && before.present) {
        Event removed;
        removed.type = EventType::SessionRemoved;
        removed.session = *before.session;
        Emit(std::move(removed), command);
    }
    if (controller) EmitHeld(command, *controller, reset);
}

void Player::EmitTraffic(const Command& command) {
    // The calls and log lines of the command, in the order they happened when that order is known.
    const bool ordered = gCallsBeforeLog.size() == mLastLogs.size();
    size_t nextCall = 0;
    auto emitCallsUpTo = [&](size_t end) {
        for (; nextCall < end && nextCall < mLastCalls.size(); ++nextCall) {
            Event call;
            call.type = EventType::ServiceCall;
            call.text = host::ToString(mLastCalls[nextCall]);
            call.call = DetailOf(mLastCalls[nextCall]);
            Emit(std::move(call), command);
        }
    };
    for (size_t i = 0; i < mLastLogs.size(); ++i) {
        emitCallsUpTo(ordered ? gCallsBeforeLog[i] : mLastCalls.size());
        Event log;
        log.type = EventType::Log;
        log.priority = mLastLogs[i].priority;
        log.tag = mLastLogs[i].tag;
        log.text = mLastLogs[i].text;
        log.thread = kReplayThread;
        log.setup = command.setup;
        Emit(std::move(log), command);
    }
    emitCallsUpTo(mLastCalls.size());
}

void Player::EmitInstance(const Command& command, const Before& before, const VelPerfController* controller) {
    // The instance and its binding: once, by the command that created it; again after init().
    const bool created = controller && !before.controller;
    const bool rebound = controller && !created && command.type == Command::Type::Controller &&
                         command.method == ControllerMethod::Init;
    if (created) {
        mController = true;
        Event instance;
        instance.type = EventType::ControllerCreated;
        Emit(std::move(instance), command);
    }
    if (created || rebound) {
        Event binding;
        binding.type = EventType::Binding;
        binding.passed = controller->mPerfLockAcq != nullptr && controller->mPerfLockRel != nullptr &&
                         controller->mPerfHint != nullptr;
        if (!binding.passed)
            for (const auto& record : mLastLogs)
                if (record.priority >= timeline::kPriorityError) {
                    binding.text = record.text;
                    break;
                }
        Emit(std::move(binding), command);
    }
}

bool Player::EmitSessionChanges(const Command& command, const Before& before) {
    // The command's session: enrolled, its rate; its removal is told after what the calls meant.
    std::optional<VelPerfController::SessionStats> after;
    if (before.session) after = StatsOf(*before.session);
    if (before.session && after && !before.present) {
        Event enrolled;
        enrolled.type = EventType::SessionEnrolled;
        enrolled.session = *before.session;
        enrolled.kind = static_cast<uint32_t>(after->kind);
        enrolled.width = after->width;
        enrolled.height = after->height;
        enrolled.boostOnStart = after->boostOnStart;
        Emit(std::move(enrolled), command);
    }
    const bool rateCommand = (command.type == Command::Type::Event && command.event == EventKind::FpsChange) ||
                             (command.type == Command::Type::Controller &&
                              command.method == ControllerMethod::UpdateSessionStats);
    if (before.session && after && before.present && rateCommand) {
        Event rate;
        rate.type = EventType::RateChanged;
        rate.session = *before.session;
        rate.fps = after->fps;
        Emit(std::move(rate), command);
    }
    return after.has_value();
}

void Player::EmitMeaning(const Command& command, EventType type, int64_t value, std::optional<int64_t> handle) {
    Event event;
    event.type = type;
    event.value = value;
    event.handle = handle;
    if (type == EventType::LockTaken && command.type == Command::Type::Controller &&
        command.method == ControllerMethod::Acquire)
        event.kind = command.kind;
    Emit(std::move(event), command);
}

bool Player::EmitCallMeanings(const Command& command) {
    // What the service calls mean, in call order; the end hint is the hint right after a release.
    bool reset = false;  // mCurrentHintId was set by this command (again, perhaps to the same value)
    bool afterRelease = false;
    int64_t heldValue = mHint;
    for (const host::PerfCall& call : mLastCalls) {
        const int64_t first = call.args.empty() ? 0 : call.args[0];
        const bool endHint = afterRelease && call.entry == host::PerfEntry::Hint && first == rules::kHintAfterRelease;
        afterRelease = false;
        if (endHint) {
            EmitMeaning(command, EventType::EndHint, first, call.answer);
            continue;
        }
        switch (call.entry) {
            case host::PerfEntry::Hint:
                if (call.answer >= 0) {
                    EmitMeaning(command, EventType::HintApplied, first, call.answer);
                    mHolder = Holder::Hint;
                    heldValue = first;
                    reset = true;
                } else {
                    EmitMeaning(command, EventType::HintFailed, first);
                }
                break;
            case host::PerfEntry::LockAcq: {
                const int64_t opcode = call.list.empty() ? -1 : call.list[0];
                const int64_t limit = call.args.size() > 1 ? call.args[1] : 0;
                if (opcode == rules::kSchedBoostOpcode) {
                    EmitMeaning(command, call.answer >= 0 ? EventType::Boost : EventType::BoostRefused, limit);
                } else if (call.answer >= 0) {
                    EmitMeaning(command, EventType::LockTaken, opcode, call.answer);
                    mHolder = Holder::Lock;
                    heldValue = opcode;
                    reset = true;
                } else {
                    EmitMeaning(command, EventType::LockFailed, opcode);
                }
                break;
            }
            case host::PerfEntry::LockRel:
                if (call.answer == 0) {
                    EmitMeaning(command, mHolder == Holder::Lock ? EventType::LockReleased : EventType::HintReleased,
                                heldValue, first);
                    mHolder = Holder::None;
                    heldValue = -1;
                    afterRelease = true;
                } else {
                    EmitMeaning(command, EventType::ReleaseFailed, -1, first);
                }
                break;
        }
    }
    return reset;
}

void Player::EmitSilentFailures(const Command& command) {
    // Failures that make no call: only their messages tell.
    for (const auto& record : mLastLogs) {
        if (FormatIs(record, message::kHintUnbound)) {
            const bool direct = command.type == Command::Type::Controller && command.method == ControllerMethod::PowerHint;
            EmitMeaning(command, EventType::HintFailed, direct ? command.hintId : -1);
        } else if (FormatIs(record, message::kLockHeld) ||
                   FormatIs(record, message::kLockInvalidKind)) {
            EmitMeaning(command, EventType::LockFailed, -1);
        }
    }
}

void Player::EmitHeld(const Command& command, const VelPerfController& controller, bool reset) {
    // What the controller holds now.
    const int64_t hint = controller.mCurrentHintId;
    const int64_t handle = controller.mPerfLockHandle;
    if (hint != mHint || reset) {
        if (hint == -1) mHolder = Holder::None;
        Event inForce;
        inForce.type = EventType::InForce;
        inForce.value = hint;
        inForce.source = hint == -1 ? Holder::None : mHolder;
        inForce.handle = handle;
        if (inForce.source == Holder::Lock && command.type == Command::Type::Controller &&
            command.method == ControllerMethod::Acquire)
            inForce.kind = command.kind;
        Emit(std::move(inForce), command);
        mHint = hint;
    }
    if (handle != mHandle) {
        Event changed;
        changed.type = EventType::HandleChanged;
        changed.handle = handle;
        Emit(std::move(changed), command);
        mHandle = handle;
    }
}

// Runs one command; returns what to add to its timeline line (a result, a resolved path).
std::string Player::Execute(const Command& command) {
    switch (command.type) {
        case Command::Type::Property:
            // An absent value clears the property, while a present one is set as written, so a
            // scenario can test both states of kPerfLibProperty.
            if (!command.property) {
                host::ClearProperty(kPerfLibProperty);
                return std::string("   [") + kPerfLibProperty + " unset]";
            }
            host::SetProperty(kPerfLibProperty, command.property->c_str());
            return std::string("   [") + kPerfLibProperty + "=\"" + *command.property + "\"]";
        case Command::Type::LogLevel:
            host::SetLogLevel(command.logLevel);
            return {};
        case Command::Type::Answer:
            // Next queues the whole list of answers. Default uses only the first, so the list must
            // hold at least one. The remaining mode makes the service answer by itself again.
            if (command.answerMode == Command::AnswerMode::Next) host::QueueAnswers(command.entry, command.answers);
            else if (command.answerMode == Command::AnswerMode::Default)
                host::SetDefaultAnswer(command.entry, command.answers.front());
            else host::SetAutoAnswer(command.entry);
            return {};
        case Command::Type::Create: {
            // Stays null for a command without a handle, and Create then gets no place to put an
            // observer. With a handle it points into mObservers, where map entries don't move, so
            // it stays valid through the call.
            std::unique_ptr<VelComponentObserver>* out = nullptr;
            if (!command.handle.empty()) {
                out = &mObservers[command.handle];
                // Recorded whatever Create returns. If Create leaves the slot empty, Deliver finds
                // the handle but no observer and says so on the timeline.
                mObserverIds[command.handle] = command.id;
            }
            const int result = VelComponentObserver::Create(command.name, static_cast<ComponentKind>(command.kind),
                                                            command.id, out, command.perfControl);
            mLastResult = result;
            return " -> " + std::to_string(result);
        }
        case Command::Type::Destroy:
            // Destroys the observer while the command is running, so what its destructor logs or
            // calls belongs to this command. An unknown handle does nothing. The id stays in
            // mObserverIds.
            mObservers.erase(command.handle);
            return {};
        case Command::Type::Event:
            return Deliver(command);
        case Command::Type::Controller:
            return CallController(command);
        case Command::Type::Note:
            return {};
        case Command::Type::Expect:
            // Play hands expectations to Check before it gets here; the case only completes the
            // switch.
            break;
    }
    return {};
}

std::string Player::Deliver(const Command& command) {
    const auto it = mObservers.find(command.handle);
    // Covers an unknown or destroyed handle as well as a slot that Create left empty. The run goes
    // on, and the text goes into the command's event, so a skipped delivery can be seen.
    if (it == mObservers.end() || !it->second) return "   [observer holds nothing; event not sent]";
    VelComponentObserver& observer = *it->second;
    switch (command.event) {
        case EventKind::Started:
            observer.onStarted(command.width, command.height, command.auxFlag, command.boostOnStart);
            break;
        case EventKind::Stopped:
            observer.onStopped();
            break;
        case EventKind::Released:
            observer.onReleased();
            break;
        case EventKind::Tripped:
            observer.onTripped();
            break;
        case EventKind::FpsChange:
            observer.onFPSChange(command.fps);
            break;
        case EventKind::Error:
            observer.onError();
            break;
    }
    return {};
}

std::string Player::CallController(const Command& command) {
    const auto controller = VelPerfController::GetPerfControllerInstance();
    // Without an instance no method runs and mLastResult stays empty, so a result expectation
    // after this command fails with that reason.
    if (!controller) return "   [no controller]";
    switch (command.method) {
        case ControllerMethod::Init:
            controller->init();
            return {};
        case ControllerMethod::Acquire:
            // Stored as 1 or 0 so that a result expectation can compare it as a number.
            // EmitEffects also reads it, to detect a lock that was taken without a service call.
            mLastResult = controller->acquire(command.limit, static_cast<ComponentKind>(command.kind)) ? 1 : 0;
            return *mLastResult != 0 ? " -> true" : " -> false";
        case ControllerMethod::Release:
            controller->release();
            return {};
        case ControllerMethod::SchedBoost:
            mLastResult = controller->schedBoost(command.limit) ? 1 : 0;
            return *mLastResult != 0 ? " -> true" : " -> false";
        case ControllerMethod::PowerHint:
            // Kept as the number returned, not reduced to 1 or 0, so a scenario can expect an
            // exact handle or error code.
            mLastResult = controller->powerHint(command.hintId);
            return " -> " + std::to_string(*mLastResult);
        case ControllerMethod::AddSession:
            controller->AddSession(command.id, command.auxFlag, command.boostOnStart,
                                   static_cast<ComponentKind>(command.kind), command.width, command.height);
            return {};
        case ControllerMethod::RemoveSession:
            controller->RemoveSession(command.id);
            return {};
        case ControllerMethod::UpdateSessionStats:
            controller->updateSessionStats(command.id, command.fps);
            return {};
        case ControllerMethod::Evaluate: {
            // The evaluator's contract: its caller holds mLock.
            std::lock_guard<std::mutex> guard(controller->mLock);
            controller->PowerHintEvaluator();
            return {};
        }
    }
    return {};
}

// Relies on the commands being in time order, since none is sorted here. Finish runs before the
// player is destroyed, so the results are moved out while it still exists.
PlayResult Play(const Scenario& scenario, timeline::EventSink& sink) {
    Player player(scenario.file, sink);
    player.Start();
    for (const Command& command : scenario.commands) player.Play(command);
    return player.Finish();
}

}  // namespace vel::replay
