// The contract's check of one process instance: the control parts a line may leave the
// controller in, the ways to them with the direct calls each stands for, and the sessions that may
// be enrolled; with the names a note gives those calls.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ContractSteps.h"

namespace vel::logcat::check::contract {

// Which sessions may be in the table, as far as the contract's lines tell. A successful removal
// is silent, so no session is ever surely enrolled between two lines; one is surely not after a
// line that shows it absent, until a line enrols or updates it.
class Sessions {
  public:
    // any: what came before is unknown, so every session may be enrolled; else none is (a new
    // instance at line `created`).
    void Reset(bool any, uint64_t created = 0) {
        mAny = any;
        mIds.clear();
        mCreated = created;
    }
    bool MayBeEnrolled(uint32_t id) const { return mAny ? mIds.count(id) == 0 : mIds.count(id) != 0; }
    void Enrolled(uint32_t id, uint64_t line) {
        if (mAny) mIds.erase(id);
        else Insert(id, line);
    }
    void Gone(uint32_t id, uint64_t line) {
        if (mAny) Insert(id, line);
        else mIds.erase(id);
        if (!mAny) mGone[id] = line;
        if (mGone.size() > kMaxIds) mGone.clear();
    }
    // Why an update of id cannot be written, with class 1 shown.
    std::string WhyNotEnrolled(uint32_t id) const {
        const std::string session = "session " + std::to_string(id) + " is updated but ";
        const auto gone = mAny ? mIds.find(id) : mGone.find(id);
        if (gone != (mAny ? mIds.end() : mGone.end()))
            return session + "line " + std::to_string(gone->second) +
                   " shows it absent from the table, and no line enrols it again since";
        if (mCreated != 0) return session + "was never enrolled since \"Perf Hint Init\" at line " + std::to_string(mCreated);
        return session + "was never enrolled";
    }

  private:
    // Bounded: past that many ids, every id may be enrolled (a capture that plays video after
    // video names a new id each time, and its removals are silent).
    static constexpr size_t kMaxIds = 1024;
    void Insert(uint32_t id, uint64_t line) {
        mIds[id] = line;
        if (mIds.size() <= kMaxIds) return;
        mAny = true;
        mIds.clear();
    }
    bool mAny = true;  // every id may be enrolled but those in mIds; else only those in mIds
    std::map<uint32_t, uint64_t> mIds;   // with the line that showed it absent (mAny) or enrolled it
    std::map<uint32_t, uint64_t> mGone;  // with a new instance: the ids shown absent since, and where
    uint64_t mCreated = 0;
};

// The direct calls of each way, "acquire() and release()", the ways joined by "or".
// (A way through a new process in the pid stands for that process and its own operations.)
inline std::string CallNames(const std::vector<uint16_t>& ways, const Message& line) {
    std::string names;
    bool byEvaluation = false;
    for (uint16_t calls : ways) {
        if (calls & kNewProcess) continue;
        std::string way;
        auto add = [&](const char* name) { way += (way.empty() ? "" : " and ") + std::string(name); };
        if (calls & kCallInit) add("init()");
        if (calls & kCallAcquire) add("acquire()");
        if (calls & kCallRelease) add("release()");
        if (calls & kCallPowerHint) add("powerHint()");
        if (calls & kCallSchedBoost) add("schedBoost()");
        if (calls & kCallEarlier) way = "acquire() or powerHint()" + (way.empty() ? "" : ", then " + way);
        if (way.empty()) continue;
        names += (names.empty() ? "" : " or ") + way;
        byEvaluation |= (calls & (kCallRelease | kCallPowerHint)) != 0 &&
                        (calls & ~(kCallRelease | kCallPowerHint)) == 0;
    }
    // The evaluation releases whatever is held and applies only the policy's hints.
    const bool evaluation = line.id == MessageId::Released || line.id == MessageId::ReleaseFailed ||
                            line.id == MessageId::EndHintAnswered || line.id == MessageId::HintFailed ||
                            line.id == MessageId::HintBlocked ||
                            (line.id == MessageId::HintSet &&
                             (line.number == kHintLowFps || line.number == kHintUhdHighFps));
    if (byEvaluation && evaluation) names += " or PowerHintEvaluator()";
    return names;
}

// What explains the line, for a note: "a direct call of schedBoost()", "a new process in pid 7
// whose log level hides \"Perf Hint Init\"", or both joined by "or"; empty when no way stands for
// either since the line before.
inline std::string Explanation(const std::vector<uint16_t>& ways, const Message& line, int64_t pid) {
    std::string text;
    const std::string calls = CallNames(ways, line);
    if (!calls.empty()) text = "a direct call of " + calls;
    if (std::any_of(ways.begin(), ways.end(), [](uint16_t way) { return (way & kNewProcess) != 0; }))
        text += (text.empty() ? "" : " or ") + std::string("a new process in pid ") + std::to_string(pid) +
                " whose log level hides \"Perf Hint Init\"";
    return text;
}

// A way to a part: the calls it stands for since the last note, and the line after which the
// first of them came (0: before the first line).
struct Way {
    uint16_t calls = 0;
    uint64_t since = 0;
    bool Fewer(const Way& other) const { return Count(calls) < Count(other.calls); }
    // The calls in a way, by a table: the builtin is a library call on a plain AArch64 or x86 build,
    // and it ran at every step of every closure.
    static int Count(uint16_t calls) {
        static constexpr uint8_t kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
        return kBits[calls & 15] + kBits[calls >> 4 & 15] + kBits[calls >> 8 & 15];
    }
};

// The ways with calls to the parts that have one, by part; every other part is reached without a
// call since the last note. Grouped by what they stand for and since when: a process keeps a few
// sets of parts, not a way per part (a capture has a process per run, and each keeps its own).
class WayGroups {
  public:
    Way To(uint16_t part) const {
        for (const WayGroup& group : mGroups)
            if (group.parts.Has(part)) return group.way;
        return Way{};
    }

    void Add(uint16_t part, const Way& way) {
        for (WayGroup& group : mGroups)
            if (group.way.calls == way.calls && group.way.since == way.since) {
                group.parts.Set(part);
                return;
            }
        if (mGroups.size() >= kMaxWayGroups) {
            // Bounded: the same calls from different lines are told as from the earliest.
            for (WayGroup& group : mGroups)
                if (group.way.calls == way.calls) {
                    group.way.since = std::min(group.way.since, way.since);
                    group.parts.Set(part);
                    return;
                }
        }
        mGroups.push_back({way, PartSet{}});
        mGroups.back().parts.Set(part);
    }

    void Clear() { mGroups.clear(); }
    bool Empty() const { return mGroups.empty(); }

  private:
    struct WayGroup {
        Way way;
        PartSet parts;
    };
    static constexpr size_t kMaxWayGroups = 16;
    std::vector<WayGroup> mGroups;
};

// What the parts allow, for a contradiction's explanation.
inline std::string DescribeParts(const PartSet& parts) {
    std::set<std::string> hints, handles, binds;
    static const char* const kHints[] = {"none", "0x1502", "0x1505", "another id"};
    static const char* const kHandles[] = {"0", "positive", "negative"};
    static const char* const kBinds[] = {"nothing bound", "perf_lock_acq only", "perf_lock_acq and perf_lock_rel",
                                         "every entry point"};
    parts.ForEach([&](size_t i) {
        const Part p = Part::Of(i);
        if (p.at == At::NotCreated) return;
        hints.insert(kHints[static_cast<size_t>(p.hint)]);
        handles.insert(kHandles[static_cast<size_t>(p.handle)]);
        binds.insert(kBinds[static_cast<size_t>(p.bind)]);
    });
    auto list = [](const std::set<std::string>& items) {
        std::string text;
        for (const std::string& item : items) text += (text.empty() ? "" : " or ") + item;
        return text;
    };
    return "the hint in force can only be " + list(hints) + ", the lock handle " + list(handles) + ", the client " +
           list(binds);
}

// The contract's states of one process instance.
class ContractCheck {
  public:
    ContractCheck() { UnseenStart(); }

    // Every part: what came before the capture (or a contradiction) is unknown.
    void UnseenStart() {
        mParts.Clear();
        for (size_t i = 0; i < kParts; ++i) {
            const Part p = Part::Of(i);
            if ((mClass1Seen && !p.class1) || (mClass2Seen && !p.class2)) continue;
            if (p.at == At::NotCreated && p.class2) continue;  // its "Perf Hint Init" would show
            mParts.Set(i);
        }
        mSessions.Reset(true);
        mWays.Clear();
        // Only a direct call takes a lock or applies a hint the policy never applies.
        for (size_t i = 0; i < kParts; ++i)
            if (mParts.Has(i) && Part::Of(i).hint == HintOf::Other) mWays.Add(static_cast<uint16_t>(i), Way{kCallEarlier, 0});
    }

    // "Perf Hint Init": a new instance, nothing held or enrolled, its binding to come.
    void Created() {
        mClass1Seen = false;
        mClass2Seen = true;
        mParts.Clear();
        for (bool class1 : {false, true}) {
            Part p;
            p.at = At::Binding;
            p.bind = Bind::None;
            p.class1 = class1;
            p.class2 = true;
            mParts.Set(p.Index());
        }
        mSessions.Reset(false);
        mWays.Clear();
    }

    struct Step {
        bool explained = true;
        // What the ways that explain it with the fewest calls stand for since the last note, and
        // the line after which the first of them came; valid when explained and not withoutCall
        // (a way with no call and no new process).
        std::vector<uint16_t> ways;
        uint64_t since = 0;
        bool withoutCall = true;

        std::string why;  // when not explained: what the contract allows where the line stands
    };

    // A note named what explained the line: the ways to the parts start again from here.
    void Agreed() { mWays.Clear(); }

    Step Consume(uint64_t lineNumber, const Message& line) {
        const uint64_t before = mLastLine;
        mLine = lineNumber;
        Step step = ConsumeAfter(line);
        if (step.explained && !step.withoutCall && step.since == 0) step.since = before;
        mLastLine = lineNumber;
        return step;
    }

  private:
    Step ConsumeAfter(const Message& line) {
        Step step;
        if (line.id == MessageId::PerfHintInit) {
            Created();
            mSessions.Reset(false, mLine);
            return step;
        }
        if (line.id == MessageId::AllocFailed) return step;  // written before any instance exists
        if (DebugClassOf(line.id) == 1) mClass1Seen = true;
        if (DebugClassOf(line.id) == 2) mClass2Seen = true;
        const uint32_t id = static_cast<uint32_t>(line.number);
        const bool names = line.id == MessageId::Enrolling || line.id == MessageId::AlreadyRemoved ||
                           line.id == MessageId::SessionNotFound || line.id == MessageId::RateUpdated;
        const bool mayBeEnrolled = names && mSessions.MayBeEnrolled(id);
        if (!StepFrom(line, mayBeEnrolled, step)) {
            step.explained = false;
            step.why = line.id == MessageId::RateUpdated && !mayBeEnrolled
                               ? mSessions.WhyNotEnrolled(id)
                               : std::string("no call of the controller's operations writes \"") + FormatOf(line.id) +
                                         "\" here; " + DescribeParts(mParts);
            UnseenStart();
            Step again;
            if (!StepFrom(line, true, again)) UnseenStart();  // no state at all writes it
        }
        if (line.id == MessageId::Enrolling || line.id == MessageId::RateUpdated) mSessions.Enrolled(id, mLine);
        if (line.id == MessageId::AlreadyRemoved || line.id == MessageId::SessionNotFound) mSessions.Gone(id, mLine);
        return step;
    }

  private:
    // Closes the parts over the silent steps and takes the line from them; false when no part
    // writes it (the parts are then left as they were).
    bool StepFrom(const Message& line, bool mayBeEnrolled, Step& step) {
        // A capture that repeats itself meets the same parts and lines again: while no way to a
        // part stands for a call (the common case), the step is remembered by both.
        struct Remembered {
            bool used = false, explained = false;
            uint32_t features = 0;
            PartSet from, next;
        };
        static thread_local std::vector<Remembered> remembered(kRememberedSteps);
        const uint32_t features = Features(line, mayBeEnrolled);
        Remembered* slot = nullptr;
        if (mWays.Empty()) {
            slot = &remembered[(mParts.Hash() ^ features * 0x9E3779B9u) % kRememberedSteps];
            if (slot->used && slot->features == features && slot->from == mParts) {
                if (!slot->explained) return false;
                mParts = slot->next;
                step.withoutCall = true;
                step.ways.clear();
                step.since = 0;
                return true;
            }
        }
        const PartSet before = mParts;
        const bool explained = Walk(line, mayBeEnrolled, step);
        if (slot != nullptr && mWays.Empty() && step.withoutCall && step.ways.empty()) {
            slot->used = true;
            slot->explained = explained;
            slot->features = features;
            slot->from = before;
            slot->next = mParts;
        }
        return explained;
    }

    static constexpr size_t kRememberedSteps = 256;

    // What the steps read of a line.
    static uint32_t Features(const Message& m, bool mayBeEnrolled) {
        const uint32_t sign = m.number < 0 ? 0 : m.number == 0 ? 1 : 2;
        return static_cast<uint32_t>(m.id) | static_cast<uint32_t>(ClassOfHint(m.number)) << 8 | sign << 10 |
               uint32_t{m.id == MessageId::LockTaken && m.text2 == message::kLockTakenAcquired} << 12 |
               uint32_t{mayBeEnrolled} << 13;
    }

    bool Walk(const Message& line, bool mayBeEnrolled, Step& step) {
        static thread_local std::vector<uint16_t> work;
        static thread_local std::vector<Way> ways(kParts);
        PartSet closure = mParts;
        work.clear();
        mParts.ForEach([&](size_t i) {
            ways[i] = mWays.To(static_cast<uint16_t>(i));
            work.push_back(static_cast<uint16_t>(i));
        });
        // Each part keeps the way to it with the fewest calls, the one a note names.
        auto extend = [this](const Way& from, uint16_t stands) {
            Way way = from;
            if (stands != 0 && from.calls == 0) way.since = mLastLine;
            way.calls = static_cast<uint16_t>(from.calls | stands);
            return way;
        };
        const SilentTable& silent = SilentTable::Get();
        for (size_t head = 0; head < work.size(); ++head) {
            const uint16_t from = work[head];
            for (const SilentTable::Successor* next = silent.begin(from); next != silent.end(from); ++next) {
                const uint16_t to = next->to;
                const Way way = extend(ways[from], next->stands);
                if (!closure.Has(to)) {
                    closure.Set(to);
                    ways[to] = way;
                    work.push_back(to);
                } else if (way.Fewer(ways[to])) {
                    ways[to] = way;
                    work.push_back(to);
                }
            }
        }
        PartSet next;
        static thread_local std::vector<Way> nextWays(kParts);
        std::vector<Way> fewest;
        bool withoutCall = false;
        closure.ForEach([&](size_t i) {
            LineSteps(Part::Of(i), line, mayBeEnrolled, [&](const Part& n, uint16_t stands) {
                const uint16_t to = n.Index();
                const Way way = extend(ways[i], stands);
                if (!next.Has(to) || way.Fewer(nextWays[to])) nextWays[to] = way;
                next.Set(to);
                if (way.calls == 0) {
                    withoutCall = true;
                } else if (fewest.empty() || way.Fewer(fewest.front())) {
                    fewest.assign(1, way);
                } else if (!fewest.front().Fewer(way) &&
                           std::none_of(fewest.begin(), fewest.end(),
                                        [&](const Way& w) { return w.calls == way.calls; })) {
                    fewest.push_back(way);
                }
            });
        });
        if (next.Empty()) return false;
        mParts = next;
        mWays.Clear();
        next.ForEach([&](size_t i) {
            if (nextWays[i].calls != 0) mWays.Add(static_cast<uint16_t>(i), nextWays[i]);
        });
        step.withoutCall = withoutCall;
        step.ways.clear();
        step.since = 0;
        for (const Way& way : fewest) {
            step.ways.push_back(way.calls);
            if (step.since == 0 || (way.since != 0 && way.since < step.since)) step.since = way.since;
        }
        return true;
    }

    WayGroups mWays;
    uint64_t mLastLine = 0;
    uint64_t mLine = 0;  // the line being taken
    PartSet mParts;
    Sessions mSessions;
    bool mClass1Seen = false, mClass2Seen = false;
};

}  // namespace vel::logcat::check::contract
