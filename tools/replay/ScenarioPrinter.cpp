// Scenario printer: every command in the text form the parser reads, so that what is printed
// parses back to the same commands.

#include "Scenario.h"

#include <cmath>

#include "Formatted.h"
#include "HostLog.h"

namespace vel::replay {

namespace {

const char* EventName(EventKind event) {
    switch (event) {
        case EventKind::Started: return "onStarted";
        case EventKind::Stopped: return "onStopped";
        case EventKind::Released: return "onReleased";
        case EventKind::Tripped: return "onTripped";
        case EventKind::FpsChange: return "onFPSChange";
        case EventKind::Error: return "onError";
    }
    return "onStarted";
}

const char* Bool(bool value) { return value ? "true" : "false"; }

std::string PrintCallItem(const CallItem& item) {
    switch (item.type) {
        case CallItem::Type::Int: return std::to_string(item.value);
        case CallItem::Type::Null: return "null";
        case CallItem::Type::Text: return PrintString(item.text);
        case CallItem::Type::Any: return "_";
        case CallItem::Type::List: {
            std::string list = "[";
            for (size_t i = 0; i < item.list.size(); ++i) list += (i > 0 ? ", " : "") + std::to_string(item.list[i]);
            return list + "]";
        }
    }
    return "_";
}

std::string PrintExpectation(const Expectation& expect) {
    std::string out = expect.negated ? "expect no " : "expect ";
    switch (expect.what) {
        case Expectation::What::Hint:
            return out + "hint " + (expect.value == -1 ? std::string("none") : PrintSignedHex(expect.value));
        case Expectation::What::Lock: return out + "lock " + std::to_string(expect.value);
        case Expectation::What::Sessions: return out + "sessions " + std::to_string(expect.value);
        case Expectation::What::Controller: return out + "controller " + (expect.value != 0 ? "present" : "absent");
        case Expectation::What::Result: return out + "result " + std::to_string(expect.value);
        case Expectation::What::Log:
            out += "log";
            if (expect.priority != 0) out += std::string(" ") + host::LogPriorityLetter(expect.priority);
            if (expect.contains) out += " contains";
            if (expect.text) out += " " + PrintString(*expect.text);
            return out;
        case Expectation::What::Call: {
            out += "call";
            const CallPattern& call = expect.call;
            if (!call.entry) return out;
            out += std::string(" ") + host::PerfEntryName(*call.entry);
            if (call.items) {
                out += "(";
                for (size_t i = 0; i < call.items->size(); ++i) out += (i > 0 ? ", " : "") + PrintCallItem((*call.items)[i]);
                out += ")";
            }
            if (call.answer) out += " -> " + std::to_string(*call.answer);
            return out;
        }
    }
    return out;
}

std::string PrintControllerCall(const Command& command) {
    const std::string id = std::to_string(command.id);
    switch (command.method) {
        case ControllerMethod::Init: return "controller.init()";
        case ControllerMethod::Acquire:
            return "controller.acquire(" + std::to_string(command.limit) + ", " + std::to_string(command.kind) + ")";
        case ControllerMethod::Release: return "controller.release()";
        case ControllerMethod::SchedBoost: return "controller.schedBoost(" + std::to_string(command.limit) + ")";
        case ControllerMethod::PowerHint: return "controller.powerHint(" + PrintSignedHex(command.hintId) + ")";
        case ControllerMethod::AddSession:
            return "controller.AddSession(" + id + ", " + Bool(command.auxFlag) + ", " + Bool(command.boostOnStart) +
                   ", " + std::to_string(command.kind) + ", " + std::to_string(command.width) + ", " +
                   std::to_string(command.height) + ")";
        case ControllerMethod::RemoveSession: return "controller.RemoveSession(" + id + ")";
        case ControllerMethod::UpdateSessionStats:
            return "controller.updateSessionStats(" + id + ", " + PrintRate(command.fps) + ")";
        case ControllerMethod::Evaluate: return "controller.PowerHintEvaluator()";
    }
    return "controller.init()";
}

std::string PrintAnswer(const Command& command) {
    std::string out = std::string("answer ") + host::PerfEntryName(command.entry);
    switch (command.answerMode) {
        case Command::AnswerMode::Auto: return out + " auto";
        case Command::AnswerMode::Default:
            return out + " default " + std::to_string(command.answers.empty() ? 0 : command.answers.front());
        case Command::AnswerMode::Next:
            out += " next";
            for (const int answer : command.answers) out += " " + std::to_string(answer);
            return out;
    }
    return out;
}

}  // namespace

std::string PrintString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out + "\"";
}

std::string PrintRate(float fps) {
    if (std::isnan(fps)) return "nan";
    if (std::isinf(fps)) return fps > 0 ? "inf" : "-inf";
    // Nine significant digits tell every float apart.
    return cli::Formatted("%.9g", static_cast<double>(fps));
}

std::string PrintSignedHex(int64_t value) {
    const unsigned long long magnitude =
            value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    return cli::Formatted("%s0x%llx", value < 0 ? "-" : "", magnitude);
}

std::string PrintTime(int64_t us) {
    return cli::Formatted("%lld.%06llds", static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000));
}

std::string PrintCommand(const Command& command) {
    switch (command.type) {
        case Command::Type::Property:
            if (!command.name.empty()) return "client " + command.name;
            if (!command.property) return "client none";
            return "property " + PrintString(*command.property);
        case Command::Type::LogLevel: return cli::Formatted("loglevel 0x%x", command.logLevel);
        case Command::Type::Answer: return PrintAnswer(command);
        case Command::Type::Create:
            return (command.handle.empty() ? std::string() : command.handle + " = ") + "Create(" +
                   PrintString(command.name) + ", " + std::to_string(command.kind) + ", " + std::to_string(command.id) +
                   ", " + Bool(command.perfControl) + ")";
        case Command::Type::Destroy: return "destroy " + command.handle;
        case Command::Type::Event: {
            std::string out = command.handle + "." + EventName(command.event) + "(";
            if (command.event == EventKind::Started)
                out += std::to_string(command.width) + ", " + std::to_string(command.height) + ", " +
                       Bool(command.auxFlag) + ", " + Bool(command.boostOnStart);
            else if (command.event == EventKind::FpsChange)
                out += PrintRate(command.fps);
            return out + ")";
        }
        case Command::Type::Controller: return PrintControllerCall(command);
        case Command::Type::Note: return "note " + PrintString(command.name);
        case Command::Type::Expect: return PrintExpectation(command.expect);
    }
    return {};
}

void ScenarioPrinter::Comment(const std::string& text) { mText += "# " + text + "\n"; }

void ScenarioPrinter::Setup(bool setup) {
    if (setup == mSetup) return;
    mText += setup ? "setup begin\n" : "setup end\n";
    mSetup = setup;
}

void ScenarioPrinter::Add(const Command& command, const std::string& comment) {
    Setup(command.setup);
    // The time is stated on every operation, so that a reader sees when each one plays, and on any
    // other line whose time moved.
    const bool operation = command.type == Command::Type::Create || command.type == Command::Type::Event ||
                           command.type == Command::Type::Controller || command.type == Command::Type::Destroy;
    if (operation || command.timeUs != mNow) {
        mText += "at " + PrintTime(command.timeUs) + " ";
        mNow = command.timeUs;
    }
    mText += PrintCommand(command);
    if (!comment.empty()) mText += "  # " + comment;
    mText += "\n";
}

std::string ScenarioPrinter::Drain() {
    std::string text = std::move(mText);
    mText.clear();
    return text;
}

std::string ScenarioPrinter::Finish() {
    Setup(false);
    // Moved out, not copied: a scenario of a long capture is tens of megabytes.
    std::string text = std::move(mText);
    mText.clear();
    mNow = 0;
    return text;
}

}  // namespace vel::replay
