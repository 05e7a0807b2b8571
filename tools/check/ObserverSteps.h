// The observers' model's step relation: every hint an evaluation may pick over a table, and the
// successors of one state, silent (between two lines) or writing a given line. Each operation of
// the controller is cut into micro-steps that write at most one message, so a state can stand
// between two messages of one operation (the capture may even start there).
#pragma once

#include <vector>

#include "Messages.h"
#include "ObserverDomain.h"

namespace vel::logcat::check {

inline bool Overlaps(double lo, double hi, double min, double max) { return hi >= min && lo <= max; }

// The total the controller computes for one session of this rate: -1.0 plus it, in single precision.
inline double FloatTotal(double rate) {
    const float total = static_cast<float>(kFpsUnknown) + static_cast<float>(rate);
    return total;
}

struct Outcome {
    int32_t candidate;
    Table table;
};

// Every hint PowerHintEvaluator may pick over the table, each with the table narrowed to what
// that pick implies; kNoHint stands for the release path.
// The outcomes of one evaluation: the first `count` of `list`; the rest keep storage for reuse.
struct OutcomeList {
    std::vector<Outcome> list;
    size_t count = 0;
    void clear() { count = 0; }
    void push_back(const Outcome& outcome) { Put(outcome.candidate, outcome.table); }
    void Put(int32_t candidate, const Table& table) {
        if (count == list.size()) list.emplace_back();
        list[count].candidate = candidate;
        list[count].table.assign(table.begin(), table.end());
        ++count;
    }
    const Outcome* begin() const { return list.data(); }
    const Outcome* end() const { return list.data() + count; }
};

inline void Outcomes(const Table& table, bool unnamed, OutcomeList& out) {
    out.clear();
    if (table.empty() && !unnamed) {
        out.Put(kNoHint, table);
        return;
    }
    // Only possibly enrolled sessions: the table may be empty, which takes the release path.
    bool vetoPossible = unnamed || std::none_of(table.begin(), table.end(), [](const Session& s) { return s.sure; });
    bool nonVetoPossible = true;
    for (const Session& s : table) {
        const bool canVeto = (s.kinds & kKind2) != 0 || s.rate.unreported;
        const bool canPass = (s.kinds & kKind1) != 0 && s.rate.CanBeReported();
        vetoPossible |= canVeto;
        if (s.sure && !canPass) nonVetoPossible = false;
    }
    if (vetoPossible) out.Put(kNoHint, table);
    if (!nonVetoPossible) return;

    // Without a veto: every enrolled session is of kind 1 and has reported a rate.
    static thread_local Table passing;  // scratch, for its storage
    passing.clear();
    for (const Session& s : table) {
        if ((s.kinds & kKind1) == 0 || !s.rate.CanBeReported()) continue;  // possibly enrolled only: then not
        Session narrowed = s;
        narrowed.kinds = kKind1;
        narrowed.rate.unreported = false;
        passing.push_back(narrowed);
    }
    bool low, uhd, none;
    const Session* single = nullptr;
    size_t sure = 0;
    for (const Session& s : passing)
        if (s.sure) {
            ++sure;
            single = &s;
        }
    if (unnamed) {
        low = none = true;
        uhd = sure == 0;
    } else {
        // The hull of the totals over every table the state allows: the sure sessions plus any
        // subset of the possible ones, never none at all (an empty table is not evaluated).
        double lo = kFpsUnknown, hi = kFpsUnknown, magnitude = 1.0;
        double maybeLo = 0.0, maybeHi = 0.0, leastLo = HUGE_VAL, mostHi = -HUGE_VAL;
        bool finite = true, nonFinite = false, maybes = false, anyFiniteMaybe = false;
        for (const Session& s : passing) {
            nonFinite |= s.rate.nonFinite;
            if (s.sure) {
                if (!s.rate.finite) {
                    finite = false;
                    continue;
                }
                lo += s.rate.lo;
                hi += s.rate.hi;
            } else {
                maybes = true;
                if (!s.rate.finite) continue;
                anyFiniteMaybe = true;
                maybeLo += std::min(0.0, s.rate.lo);
                maybeHi += std::max(0.0, s.rate.hi);
                leastLo = std::min(leastLo, s.rate.lo);
                mostHi = std::max(mostHi, s.rate.hi);
            }
            magnitude += std::fabs(s.rate.lo) + std::fabs(s.rate.hi);
        }
        if (sure > 0) {
            lo += maybeLo;
            hi += maybeHi;
        } else if (anyFiniteMaybe) {
            lo += maybeLo < 0.0 ? maybeLo : leastLo;
            hi += maybeHi > 0.0 ? maybeHi : mostHi;
        } else {
            finite = false;
        }
        // The controller adds in single precision, in the table's own order. One session alone
        // is added exactly as the controller does it (rounding is monotone, so the bounds of its
        // rate give the bounds of the total); for more, each addition may round by a relative
        // 2^-24 of a partial sum, which is never more than the magnitude.
        double slack = (static_cast<double>(passing.size()) + 1.0) * kFloatRounding * magnitude + 1e-12 * magnitude;
        if (sure == 1 && !maybes && single->rate.finite) {
            lo = FloatTotal(single->rate.lo);
            hi = FloatTotal(single->rate.hi);
            slack = 0.0;
        }
        low = finite && Overlaps(lo - slack, hi + slack, kLowMin, kLowMax);
        auto uhdAlone = [&](const Session& s) {
            return (s.sizes & kUhd) != 0 && s.rate.finite &&
                   Overlaps(FloatTotal(s.rate.lo), FloatTotal(s.rate.hi), kUhdMin, kUhdMax);
        };
        uhd = false;
        if (sure == 1) {
            uhd = uhdAlone(*single);
        } else if (sure == 0) {
            for (const Session& s : passing) uhd |= uhdAlone(s);
        }
        const bool surelyLow = finite && !nonFinite && lo >= kLowMin + slack && hi <= kLowMax - slack;
        const bool surelyUhd = finite && !nonFinite && !maybes && sure == 1 && single->sizes == kUhd &&
                               lo >= kUhdMin && hi <= kUhdMax;
        none = !surelyLow && !surelyUhd;
        if (passing.empty()) low = uhd = false, none = true;
    }
    if (none) out.Put(kNoHint, passing);
    if (low) out.Put(kHintLowFps, passing);
    if (uhd) {
        static thread_local Table narrowed;
        narrowed.assign(passing.begin(), passing.end());
        if (sure == 1)
            for (Session& s : narrowed)
                if (s.sure) s.sizes = kUhd;
        out.Put(kHintUhdHighFps, narrowed);
    }
}

// Where a step's successors go: joined into the set, silent ones only between two lines (and
// listed as grown for a closure's queue), those that write a line only when it is the line.
class StepOutput {
  public:
    // With `changed`, the silent successors are joined straight into out, and the control part
    // of each state that grew is listed there (a closure's work). shownAbsent: the session the
    // line names was shown absent from the table by an earlier line and neither enrolled nor
    // updated since, so with class 1 shown it cannot be one of the unnamed sessions.
    // ownLevel: a new process in the pid may have a log-level word of its own (its class 1 shown
    // or hidden whatever the old one's was).
    StepOutput(const Message* line, StateSet& out, std::vector<Control>* changed, bool shownAbsent, bool ownLevel)
        : mLine(line), mOut(out), mChanged(changed), mShownAbsent(shownAbsent), mOwnLevel(ownLevel) {}

    // The line to write, or null between two lines.
    const Message* Line() const { return mLine; }
    bool OwnLevel() const { return mOwnLevel; }

    static Control With(const Control& c, Pc pc, int32_t then = kNoHint) {
        Control next = c;
        next.pc = pc;
        next.then = then;
        return next;
    }

    // A copy of t to change, in storage kept from step to step; each copy is handed on (and so
    // copied again) before the next is made.
    static Table& Scratch(const Table& t) {
        static thread_local Table scratch;
        scratch.assign(t.begin(), t.end());
        return scratch;
    }

    // A silent successor.
    void Quiet(const Control& c, const Table& t) {
        if (mLine != nullptr) return;
        Control used;
        if (Add(mOut, c, t, &used) && mChanged != nullptr) mChanged->push_back(used);
    }
    // A successor that writes the line (the caller has matched it).
    void Take(const Control& c, const Table& t) { Add(mOut, c, t); }

    // A message of its own debug class: silent when the class is hidden, else it must be the line.
    template <typename Fits>
    void Writes(MessageId id, const Control& next, const Table& t, Fits fits) {
        const int debugClass = DebugClassOf(id);
        const bool visible = debugClass == 0 || (debugClass == 1 ? next.class1 : next.class2);
        if (!visible) {
            Quiet(next, t);
        } else if (mLine != nullptr && mLine->id == id && fits(*mLine)) {
            Add(mOut, next, t);
        }
    }
    void Writes(MessageId id, const Control& next, const Table& t) {
        Writes(id, next, t, [](const Message&) { return true; });
    }

    // Whether the session the line names may be one of the unnamed ones: a session shown absent
    // comes back only by an enrolment, whose line class 1 shows.
    bool Unnamed(const Control& c) const { return c.unnamed && !(mShownAbsent && c.class1); }

  private:
    const Message* mLine;
    StateSet& mOut;
    std::vector<Control>* mChanged;
    bool mShownAbsent;
    bool mOwnLevel;
};

// The steps between operations: the session operations' lines (an enrolment, a removal warning,
// a failed lookup, a rate update) and what may happen unseen.
class SessionSteps {
  public:
    explicit SessionSteps(StepOutput& out) : mOut(out) {}

    void Idle(const Control& c, const Table& t) {
        if (mOut.Line() == nullptr) {
            SilentEvents(c, t);
            return;
        }
        const Message& line = *mOut.Line();
        const uint32_t id = static_cast<uint32_t>(line.number);
        const Session* known = Find(t, id);
        switch (line.id) {
            case MessageId::Enrolling: {
                if (!c.class1) return;
                const Control eval = StepOutput::With(c, Pc::Eval), boost = StepOutput::With(c, Pc::Boost);
                for (uint8_t arg : {kNoBoost, kBoost}) {
                    const Control next = arg == kBoost ? boost : eval;
                    if (known != nullptr) {
                        Table& kept = StepOutput::Scratch(t);
                        Find(kept, id)->sure = true;  // an id already there keeps its record
                        mOut.Take(next, kept);
                    }
                    if (known == nullptr || !known->sure) {
                        Table& fresh = StepOutput::Scratch(t);
                        Session s;
                        s.id = id;
                        s.rate = Rate::Unreported();
                        s.boost = arg;
                        Put(fresh, s);
                        mOut.Take(next, fresh);
                    }
                    if (known == nullptr && mOut.Unnamed(c)) {
                        // One of the unnamed sessions, keeping a record nobody saw.
                        Table& named = StepOutput::Scratch(t);
                        Session s;
                        s.id = id;
                        s.rate = Rate::Any();
                        Put(named, s);
                        mOut.Take(next, named);
                        Control rest = next;
                        rest.unnamed = false;
                        mOut.Take(rest, named);
                    }
                }
                break;
            }
            case MessageId::AlreadyRemoved:
                if (known == nullptr || !known->sure) {
                    Table& gone = StepOutput::Scratch(t);
                    Erase(gone, id);
                    mOut.Take(StepOutput::With(c, Pc::Eval), gone);
                }
                break;
            case MessageId::SessionNotFound:
                if (known == nullptr || !known->sure) {
                    Table& gone = StepOutput::Scratch(t);
                    Erase(gone, id);
                    mOut.Take(StepOutput::With(c, Pc::Idle), gone);
                }
                break;
            case MessageId::RateUpdated: {
                if (!c.class2) return;
                if (known != nullptr) {
                    Table& updated = StepOutput::Scratch(t);
                    Session* s = Find(updated, id);
                    s->sure = true;
                    s->rate = Rate::Printed(line.fps);
                    mOut.Take(StepOutput::With(c, Pc::Eval), updated);
                } else if (mOut.Unnamed(c)) {
                    Table& named = StepOutput::Scratch(t);
                    Session s;
                    s.id = id;
                    s.rate = Rate::Printed(line.fps);
                    Put(named, s);
                    Control next = StepOutput::With(c, Pc::Eval);
                    mOut.Take(next, named);
                    next.unnamed = false;
                    mOut.Take(next, named);
                }
                break;
            }
            default:
                break;
        }
    }

  private:
    // What can happen between two lines without writing one: removals (always silent when they
    // succeed), and enrolments and rate updates while their class is hidden.
    void SilentEvents(const Control& c, const Table& t) {
        for (const Session& s : t) {
            Table& gone = StepOutput::Scratch(t);
            Erase(gone, s.id);
            AfterRemoval(c, gone, s.boost);
        }
        if (c.unnamed) {
            for (bool remaining : {true, false}) {
                Control next = c;
                next.unnamed = remaining;
                AfterRemoval(next, t, kNoBoost | kBoost);
            }
        }
        if (!c.class1) {
            Control next = c;
            next.unnamed = true;
            AfterEnrol(next, t, kNoBoost | kBoost);
        }
        if (!c.class2) {
            for (const Session& s : t) {
                Table& updated = StepOutput::Scratch(t);
                Session* u = Find(updated, s.id);
                u->sure = true;
                u->rate = Rate::Any();
                mOut.Quiet(StepOutput::With(c, Pc::Eval), updated);
            }
            if (c.unnamed) mOut.Quiet(StepOutput::With(c, Pc::Eval), t);
        }
    }

    void AfterRemoval(const Control& c, const Table& t, uint8_t boost) {
        if (boost & kNoBoost) mOut.Quiet(StepOutput::With(c, Pc::Eval), t);
        if (boost & kBoost) mOut.Quiet(StepOutput::With(c, Pc::Idle), t);
    }

    // After an enrolment: the boost flag given decides between the boost and an evaluation.
    void AfterEnrol(const Control& c, const Table& t, uint8_t boostArgs) {
        if (boostArgs & kBoost) mOut.Quiet(StepOutput::With(c, Pc::Boost), t);
        if (boostArgs & kNoBoost) mOut.Quiet(StepOutput::With(c, Pc::Eval), t);
    }

    StepOutput& mOut;
};

// Generates the successors of one state: the silent ones (line null), or those that write line.
class Stepper {
  public:
    Stepper(const Message* line, StateSet& out, std::vector<Control>* changed = nullptr, bool shownAbsent = false,
            bool ownLevel = false)
        : mOut(line, out, changed, shownAbsent, ownLevel) {}

    void Run(const Control& c, const Table& t) {
        if (mOut.Line() == nullptr && !c.class2 && c.pc != Pc::NotCreated && c.pc != Pc::Binding) NewProcess(c);
        switch (c.pc) {
            case Pc::NotCreated:
                // Created while class 2 hides "Perf Hint Init"; with it visible that line resets.
                if (!c.class2) mOut.Quiet(With(c, Pc::Binding), Table{});
                break;
            case Pc::Binding:
                Bound(c, MessageId::PathMissing, Bind::None);
                Bound(c, MessageId::OpenFailed, Bind::None);
                Bound(c, MessageId::NoLockAcq, Bind::None);
                Bound(c, MessageId::NoLockRel, Bind::LockAcq);
                Bound(c, MessageId::NoHint, Bind::LockAcqRel);
                Bound(c, MessageId::ControlEnabled, Bind::Full);
                break;
            case Pc::Idle:
                SessionSteps(mOut).Idle(c, t);
                break;
            case Pc::Eval:
                Eval(c, t);
                break;
            case Pc::Boost:
                if (c.bind != Bind::None) mOut.Writes(MessageId::BoostRefused, With(c, Pc::Idle), t);
                mOut.Writes(MessageId::BoostTaken, With(c, Pc::Idle), t);
                break;
            case Pc::Release:
                Release(c, t);
                break;
            case Pc::EndHint: {
                const Control next = c.then != kNoHint ? With(c, Pc::PowerHint, c.then) : With(c, Pc::Idle);
                mOut.Quiet(next, t);
                if (c.bind == Bind::Full)
                    mOut.Writes(MessageId::EndHintAnswered, next, t, [](const Message& m) { return m.number >= 0; });
                break;
            }
            case Pc::PowerHint:
                PowerHint(c, t);
                break;
        }
    }

  private:
    static Control With(const Control& c, Pc pc, int32_t then = kNoHint) { return StepOutput::With(c, pc, then); }

    // The process may end at any point and a new one take its pid: with class 2 hidden its
    // "Perf Hint Init" does not show, so the new instance starts here unseen. With observers
    // only, this model takes its log-level word to show class 1 as the old one's did.
    void NewProcess(const Control& c) {
        Control fresh;
        fresh.pc = Pc::Binding;
        fresh.bind = Bind::None;
        fresh.class1 = c.class1;
        fresh.class2 = false;
        mOut.Quiet(fresh, Table{});
        if (mOut.OwnLevel()) {
            fresh.class1 = !c.class1;
            mOut.Quiet(fresh, Table{});
        }
    }

    void Bound(const Control& c, MessageId id, Bind bind) {
        Control next = With(c, Pc::Idle);
        next.bind = bind;
        mOut.Writes(id, next, Table{});
    }

    void Eval(const Control& c, const Table& t) {
        static thread_local OutcomeList outcomes;  // scratch, for its storage
        Outcomes(t, c.unnamed, outcomes);
        for (const Outcome& o : outcomes) {
            if (o.candidate == kNoHint) {
                mOut.Quiet(c.handle == Handle::Positive ? With(c, Pc::Release) : With(c, Pc::Idle), o.table);
            } else if (o.candidate == c.hint) {
                mOut.Quiet(With(c, Pc::Idle), o.table);
            } else {
                mOut.Quiet(c.handle == Handle::Positive ? With(c, Pc::Release, o.candidate)
                                                        : With(c, Pc::PowerHint, o.candidate),
                           o.table);
            }
        }
    }

    // release() from an evaluation; `then` is the hint to apply after it, or kNoHint.
    void Release(const Control& c, const Table& t) {
        const Control next = c.then != kNoHint ? With(c, Pc::PowerHint, c.then) : With(c, Pc::Idle);
        if (c.bind < Bind::LockAcqRel) {
            mOut.Quiet(next, t);
            return;
        }
        Control released = With(c, Pc::EndHint, c.then);
        released.handle = Handle::Zero;
        released.hint = kNoHint;
        mOut.Writes(MessageId::Released, released, t, [&](const Message& m) { return m.number == c.hint; });
        mOut.Writes(MessageId::ReleaseFailed, next, t, [](const Message& m) { return m.number > 0; });
    }

    // powerHint(then) from an evaluation.
    void PowerHint(const Control& c, const Table& t) {
        if (c.bind != Bind::Full || c.handle == Handle::Positive) {
            mOut.Writes(MessageId::HintBlocked, With(c, Pc::Idle), t, [&](const Message& m) {
                return c.handle == Handle::Positive ? m.number > 0
                                                    : (c.handle == Handle::Zero ? m.number == 0 : m.number < 0);
            });
            return;
        }
        Control failed = With(c, Pc::Idle);
        failed.handle = Handle::Negative;
        mOut.Writes(MessageId::HintFailed, failed, t);
        Control applied = With(c, Pc::Idle);
        applied.hint = c.then;
        for (Handle handle : {Handle::Zero, Handle::Positive}) {
            applied.handle = handle;
            mOut.Writes(MessageId::HintSet, applied, t, [&](const Message& m) { return m.number == c.then; });
        }
    }

    StepOutput mOut;
};

}  // namespace vel::logcat::check
