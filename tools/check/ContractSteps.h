// The contract's model: the control parts of one controller as every caller may drive it, and
// the steps between them, silent or writing a line, each marked by the direct calls it stands for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "ControllerState.h"
#include "Messages.h"

// The controller as every caller may drive it: the observers, and direct calls of each exported
// operation (init(), acquire(), release(), powerHint(), schedBoost(), the session operations and
// PowerHintEvaluator()), seen or unseen. A direct powerHint() or release() may write any hint line
// between two operations, so rates and the evaluation decide nothing in this model (the
// observers' model holds the rates beside it, for notes): what a line needs is
// where the controller is inside an operation, mCurrentHintId (as -1, 0x1502, 0x1505 or another
// value), the sign of mPerfLockHandle, which entry points are bound, which debug classes are
// visible, and whether the session it names may be enrolled. Those control parts are few, so a
// set of them is a bitset and a closure at most one walk over them.
namespace vel::logcat::check::contract {

enum class At : uint8_t { NotCreated, Binding, Idle, EndHint, Enrolled };  // Enrolled: right after "Enrolling"
enum class HintOf : uint8_t { None, Low, Uhd, Other };

inline HintOf ClassOfHint(int64_t value) {
    return value == kNoHint ? HintOf::None
           : value == kHintLowFps ? HintOf::Low
           : value == kHintUhdHighFps ? HintOf::Uhd
                                      : HintOf::Other;
}

struct Part {
    At at = At::Idle;
    HintOf hint = HintOf::None;
    Handle handle = Handle::Zero;
    Bind bind = Bind::Full;
    bool class1 = true, class2 = true;

    uint16_t Index() const {
        return static_cast<uint16_t>(
                ((((static_cast<unsigned>(at) * 4 + static_cast<unsigned>(hint)) * 3 + static_cast<unsigned>(handle)) *
                          4 +
                  static_cast<unsigned>(bind)) *
                         2 +
                 unsigned{class1}) *
                        2 +
                unsigned{class2});
    }
    static Part Of(size_t index) {
        Part p;
        p.class2 = (index & 1) != 0;
        index /= 2;
        p.class1 = (index & 1) != 0;
        index /= 2;
        p.bind = static_cast<Bind>(index % 4);
        index /= 4;
        p.handle = static_cast<Handle>(index % 3);
        index /= 3;
        p.hint = static_cast<HintOf>(index % 4);
        p.at = static_cast<At>(index / 4);
        return p;
    }
};
constexpr size_t kParts = 5 * 4 * 3 * 4 * 2 * 2;

// What a way to a part stands for, for the note that names it: a direct call, or a new process.
// A step the observers' own operations may take as well (an evaluation releasing what is held or
// applying a policy hint, the boost right after an enrolment) stands for none.
enum : uint16_t {
    kCallInit = 1,
    kCallAcquire = 2,
    kCallRelease = 4,
    kCallPowerHint = 8,
    kCallSchedBoost = 16,
    kNewProcess = 32,  // a new process in the pid, its "Perf Hint Init" hidden
    kCallEarlier = 64,  // acquire() or powerHint() before the capture: a hint the policy never applies
};

class PartSet {
  public:
    void Set(size_t i) { mWords[i / 64] |= uint64_t{1} << (i % 64); }
    bool Has(size_t i) const { return (mWords[i / 64] >> (i % 64) & 1) != 0; }
    bool Empty() const {
        return std::all_of(std::begin(mWords), std::end(mWords), [](uint64_t w) { return w == 0; });
    }
    void Clear() { std::fill(std::begin(mWords), std::end(mWords), 0); }
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        for (size_t w = 0; w < kWords; ++w)
            for (uint64_t bits = mWords[w]; bits != 0; bits &= bits - 1)
                visit(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
    }
    bool operator==(const PartSet& other) const { return std::equal(std::begin(mWords), std::end(mWords), other.mWords); }
    size_t Hash() const {
        uint64_t h = 0;
        for (uint64_t w : mWords) h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }

  private:
    static constexpr size_t kWords = (kParts + 63) / 64;
    uint64_t mWords[kWords] = {};
};

// The parts one silent step leads to, each with what the step stands for.
template <typename Add>
inline void SilentSteps(const Part& p, Add&& add) {
    Part n = p;
    switch (p.at) {
        case At::NotCreated:
            if (!p.class2) {  // created while class 2 hides "Perf Hint Init"
                n.at = At::Binding;
                n.bind = Bind::None;
                add(n, 0);
            }
            return;
        case At::Binding:
            if (!p.class2) {  // "Perf Control is enabled" hidden
                n.at = At::Idle;
                n.bind = Bind::Full;
                add(n, 0);
            }
            return;
        case At::EndHint:  // the end hint's answer was negative, or nothing else to write
        case At::Enrolled:  // the evaluation after the enrolment, or a boost with class 2 hidden
            n.at = At::Idle;
            add(n, 0);
            return;
        case At::Idle:
            break;
    }
    // The process may end between two lines and a new one take its pid, with a log-level word of
    // its own: with class 2 hidden, its "Perf Hint Init" and binding do not show.
    for (bool class1 : {false, true}) {
        Part fresh;
        fresh.at = At::Binding;
        fresh.bind = Bind::None;
        fresh.class1 = class1;
        fresh.class2 = false;
        add(fresh, kNewProcess);
    }
    if (!p.class1) {
        // release() taking back what is held (an evaluation's too), its line hidden.
        if (p.handle == Handle::Positive && p.bind >= Bind::LockAcqRel) {
            n = p;
            n.handle = Handle::Zero;
            n.hint = HintOf::None;
            n.at = p.bind == Bind::Full ? At::EndHint : At::Idle;
            add(n, 0);
        }
        // powerHint() of any id applied (an evaluation's of a policy hint), its line hidden.
        if (p.bind == Bind::Full && p.handle != Handle::Positive)
            for (HintOf hint : {HintOf::None, HintOf::Low, HintOf::Uhd, HintOf::Other})
                for (Handle handle : {Handle::Zero, Handle::Positive}) {
                    n = p;
                    n.hint = hint;
                    n.handle = handle;
                    add(n, hint == HintOf::Low || hint == HintOf::Uhd ? 0 : kCallPowerHint);
                }
    }
    if (!p.class2) {
        // acquire() taking the per-kind lock (or recording it unbound), its line hidden.
        if (p.handle != Handle::Positive) {
            n = p;
            n.hint = HintOf::Other;
            if (p.bind >= Bind::LockAcq) {
                for (Handle handle : {Handle::Zero, Handle::Positive}) {
                    n.handle = handle;
                    add(n, kCallAcquire);
                }
            } else {
                add(n, kCallAcquire);
            }
        }
        // init() again, binding what it finds, "Perf Control is enabled" hidden.
        n = p;
        n.bind = Bind::Full;
        add(n, kCallInit);
    }
}

// The silent successors of every part, worked out once: a closure walks them at every line.
class SilentTable {
  public:
    struct Successor {
        uint16_t to;
        uint16_t stands;
    };
    static const SilentTable& Get() {
        static const SilentTable table;  // built once, whatever the thread
        return table;
    }
    const Successor* begin(size_t part) const { return mSuccessors.data() + mFirst[part]; }
    const Successor* end(size_t part) const { return mSuccessors.data() + mFirst[part + 1]; }

  private:
    SilentTable() {
        for (size_t i = 0; i < kParts; ++i) {
            mFirst[i] = static_cast<uint32_t>(mSuccessors.size());
            SilentSteps(Part::Of(i), [&](const Part& n, uint16_t stands) { mSuccessors.push_back({n.Index(), stands}); });
        }
        mFirst[kParts] = static_cast<uint32_t>(mSuccessors.size());
    }
    std::vector<Successor> mSuccessors;
    uint32_t mFirst[kParts + 1] = {};
};

inline bool HandleFits(Handle handle, int64_t printed) {
    return handle == Handle::Positive ? printed > 0 : handle == Handle::Zero ? printed == 0 : printed < 0;
}

// The parts that writing the line leads to from p inside an operation: the binding's outcome
// right after "Perf Hint Init", the end hint's answer after a release, the boost of a session
// enrolled with the boost flag.
template <typename Add>
inline void MidOperationSteps(const Part& p, const Message& m, Add&& add) {
    Part n = p;
    n.at = At::Idle;
    switch (p.at) {
        case At::Binding:
            switch (m.id) {
                case MessageId::PathMissing:
                case MessageId::OpenFailed:
                case MessageId::NoLockAcq:
                    n.bind = Bind::None;
                    break;
                case MessageId::NoLockRel:
                    n.bind = Bind::LockAcq;
                    break;
                case MessageId::NoHint:
                    n.bind = Bind::LockAcqRel;
                    break;
                case MessageId::ControlEnabled:
                    n.bind = Bind::Full;
                    break;
                default:
                    return;
            }
            add(n, 0);
            return;
        case At::EndHint:
            if (m.id == MessageId::EndHintAnswered && m.number >= 0) add(n, 0);
            return;
        case At::Enrolled:
            if (m.id == MessageId::BoostTaken || (m.id == MessageId::BoostRefused && p.bind >= Bind::LockAcq))
                add(n, 0);
            return;
        case At::NotCreated:
        case At::Idle:
            return;
    }
}

// The parts that writing the line from p leads to, each with what it stands for; mayBeEnrolled:
// whether the session the line names may be in the table (with class 1 visible).
template <typename Add>
inline void LineSteps(const Part& p, const Message& m, bool mayBeEnrolled, Add&& add) {
    const int debugClass = DebugClassOf(m.id);
    if ((debugClass == 1 && !p.class1) || (debugClass == 2 && !p.class2)) return;
    if (p.at != At::Idle) {
        MidOperationSteps(p, m, add);
        return;
    }
    Part n = p;
    const auto each = [&](Handle first, Handle second, uint16_t call) {
        n.handle = first;
        add(n, call);
        n.handle = second;
        add(n, call);
    };
    switch (m.id) {
        // init() called again: the slots filled stay filled, the empty ones may be filled now.
        case MessageId::PathMissing:
            add(n, kCallInit);
            break;
        case MessageId::OpenFailed:
        case MessageId::NoLockAcq:
            if (p.bind == Bind::None) add(n, kCallInit);
            break;
        case MessageId::NoLockRel:
            if (p.bind <= Bind::LockAcq) {
                n.bind = Bind::LockAcq;
                add(n, kCallInit);
            }
            break;
        case MessageId::NoHint:
            if (p.bind <= Bind::LockAcqRel) {
                n.bind = Bind::LockAcqRel;
                add(n, kCallInit);
            }
            break;
        case MessageId::ControlEnabled:
            n.bind = Bind::Full;
            add(n, kCallInit);
            break;
        case MessageId::LockAlreadyHeld:
            if (p.handle == Handle::Positive) add(n, kCallAcquire);
            break;
        case MessageId::LockAcquireFailed:
            if (p.handle != Handle::Positive && p.bind >= Bind::LockAcq) {
                n.handle = Handle::Negative;
                add(n, kCallAcquire);
            }
            break;
        case MessageId::LockInvalidKind:
            add(n, kCallAcquire);
            break;
        case MessageId::LockTaken:
            if (p.handle == Handle::Positive) break;
            n.hint = ClassOfHint(m.number);
            if (m.text2 == message::kLockTakenAcquired) {
                if (p.bind >= Bind::LockAcq) each(Handle::Zero, Handle::Positive, kCallAcquire);
            } else if (p.bind == Bind::None) {
                add(n, kCallAcquire);
            }
            break;
        // With class 1 hidden, an enrolment with the boost flag may have come before, unseen.
        case MessageId::BoostRefused:
            if (p.bind >= Bind::LockAcq) add(n, p.class1 ? kCallSchedBoost : 0);
            break;
        case MessageId::BoostTaken:
            add(n, p.class1 ? kCallSchedBoost : 0);
            break;
        // An evaluation's attempts too (which the observers' model holds against the rates).
        case MessageId::HintBlocked:
            if ((p.bind != Bind::Full || p.handle == Handle::Positive) && HandleFits(p.handle, m.number))
                add(n, 0);
            break;
        case MessageId::HintFailed:
            if (p.bind == Bind::Full && p.handle != Handle::Positive) {
                n.handle = Handle::Negative;
                add(n, 0);
            }
            break;
        case MessageId::HintSet:
            if (p.bind == Bind::Full && p.handle != Handle::Positive) {
                n.hint = ClassOfHint(m.number);
                each(Handle::Zero, Handle::Positive,
                     n.hint == HintOf::Low || n.hint == HintOf::Uhd ? uint16_t{0} : uint16_t{kCallPowerHint});
            }
            break;
        case MessageId::LastAcquireFailed:
            if (p.handle == Handle::Negative) {
                n.handle = Handle::Zero;
                add(n, kCallRelease);
            }
            break;
        // An evaluation releases whatever is held, a lock too.
        case MessageId::ReleaseFailed:
            if (p.handle == Handle::Positive && p.bind >= Bind::LockAcqRel && m.number > 0) add(n, 0);
            break;
        case MessageId::Released:
            if (p.handle == Handle::Positive && p.bind >= Bind::LockAcqRel && p.hint == ClassOfHint(m.number)) {
                n.handle = Handle::Zero;
                n.hint = HintOf::None;
                n.at = p.bind == Bind::Full ? At::EndHint : At::Idle;
                add(n, 0);
            }
            break;
        case MessageId::Enrolling:
            n.at = At::Enrolled;
            add(n, 0);
            break;
        case MessageId::AlreadyRemoved:
        case MessageId::SessionNotFound:
            add(n, 0);
            break;
        case MessageId::RateUpdated:
            // Enrolled in the table, or enrolled unseen while class 1 is hidden.
            if (mayBeEnrolled || !p.class1) add(n, 0);
            break;
        default:
            break;
    }
}

}  // namespace vel::logcat::check::contract
