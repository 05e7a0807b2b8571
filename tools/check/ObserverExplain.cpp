/*
 * Turns the model's states and log lines into text for a reader of the verdict. When no kept state
 * can write a line, ProcessCheck::Step hands Explain the line, the closed set of states it was
 * tried from and the process's facts, and stores the returned sentence as the contradiction.
 * Explain picks its wording by message id and often ends with TableText, which folds the states'
 * sessions together and prints their rates through RateText. Describe works earlier: its text is
 * saved when a line makes a session disappear, and Explain quotes it if a later line contradicts
 * that. Nothing here changes the states or facts.
 */
#include "ObserverExplain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string_view>

namespace vel::logcat::check {

std::string HexText(int64_t value) {
    char text[32];
    // The sign picks the format because a negative value in hexadecimal would show its two's
    // complement: -1 prints as "-1", not 0xffffffffffffffff, while 0x1502 keeps the log's form.
    std::snprintf(text, sizeof(text), value < 0 ? "%lld" : "0x%llx", static_cast<long long>(value));
    return text;
}

std::string RateText(const Rate& rate) {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : " or ") + part; };
    // "any rate" already covers a session without a report, so this part is left out when the
    // finite range has no lower bound. An unreported rate joined with exactly 30 still gives "no
    // rate yet or 30.000000 fps".
    if (rate.unreported && !(rate.finite && rate.lo == -HUGE_VAL)) add("no rate yet");
    if (rate.finite) {
        if (rate.lo == -HUGE_VAL) {
            add("any rate");
        } else {
            // Printed as the log prints a rate (a float's widest %f fits in 48 characters).
            char lo[64], hi[64];
            std::snprintf(lo, sizeof(lo), "%.6f", rate.lo);
            std::snprintf(hi, sizeof(hi), "%.6f", rate.hi);
            // The printed texts are compared, not the doubles, so bounds such as 59.9999999 and
            // 60.0000001 read as the single rate 60.000000 fps instead of a range with equal ends.
            const std::string range = std::string_view(lo) == hi ? std::string(lo) + " fps"
                                                                 : std::string(lo) + " to " + hi + " fps";
            add(range);
        }
    } else if (rate.nonFinite) {
        add("a rate that is not finite");
    }
    return text;
}


// The controller as every caller may drive it: the observers, and direct calls of each exported
// operation (init(), acquire(), release(), powerHint(), schedBoost(), the session operations and
// PowerHintEvaluator()), seen or unseen. A direct powerHint() or release() may write any hint line
// between two operations, so rates and the evaluation decide nothing here: what a line needs is
// where the controller is inside an operation, mCurrentHintId (as -1, 0x1502, 0x1505 or another
// value), the sign of mPerfLockHandle, which entry points are bound, which debug classes are

std::string Describe(const Message& line) {
    switch (line.id) {
        case MessageId::HintSet:
            return "hint " + HexText(line.number) + " applied";
        case MessageId::Released:
            return "hint " + HexText(line.number) + " released";
        default:
            return std::string("\"") + FormatOf(line.id) + "\"";
    }
}

std::string TableText(const StateSet& states) {
    // Keyed by session id, so a session found in many states is listed once and the list runs in
    // ascending id order.
    std::map<uint32_t, std::pair<bool, Rate>> sessions;
    bool unnamed = false;
    for (const auto& [c, t] : states) {
        unnamed |= c.unnamed;
        for (const Session& s : t) {
            // An entry that already exists is left untouched by try_emplace and merged below: one
            // unsure state is enough to mark the session "possibly removed", and its rates are
            // joined.
            auto [it, inserted] = sessions.try_emplace(s.id, s.sure, s.rate);
            if (!inserted) {
                it->second.first &= s.sure;
                it->second.second.Join(s.rate);
            }
        }
    }
    std::string text;
    for (const auto& [id, info] : sessions) {
        text += (text.empty() ? "" : ", ") + std::string("session ") + std::to_string(id) + " (" +
                RateText(info.second) + (info.first ? "" : ", possibly removed") + ")";
    }
    if (unnamed) text += std::string(text.empty() ? "" : ", ") + "sessions the capture does not name";
    return text.empty() ? "no session can be enrolled" : "the table can hold " + text;
}

std::string Explain(const Message& line, const StateSet& closure, const ProcessFacts& facts) {
    const uint32_t id = static_cast<uint32_t>(line.number);
    const std::string since = facts.createdAt != 0 ? " since \"Perf Hint Init\" at line " + std::to_string(facts.createdAt)
                                               : "";
    std::set<int32_t> hints;
    for (const auto& [c, t] : closure) hints.insert(c.hint);
    const int debugClass = DebugClassOf(line.id);
    // Tested before the switch, since hidden output explains the line whatever its id. Class 0
    // skips the test. One state with the class visible is enough to go on to the other reasons.
    if (debugClass != 0 && std::none_of(closure.begin(), closure.end(), [&](const auto& state) {
            return debugClass == 1 ? state.first.class1 : state.first.class2;
        }))
        return std::string("\"") + FormatOf(line.id) + "\" is of debug class " + std::to_string(debugClass) +
               ", but the lines before it can be written only with that class hidden";
    switch (line.id) {
        case MessageId::HintSet: {
            const bool clientCanApply = std::any_of(closure.begin(), closure.end(), [](const auto& state) {
                return state.first.bind == Bind::Full;
            });
            // The binding comes first: without a fully bound client in some state, neither the
            // hint in force nor the rates matter.
            if (!clientCanApply)
                return "hint " + HexText(line.number) + " applied, but " +
                       (facts.bindingLine != 0 ? "the client is not bound since line " + std::to_string(facts.bindingLine) +
                                                    " (\"" + facts.bindingText + "\")"
                                          : std::string("the client is not bound")) +
                       ", so no hint can be applied whatever the sessions' rates";
            // Claimed only when all the states agree on one hint. If they hold two different ones,
            // the line may not be a repeat, so the rates are explained instead.
            if (hints.size() == 1 && *hints.begin() == line.number)
                return "hint " + HexText(line.number) +
                       " applied again while it is already in force; the policy does not apply it twice";
            // Two wordings suffice because Step sends hints outside the policy's two to
            // AtDirectCall before Explain is reached. With the -1.0 counted, a lone session at
            // 46.0 totals 45.0 and still fits the low range, while one at 47.0 does not.
            const std::string needs = line.number == kHintLowFps
                                              ? "every session of kind 1 with a reported rate and a total "
                                                "(rates plus -1.0) from 0.0 to 45.0"
                                              : "a single 3840x2160 session of kind 1 and a total (its rate "
                                                "plus -1.0) from 216.0 to 264.0";
            return "hint " + HexText(line.number) + " applied, but it needs " + needs + "; " + TableText(closure);
        }
        case MessageId::Released: {
            std::string inForce;
            for (int32_t hint : hints) inForce += (inForce.empty() ? "" : " or ") + (hint == kNoHint ? "none" : HexText(hint));
            return "hint " + HexText(line.number) + " released, but the hint in force can only be " + inForce +
                   ", or the policy does not release it here; " + TableText(closure);
        }
        case MessageId::RateUpdated: {
            // NoteDropped fills this map with sessions an earlier line implied were gone, leaving
            // out lines that say so of the session directly. Quoting that earlier line shows the
            // reader both sides of the conflict.
            const auto dropped = facts.dropped.find(id);
            if (dropped != facts.dropped.end())
                return "session " + std::to_string(id) +
                       " is updated without being enrolled again, so it was still enrolled at line " +
                       std::to_string(dropped->second.first) + " (" + dropped->second.second +
                       "), which cannot happen with it in the table";
            return "session " + std::to_string(id) + " is updated but was never enrolled" + since;
        }
        case MessageId::Enrolling:
        case MessageId::AlreadyRemoved:
        case MessageId::SessionNotFound:
            return std::string("\"") + FormatOf(line.id) + "\" for session " + std::to_string(id) +
                   " cannot be written here; " + TableText(closure);
        case MessageId::BoostTaken:
        case MessageId::BoostRefused:
            return "a scheduler boost is asked for only right after the enrolment of a session with the boost "
                   "flag";
        case MessageId::PathMissing:
        case MessageId::OpenFailed:
        case MessageId::NoLockAcq:
        case MessageId::NoLockRel:
        case MessageId::NoHint:
        case MessageId::ControlEnabled:
            return "the client is bound only once, right after \"Perf Hint Init\"" + since;
        default:
            return std::string("\"") + FormatOf(line.id) + "\" cannot be written here; " + TableText(closure);
    }
}

}  // namespace vel::logcat::check
