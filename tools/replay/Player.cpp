// Plays a scenario: each command runs at its virtual time (nothing sleeps), then the log records
// and service calls it caused are taken from the stand-ins, printed, and kept for the report.

#include "Player.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <map>
#include <mutex>

#include "HostBase.h"
#include "PerfClient.h"
#include "vel/VelComponentObserver.h"
#include "vel/VelPerfController.h"

namespace vel::replay {

namespace {

std::string HintText(int64_t value) {
    if (value == -1) return "none";
    return value >= 0 ? Hex(value) : std::to_string(value);
}

// The controller as it stands, without creating it.
std::shared_ptr<VelPerfController> ExistingController() {
    if (!VelPerfController::isInstCreated.load(std::memory_order_acquire)) return nullptr;
    return VelPerfController::mPerfController;
}

StateSample Sample(int64_t timeUs, int line) {
    StateSample sample;
    sample.timeUs = timeUs;
    sample.line = line;
    const auto controller = ExistingController();
    if (!controller) return sample;
    sample.controller = true;
    sample.hint = controller->mCurrentHintId;
    sample.lock = controller->mPerfLockHandle;
    std::lock_guard<std::mutex> guard(controller->mLock);
    for (const auto& [id, stats] : controller->mSessionInfo)
        sample.sessions[id] = {stats.fps, static_cast<uint32_t>(stats.kind), stats.width, stats.height,
                               stats.boostOnStart};
    return sample;
}

// Per message of the command being played: the number of service calls made before it.
std::vector<size_t> gCallsBeforeLog;

// Listens to the log stand-in: called for each message the library writes, it notes how many
// service calls came before, so the timeline shows log lines and calls in the order they happened.
void NoteLogWritten() { gCallsBeforeLog.push_back(host::PerfCallCount()); }

// Virtual time as the timeline prints it: seconds, with milliseconds or, when needed, microseconds.
std::string FormatTime(int64_t timeUs) {
    char text[40];
    const long long seconds = static_cast<long long>(timeUs / 1000000);
    const long long micros = static_cast<long long>(timeUs % 1000000);
    if (micros % 1000 == 0) std::snprintf(text, sizeof(text), "%lld.%03llds", seconds, micros / 1000);
    else std::snprintf(text, sizeof(text), "%lld.%06llds", seconds, micros);
    return text;
}

std::string PriorityName(int priority) { return std::string(1, host::LogPriorityLetter(priority)); }

std::string Describe(const CallPattern& pattern) {
    if (!pattern.entry) return "any call";
    std::string text = host::PerfEntryName(*pattern.entry);
    if (pattern.items) {
        text += '(';
        for (size_t i = 0; i < pattern.items->size(); ++i) {
            const CallItem& item = (*pattern.items)[i];
            if (i > 0) text += ", ";
            switch (item.type) {
                case CallItem::Type::Int:
                    text += std::to_string(item.value);
                    break;
                case CallItem::Type::Null:
                    text += "null";
                    break;
                case CallItem::Type::Text:
                    text += '"' + item.text + '"';
                    break;
                case CallItem::Type::Any:
                    text += '_';
                    break;
                case CallItem::Type::List:
                    text += '[';
                    for (size_t j = 0; j < item.list.size(); ++j) text += (j > 0 ? ", " : "") + Hex(item.list[j]);
                    text += ']';
                    break;
            }
        }
        text += ')';
    }
    if (pattern.answer) text += " -> " + std::to_string(*pattern.answer);
    return text;
}

class Player {
  public:
    Player(const Scenario& scenario, std::ostream& out) : mScenario(scenario), mOut(out) {
        mRun.file = scenario.file;
    }

    Run Play() {
        host::ClearAllProperties();
        host::ClearLogLevel();
        host::ResetPerfService();
        host::SetLogEcho(false);
        host::SetLogCapture(true);
        host::SetLogListener(&NoteLogWritten);
        host::TakeLogRecords();
        mRun.samples.push_back(Sample(0, 0));

        for (const Command& command : mScenario.commands) {
            mRun.endUs = command.timeUs;
            if (command.type == Command::Type::Expect) {
                Check(command);
                continue;
            }
            mLastLogs.clear();
            mLastCalls.clear();
            mLastResult.reset();
            mRun.commands.push_back({command.timeUs, command.line, command.text});
            gCallsBeforeLog.clear();
            const std::string detail = Execute(command);
            Print(command.timeUs, command.line, command.text + detail);
            mLastCalls = host::TakePerfCalls();
            mLastLogs = host::TakeLogRecords();
            PrintEffects(command);
            for (const auto& call : mLastCalls) mRun.calls.push_back({command.timeUs, command.line, call});
            for (const auto& record : mLastLogs) mRun.logs.push_back({command.timeUs, command.line, record});
            mRun.samples.push_back(Sample(command.timeUs, command.line));
        }
        host::SetLogCapture(false);
        host::SetLogListener(nullptr);
        mObservers.clear();
        return std::move(mRun);
    }

  private:
    void Print(int64_t timeUs, int line, const std::string& text) {
        char prefix[48];
        if (line > 0)
            std::snprintf(prefix, sizeof(prefix), "[%10s] %4d | ", FormatTime(timeUs).c_str(), line);
        else
            std::snprintf(prefix, sizeof(prefix), "[%10s]      | ", FormatTime(timeUs).c_str());
        mOut << prefix << text << '\n';
    }

    // The calls and log lines of the last command, in the order they happened when that order is
    // known.
    void PrintEffects(const Command& command) {
        const bool ordered = gCallsBeforeLog.size() == mLastLogs.size();
        size_t nextCall = 0;
        auto printCallsUpTo = [&](size_t end) {
            for (; nextCall < end && nextCall < mLastCalls.size(); ++nextCall)
                Print(command.timeUs, 0, "  call " + host::ToString(mLastCalls[nextCall]));
        };
        for (size_t i = 0; i < mLastLogs.size(); ++i) {
            printCallsUpTo(ordered ? gCallsBeforeLog[i] : mLastCalls.size());
            const host::LogRecord& record = mLastLogs[i];
            Print(command.timeUs, 0, "  log  " + PriorityName(record.priority) + " " + record.tag + ": " + record.text);
        }
        printCallsUpTo(mLastCalls.size());
    }

    // Runs one command; returns what to add to its timeline line (a result, a resolved path).
    std::string Execute(const Command& command) {
        switch (command.type) {
            case Command::Type::Property:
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
                if (command.answerMode == Command::AnswerMode::Next) host::QueueAnswers(command.entry, command.answers);
                else if (command.answerMode == Command::AnswerMode::Default)
                    host::SetDefaultAnswer(command.entry, command.answers.front());
                else host::SetAutoAnswer(command.entry);
                return {};
            case Command::Type::Create: {
                std::unique_ptr<VelComponentObserver>* out = nullptr;
                if (!command.handle.empty()) out = &mObservers[command.handle];
                const int result = VelComponentObserver::Create(command.name, static_cast<ComponentKind>(command.kind),
                                                                command.id, out, command.perfControl);
                mLastResult = result;
                return " -> " + std::to_string(result);
            }
            case Command::Type::Destroy:
                mObservers.erase(command.handle);
                return {};
            case Command::Type::Event:
                return Deliver(command);
            case Command::Type::Controller:
                return CallController(command);
            case Command::Type::Note:
                return {};
            case Command::Type::Expect:
                break;
        }
        return {};
    }

    std::string Deliver(const Command& command) {
        const auto it = mObservers.find(command.handle);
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

    std::string CallController(const Command& command) {
        const auto controller = VelPerfController::GetPerfControllerInstance();
        if (!controller) return "   [no controller]";
        switch (command.method) {
            case ControllerMethod::Init:
                controller->init();
                return {};
            case ControllerMethod::Acquire:
                mLastResult = controller->acquire(command.limit, static_cast<ComponentKind>(command.kind)) ? 1 : 0;
                return *mLastResult != 0 ? " -> true" : " -> false";
            case ControllerMethod::Release:
                controller->release();
                return {};
            case ControllerMethod::SchedBoost:
                mLastResult = controller->schedBoost(command.limit) ? 1 : 0;
                return *mLastResult != 0 ? " -> true" : " -> false";
            case ControllerMethod::PowerHint:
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

    // Empty when the expectation holds, else why not.
    std::string Evaluate(const Expectation& expect) {
        const auto controller = ExistingController();
        auto compare = [](const char* what, int64_t want, int64_t got, std::string (*show)(int64_t)) -> std::string {
            if (want == got) return {};
            return std::string("expected ") + what + " " + show(want) + ", found " + show(got);
        };
        auto decimal = [](int64_t value) { return std::to_string(value); };
        switch (expect.what) {
            case Expectation::What::Hint:
                if (!controller) return "expected hint " + HintText(expect.value) + ", but the controller does not exist";
                return compare("hint", expect.value, controller->mCurrentHintId, HintText);
            case Expectation::What::Lock:
                if (!controller) return "expected lock handle " + decimal(expect.value) + ", but the controller does not exist";
                return compare("lock handle", expect.value, controller->mPerfLockHandle, decimal);
            case Expectation::What::Sessions: {
                int64_t count = 0;
                if (controller) {
                    std::lock_guard<std::mutex> guard(controller->mLock);
                    count = static_cast<int64_t>(controller->mSessionInfo.size());
                }
                return compare("sessions", expect.value, count, decimal);
            }
            case Expectation::What::Controller: {
                const bool present = controller != nullptr;
                if (present == (expect.value != 0)) return {};
                return std::string("expected the controller ") + (expect.value != 0 ? "present" : "absent") + ", it is " +
                       (present ? "present" : "absent");
            }
            case Expectation::What::Result:
                if (!mLastResult) return "expected result " + decimal(expect.value) + ", but the last command has no result";
                return compare("result", expect.value, *mLastResult, decimal);
            case Expectation::What::Log: {
                int found = 0;
                for (const auto& record : mLastLogs) {
                    if (expect.priority != 0 && record.priority != expect.priority) continue;
                    if (expect.text && (expect.contains ? record.text.find(*expect.text) == std::string::npos
                                                        : record.text != *expect.text))
                        continue;
                    ++found;
                }
                std::string wanted = expect.priority != 0 ? PriorityName(expect.priority) + " " : std::string("any ");
                wanted += "log message";
                if (expect.text) wanted += (expect.contains ? " containing \"" : " \"") + *expect.text + "\"";
                if (expect.negated && found > 0) return "expected no " + wanted + ", the last command wrote " + std::to_string(found);
                if (!expect.negated && found == 0) {
                    std::string got = "expected " + wanted + " from the last command; it wrote ";
                    if (mLastLogs.empty()) return got + "nothing";
                    for (size_t i = 0; i < mLastLogs.size(); ++i)
                        got += (i > 0 ? ", " : "") + PriorityName(mLastLogs[i].priority) + " \"" + mLastLogs[i].text + "\"";
                    return got;
                }
                return {};
            }
            case Expectation::What::Call: {
                int found = 0;
                for (const auto& call : mLastCalls) found += Matches(expect.call, call) ? 1 : 0;
                if (expect.negated && found > 0)
                    return "expected no " + Describe(expect.call) + ", the last command made " + std::to_string(found);
                if (!expect.negated && found == 0) {
                    std::string got = "expected " + Describe(expect.call) + " from the last command; it made ";
                    if (mLastCalls.empty()) return got + "no call";
                    for (size_t i = 0; i < mLastCalls.size(); ++i) got += (i > 0 ? ", " : "") + host::ToString(mLastCalls[i]);
                    return got;
                }
                return {};
            }
        }
        return {};
    }

    void Check(const Command& command) {
        const std::string why = Evaluate(command.expect);
        if (why.empty()) {
            ++mRun.passed;
            Print(command.timeUs, command.line, command.text + " ... ok");
        } else {
            mRun.failures.push_back(FormatError(mScenario.file, {command.line, why}));
            Print(command.timeUs, command.line, command.text + " ... FAILED: " + why);
        }
    }

    const Scenario& mScenario;
    std::ostream& mOut;
    Run mRun;
    std::map<std::string, std::unique_ptr<VelComponentObserver>> mObservers;
    std::vector<host::LogRecord> mLastLogs;
    std::vector<host::PerfCall> mLastCalls;
    std::optional<int64_t> mLastResult;
};

}  // namespace

std::string Hex(int64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%#" PRIx64, static_cast<uint64_t>(value));
    return text;
}

Run Play(const Scenario& scenario, std::ostream& out) { return Player(scenario, out).Play(); }

}  // namespace vel::replay
