// The expectations of a scenario, judged against what the last command did and the controller's
// state after it; a failed one says what was found instead, in the form the timeline shows it.

#include "Player.h"

#include <cstdio>
#include <mutex>

#include "vel/VelPerfController.h"

namespace vel::replay {

namespace {

using timeline::Event;
using timeline::EventType;

// Gives -1 as "none", other negative values in decimal and the rest through Hex, so a stored -2
// reads "-2" rather than as a large hexadecimal number. It is a plain function so that Evaluate
// can hand it to compare as a function pointer.
std::string HintText(int64_t value) {
    if (value == -1) return "none";
    return value >= 0 ? Hex(value) : std::to_string(value);
}

std::string PriorityName(int priority) { return std::string(1, host::LogPriorityLetter(priority)); }

// A 32-bit value as the service's call log writes it in hexadecimal.
std::string CallHex(int64_t value) {
    // The longest result is "0x" with eight digits and the terminator, 11 bytes, so 16 cannot
    // truncate.
    char text[16];
    // Narrowing to 32 bits first drops the sign extension of a negative int64_t: -1 gives
    // 0xffffffff, not sixteen digits. The # flag adds no prefix to zero, which stays "0".
    std::snprintf(text, sizeof(text), "%#x", static_cast<unsigned int>(static_cast<int32_t>(value)));
    return text;
}

// A pattern in the form the recorded calls are shown in (host::ToString), so that an expected
// call and the calls made read in the same number bases: a hint id and each opcode of a list in
// hexadecimal, every other number in decimal.
std::string Describe(const CallPattern& pattern) {
    // Without an entry nothing else of the pattern is described, not even items or an answer.
    if (!pattern.entry) return "any call";
    std::string text = host::PerfEntryName(*pattern.entry);
    // Absent items and an empty list differ: the first leaves the bare entry name, the second
    // writes "()".
    if (pattern.items) {
        text += '(';
        for (size_t i = 0; i < pattern.items->size(); ++i) {
            const CallItem& item = (*pattern.items)[i];
            if (i > 0) text += ", ";
            switch (item.type) {
                case CallItem::Type::Int:
                    // Only the first argument of a Hint call is an id; the same number in a later
                    // position, or in another entry, stays decimal.
                    text += *pattern.entry == host::PerfEntry::Hint && i == 0 ? CallHex(item.value)
                                                                             : std::to_string(item.value);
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
                    // The list alternates opcode and value, so even indexes go to hexadecimal:
                    // {16, 1, 32, 5} reads [0x10, 1, 0x20, 5].
                    for (size_t j = 0; j < item.list.size(); ++j)
                        text += (j > 0 ? ", " : "") + (j % 2 == 0 ? CallHex(item.list[j]) : std::to_string(item.list[j]));
                    text += ']';
                    break;
            }
        }
        text += ')';
    }
    if (pattern.answer) text += " -> " + std::to_string(*pattern.answer);
    return text;
}

}  // namespace

// Empty when the expectation holds, else why not.
std::string Player::Evaluate(const Expectation& expect) {
    // Holding the shared_ptr keeps the controller alive until the judgement is done. Null is an
    // ordinary state here, and each case that reads the controller decides what it means.
    const auto controller = ExistingController();
    // Returns an empty string on a match, which is how Evaluate reports success. Since show is a
    // plain function pointer, a formatter passed here must not capture anything.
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
        // A missing controller counts as zero sessions, so expecting 0 holds before one exists,
        // while a hint or lock expectation fails then.
        case Expectation::What::Sessions: {
            int64_t count = 0;
            if (controller) {
                // The session table is read under the controller's own lock, which is released
                // before the comparison.
                std::lock_guard<std::mutex> guard(controller->mLock);
                count = static_cast<int64_t>(controller->mSessionInfo.size());
            }
            return compare("sessions", expect.value, count, decimal);
        }
        // Any non-zero value asks for presence.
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
                // Priority 0 stands for any; otherwise the priority must be equal, not merely at
                // least as severe.
                if (expect.priority != 0 && record.priority != expect.priority) continue;
                // With contains set, the text may sit anywhere in the message; without it the
                // whole message must be equal.
                if (expect.text && (expect.contains ? record.text.find(*expect.text) == std::string::npos
                                                    : record.text != *expect.text))
                    continue;
                ++found;
            }
            // "no any log message" reads wrong: a negated expectation of any priority names none.
            std::string wanted = expect.priority != 0 ? PriorityName(expect.priority) + " "
                                 : expect.negated     ? std::string()
                                                      : std::string("any ");
            wanted += "log message";
            if (expect.text) wanted += (expect.contains ? " containing \"" : " \"") + *expect.text + "\"";
            if (expect.negated && found > 0) return "expected no " + wanted + ", the last command wrote " + std::to_string(found);
            if (!expect.negated && found == 0) {
                // Lists every line the command wrote, including those of other priorities, so a
                // near miss shows in the failure message.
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
            // Calls are counted rather than searched for the first match, because a negated
            // expectation reports how many it found.
            for (const auto& call : mLastCalls) found += Matches(expect.call, call) ? 1 : 0;
            if (expect.negated && found > 0)  // "expect no call": no call at all, as the language writes it
                return "expected no " + (expect.call.entry ? Describe(expect.call) : std::string("call")) +
                       ", the last command made " + std::to_string(found);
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


// Turns Evaluate's answer into a pass count or a failure line, and emits an event either way, so
// passed expectations reach the sink too. It leaves the last command's logs, calls and result
// untouched.
void Player::Check(const Command& command) {
    const std::string why = Evaluate(command.expect);
    Event event;
    event.type = EventType::Expectation;
    event.text = command.text;
    event.passed = why.empty();
    event.detail = why;
    if (event.passed) ++mResult.passed;
    else mResult.failures.push_back(FormatError(mFile, {command.line, why}));
    // Comes last because the event is moved away here, and its passed flag is still read above.
    Emit(std::move(event), command);
}

}  // namespace vel::replay
