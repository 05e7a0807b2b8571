// The possibility-set model of one controller per process; see PolicyCheck.h for the abstraction.
// Each operation of the controller is cut into micro-steps that write at most one message, so a
// state can stand between two messages of one operation (the capture may even start there).

#include "PolicyCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iterator>
#include <optional>
#include <set>

namespace vel::logcat {

namespace {

// One sentinel with three uses: no hint in force, no hint to apply afterwards, and, as the
// candidate of an Outcome, the release path.
constexpr int32_t kNoHint = -1;
constexpr int32_t kHintLowFps = 0x1502;
constexpr int32_t kHintUhdHighFps = 0x1505;
constexpr double kLowMin = 0.0, kLowMax = 45.0, kUhdMin = 216.0, kUhdMax = 264.0;
// Stands both for a session that has reported no rate and for the value a total starts from.
constexpr double kFpsUnknown = -1.0;
// %f prints six decimals; a printed -1.000000 may be kFpsUnknown itself.
constexpr double kPrintedSlack = 1e-6;
// Bound on the work of one closure; reaching it gives up the process's knowledge (sound).
constexpr size_t kMaxClosureSteps = 200000;

// Where the controller stands between two micro-steps. The value goes into the low four bits of
// Control::Key, which leaves room for 16 of them.
enum class Pc : uint8_t {
    NotCreated,  // before the controller exists (only at an unseen start)
    Binding,     // "Perf Hint Init" written, init() about to report its outcome
    Idle,        // between operations
    Eval,        // PowerHintEvaluator about to run over the table
    Boost,       // schedBoost about to run
    Release,     // release() about to run; `then` is the hint to apply after it, or kNoHint
    EndHint,     // the lock was released, the end hint 0x1503 about to be sent; `then` as above
    PowerHint,   // powerHint(then) about to run
};
// Just the sign of the lock handle is tracked. Positive sends a change of hint through Release
// first; Zero, which a successful release leaves, and Negative, which a failed powerHint leaves,
// let it go straight to PowerHint.
enum class Handle : uint8_t { Zero, Positive, Negative };
// The order matters: the Release step compares with < LockAcqRel to tell whether there is a
// release entry point to call.
enum class Bind : uint8_t { None, LockAcq, LockAcqRel, Full };  // which entry points are bound

// The part of a state that is kept exactly. It is the key of a StateSet, so two states that differ
// only in their tables become one state with the tables joined.
struct Control {
    Pc pc = Pc::Idle;
    int32_t then = kNoHint;
    int32_t hint = kNoHint;  // mCurrentHintId
    Handle handle = Handle::Zero;
    Bind bind = Bind::Full;
    bool class1 = true, class2 = true;
    bool unnamed = false;  // sessions the capture never named may be enrolled
    // Every field in one word, so that the state set orders its keys with one comparison.
    uint32_t Key() const {
        // Bits from the low end: pc 0-3, then 4-5, hint 6-7, handle 8-9, bind 10-11, class1 12,
        // class2 13, unnamed 14. The default state gives 2 + 3072 + 4096 + 8192 = 15362. A new
        // field or a larger enum must not run into its neighbour, or different states would share
        // a key.
        return static_cast<uint32_t>(pc) | HintIndex(then) << 4 | HintIndex(hint) << 6 |
               static_cast<uint32_t>(handle) << 8 | static_cast<uint32_t>(bind) << 10 | uint32_t{class1} << 12 |
               uint32_t{class2} << 13 | uint32_t{unnamed} << 14;
    }
    bool operator<(const Control& other) const { return Key() < other.Key(); }
    // The model only ever holds these three hint values.
    static uint32_t HintIndex(int32_t value) {
        // Two bits hold the index. Any further hint value would land on 3, and two such values
        // would compare as equal keys.
        return value == kNoHint ? 0 : value == kHintLowFps ? 1 : value == kHintUhdHighFps ? 2 : 3;
    }
};

// What a session's rate may be.
struct Rate {
    // The three flags do not exclude each other: each says that this case is still possible. The
    // bounds lo and hi mean something only while finite is set.
    bool unreported = false;  // exactly kFpsUnknown
    bool nonFinite = false;
    bool finite = false;      // some finite value in [lo, hi]
    double lo = 0.0, hi = 0.0;

    static Rate Unreported() {
        Rate rate;
        rate.unreported = true;
        return rate;
    }
    static Rate Any() {
        Rate rate;
        rate.unreported = rate.nonFinite = rate.finite = true;
        // RateText recognises this rate by its infinite lower bound and prints it as "any rate".
        rate.lo = -HUGE_VAL;
        rate.hi = HUGE_VAL;
        return rate;
    }
    static Rate Printed(double value) {
        Rate rate;
        if (!std::isfinite(value)) {
            rate.nonFinite = true;
            return rate;
        }
        rate.finite = true;
        rate.lo = value - kPrintedSlack;
        rate.hi = value + kPrintedSlack;
        // A printed -1.000000 stays ambiguous: finite from -1.000001 to -0.999999, and unreported
        // as well. A printed 30.000000 is finite alone.
        rate.unreported = std::fabs(value - kFpsUnknown) <= kPrintedSlack;
        return rate;
    }
    bool CanBeReported() const { return finite || nonFinite; }
    bool Join(const Rate& other) {
        // The result tells the closure whether this state grew and must be worked through again,
        // so it compares all five fields with the copy taken here.
        const Rate before = *this;
        unreported |= other.unreported;
        nonFinite |= other.nonFinite;
        // The bounds grow to the hull of both: 23 to 25 joined with 59 to 61 gives 23 to 61. That
        // admits rates neither side had, which can hide a contradiction but not invent one.
        if (other.finite) {
            lo = finite ? std::min(lo, other.lo) : other.lo;
            hi = finite ? std::max(hi, other.hi) : other.hi;
            finite = true;
        }
        return before.unreported != unreported || before.nonFinite != nonFinite || before.finite != finite ||
               before.lo != lo || before.hi != hi;
    }
};

// In each of the three masks a bit stands for a value still possible. Joining two records ORs the
// masks, and both bits set means nothing has settled the question.
constexpr uint8_t kKind1 = 1, kKind2 = 2;       // kinds mask
constexpr uint8_t kNotUhd = 1, kUhd = 2;        // sizes mask
constexpr uint8_t kNoBoost = 1, kBoost = 2;     // boost flag mask

// Kinds, sizes and boost start with every bit set, because an unknown session may be anything.
// Outcomes clears bits of kinds and sizes when the pick of the evaluator shows what they must have
// been.
struct Session {
    uint32_t id = 0;
    bool sure = true;  // surely enrolled; otherwise possibly
    Rate rate;
    uint8_t kinds = kKind1 | kKind2;
    uint8_t sizes = kNotUhd | kUhd;
    uint8_t boost = kNoBoost | kBoost;
};

using Table = std::vector<Session>;  // sorted by id

// The binary search needs the table sorted by id. The pointer goes into the vector, so it must not
// be used after an insertion or removal.
Session* Find(Table& table, uint32_t id) {
    auto it = std::lower_bound(table.begin(), table.end(), id, [](const Session& s, uint32_t v) { return s.id < v; });
    return it != table.end() && it->id == id ? &*it : nullptr;
}
const Session* Find(const Table& table, uint32_t id) { return Find(const_cast<Table&>(table), id); }

// Replaces the whole record of an id already there, and otherwise inserts at the place that keeps
// the ids sorted and unique, which Find and Join depend on.
void Put(Table& table, const Session& session) {
    auto it = std::lower_bound(table.begin(), table.end(), session.id,
                               [](const Session& s, uint32_t v) { return s.id < v; });
    if (it != table.end() && it->id == session.id) *it = session;
    else table.insert(it, session);
}

void Erase(Table& table, uint32_t id) {
    table.erase(std::remove_if(table.begin(), table.end(), [id](const Session& s) { return s.id == id; }), table.end());
}

// Joins from into into; true when into changed.
bool Join(Table& into, const Table& from) {
    bool changed = false;
    // One merge walk over two lists sorted by id. Joining {1 sure, 2 sure} with {2 sure, 3 sure}
    // gives 1 possible, 2 sure, 3 possible: what one side lacks can no longer be certain.
    Table joined;
    size_t a = 0, b = 0;
    while (a < into.size() || b < from.size()) {
        if (b >= from.size() || (a < into.size() && into[a].id < from[b].id)) {
            Session s = into[a++];
            // A session that was already just possible stays as it is, so this counts as a change
            // only once. Reporting it each time would keep the closure from settling.
            changed |= s.sure;
            s.sure = false;
            joined.push_back(s);
        } else if (a >= into.size() || from[b].id < into[a].id) {
            Session s = from[b++];
            s.sure = false;
            changed = true;
            joined.push_back(s);
        } else {
            Session s = into[a++];
            const Session& o = from[b++];
            // Certainty needs both sides; the rate and the masks below widen instead to cover
            // both.
            const bool sure = s.sure && o.sure;
            changed |= sure != s.sure;
            s.sure = sure;
            changed |= s.rate.Join(o.rate);
            const uint8_t kinds = s.kinds | o.kinds, sizes = s.sizes | o.sizes, boost = s.boost | o.boost;
            changed |= kinds != s.kinds || sizes != s.sizes || boost != s.boost;
            s.kinds = kinds;
            s.sizes = sizes;
            s.boost = boost;
            joined.push_back(s);
        }
    }
    into.swap(joined);
    return changed;
}

using StateSet = std::map<Control, Table>;

// Past this many possibly enrolled sessions in one table, they become "some unnamed sessions":
// a capture that enrols a session per video would otherwise keep every one it ever saw (a
// removal writes nothing), and each closure step pays for each pair of them. The unnamed flag
// allows whatever they allowed, so the check stays sound and only grows less exact.
constexpr size_t kMaxPossibleSessions = 24;

// Adds the state, joining it into the one with the same control part; `used` gets the control
// part it was kept under.
bool Add(StateSet& set, Control control, const Table& table, Control* used = nullptr) {
    const size_t possible =
            static_cast<size_t>(std::count_if(table.begin(), table.end(), [](const Session& s) { return !s.sure; }));
    Table sureOnly;
    // The table is copied only when it has to be cut down; otherwise the caller's own is used.
    const Table* kept = &table;
    if (possible > kMaxPossibleSessions) {
        // With 24 possible sessions the table stays as it is; with 25 all of them go and the flag
        // stands in for them. This can change the key, which is why the caller is told the control
        // part in `used`.
        control.unnamed = true;
        std::copy_if(table.begin(), table.end(), std::back_inserter(sureOnly), [](const Session& s) { return s.sure; });
        kept = &sureOnly;
    }
    if (used != nullptr) *used = control;
    // An existing entry is left untouched by try_emplace, so a false `inserted` means there is a
    // table to join into. True comes back when the set gained a state or a kept table widened.
    auto [it, inserted] = set.try_emplace(control, *kept);
    if (inserted) return true;
    return Join(it->second, *kept);
}

// Closed intervals: touching in a single point is an overlap.
bool Overlaps(double lo, double hi, double min, double max) { return hi >= min && lo <= max; }

struct Outcome {
    int32_t candidate;
    Table table;
};

// Every hint PowerHintEvaluator may pick over the table, each with the table narrowed to what
// that pick implies; kNoHint stands for the release path.
void Outcomes(const Table& table, bool unnamed, std::vector<Outcome>& out) {
    out.clear();
    // A table known to be empty has a single outcome, so the work below can count on a session
    // being possible.
    if (table.empty() && !unnamed) {
        out.push_back({kNoHint, table});
        return;
    }
    // Only possibly enrolled sessions: the table may be empty, which takes the release path.
    bool vetoPossible = unnamed || std::none_of(table.begin(), table.end(), [](const Session& s) { return s.sure; });
    bool nonVetoPossible = true;
    for (const Session& s : table) {
        // One session of kind 2, or one without a rate, is enough to force the release path. While
        // its kind is open a session may do either, so canVeto and canPass can both be true.
        const bool canVeto = (s.kinds & kKind2) != 0 || s.rate.unreported;
        const bool canPass = (s.kinds & kKind1) != 0 && s.rate.CanBeReported();
        vetoPossible |= canVeto;
        // Only a surely enrolled session rules out the evaluation without a veto. One that is just
        // possible may turn out not to be in the table.
        if (s.sure && !canPass) nonVetoPossible = false;
    }
    // The table goes out as it came: a veto does not tell which session caused it.
    if (vetoPossible) out.push_back({kNoHint, table});
    if (!nonVetoPossible) return;

    // Without a veto: every enrolled session is of kind 1 and has reported a rate.
    Table passing;
    for (const Session& s : table) {
        if ((s.kinds & kKind1) == 0 || !s.rate.CanBeReported()) continue;  // possibly enrolled only: then not
        Session narrowed = s;
        // What the pick implies is kept in the table, so later evaluations start from a session
        // known to be of kind 1 with a reported rate.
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
        // Sessions without a name may have any rate, so the total can land inside the low range or
        // outside both.
        low = none = true;
        uhd = sure == 0;
    } else {
        // The hull of the totals over every table the state allows: the sure sessions plus any
        // subset of the possible ones, never none at all (an empty table is not evaluated).
        double lo = kFpsUnknown, hi = kFpsUnknown, magnitude = 1.0;
        // A possible session adds its low bound only when that is negative and its high bound only
        // when positive, since leaving it out adds 0. Possible rates of 10 to 20 and -5 to -4 add
        // between -5 and 20.
        double maybeLo = 0.0, maybeHi = 0.0, leastLo = HUGE_VAL, mostHi = -HUGE_VAL;
        bool finite = true, nonFinite = false, maybes = false, anyFiniteMaybe = false;
        for (const Session& s : passing) {
            nonFinite |= s.rate.nonFinite;
            if (s.sure) {
                // A sure session that can only have a rate that is not finite makes every total
                // not finite, and such a total fits no range.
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
            // An unknown rate has infinite bounds, so the magnitude and the slack become infinite
            // too: then every range can be reached and none is certain.
            magnitude += std::fabs(s.rate.lo) + std::fabs(s.rate.hi);
        }
        if (sure > 0) {
            lo += maybeLo;
            hi += maybeHi;
        } else if (anyFiniteMaybe) {
            // With no sure session at least one possible one must be there, so a sum of 0 is not
            // allowed. Possible rates of 30 and 60 give totals from -1 + 30 = 29 to -1 + 90 = 89,
            // not from -1.
            lo += maybeLo < 0.0 ? maybeLo : leastLo;
            hi += maybeHi > 0.0 ? maybeHi : mostHi;
        } else {
            finite = false;
        }
        // Single-precision sums in the table's own order: allow their rounding at the range ends.
        const double slack = 1e-4 + 1e-6 * magnitude;
        // The total is widened by the slack here and the ranges are narrowed by it further down,
        // so rounding errs towards "possible" in one place and "not certain" in the other.
        low = finite && Overlaps(lo - slack, hi + slack, kLowMin, kLowMax);
        // Takes the session as the only one in the table, so its total is its own rate less 1.0: a
        // rate of 240 gives 239, inside 216 to 264.
        auto uhdAlone = [&](const Session& s) {
            return (s.sizes & kUhd) != 0 && s.rate.finite &&
                   Overlaps(kFpsUnknown + s.rate.lo - slack, kFpsUnknown + s.rate.hi + slack, kUhdMin, kUhdMax);
        };
        uhd = false;
        // This hint needs a single session. A sure one must be it, with the possible ones absent;
        // without a sure one any possible session may be it; two sure ones rule the hint out.
        if (sure == 1) {
            uhd = uhdAlone(*single);
        } else if (sure == 0) {
            for (const Session& s : passing) uhd |= uhdAlone(s);
        }
        // The bounds already cover every subset of the possible sessions, so when both lie inside
        // the range, each table this state stands for gives the low hint.
        const bool surelyLow = finite && !nonFinite && lo >= kLowMin + slack && hi <= kLowMax - slack;
        // A possible second session would break the "single session" condition, so none may be
        // left for this hint to be certain.
        const bool surelyUhd = finite && !nonFinite && !maybes && sure == 1 && single->sizes == kUhd &&
                               lo >= kUhdMin + slack && hi <= kUhdMax - slack;
        // Picking no hint is excluded only when one hint is certain. One sure session printed at
        // 30 gives a total near 29 and just the low hint; two at 60 give 119, which fits neither
        // range, so just this outcome remains.
        none = !surelyLow && !surelyUhd;
        if (passing.empty()) low = uhd = false, none = true;
    }
    // May stand beside the entry the veto made with the same candidate. Eval sends both to the
    // same control part, where Add joins their tables.
    if (none) out.push_back({kNoHint, passing});
    if (low) out.push_back({kHintLowFps, passing});
    if (uhd) {
        Table narrowed = passing;
        // The hint proves the size of the one sure session. With only possible sessions nothing
        // tells which of them it was, so their sizes stay open.
        if (sure == 1)
            for (Session& s : narrowed)
                if (s.sure) s.sizes = kUhd;
        out.push_back({kHintUhdHighFps, narrowed});
    }
}

// Generates the successors of one state: the silent ones (line null), or those that write line.
class Stepper {
  public:
    // Keeps the pointer and the reference, so both must outlive the stepper. Run adds to out
    // without clearing it, which lets several steppers fill one set.
    Stepper(const Message* line, StateSet& out) : mLine(line), mOut(out) {}

    // Takes one micro-step, not a chain. CloseFrom repeats the silent ones until nothing changes,
    // and Consume then takes the single step that writes the line.
    void Run(const Control& c, const Table& t) {
        switch (c.pc) {
            case Pc::NotCreated:
                // Created while class 2 hides "Perf Hint Init"; with it visible that line resets.
                if (!c.class2) Quiet(With(c, Pc::Binding), Table{});
                break;
            case Pc::Binding:
                // The message that ends the binding settles which entry points exist. Where its
                // class is hidden the step becomes silent, and the states for the different
                // outcomes live on side by side.
                Bound(c, MessageId::PathMissing, Bind::None);
                Bound(c, MessageId::OpenFailed, Bind::None);
                Bound(c, MessageId::NoLockAcq, Bind::None);
                Bound(c, MessageId::NoLockRel, Bind::LockAcq);
                Bound(c, MessageId::NoHint, Bind::LockAcqRel);
                Bound(c, MessageId::ControlEnabled, Bind::Full);
                break;
            case Pc::Idle:
                Idle(c, t);
                break;
            case Pc::Eval:
                Eval(c, t);
                break;
            case Pc::Boost:
                // A refusal needs at least one entry point bound. Both answers lead back to Idle:
                // no evaluation follows a boost.
                if (c.bind != Bind::None) Writes(MessageId::BoostRefused, With(c, Pc::Idle), t);
                Writes(MessageId::BoostTaken, With(c, Pc::Idle), t);
                break;
            case Pc::Release: {
                // The hint to apply next travels in `then` through Release and EndHint to
                // PowerHint; without one the operation ends here.
                const Control next = c.then != kNoHint ? With(c, Pc::PowerHint, c.then) : With(c, Pc::Idle);
                // Without a release entry point nothing is written, and the handle and hint stay
                // as they were.
                if (c.bind < Bind::LockAcqRel) {
                    Quiet(next, t);
                    break;
                }
                Control released = With(c, Pc::EndHint, c.then);
                released.handle = Handle::Zero;
                released.hint = kNoHint;
                // The line must name the hint this state holds, so it also weeds out the states
                // that held another one.
                Writes(MessageId::Released, released, t, [&](const Message& m) { return m.number == c.hint; });
                // A failed release skips the end hint and keeps handle and hint. If a new hint was
                // to follow, PowerHint then finds the handle still positive and can only write
                // HintBlocked.
                Writes(MessageId::ReleaseFailed, next, t, [](const Message& m) { return m.number > 0; });
                break;
            }
            case Pc::EndHint: {
                const Control next = c.then != kNoHint ? With(c, Pc::PowerHint, c.then) : With(c, Pc::Idle);
                // The end hint may pass without a message whatever is bound; an answer to it needs
                // every entry point.
                Quiet(next, t);
                if (c.bind == Bind::Full)
                    Writes(MessageId::EndHintAnswered, next, t, [](const Message& m) { return m.number >= 0; });
                break;
            }
            case Pc::PowerHint: {
                // The number in the line must have the sign of the handle in this state, so the
                // line also tells the three handle cases apart.
                if (c.bind != Bind::Full || c.handle == Handle::Positive) {
                    Writes(MessageId::HintBlocked, With(c, Pc::Idle), t, [&](const Message& m) {
                        return c.handle == Handle::Positive ? m.number > 0
                                                            : (c.handle == Handle::Zero ? m.number == 0 : m.number < 0);
                    });
                    break;
                }
                // The hint in force is not changed, so a later evaluation that picks the same hint
                // tries again.
                Control failed = With(c, Pc::Idle);
                failed.handle = Handle::Negative;
                Writes(MessageId::HintFailed, failed, t);
                Control applied = With(c, Pc::Idle);
                applied.hint = c.then;
                // The line shows the hint but not the handle, so both cases are kept. A later
                // "released" line can come only from the positive one, since Eval enters Release
                // for no other.
                for (Handle handle : {Handle::Zero, Handle::Positive}) {
                    applied.handle = handle;
                    Writes(MessageId::HintSet, applied, t, [&](const Message& m) { return m.number == c.then; });
                }
                break;
            }
        }
    }

  private:
    // Clears `then` unless a new value is given. A stale one would make two keys out of states
    // that are the same.
    static Control With(const Control& c, Pc pc, int32_t then = kNoHint) {
        Control next = c;
        next.pc = pc;
        next.then = then;
        return next;
    }

    void Quiet(const Control& c, const Table& t) {
        // While a line is being matched silent steps are left out: the closure has taken them
        // already, and a state reached without writing the line must not count as having written
        // it.
        if (mLine == nullptr) Add(mOut, c, t);
    }

    // A message of its own debug class: silent when the class is hidden, else it must be the line.
    template <typename Fits>
    void Writes(MessageId id, const Control& next, const Table& t, Fits fits) {
        // Class 0 is visible in any state. For a hidden message `fits` is not asked, as there is
        // no line to hold its numbers against.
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

    void Bound(const Control& c, MessageId id, Bind bind) {
        Control next = With(c, Pc::Idle);
        next.bind = bind;
        // The table is empty whatever came in: no session is enrolled before init() is done.
        Writes(id, next, Table{});
    }

    void Eval(const Control& c, const Table& t) {
        Outcomes(t, c.unnamed, mOutcomes);
        const std::vector<Outcome> outcomes = mOutcomes;
        for (const Outcome& o : outcomes) {
            // An evaluation writes nothing itself. Without a hint to apply, it releases what a
            // positive handle holds and otherwise just ends.
            if (o.candidate == kNoHint) {
                Quiet(c.handle == Handle::Positive ? With(c, Pc::Release) : With(c, Pc::Idle), o.table);
            } else if (o.candidate == c.hint) {
                Quiet(With(c, Pc::Idle), o.table);
            } else {
                // A change of hint lets the old one go first. With 0x1502 held and 0x1505 picked,
                // the path is Release, EndHint, PowerHint, and the lines are "released" for 0x1502
                // and then "set" for 0x1505.
                Quiet(c.handle == Handle::Positive ? With(c, Pc::Release, o.candidate)
                                                   : With(c, Pc::PowerHint, o.candidate),
                      o.table);
            }
        }
    }

    // After an enrolment: the boost flag given decides between the boost and an evaluation.
    void AfterEnrol(const Control& c, const Table& t, uint8_t boostArgs) {
        // With both bits set the flag is unknown, and both ways are followed.
        if (boostArgs & kBoost) Quiet(With(c, Pc::Boost), t);
        if (boostArgs & kNoBoost) Quiet(With(c, Pc::Eval), t);
    }

    void Idle(const Control& c, const Table& t) {
        if (mLine == nullptr) {
            SilentEvents(c, t);
            return;
        }
        const Message& line = *mLine;
        // Only the cases about sessions use this as an id; for the other messages the number means
        // something else.
        const uint32_t id = static_cast<uint32_t>(line.number);
        const Session* known = Find(t, id);
        switch (line.id) {
            case MessageId::Enrolling: {
                // A state that hides class 1 cannot have written this line, so it drops out here.
                if (!c.class1) return;
                const Control eval = With(c, Pc::Eval), boost = With(c, Pc::Boost);
                // The message is taken without its boost flag, so both values are tried; the next
                // lines decide between them.
                for (uint8_t arg : {kNoBoost, kBoost}) {
                    const Control next = arg == kBoost ? boost : eval;
                    if (known != nullptr) {
                        Table kept = t;
                        Find(kept, id)->sure = true;  // an id already there keeps its record
                        Add(mOut, next, kept);
                    }
                    // A session that is just possible may have been removed, so besides the kept
                    // record a new one without a rate is added. Both have the same control part,
                    // and Add joins them into one sure session.
                    if (known == nullptr || !known->sure) {
                        Table fresh = t;
                        Session s;
                        s.id = id;
                        s.rate = Rate::Unreported();
                        s.boost = arg;
                        Put(fresh, s);
                        Add(mOut, next, fresh);
                    }
                    if (known == nullptr && c.unnamed) {
                        // One of the unnamed sessions, keeping a record nobody saw.
                        Table named = t;
                        Session s;
                        s.id = id;
                        s.rate = Rate::Any();
                        Put(named, s);
                        Add(mOut, next, named);
                        // The session now named may have been the last without a name, so the
                        // state is kept both with the flag and without it.
                        Control rest = next;
                        rest.unnamed = false;
                        Add(mOut, rest, named);
                    }
                }
                break;
            }
            case MessageId::AlreadyRemoved:
                // The line says the id is not in the table. A sure session contradicts that, and a
                // possible one is now known to be gone.
                if (known == nullptr || !known->sure) {
                    Table gone = t;
                    Erase(gone, id);
                    Add(mOut, With(c, Pc::Eval), gone);
                }
                break;
            // Has the same condition as the case above, but the operation ends here instead of
            // going on to an evaluation.
            case MessageId::SessionNotFound:
                if (known == nullptr || !known->sure) {
                    Table gone = t;
                    Erase(gone, id);
                    Add(mOut, With(c, Pc::Idle), gone);
                }
                break;
            case MessageId::RateUpdated: {
                if (!c.class2) return;
                if (known != nullptr) {
                    Table updated = t;
                    Session* s = Find(updated, id);
                    s->sure = true;
                    // The new rate replaces what was known instead of joining it, which makes the
                    // state exact again. The update also proves that the session is enrolled.
                    s->rate = Rate::Printed(line.fps);
                    Add(mOut, With(c, Pc::Eval), updated);
                } else if (c.unnamed) {
                    Table named = t;
                    Session s;
                    s.id = id;
                    s.rate = Rate::Printed(line.fps);
                    Put(named, s);
                    Control next = With(c, Pc::Eval);
                    Add(mOut, next, named);
                    next.unnamed = false;
                    Add(mOut, next, named);
                }
                break;
            }
            default:
                break;
        }
    }

    // What can happen between two lines without writing one: removals (always silent when they
    // succeed), and enrolments and rate updates while their class is hidden.
    void SilentEvents(const Control& c, const Table& t) {
        // One removal per step is enough, because the closure comes back to the result and removes
        // the next. The boost flag of the removed session decides what follows, so it is passed on
        // after the record is gone.
        for (const Session& s : t) {
            Table gone = t;
            Erase(gone, s.id);
            AfterRemoval(c, gone, s.boost);
        }
        if (c.unnamed) {
            // The flag does not count sessions: after one of them goes there may be others left or
            // none.
            for (bool remaining : {true, false}) {
                Control next = c;
                next.unnamed = remaining;
                AfterRemoval(next, t, kNoBoost | kBoost);
            }
        }
        // A hidden enrolment shows no id, so all it can leave behind is the flag.
        if (!c.class1) {
            Control next = c;
            next.unnamed = true;
            AfterEnrol(next, t, kNoBoost | kBoost);
        }
        if (!c.class2) {
            for (const Session& s : t) {
                Table updated = t;
                Session* u = Find(updated, s.id);
                u->sure = true;
                // The value was not seen, so from here on the rate may be anything until a visible
                // update narrows it.
                u->rate = Rate::Any();
                Quiet(With(c, Pc::Eval), updated);
            }
            // There is no record to change for these sessions, but their update still causes an
            // evaluation.
            if (c.unnamed) Quiet(With(c, Pc::Eval), t);
        }
    }

    void AfterRemoval(const Control& c, const Table& t, uint8_t boost) {
        // Removing a session without the boost flag leads to an evaluation, removing one with it
        // does not.
        if (boost & kNoBoost) Quiet(With(c, Pc::Eval), t);
        if (boost & kBoost) Quiet(With(c, Pc::Idle), t);
    }

    const Message* mLine;
    StateSet& mOut;
    std::vector<Outcome> mOutcomes;
};

std::string HexText(int64_t value) {
    char text[32];
    // Negative values are printed in decimal, so -1 stays "-1" instead of sixteen hex digits;
    // 0x1502 prints as "0x1502".
    std::snprintf(text, sizeof(text), value < 0 ? "%lld" : "0x%llx", static_cast<long long>(value));
    return text;
}

std::string RateText(const Rate& rate) {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : " or ") + part; };
    // "any rate" already covers a missing one, so it is not named twice.
    if (rate.unreported && !(rate.finite && rate.lo == -HUGE_VAL)) add("no rate yet");
    if (rate.finite) {
        if (rate.lo == -HUGE_VAL) {
            add("any rate");
        } else {
            char range[96];
            // Takes the slack off again, so that a printed 30.000000 shows as "30.000000 fps" and
            // not as a range. The small tolerance below absorbs what the subtraction leaves.
            const double lo = rate.lo + kPrintedSlack, hi = rate.hi - kPrintedSlack;
            if (hi - lo < 1e-9) std::snprintf(range, sizeof(range), "%.6f fps", lo);
            else std::snprintf(range, sizeof(range), "%.6f to %.6f fps", lo, hi);
            add(range);
        }
    } else if (rate.nonFinite) {
        add("a rate that is not finite");
    }
    return text;
}

}  // namespace

// The kept states of one process, and what the explanation of a contradiction needs.
class ProcessCheck {
  public:
    explicit ProcessCheck(int64_t pid) : mPid(pid) { UnseenStart(); }

    // Every state the controller can be in when the capture (or a contradiction) leaves it unknown.
    void UnseenStart() {
        mStates.clear();
        mSuspended = false;
        mUnseen = true;
        for (bool class1 : {false, true})
            for (bool class2 : {false, true}) {
                // A class whose message was seen cannot be hidden, so those combinations are left
                // out. With neither class seen the four combinations give 458 states each, 1832 in
                // all.
                if ((mClass1Seen && !class1) || (mClass2Seen && !class2)) continue;
                Control c;
                c.class1 = class1;
                c.class2 = class2;
                // Before init() is done nothing is bound, held or enrolled, so one state for each
                // of these two places is enough.
                c.pc = Pc::NotCreated;
                c.bind = Bind::None;
                mStates.emplace(c, Table{});
                c.pc = Pc::Binding;
                mStates.emplace(c, Table{});
                for (Bind bind : {Bind::None, Bind::LockAcq, Bind::LockAcqRel, Bind::Full})
                    for (bool unnamed : {false, true}) {
                        c.bind = bind;
                        c.unnamed = unnamed;
                        c.then = kNoHint;
                        c.hint = kNoHint;
                        c.handle = Handle::Zero;
                        // A successful release has cleared hint and handle by this point, so only
                        // the hint to follow varies.
                        c.pc = Pc::EndHint;
                        for (int32_t then : {kNoHint, kHintLowFps, kHintUhdHighFps}) {
                            c.then = then;
                            mStates.emplace(c, Table{});
                        }
                        for (int32_t hint : {kNoHint, kHintLowFps, kHintUhdHighFps})
                            for (Handle handle : {Handle::Zero, Handle::Positive, Handle::Negative}) {
                                c.hint = hint;
                                c.handle = handle;
                                c.then = kNoHint;
                                for (Pc pc : {Pc::Idle, Pc::Eval, Pc::Boost}) {
                                    c.pc = pc;
                                    mStates.emplace(c, Table{});
                                }
                                c.pc = Pc::PowerHint;
                                for (int32_t then : {kHintLowFps, kHintUhdHighFps}) {
                                    c.then = then;
                                    mStates.emplace(c, Table{});
                                }
                                // Eval enters Release only with a positive handle, so the other
                                // two would be states the controller cannot reach.
                                if (handle == Handle::Positive) {
                                    c.pc = Pc::Release;
                                    for (int32_t then : {kNoHint, kHintLowFps, kHintUhdHighFps}) {
                                        c.then = then;
                                        mStates.emplace(c, Table{});
                                    }
                                }
                            }
                    }
            }
    }

    // A new instance: empty table, nothing held, class 2 visible (its first message was seen).
    void Created(uint64_t line) {
        mStates.clear();
        mUnseen = false;
        mSuspended = false;
        mCreatedAt = line;
        // The notes are about sessions of the old instance; the same id in the new one has nothing
        // to do with them.
        mDropped.clear();
        mClass2Seen = true;
        // Whether class 1 is visible stays open until one of its messages is seen, so one or two
        // states are kept.
        for (bool class1 : {false, true}) {
            if (mClass1Seen && !class1) continue;
            Control c;
            c.pc = Pc::Binding;
            c.bind = Bind::None;
            c.class1 = class1;
            c.class2 = true;
            mStates.emplace(c, Table{});
        }
    }

    // Returns the reason when no kept state can write the line.
    std::optional<std::string> Consume(uint64_t lineNumber, const Message& line) {
        // Fits any state, because a new instance can come at any time. It also ends a suspension.
        if (line.id == MessageId::PerfHintInit) {
            Created(lineNumber);
            return std::nullopt;
        }
        // The log-level word stays the same: a class seen once is visible for the whole process.
        if (DebugClassOf(line.id) == 1) mClass1Seen = true;
        if (DebugClassOf(line.id) == 2) mClass2Seen = true;
        // Stands after the two class flags, so that lines skipped here still teach which classes
        // are visible.
        if (line.id == MessageId::AllocFailed || mSuspended) return std::nullopt;
        const char* direct = DirectOnly(line.id);
        // Releasing a lock opcode proves a lock taken by acquire(), even when its line was hidden.
        const bool lockReleased = line.id == MessageId::Released && IsLockOpcode(line.number);
        if (direct != nullptr || lockReleased) {
            // Suspending means one report for a direct call, instead of one for each later line
            // that its effect on the lock would upset.
            mSuspended = true;
            return std::string(lockReleased ? "the per-kind lock " + HexText(line.number) +
                                                      " released: only a direct call of acquire() takes it"
                                            : std::string("only a direct call of ") + direct + " writes this") +
                   ", not the observers the check assumes; the rest of pid " + std::to_string(mPid) +
                   " is not checked until its next \"Perf Hint Init\"";
        }
        StateSet closure;
        // Too much work for one closure: all knowledge is given up for the unseen start, which
        // allows more, so at worst a contradiction goes unreported.
        if (!Close(closure)) {
            UnseenStart();
            Close(closure);
        }
        // States that can write the line move on and the others are dropped. This is how each line
        // narrows what is known.
        StateSet next;
        for (const auto& [control, table] : closure) {
            Stepper stepper(&line, next);
            stepper.Run(control, table);
        }
        if (next.empty()) {
            std::string why = Explain(lineNumber, line, closure);
            UnseenStart();
            // Start again from here: the line itself is taken as possible.
            StateSet restart;
            Close(restart);
            for (const auto& [control, table] : restart) {
                Stepper stepper(&line, mStates);
                stepper.Run(control, table);
            }
            if (mStates.empty()) UnseenStart();  // no state at all writes it: keep going without it
            return why;
        }
        // Has to come before the swap, after which `next` holds the old states.
        NoteDropped(lineNumber, line, closure, next);
        mStates.swap(next);
        // The states now depend on what this process wrote, so the shared closure of the unseen
        // start no longer stands for them.
        mUnseen = false;
        return std::nullopt;
    }

  private:
    static bool IsLockOpcode(int64_t value) { return value == 0 || value == 0x41C04000 || value == 0x41C00000; }

    // The name goes into the reason that is reported; nullptr means that the line is left to the
    // model.
    static const char* DirectOnly(MessageId id) {
        switch (id) {
            case MessageId::LockAlreadyHeld:
            case MessageId::LockAcquireFailed:
            case MessageId::LockInvalidKind:
            case MessageId::LockTaken:
                return "acquire()";
            case MessageId::LastAcquireFailed:
                return "release()";
            default:
                return nullptr;
        }
    }

    // The kept states with every silent step taken, to a fixpoint. The unseen start is the same
    // for every process that has shown the same classes, so its closure is worked out once (per
    // thread: captures are checked on several threads at once).
    bool Close(StateSet& closure) {
        if (mUnseen) {
            static thread_local std::map<int, StateSet> unseenClosures;
            // Two flags make four possible keys, so a thread keeps at most four such closures.
            const int facts = int{mClass1Seen} | int{mClass2Seen} << 1;
            auto it = unseenClosures.find(facts);
            if (it == unseenClosures.end()) {
                StateSet computed;
                mUnseen = false;
                const bool done = CloseFrom(computed);
                mUnseen = true;
                if (!done) return false;
                it = unseenClosures.emplace(facts, std::move(computed)).first;
            }
            // A copy, so the stored closure stays as it is for the next process.
            closure = it->second;
            return true;
        }
        return CloseFrom(closure);
    }

    bool CloseFrom(StateSet& closure) {
        closure = mStates;
        std::deque<Control> work;
        // Mirrors the queue, so that a state whose table widens several times before its turn is
        // worked through just once.
        std::set<Control> queued;
        for (const auto& entry : closure) {
            work.push_back(entry.first);
            queued.insert(entry.first);
        }
        size_t steps = 0;
        while (!work.empty()) {
            // One step is one state taken from the queue. On false the closure is incomplete: a
            // line that none of its states can write proves nothing.
            if (++steps > kMaxClosureSteps) return false;
            const Control control = work.front();
            work.pop_front();
            // Taken out before the step, so that a state widened by its own successors can be
            // queued again.
            queued.erase(control);
            const Table table = closure[control];
            StateSet successors;
            Stepper stepper(nullptr, successors);
            stepper.Run(control, table);
            for (const auto& [next, nextTable] : successors) {
                Control used;
                // Queues the key Add really used. Under the original key there may be no entry,
                // and closure[control] would then create one with an empty table. Only new or
                // widened states are queued, which is what lets the loop end.
                if (Add(closure, next, nextTable, &used) && queued.insert(used).second) work.push_back(used);
            }
        }
        return true;
    }

    // Sessions that some state before the line had and none after it: the line is why they must
    // have gone, which a later line may contradict.
    void NoteDropped(uint64_t lineNumber, const Message& line, const StateSet& before, const StateSet& after) {
        std::set<uint32_t> had, has;
        for (const auto& [c, t] : before)
            for (const Session& s : t) had.insert(s.id);
        for (const auto& [c, t] : after)
            for (const Session& s : t) has.insert(s.id);
        // A later loss of the same id replaces the earlier note, so the explanation names the
        // latest line that ruled the session out.
        for (uint32_t id : had)
            if (has.count(id) == 0 && !(IsAbout(line, id))) mDropped[id] = {lineNumber, Describe(line)};
    }

    // These two lines say themselves that the session is gone, so there is nothing to infer and no
    // note to keep.
    static bool IsAbout(const Message& line, uint32_t id) {
        switch (line.id) {
            case MessageId::AlreadyRemoved:
            case MessageId::SessionNotFound:
                return static_cast<uint32_t>(line.number) == id;
            default:
                return false;
        }
    }

    static std::string Describe(const Message& line) {
        switch (line.id) {
            case MessageId::HintSet:
                return "hint " + HexText(line.number) + " applied";
            case MessageId::Released:
                return "hint " + HexText(line.number) + " released";
            default:
                return std::string("\"") + FormatOf(line.id) + "\"";
        }
    }

    std::string TableText(const StateSet& states) const {
        // One entry per id over all states, in order of id, with the rates joined to the widest
        // range any state allows.
        std::map<uint32_t, std::pair<bool, Rate>> sessions;
        bool unnamed = false;
        for (const auto& [c, t] : states) {
            unnamed |= c.unnamed;
            for (const Session& s : t) {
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

    std::string Explain(uint64_t lineNumber, const Message& line, const StateSet& closure) const {
        (void)lineNumber;
        const uint32_t id = static_cast<uint32_t>(line.number);
        const std::string since = mCreatedAt != 0 ? " since \"Perf Hint Init\" at line " + std::to_string(mCreatedAt)
                                                   : "";
        std::set<int32_t> hints;
        // The hints that could be in force just before the line, after the silent steps. A single
        // entry means that the hint is certain.
        for (const auto& [c, t] : closure) hints.insert(c.hint);
        switch (line.id) {
            case MessageId::HintSet: {
                // The tests go from the plainest reason to the weakest: a hint the policy does not
                // use, then one already in force, and then the conditions the table must have
                // missed.
                if (line.number != kHintLowFps && line.number != kHintUhdHighFps)
                    return "hint " + HexText(line.number) + " applied, but the policy applies only 0x1502 and 0x1505";
                if (hints.size() == 1 && *hints.begin() == line.number)
                    return "hint " + HexText(line.number) +
                           " applied again while it is already in force; the policy does not apply it twice";
                const std::string needs = line.number == kHintLowFps
                                                  ? "every session of kind 1 with a reported rate and a total "
                                                    "(rates plus -1.0) from 0.0 to 45.0"
                                                  : "a single 3840x2160 session of kind 1 and a total (its rate "
                                                    "plus -1.0) from 216.0 to 264.0";
                return "hint " + HexText(line.number) + " applied, but it needs " + needs + "; " + TableText(closure);
            }
            case MessageId::Released: {
                std::string inForce;
                // The set is ordered and -1 is its smallest value, so the text reads "none or
                // 0x1502".
                for (int32_t hint : hints) inForce += (inForce.empty() ? "" : " or ") + (hint == kNoHint ? "none" : HexText(hint));
                return "hint " + HexText(line.number) + " released, but the hint in force can only be " + inForce +
                       ", or the policy does not release it here; " + TableText(closure);
            }
            case MessageId::RateUpdated: {
                // The mistake may lie earlier than this line: if an earlier one was possible only
                // without the session, the reader is pointed to both.
                const auto dropped = mDropped.find(id);
                if (dropped != mDropped.end())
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

  public:
    // Counts the named sessions in the largest single table; those covered by the unnamed flag are
    // not in it.
    size_t MostSessionsKept() const {
        size_t most = 0;
        for (const auto& [c, t] : mStates) most = std::max(most, t.size());
        return most;
    }

  private:
    int64_t mPid;
    StateSet mStates;
    // Set by a direct call to the lock, cleared by a new instance or a fresh unseen start.
    bool mSuspended = false;
    bool mUnseen = false;  // mStates is the unseen start as UnseenStart made it
    // These go from false to true and are not reset with the states, because they are facts about
    // the process and not about one instance of the controller.
    bool mClass1Seen = false, mClass2Seen = false;
    // 0 until a "Perf Hint Init" is seen; the explanations then leave out the "since" part.
    uint64_t mCreatedAt = 0;
    // Session id to the line that ruled it out and the description of that line.
    std::map<uint32_t, std::pair<uint64_t, std::string>> mDropped;
};

// Both are defined here, where ProcessCheck is a complete type.
PolicyCheck::PolicyCheck() = default;
PolicyCheck::~PolicyCheck() = default;

void PolicyCheck::StartCapture(const std::string& capture) {
    // What is known of a process does not carry over to the next capture, where the same pid may
    // be another process. The contradictions stay, so Print covers all captures.
    mCapture = capture;
    mProcesses.clear();
}

void PolicyCheck::OnMessage(uint64_t line, int64_t pid, const Message& message) {
    // Each pid has its own model, started at its first message, so lines of different processes
    // may be mixed in any order.
    auto& process = mProcesses[pid];
    if (!process) process = std::make_unique<ProcessCheck>(pid);
    if (auto why = process->Consume(line, message)) {
        // Stored first, so that the listener is handed the kept record.
        mContradictions.push_back({mCapture, line, *why, pid});
        if (mListener) mListener->OnContradiction(mContradictions.back());
    }
}

size_t PolicyCheck::MostSessionsKept() const {
    size_t most = 0;
    for (const auto& [pid, process] : mProcesses) most = std::max(most, process->MostSessionsKept());
    return most;
}

void PolicyCheck::Print(std::ostream& out) const {
    for (const Contradiction& c : mContradictions) out << c.capture << ":" << c.line << ": " << c.why << "\n";
    // Printed with or without contradictions, since either verdict holds only under these
    // assumptions.
    out << "check: assumes the controller is driven through its observers only, the log-level word stays the same "
           "during the capture, and no line of the controller was lost inside it\n";
    if (mContradictions.empty()) out << "check: no contradiction\n";
    else out << "check: " << mContradictions.size() << " contradiction" << (mContradictions.size() == 1 ? "" : "s") << "\n";
}

}  // namespace vel::logcat
