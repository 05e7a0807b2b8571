// The possibility-set model of one controller per process; see PolicyCheck.h for the abstraction.
// Each operation of the controller is cut into micro-steps that write at most one message, so a
// state can stand between two messages of one operation (the capture may even start there).

#include "PolicyCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <deque>
#include <iterator>
#include <optional>
#include <set>

#include "Escape.h"
#include "PolicyRules.h"

namespace vel::logcat {

namespace {

constexpr int32_t kNoHint = rules::kNoHint;
constexpr int32_t kHintLowFps = rules::kHintLowFps;
constexpr int32_t kHintUhdHighFps = rules::kHintUhdHighFps;
constexpr double kLowMin = rules::kLowFrameRate.min, kLowMax = rules::kLowFrameRate.max;
constexpr double kUhdMin = rules::kUhdFrameRate.min, kUhdMax = rules::kUhdFrameRate.max;
constexpr double kFpsUnknown = rules::kFpsUnknown;
// %f prints six decimals, rounded: the single-precision rate behind a printed p lies within half
// a unit of the sixth decimal of it (both ends included). A little more is allowed for the
// rounding of p - 0.0000005 itself in double.
constexpr double kPrintedHalfUnit = 0.5e-6 * (1.0 + 1e-9);
// Relative rounding of one single-precision addition.
constexpr double kFloatRounding = 1.0 / (1 << 24);
// Bound on the work of one closure; reaching it gives up the process's knowledge (sound).
constexpr size_t kMaxClosureSteps = 200000;
// Closures remembered per thread, by the state set they start from.
constexpr size_t kClosuresRemembered = 64;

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
enum class Handle : uint8_t { Zero, Positive, Negative };
enum class Bind : uint8_t { None, LockAcq, LockAcqRel, Full };  // which entry points are bound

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
        return static_cast<uint32_t>(pc) | HintIndex(then) << 4 | HintIndex(hint) << 6 |
               static_cast<uint32_t>(handle) << 8 | static_cast<uint32_t>(bind) << 10 | uint32_t{class1} << 12 |
               uint32_t{class2} << 13 | uint32_t{unnamed} << 14;
    }
    bool operator<(const Control& other) const { return Key() < other.Key(); }
    bool operator==(const Control& other) const {
        return Key() == other.Key() && then == other.then && hint == other.hint;
    }
    // The model only ever holds these three hint values.
    static uint32_t HintIndex(int32_t value) {
        return value == kNoHint ? 0 : value == kHintLowFps ? 1 : value == kHintUhdHighFps ? 2 : 3;
    }
};

// What a session's rate may be.
struct Rate {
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
        // The least and the greatest float that print as value.
        const double widen = kPrintedHalfUnit + std::fabs(value) * 4.5e-16;  // and the double's own rounding
        const double below = value - widen, above = value + widen;
        float lo = static_cast<float>(below), hi = static_cast<float>(above);
        if (lo < below) lo = std::nextafter(lo, HUGE_VALF);
        if (hi > above) hi = std::nextafter(hi, -HUGE_VALF);
        if (lo > hi) lo = hi = static_cast<float>(value);  // printed from no float: take the nearest
        rate.lo = lo;
        rate.hi = hi;
        rate.unreported = rate.lo <= kFpsUnknown && kFpsUnknown <= rate.hi;
        return rate;
    }
    bool CanBeReported() const { return finite || nonFinite; }
    bool operator==(const Rate& other) const {
        return unreported == other.unreported && nonFinite == other.nonFinite && finite == other.finite &&
               lo == other.lo && hi == other.hi;
    }
    // Worked out in registers and compared before it is stored: reading back the flags just
    // written, as one word, stalled every join of a closure.
    bool Join(const Rate& other) {
        const bool joinedUnreported = unreported || other.unreported;
        const bool joinedNonFinite = nonFinite || other.nonFinite;
        bool joinedFinite = finite;
        double joinedLo = lo, joinedHi = hi;
        if (other.finite) {
            joinedLo = finite ? std::min(lo, other.lo) : other.lo;
            joinedHi = finite ? std::max(hi, other.hi) : other.hi;
            joinedFinite = true;
        }
        const bool changed = joinedUnreported != unreported || joinedNonFinite != nonFinite ||
                             joinedFinite != finite || joinedLo != lo || joinedHi != hi;
        unreported = joinedUnreported;
        nonFinite = joinedNonFinite;
        finite = joinedFinite;
        lo = joinedLo;
        hi = joinedHi;
        return changed;
    }
};

constexpr uint8_t kKind1 = 1, kKind2 = 2;       // kinds mask
constexpr uint8_t kNotUhd = 1, kUhd = 2;        // sizes mask
constexpr uint8_t kNoBoost = 1, kBoost = 2;     // boost flag mask

struct Session {
    uint32_t id = 0;
    bool sure = true;  // surely enrolled; otherwise possibly
    Rate rate;
    uint8_t kinds = kKind1 | kKind2;
    uint8_t sizes = kNotUhd | kUhd;
    uint8_t boost = kNoBoost | kBoost;
    bool operator==(const Session& other) const {
        return id == other.id && sure == other.sure && rate == other.rate && kinds == other.kinds &&
               sizes == other.sizes && boost == other.boost;
    }
};

using Table = std::vector<Session>;  // sorted by id

Session* Find(Table& table, uint32_t id) {
    auto it = std::lower_bound(table.begin(), table.end(), id, [](const Session& s, uint32_t v) { return s.id < v; });
    return it != table.end() && it->id == id ? &*it : nullptr;
}
const Session* Find(const Table& table, uint32_t id) { return Find(const_cast<Table&>(table), id); }

void Put(Table& table, const Session& session) {
    auto it = std::lower_bound(table.begin(), table.end(), session.id,
                               [](const Session& s, uint32_t v) { return s.id < v; });
    if (it != table.end() && it->id == session.id) *it = session;
    else table.insert(it, session);
}

void Erase(Table& table, uint32_t id) {
    table.erase(std::remove_if(table.begin(), table.end(), [id](const Session& s) { return s.id == id; }), table.end());
}

// Joins what o allows of one session into s; true when s changed.
inline bool JoinSession(Session& s, const Session& o) {
    const bool sure = s.sure && o.sure;
    bool changed = sure != s.sure;
    s.sure = sure;
    changed |= s.rate.Join(o.rate);
    const uint8_t kinds = s.kinds | o.kinds, sizes = s.sizes | o.sizes, boost = s.boost | o.boost;
    changed |= kinds != s.kinds || sizes != s.sizes || boost != s.boost;
    s.kinds = kinds;
    s.sizes = sizes;
    s.boost = boost;
    return changed;
}

// Joins from into into; true when into changed.
bool Join(Table& into, const Table& from) {
    bool changed = false;
    // Once a closure has grown, the table joined in mostly names no session the kept one lacks:
    // then the join changes the kept entries where they are, with no table built and swapped.
    size_t at = 0;
    bool within = true;
    for (const Session& o : from) {
        while (at < into.size() && into[at].id < o.id) ++at;
        if (at == into.size() || into[at].id != o.id) {
            within = false;
            break;
        }
        ++at;
    }
    if (within) {
        size_t b = 0;
        for (Session& s : into) {
            if (b == from.size() || from[b].id != s.id) {
                changed |= s.sure;
                s.sure = false;
                continue;
            }
            const Session& o = from[b++];
            changed |= JoinSession(s, o);
        }
        return changed;
    }
    static thread_local Table joined;  // scratch, for its storage
    joined.clear();
    size_t a = 0, b = 0;
    while (a < into.size() || b < from.size()) {
        if (b >= from.size() || (a < into.size() && into[a].id < from[b].id)) {
            Session s = into[a++];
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
            changed |= JoinSession(s, o);
            joined.push_back(s);
        }
    }
    into.swap(joined);
    return changed;
}

// The kept states, one table per control part, seen in the order of the control's key. Flat, and
// it keeps the storage of the tables it held: the check runs a closure per line, and allocating a
// node and a table per state and step cost more than the steps themselves. The entries stay where
// they were added; only a sorted index of their keys moves when one is added.
class StateSet {
  public:
    using Entry = std::pair<Control, Table>;

    // Walks the entries in the order of their keys.
    class Iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;
        Iterator(const Entry* entries, const uint16_t* slot) : mEntries(entries), mSlot(slot) {}
        reference operator*() const { return mEntries[*mSlot]; }
        pointer operator->() const { return &mEntries[*mSlot]; }
        Iterator& operator++() {
            ++mSlot;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++mSlot;
            return before;
        }
        bool operator==(const Iterator& other) const { return mSlot == other.mSlot; }
        bool operator!=(const Iterator& other) const { return mSlot != other.mSlot; }

      private:
        const Entry* mEntries;
        const uint16_t* mSlot;
    };

    StateSet() = default;
    StateSet(const StateSet& other) { *this = other; }
    StateSet& operator=(const StateSet& other) {
        if (this == &other) return *this;
        if (mEntries.size() < other.mUsed) mEntries.resize(other.mUsed);
        for (size_t i = 0; i < other.mUsed; ++i) {
            mEntries[i].first = other.mEntries[i].first;
            mEntries[i].second.assign(other.mEntries[i].second.begin(), other.mEntries[i].second.end());
        }
        UnindexDirectly();
        mKeys.assign(other.mKeys.begin(), other.mKeys.end());
        mSlots.assign(other.mSlots.begin(), other.mSlots.end());
        mUsed = other.mUsed;
        IndexDirectly();
        return *this;
    }
    StateSet(StateSet&&) = default;
    StateSet& operator=(StateSet&&) = default;

    Iterator begin() const { return Iterator(mEntries.data(), mSlots.data()); }
    Iterator end() const { return Iterator(mEntries.data(), mSlots.data() + mUsed); }
    bool empty() const { return mUsed == 0; }
    size_t size() const { return mUsed; }
    void clear() {
        UnindexDirectly();
        mUsed = 0;
        mKeys.clear();
        mSlots.clear();
    }
    // Each keeps its own direct index (or none), brought up to its new entries.
    void swap(StateSet& other) {
        UnindexDirectly();
        other.UnindexDirectly();
        mEntries.swap(other.mEntries);
        mKeys.swap(other.mKeys);
        mSlots.swap(other.mSlots);
        std::swap(mUsed, other.mUsed);
        IndexDirectly();
        other.IndexDirectly();
    }
    // From here on the set finds a control part by a table over every key (64 KiB), not by a
    // search of its sorted keys: for the closure's scratch sets, which look a control part up at
    // every successor of every step. A kept set (one per process) stays small.
    void FindDirectly() {
        if (!mDirect.empty()) return;
        mDirect.assign(kKeys, kNoSlot);
        IndexDirectly();
    }
    bool operator==(const StateSet& other) const {
        return mUsed == other.mUsed && std::equal(begin(), end(), other.begin());
    }

    Entry* find(const Control& control) {
        if (!mDirect.empty()) {
            const uint16_t slot = mDirect[control.Key()];
            return slot == kNoSlot ? nullptr : &mEntries[slot];
        }
        const size_t at = Position(control.Key());
        return at < mUsed && mKeys[at] == control.Key() ? &mEntries[mSlots[at]] : nullptr;
    }
    const Entry* find(const Control& control) const { return const_cast<StateSet*>(this)->find(control); }

    // The entry for control, made with a copy of table when there was none.
    std::pair<Entry*, bool> try_emplace(const Control& control, const Table& table) {
        const uint32_t key = control.Key();
        if (!mDirect.empty() && mDirect[key] != kNoSlot) return {&mEntries[mDirect[key]], false};
        const size_t at = Position(key);
        if (at < mUsed && mKeys[at] == key) return {&mEntries[mSlots[at]], false};
        // The spare entry past the set (with whatever storage it kept) takes it.
        if (mUsed == mEntries.size()) mEntries.emplace_back();
        const auto where = static_cast<std::ptrdiff_t>(at);
        mKeys.insert(mKeys.begin() + where, key);
        mSlots.insert(mSlots.begin() + where, static_cast<uint16_t>(mUsed));
        if (!mDirect.empty()) mDirect[key] = static_cast<uint16_t>(mUsed);
        Entry& entry = mEntries[mUsed++];
        entry.first = control;
        entry.second.assign(table.begin(), table.end());
        return {&entry, true};
    }
    void emplace(const Control& control, const Table& table) { try_emplace(control, table); }
    // Gives back the storage of the entries past the set, when there is much of it: a kept set is
    // small, but the storage it is handed may come from a large one.
    void Trim() {
        if (mEntries.size() <= 2 * mUsed + 16) return;
        mEntries.resize(mUsed);
        mEntries.shrink_to_fit();
        mKeys.shrink_to_fit();
        mSlots.shrink_to_fit();
    }

  private:
    static constexpr size_t kKeys = size_t{1} << 15;  // Control::Key() is below this
    static constexpr uint16_t kNoSlot = 0xFFFF;

    void IndexDirectly() {
        if (mDirect.empty()) return;
        for (size_t i = 0; i < mUsed; ++i) mDirect[mKeys[i]] = mSlots[i];
    }
    void UnindexDirectly() {
        if (mDirect.empty()) return;
        for (size_t i = 0; i < mUsed; ++i) mDirect[mKeys[i]] = kNoSlot;
    }

    // Few control parts are kept at once but at an unseen start: a scan of their keys beats a
    // search but for those.
    size_t Position(uint32_t key) const {
        if (mUsed > 16)
            return static_cast<size_t>(std::lower_bound(mKeys.begin(), mKeys.end(), key) - mKeys.begin());
        size_t at = 0;
        while (at < mUsed && mKeys[at] < key) ++at;
        return at;
    }

    std::vector<Entry> mEntries;  // the first mUsed are the set, in the order added; the rest keep storage
    std::vector<uint32_t> mKeys;  // the keys of the set's controls, sorted
    std::vector<uint16_t> mSlots;  // the entry of each key in mKeys
    std::vector<uint16_t> mDirect;  // empty, or per key its entry (kNoSlot: none)
    size_t mUsed = 0;
};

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
    const Table* kept = &table;
    if (possible > kMaxPossibleSessions) {
        control.unnamed = true;
        std::copy_if(table.begin(), table.end(), std::back_inserter(sureOnly), [](const Session& s) { return s.sure; });
        kept = &sureOnly;
    }
    if (used != nullptr) *used = control;
    auto [it, inserted] = set.try_emplace(control, *kept);
    if (inserted) return true;
    return Join(it->second, *kept);
}

bool Overlaps(double lo, double hi, double min, double max) { return hi >= min && lo <= max; }

// The total the controller computes for one session of this rate: -1.0 plus it, in single precision.
double FloatTotal(double rate) {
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

void Outcomes(const Table& table, bool unnamed, OutcomeList& out) {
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

// Generates the successors of one state: the silent ones (line null), or those that write line.
class Stepper {
  public:
    // With `changed`, the silent successors are joined straight into out, and the control part
    // of each state that grew is listed there (a closure's work). shownAbsent: the session the
    // line names was shown absent from the table by an earlier line and neither enrolled nor
    // updated since, so with class 1 shown it cannot be one of the unnamed sessions.
    // ownLevel: a new process in the pid may have a log-level word of its own (its class 1 shown
    // or hidden whatever the old one's was).
    Stepper(const Message* line, StateSet& out, std::vector<Control>* changed = nullptr, bool shownAbsent = false,
            bool ownLevel = false)
        : mLine(line), mOut(out), mChanged(changed), mShownAbsent(shownAbsent), mOwnLevel(ownLevel) {}

    void Run(const Control& c, const Table& t) {
        if (mLine == nullptr && !c.class2 && c.pc != Pc::NotCreated && c.pc != Pc::Binding) {
            // The process may end at any point and a new one take its pid: with class 2 hidden its
            // "Perf Hint Init" does not show, so the new instance starts here unseen. With observers
            // only, this model takes its log-level word to show class 1 as the old one's did.
            Control fresh;
            fresh.pc = Pc::Binding;
            fresh.bind = Bind::None;
            fresh.class1 = c.class1;
            fresh.class2 = false;
            Quiet(fresh, Table{});
            if (mOwnLevel) {
                fresh.class1 = !c.class1;
                Quiet(fresh, Table{});
            }
        }
        switch (c.pc) {
            case Pc::NotCreated:
                // Created while class 2 hides "Perf Hint Init"; with it visible that line resets.
                if (!c.class2) Quiet(With(c, Pc::Binding), Table{});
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
                Idle(c, t);
                break;
            case Pc::Eval:
                Eval(c, t);
                break;
            case Pc::Boost:
                if (c.bind != Bind::None) Writes(MessageId::BoostRefused, With(c, Pc::Idle), t);
                Writes(MessageId::BoostTaken, With(c, Pc::Idle), t);
                break;
            case Pc::Release: {
                const Control next = c.then != kNoHint ? With(c, Pc::PowerHint, c.then) : With(c, Pc::Idle);
                if (c.bind < Bind::LockAcqRel) {
                    Quiet(next, t);
                    break;
                }
                Control released = With(c, Pc::EndHint, c.then);
                released.handle = Handle::Zero;
                released.hint = kNoHint;
                Writes(MessageId::Released, released, t, [&](const Message& m) { return m.number == c.hint; });
                Writes(MessageId::ReleaseFailed, next, t, [](const Message& m) { return m.number > 0; });
                break;
            }
            case Pc::EndHint: {
                const Control next = c.then != kNoHint ? With(c, Pc::PowerHint, c.then) : With(c, Pc::Idle);
                Quiet(next, t);
                if (c.bind == Bind::Full)
                    Writes(MessageId::EndHintAnswered, next, t, [](const Message& m) { return m.number >= 0; });
                break;
            }
            case Pc::PowerHint: {
                if (c.bind != Bind::Full || c.handle == Handle::Positive) {
                    Writes(MessageId::HintBlocked, With(c, Pc::Idle), t, [&](const Message& m) {
                        return c.handle == Handle::Positive ? m.number > 0
                                                            : (c.handle == Handle::Zero ? m.number == 0 : m.number < 0);
                    });
                    break;
                }
                Control failed = With(c, Pc::Idle);
                failed.handle = Handle::Negative;
                Writes(MessageId::HintFailed, failed, t);
                Control applied = With(c, Pc::Idle);
                applied.hint = c.then;
                for (Handle handle : {Handle::Zero, Handle::Positive}) {
                    applied.handle = handle;
                    Writes(MessageId::HintSet, applied, t, [&](const Message& m) { return m.number == c.then; });
                }
                break;
            }
        }
    }

  private:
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

    void Quiet(const Control& c, const Table& t) {
        if (mLine != nullptr) return;
        Control used;
        if (Add(mOut, c, t, &used) && mChanged != nullptr) mChanged->push_back(used);
    }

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

    void Bound(const Control& c, MessageId id, Bind bind) {
        Control next = With(c, Pc::Idle);
        next.bind = bind;
        Writes(id, next, Table{});
    }

    void Eval(const Control& c, const Table& t) {
        static thread_local OutcomeList outcomes;  // scratch, for its storage
        Outcomes(t, c.unnamed, outcomes);
        for (const Outcome& o : outcomes) {
            if (o.candidate == kNoHint) {
                Quiet(c.handle == Handle::Positive ? With(c, Pc::Release) : With(c, Pc::Idle), o.table);
            } else if (o.candidate == c.hint) {
                Quiet(With(c, Pc::Idle), o.table);
            } else {
                Quiet(c.handle == Handle::Positive ? With(c, Pc::Release, o.candidate)
                                                   : With(c, Pc::PowerHint, o.candidate),
                      o.table);
            }
        }
    }

    // After an enrolment: the boost flag given decides between the boost and an evaluation.
    void AfterEnrol(const Control& c, const Table& t, uint8_t boostArgs) {
        if (boostArgs & kBoost) Quiet(With(c, Pc::Boost), t);
        if (boostArgs & kNoBoost) Quiet(With(c, Pc::Eval), t);
    }

    void Idle(const Control& c, const Table& t) {
        if (mLine == nullptr) {
            SilentEvents(c, t);
            return;
        }
        const Message& line = *mLine;
        const uint32_t id = static_cast<uint32_t>(line.number);
        const Session* known = Find(t, id);
        switch (line.id) {
            case MessageId::Enrolling: {
                if (!c.class1) return;
                const Control eval = With(c, Pc::Eval), boost = With(c, Pc::Boost);
                for (uint8_t arg : {kNoBoost, kBoost}) {
                    const Control next = arg == kBoost ? boost : eval;
                    if (known != nullptr) {
                        Table& kept = Scratch(t);
                        Find(kept, id)->sure = true;  // an id already there keeps its record
                        Add(mOut, next, kept);
                    }
                    if (known == nullptr || !known->sure) {
                        Table& fresh = Scratch(t);
                        Session s;
                        s.id = id;
                        s.rate = Rate::Unreported();
                        s.boost = arg;
                        Put(fresh, s);
                        Add(mOut, next, fresh);
                    }
                    if (known == nullptr && Unnamed(c)) {
                        // One of the unnamed sessions, keeping a record nobody saw.
                        Table& named = Scratch(t);
                        Session s;
                        s.id = id;
                        s.rate = Rate::Any();
                        Put(named, s);
                        Add(mOut, next, named);
                        Control rest = next;
                        rest.unnamed = false;
                        Add(mOut, rest, named);
                    }
                }
                break;
            }
            case MessageId::AlreadyRemoved:
                if (known == nullptr || !known->sure) {
                    Table& gone = Scratch(t);
                    Erase(gone, id);
                    Add(mOut, With(c, Pc::Eval), gone);
                }
                break;
            case MessageId::SessionNotFound:
                if (known == nullptr || !known->sure) {
                    Table& gone = Scratch(t);
                    Erase(gone, id);
                    Add(mOut, With(c, Pc::Idle), gone);
                }
                break;
            case MessageId::RateUpdated: {
                if (!c.class2) return;
                if (known != nullptr) {
                    Table& updated = Scratch(t);
                    Session* s = Find(updated, id);
                    s->sure = true;
                    s->rate = Rate::Printed(line.fps);
                    Add(mOut, With(c, Pc::Eval), updated);
                } else if (Unnamed(c)) {
                    Table& named = Scratch(t);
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
        for (const Session& s : t) {
            Table& gone = Scratch(t);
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
                Table& updated = Scratch(t);
                Session* u = Find(updated, s.id);
                u->sure = true;
                u->rate = Rate::Any();
                Quiet(With(c, Pc::Eval), updated);
            }
            if (c.unnamed) Quiet(With(c, Pc::Eval), t);
        }
    }

    void AfterRemoval(const Control& c, const Table& t, uint8_t boost) {
        if (boost & kNoBoost) Quiet(With(c, Pc::Eval), t);
        if (boost & kBoost) Quiet(With(c, Pc::Idle), t);
    }

    // Whether the session the line names may be one of the unnamed ones: a session shown absent
    // comes back only by an enrolment, whose line class 1 shows.
    bool Unnamed(const Control& c) const { return c.unnamed && !(mShownAbsent && c.class1); }

    const Message* mLine;
    StateSet& mOut;
    std::vector<Control>* mChanged;
    bool mShownAbsent;
    bool mOwnLevel;
};

std::string HexText(int64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), value < 0 ? "%lld" : "0x%llx", static_cast<long long>(value));
    return text;
}

std::string RateText(const Rate& rate) {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : " or ") + part; };
    if (rate.unreported && !(rate.finite && rate.lo == -HUGE_VAL)) add("no rate yet");
    if (rate.finite) {
        if (rate.lo == -HUGE_VAL) {
            add("any rate");
        } else {
            // Printed as the log prints a rate (a float's widest %f fits in 48 characters).
            char lo[64], hi[64];
            std::snprintf(lo, sizeof(lo), "%.6f", rate.lo);
            std::snprintf(hi, sizeof(hi), "%.6f", rate.hi);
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
// visible, and whether the session it names may be enrolled. Those control parts are few, so a
// set of them is a bitset and a closure at most one walk over them.
namespace contract {

enum class At : uint8_t { NotCreated, Binding, Idle, EndHint, Enrolled };  // Enrolled: right after "Enrolling"
enum class HintOf : uint8_t { None, Low, Uhd, Other };

HintOf ClassOfHint(int64_t value) {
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
void SilentSteps(const Part& p, Add&& add) {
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

bool HandleFits(Handle handle, int64_t printed) {
    return handle == Handle::Positive ? printed > 0 : handle == Handle::Zero ? printed == 0 : printed < 0;
}

// The parts that writing the line from p leads to, each with what it stands for; mayBeEnrolled:
// whether the session the line names may be in the table (with class 1 visible).
template <typename Add>
void LineSteps(const Part& p, const Message& m, bool mayBeEnrolled, Add&& add) {
    const int debugClass = DebugClassOf(m.id);
    if ((debugClass == 1 && !p.class1) || (debugClass == 2 && !p.class2)) return;
    Part n = p;
    if (p.at == At::Binding) {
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
        n.at = At::Idle;
        add(n, 0);
        return;
    }
    if (p.at == At::EndHint) {
        if (m.id == MessageId::EndHintAnswered && m.number >= 0) {
            n.at = At::Idle;
            add(n, 0);
        }
        return;
    }
    if (p.at == At::Enrolled) {  // the boost of a session enrolled with the boost flag
        if (m.id == MessageId::BoostTaken || (m.id == MessageId::BoostRefused && p.bind >= Bind::LockAcq)) {
            n.at = At::Idle;
            add(n, 0);
        }
        return;
    }
    if (p.at != At::Idle) return;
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
std::string CallNames(const std::vector<uint16_t>& ways, const Message& line) {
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
std::string Explanation(const std::vector<uint16_t>& ways, const Message& line, int64_t pid) {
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
        mWays.clear();
        // Only a direct call takes a lock or applies a hint the policy never applies.
        for (size_t i = 0; i < kParts; ++i)
            if (mParts.Has(i) && Part::Of(i).hint == HintOf::Other) AddWay(static_cast<uint16_t>(i), Way{kCallEarlier, 0});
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
        mWays.clear();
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
    void Agreed() { mWays.clear(); }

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
                                         "\" here; " + Describe();
            UnseenStart();
            Step again;
            if (!StepFrom(line, true, again)) UnseenStart();  // no state at all writes it
        }
        if (line.id == MessageId::Enrolling || line.id == MessageId::RateUpdated) mSessions.Enrolled(id, mLine);
        if (line.id == MessageId::AlreadyRemoved || line.id == MessageId::SessionNotFound) mSessions.Gone(id, mLine);
        return step;
    }

  public:
    // What the parts allow, for a contradiction's explanation.
    std::string Describe() const {
        std::set<std::string> hints, handles, binds;
        static const char* const kHints[] = {"none", "0x1502", "0x1505", "another id"};
        static const char* const kHandles[] = {"0", "positive", "negative"};
        static const char* const kBinds[] = {"nothing bound", "perf_lock_acq only", "perf_lock_acq and perf_lock_rel",
                                             "every entry point"};
        mParts.ForEach([&](size_t i) {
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
        return "the hint in force can only be " + list(hints) + ", the lock handle " + list(handles) +
               ", the client " + list(binds);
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
        if (mWays.empty()) {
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
        if (slot != nullptr && mWays.empty() && step.withoutCall && step.ways.empty()) {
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
               uint32_t{m.id == MessageId::LockTaken && m.text2 == message::kLockTakenAcquired} << 12 | uint32_t{mayBeEnrolled} << 13;
    }

    bool Walk(const Message& line, bool mayBeEnrolled, Step& step) {
        static thread_local std::vector<uint16_t> work;
        static thread_local std::vector<Way> ways(kParts);
        PartSet closure = mParts;
        work.clear();
        mParts.ForEach([&](size_t i) {
            ways[i] = WayTo(static_cast<uint16_t>(i));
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
        mWays.clear();
        next.ForEach([&](size_t i) {
            if (nextWays[i].calls != 0) AddWay(static_cast<uint16_t>(i), nextWays[i]);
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

    Way WayTo(uint16_t part) const {
        for (const WayGroup& group : mWays)
            if (group.parts.Has(part)) return group.way;
        return Way{};
    }

    void AddWay(uint16_t part, const Way& way) {
        for (WayGroup& group : mWays)
            if (group.way.calls == way.calls && group.way.since == way.since) {
                group.parts.Set(part);
                return;
            }
        if (mWays.size() >= kMaxWayGroups) {
            // Bounded: the same calls from different lines are told as from the earliest.
            for (WayGroup& group : mWays)
                if (group.way.calls == way.calls) {
                    group.way.since = std::min(group.way.since, way.since);
                    group.parts.Set(part);
                    return;
                }
        }
        mWays.push_back({way, PartSet{}});
        mWays.back().parts.Set(part);
    }

    // The ways with calls to the parts that have one, by part; every other part is reached
    // without a call since the last note.
    // Grouped by what they stand for and since when: a process keeps a few sets of parts, not a
    // way per part (a capture has a process per run, and each keeps its own).
    struct WayGroup {
        Way way;
        PartSet parts;
    };
    static constexpr size_t kMaxWayGroups = 16;
    std::vector<WayGroup> mWays;
    uint64_t mLastLine = 0;
    uint64_t mLine = 0;  // the line being taken
    PartSet mParts;
    Sessions mSessions;
    bool mClass1Seen = false, mClass2Seen = false;
};

}  // namespace contract

}  // namespace

// The kept states of one process, and what the explanation of a contradiction needs.
class ProcessCheck {
  public:
    // besideContract: the rates' part of the check against the whole contract, which decides the
    // rest; a direct call it cannot follow makes it start again from the unknown, and a new
    // process in the pid may have a log-level word of its own.
    explicit ProcessCheck(int64_t pid, bool besideContract = false) : mPid(pid), mBesideContract(besideContract) {
        UnseenStart();
    }

    // Every state the controller can be in when the capture (or a contradiction) leaves it unknown.
    void UnseenStart() {
        Forget();
        mSuspended = false;
        mUnseen = true;
        mShownAbsent.clear();
        // The same for every process that has shown the same classes: built once, then copied.
        static thread_local std::map<int, StateSet> starts;
        const int facts = Facts();
        const auto known = starts.find(facts);
        if (known != starts.end()) {
            mStates = known->second;
            return;
        }
        mStates.clear();
        for (bool class1 : {false, true})
            for (bool class2 : {false, true}) {
                if (((facts & 1) != 0 && !class1) || ((facts & 2) != 0 && !class2)) continue;
                Control c;
                c.class1 = class1;
                c.class2 = class2;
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
        starts.emplace(facts, mStates);
    }

    // What the rates allow is unknown from after line on (a direct call the contract's part noted,
    // or a contradiction).
    // newProcess: the line may be a new process's in the pid, whose log-level word is its own:
    // then nothing is known of the classes either, and the rates are held against the lines
    // again from the next instance (an unseen start with every class possible is costly to step).
    void Restart(uint64_t line, bool newProcess) {
        if (mSuspended) return;
        if (newProcess) {
            Suspend();
            return;
        }
        UnseenStart();
        mKnownSince = line;
    }
    // Nothing is checked until the next instance: the states are given up, and their memory.
    void Suspend() {
        mSuspended = true;
        DropRemembered();
        StateSet().swap(mStates);
        Forget();
    }

    // The line after which the kept states started from the unknown or a creation (0: the capture's start).
    uint64_t KnownSince() const { return mKnownSince; }

    // A new instance: empty table, nothing held, class 2 visible (its first message was seen).
    void Created(uint64_t line) {
        mKnownSince = line;
        mCredit = kMostCredit;
        mOverWork = false;
        Forget();
        mStates.clear();
        mUnseen = false;
        mSuspended = false;
        mCreatedAt = line;
        mBindingLine = 0;
        mDropped.clear();
        mShownAbsent.clear();
        // The new instance may be a new process in the pid, with a log-level word of its own.
        mClass1Seen = false;
        mClass2Seen = true;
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

    struct Finding {
        std::optional<std::string> contradiction;  // why no kept state can write the line
        std::optional<std::string> note;           // a direct call: why the check stops here
        const char* call = nullptr;
        std::string what;  // what the line shows of the call, for the verdict
    };

    bool Suspended() const { return mSuspended; }

    Finding Consume(uint64_t lineNumber, const Message& line) {
        Finding finding;
        if (line.id == MessageId::PerfHintInit) {
            Created(lineNumber);
            return finding;
        }
        // The log-level word stays the same: a class seen once is visible for the whole process.
        if (DebugClassOf(line.id) == 1) mClass1Seen = true;
        if (DebugClassOf(line.id) == 2) mClass2Seen = true;
        if (line.id == MessageId::AllocFailed || mSuspended) return finding;
        if (mBesideContract) {
            // Beside the contract the rates are held against the lines only as far as a bound on
            // the work allows: a process whose states stay costly to step is not held against
            // them until its next instance (which only makes the check say less).
            mWork = 0;
            Finding stepped = Step(lineNumber, line);
            mCredit = std::min(kMostCredit, mCredit + kCreditPerLine - static_cast<int64_t>(mWork));
            if (mCredit < 0) {
                Suspend();
                mOverWork = true;
            }
            return stepped;
        }
        return Step(lineNumber, line);
    }

    // Whether the rates stopped being held against the lines for the work they cost, since the
    // last creation.
    bool OverWork() const { return mOverWork; }

  private:
    Finding Step(uint64_t lineNumber, const Message& line) {
        Finding finding;
        switch (line.id) {
            case MessageId::PathMissing:
            case MessageId::OpenFailed:
            case MessageId::NoLockAcq:
            case MessageId::NoLockRel:
            case MessageId::NoHint:
                mBindingLine = lineNumber;
                mBindingText = FormatOf(line.id);
                break;
            default:
                break;
        }
        if (DirectCall(line, finding)) {
            if (mBesideContract) {
                // The contract's part names the call; what the rates allow after it is unknown.
                Restart(lineNumber, false);
                return Finding{};
            }
            Suspend();
            *finding.note += ", not the observers the check assumes; pid " + std::to_string(mPid) +
                            " is not checked from here until its next \"Perf Hint Init\"";
            return finding;
        }
        const bool shownAbsent = TakeShownAbsent(line);
        // A capture repeats itself: the same kept states and the same line give the same next
        // states, so each step taken is remembered by the interned set it started from.
        // A capture whose lines seldom repeat (rates that change at every update) would only
        // pay for the remembering: after a window with few steps found, it rests a while.
        // Nor does a process of a few lines (a capture may hold thousands of them).
        if (mStepsTaken < kWarmUp) ++mStepsTaken;
        const bool remember = mRestingFor == 0 && mStepsTaken >= kWarmUp;
        if (mRestingFor > 0) {
            --mRestingFor;
        } else if (remember && ++mLookups == kWindow) {
            if (mFound * 8 < kWindow) mRestingFor = kRest;
            mLookups = mFound = 0;
        }
        if (mStatesId < 0 && remember) mStatesId = Intern(mStates);
        LineKey key;
        if (mStatesId >= 0) {
            key = KeyOf(static_cast<uint32_t>(mStatesId), line, shownAbsent);
            const auto known = mTransitions.find(key);
            if (known != mTransitions.end()) {
                ++mFound;
                for (uint32_t id : known->second.dropped) mDropped[id] = {lineNumber, Describe(line)};
                mStatesId = known->second.next;
                mStatesCurrent = false;
                mUnseen = false;
                return finding;
            }
        }
        if (!mStatesCurrent) {
            mStates = mInterned[static_cast<size_t>(mStatesId)];
            mStatesCurrent = true;
        }
        // Scratch kept for its storage (one process is checked at a time).
        static thread_local StateSet closure, next;
        closure.FindDirectly();
        next.FindDirectly();
        closure.clear();
        next.clear();
        if (!Close(closure)) {
            UnseenStart();
            Close(closure);
        }
        for (const auto& [control, table] : closure) {
            Stepper stepper(&line, next, nullptr, shownAbsent, mBesideContract);
            stepper.Run(control, table);
        }
        mWork += closure.size();
        if (next.empty()) {
            finding.contradiction = Explain(lineNumber, line, closure);
            UnseenStart();
            mKnownSince = lineNumber;
            // Start again from here: the line itself is taken as possible.
            StateSet restart;
            Close(restart);
            for (const auto& [control, table] : restart) {
                Stepper stepper(&line, mStates, nullptr, shownAbsent, mBesideContract);
                stepper.Run(control, table);
            }
            if (mStates.empty()) UnseenStart();  // no state at all writes it: keep going without it
            Forget();
            return finding;
        }
        Transition step;
        step.dropped = NoteDropped(lineNumber, line, closure, next);
        mStates.swap(next);
        mStates.Trim();
        mUnseen = false;
        if (!remember || mStatesId < 0) {
            Forget();
            return finding;
        }
        step.next = Intern(mStates);
        // Remembered only while the set it started from is still interned.
        if (mInternEpoch == key.epoch) mTransitions.emplace(key, std::move(step));
        mStatesId = step.next;
        mStatesCurrent = true;
        return finding;
    }

    const StateSet& Current() const {
        return mStatesId >= 0 && !mStatesCurrent ? mInterned[static_cast<size_t>(mStatesId)] : mStates;
    }

  private:
    // Whether the session the line enrols or updates was shown absent by an earlier line and not
    // enrolled or updated since; the line's own news is kept for the lines after it.
    bool TakeShownAbsent(const Message& line) {
        const uint32_t id = static_cast<uint32_t>(line.number);
        switch (line.id) {
            case MessageId::Enrolling:
            case MessageId::RateUpdated:
                return mShownAbsent.erase(id) != 0;
            case MessageId::AlreadyRemoved:
            case MessageId::SessionNotFound:
                // Bounded: forgetting what lines showed only makes the check less exact.
                if (mShownAbsent.size() >= kMaxShownAbsent) mShownAbsent.clear();
                mShownAbsent.insert(id);
                return false;
            default:
                return false;
        }
    }

    static bool IsLockOpcode(int64_t value) {
        return std::find(rules::kPerfLockOpcodeByKind.begin(), rules::kPerfLockOpcodeByKind.end(), value) !=
               rules::kPerfLockOpcodeByKind.end();
    }

    // Whether only a direct call of an actuator writes the line; finding then says which and why.
    static bool DirectCall(const Message& line, Finding& finding) {
        const bool policyHint = line.number == kHintLowFps || line.number == kHintUhdHighFps;
        if (const char* direct = DirectOnly(line.id)) {
            finding.call = direct;
            finding.what = std::string("a direct call of ") + direct;
            finding.note = std::string("only a direct call of ") + direct + " writes this";
        } else if (line.id == MessageId::Released && IsLockOpcode(line.number)) {
            // Releasing a lock opcode proves a lock taken by acquire(), even when its line was hidden.
            finding.call = "acquire()";
            finding.what = "a lock that only a direct call of acquire() takes, released";
            finding.note = "the per-kind lock " + HexText(line.number) +
                           " released: only a direct call of acquire() takes it";
        } else if (line.id == MessageId::HintSet && !policyHint) {
            finding.call = "powerHint()";
            finding.what = "a direct call of powerHint()";
            finding.note = "hint " + HexText(line.number) +
                           " applied: the policy applies only 0x1502 and 0x1505, so only a direct call of powerHint() "
                           "applies it";
        } else if (line.id == MessageId::Released && !policyHint && line.number != kNoHint) {
            finding.call = "powerHint()";
            finding.what = "a hint that only a direct call of powerHint() applies, released";
            finding.note = "hint " + HexText(line.number) +
                           " released: the policy applies only 0x1502 and 0x1505, so only a direct call of powerHint() "
                           "applied it";
        } else {
            return false;
        }
        return true;
    }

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
            const int facts = Facts() | int{mBesideContract} << 2;
            auto it = unseenClosures.find(facts);
            if (it == unseenClosures.end()) {
                StateSet computed;
                mUnseen = false;
                const bool done = CloseFrom(computed);
                mUnseen = true;
                if (!done) return false;
                it = unseenClosures.emplace(facts, std::move(computed)).first;
            }
            closure = it->second;
            return true;
        }
        // The closure depends on the kept states alone, and processes (or one process, a few
        // lines on) often keep equal sets while the lines differ: a few closures are remembered
        // per thread, by the hash of the set they were worked out from.
        struct Remembered {
            uint64_t hash = 0;
            bool used = false, besideContract = false;
            StateSet from, closure;
        };
        static thread_local std::vector<Remembered> remembered(kClosuresRemembered);
        const uint64_t hash = HashOf(mStates) ^ uint64_t{mBesideContract};
        Remembered& slot = remembered[(hash ^ hash >> 29) % kClosuresRemembered];
        if (slot.used && slot.hash == hash && slot.besideContract == mBesideContract && slot.from == mStates) {
            closure = slot.closure;
            return true;
        }
        if (!CloseFrom(closure)) return false;
        slot.hash = hash;
        slot.used = true;
        slot.besideContract = mBesideContract;
        slot.from = mStates;
        slot.closure = closure;
        return true;
    }

    bool CloseFrom(StateSet& closure) {
        closure = mStates;
        // A queue of control parts in the order found, each at most once in it at a time; the
        // scratch containers keep their storage from line to line.
        // Shared by every process (one closure runs at a time), so that many pids cost no more.
        static thread_local std::vector<Control> work;
        static thread_local std::vector<uint8_t> queued;
        static thread_local Table stepTable;
        static thread_local std::vector<Control> changed;
        if (queued.empty()) queued.assign(size_t{1} << 15, 0);
        work.clear();
        for (const auto& entry : closure) {
            work.push_back(entry.first);
            queued[entry.first.Key()] = 1;
        }
        size_t steps = 0, head = 0;
        bool done = true;
        while (head < work.size()) {
            if (++steps > kMaxClosureSteps) {
                done = false;
                break;
            }
            const Control control = work[head++];
            queued[control.Key()] = 0;
            const StateSet::Entry* entry = closure.find(control);
            // A copy: the steps join into the closure, which may move its tables.
            stepTable.assign(entry->second.begin(), entry->second.end());
            changed.clear();
            Stepper stepper(nullptr, closure, &changed, false, mBesideContract);
            stepper.Run(control, stepTable);
            mWork += 1 + stepTable.size();
            for (const Control& used : changed) {
                if (!queued[used.Key()]) {
                    queued[used.Key()] = 1;
                    work.push_back(used);
                }
            }
            // Compact the queue now and then so that it does not grow with the steps.
            if (head > 4096 && head * 2 > work.size()) {
                work.erase(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
        }
        for (size_t i = head; i < work.size(); ++i) queued[work[i].Key()] = 0;
        return done;
    }

    // Sessions that some state before the line had and none after it: the line is why they must
    // have gone, which a later line may contradict.
    std::vector<uint32_t> NoteDropped(uint64_t lineNumber, const Message& line, const StateSet& before,
                                      const StateSet& after) {
        std::set<uint32_t> had, has;
        for (const auto& [c, t] : before)
            for (const Session& s : t) had.insert(s.id);
        for (const auto& [c, t] : after)
            for (const Session& s : t) has.insert(s.id);
        std::vector<uint32_t> dropped;
        for (uint32_t id : had)
            if (has.count(id) == 0 && !(IsAbout(line, id))) {
                mDropped[id] = {lineNumber, Describe(line)};
                dropped.push_back(id);
            }
        return dropped;
    }

    // What a step depends on: the interned set it starts from and what the check reads of the line.
    struct LineKey {
        uint32_t states = 0;
        uint32_t epoch = 0;
        MessageId id = MessageId::PerfHintInit;
        int priority = 0;
        int64_t number = 0;
        uint64_t fpsBits = 0;
        bool shownAbsent = false;
        bool operator==(const LineKey& other) const {
            return states == other.states && epoch == other.epoch && id == other.id && priority == other.priority &&
                   number == other.number && fpsBits == other.fpsBits && shownAbsent == other.shownAbsent;
        }
    };
    struct LineKeyHash {
        size_t operator()(const LineKey& key) const {
            uint64_t h = key.states * 0x9E3779B97F4A7C15ull ^ key.epoch;
            h = (h ^ static_cast<uint64_t>(key.id)) * 0x100000001B3ull;
            h = (h ^ static_cast<uint64_t>(key.priority)) * 0x100000001B3ull;
            h = (h ^ static_cast<uint64_t>(key.number)) * 0x9E3779B97F4A7C15ull;
            h = (h ^ key.fpsBits ^ uint64_t{key.shownAbsent} << 63) * 0x9E3779B97F4A7C15ull;
            return static_cast<size_t>(h ^ (h >> 29));
        }
    };
    struct Transition {
        uint32_t next = 0;
        std::vector<uint32_t> dropped;
    };

    LineKey KeyOf(uint32_t states, const Message& line, bool shownAbsent) const {
        LineKey key;
        key.shownAbsent = shownAbsent;
        key.states = states;
        key.epoch = mInternEpoch;
        key.id = line.id;
        key.priority = line.priority;
        key.number = line.number;
        if (line.id == MessageId::RateUpdated) std::memcpy(&key.fpsBits, &line.fps, sizeof(key.fpsBits));
        return key;
    }

    static uint64_t HashOf(const StateSet& states) {
        uint64_t h = 0xCBF29CE484222325ull;
        auto mix = [&h](uint64_t value) { h = (h ^ value) * 0x100000001B3ull; };
        for (const auto& [control, table] : states) {
            mix(control.Key() | uint64_t{control.then == kNoHint} << 32);
            mix(static_cast<uint64_t>(static_cast<uint32_t>(control.hint)) << 32 |
                static_cast<uint32_t>(control.then));
            for (const Session& s : table) {
                mix(uint64_t{s.id} << 32 | uint64_t{s.sure} << 24 | uint64_t{s.kinds} << 16 | uint64_t{s.sizes} << 8 |
                    s.boost);
                uint64_t lo = 0, hi = 0;
                std::memcpy(&lo, &s.rate.lo, sizeof(lo));
                std::memcpy(&hi, &s.rate.hi, sizeof(hi));
                mix(lo);
                mix(hi);
                mix(uint64_t{s.rate.unreported} | uint64_t{s.rate.nonFinite} << 1 | uint64_t{s.rate.finite} << 2);
            }
            mix(table.size());
        }
        return h;
    }

    // The id of a set equal to states, kept apart from the live one. The store is bounded: when
    // it is full it starts again (a new epoch), so memory stays flat whatever the capture.
    uint32_t Intern(const StateSet& states) {
        const uint64_t hash = HashOf(states);
        const auto range = mInternIndex.equal_range(hash);
        for (auto it = range.first; it != range.second; ++it)
            if (mInterned[it->second] == states) return it->second;
        if (mInterned.size() >= kMaxInterned) {
            mInterned.clear();
            mInternIndex.clear();
            mTransitions.clear();
            ++mInternEpoch;
        }
        mInterned.push_back(states);
        const uint32_t id = static_cast<uint32_t>(mInterned.size() - 1);
        mInternIndex.emplace(hash, id);
        return id;
    }

    // The live set changed other than by a step: no interned set stands for it yet.
    void Forget() {
        mStatesId = -1;
        mStatesCurrent = true;
    }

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
        for (const auto& [c, t] : closure) hints.insert(c.hint);
        const int debugClass = DebugClassOf(line.id);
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
                if (!clientCanApply)
                    return "hint " + HexText(line.number) + " applied, but " +
                           (mBindingLine != 0 ? "the client is not bound since line " + std::to_string(mBindingLine) +
                                                        " (\"" + mBindingText + "\")"
                                              : std::string("the client is not bound")) +
                           ", so no hint can be applied whatever the sessions' rates";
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
                for (int32_t hint : hints) inForce += (inForce.empty() ? "" : " or ") + (hint == kNoHint ? "none" : HexText(hint));
                return "hint " + HexText(line.number) + " released, but the hint in force can only be " + inForce +
                       ", or the policy does not release it here; " + TableText(closure);
            }
            case MessageId::RateUpdated: {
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
    size_t MostSessionsKept() const {
        size_t most = 0;
        for (const auto& [c, t] : Current()) most = std::max(most, t.size());
        return most;
    }

    size_t SetsRemembered() const { return mInterned.size(); }

    // Gives up the steps remembered (a cache: they are computed again when needed), keeping the
    // states the process is in.
    void DropRemembered() {
        if (mInterned.empty()) return;
        if (mStatesId >= 0 && !mStatesCurrent) mStates = mInterned[static_cast<size_t>(mStatesId)];
        Forget();
        std::vector<StateSet>().swap(mInterned);
        decltype(mInternIndex)().swap(mInternIndex);
        decltype(mTransitions)().swap(mTransitions);
        ++mInternEpoch;
    }

  private:
    // With the contract deciding, the classes an old instance showed say nothing of a new process
    // in the pid, which may have a log-level word of its own.
    int Facts() const { return int{mClass1Seen} | int{mClass2Seen} << 1; }

    int64_t mPid;
    bool mBesideContract;
    uint64_t mKnownSince = 0;
    // The work bound beside the contract, in steps of one control part's table: credit earned per
    // line and spent on the steps, kept up to a most.
    static constexpr int64_t kCreditPerLine = 64, kMostCredit = 1 << 13;
    int64_t mCredit = kMostCredit;
    size_t mWork = 0;
    bool mOverWork = false;
    StateSet mStates;
    // mStates stands for mInterned[mStatesId] when mStatesId >= 0; it is the live copy only when
    // mStatesCurrent (a remembered step moves the id alone).
    int64_t mStatesId = -1;
    bool mStatesCurrent = true;
    static constexpr size_t kMaxInterned = 512;
    std::vector<StateSet> mInterned;
    std::unordered_multimap<uint64_t, uint32_t> mInternIndex;
    std::unordered_map<LineKey, Transition, LineKeyHash> mTransitions;
    uint32_t mInternEpoch = 0;
    static constexpr uint32_t kWindow = 256, kRest = 4096, kWarmUp = 32;
    uint32_t mLookups = 0, mFound = 0, mRestingFor = 0, mStepsTaken = 0;
    bool mSuspended = false;
    bool mUnseen = false;  // mStates is the unseen start as UnseenStart made it
    bool mClass1Seen = false, mClass2Seen = false;
    uint64_t mCreatedAt = 0;
    uint64_t mBindingLine = 0;  // the last failed binding of the process, for the explanation
    std::string mBindingText;
    std::map<uint32_t, std::pair<uint64_t, std::string>> mDropped;
    static constexpr size_t kMaxShownAbsent = 1024;
    std::set<uint32_t> mShownAbsent;  // sessions a line showed absent, not enrolled or updated since
};

// One process under the contract: its control parts, which decide, and what the rates allow of
// the ways through the observers' own operations.
class ContractProcess {
  public:
    explicit ContractProcess(int64_t pid) : rates(pid, true) {}
    contract::ContractCheck check;
    ProcessCheck rates;
};

namespace {

// The direct calls that may write the line where the sessions' rates call for no such line: the
// operation that writes it, or an evaluation where the observers run none.
const char* CallsAgainstTheRates(MessageId id) {
    switch (id) {
        case MessageId::HintSet:
        case MessageId::HintFailed:
        case MessageId::HintBlocked:
            return "powerHint() or PowerHintEvaluator()";
        case MessageId::Released:
        case MessageId::ReleaseFailed:
        case MessageId::EndHintAnswered:
            return "release() or PowerHintEvaluator()";
        default:
            return "powerHint(), release() or PowerHintEvaluator()";
    }
}

}  // namespace

PolicyCheck::PolicyCheck(CheckMode mode) : mMode(mode) {}
PolicyCheck::~PolicyCheck() = default;

std::string FindingPlace(const std::string& capture, uint64_t line, bool packet) {
    return cli::Printable(capture) + (packet ? ":packet " : ":") + std::to_string(line);
}

void PolicyCheck::StartCapture(const std::string& capture) {
    mCapture = capture;
    mPackets = false;
    mProcesses.clear();
    mContracts.clear();
    mRecent.clear();
    mOpenUnchecked.clear();
}

void PolicyCheck::Resume(int64_t pid, uint64_t line, bool byRestart) {
    auto open = mOpenUnchecked.find(pid);
    if (open == mOpenUnchecked.end()) return;
    mUnchecked[open->second].resumed = line;
    mUnchecked[open->second].byRestart = byRestart;
    mOpenUnchecked.erase(open);
}

void PolicyCheck::OnRestart(uint64_t line) {
    // What the old boot's instances did says nothing of the new boot's, whatever their pids.
    mProcesses.clear();
    mContracts.clear();
    mRecent.clear();
    while (!mOpenUnchecked.empty()) Resume(mOpenUnchecked.begin()->first, line, true);
}

void PolicyCheck::OnMessage(uint64_t line, int64_t pid, const Message& message) {
    if (mMode == CheckMode::Contract) {
        OnContractMessage(line, pid, message);
        return;
    }
    auto& process = mProcesses[pid];
    if (!process) process = std::make_unique<ProcessCheck>(pid);
    Touch(pid);
    if (message.id == MessageId::PerfHintInit && process->Suspended()) Resume(pid, line, false);
    ProcessCheck::Finding finding = process->Consume(line, message);
    if (finding.contradiction) {
        mContradictions.push_back({mCapture, line, *finding.contradiction, pid, mPackets});
        mOrder.push_back(false);
        if (mListener) mListener->OnContradiction(mContradictions.back());
    }
    if (finding.note) {
        mNotes.push_back({mCapture, line, pid, *finding.note, finding.call, mPackets});
        mOrder.push_back(true);
        mOpenUnchecked[pid] = mUnchecked.size();
        mUnchecked.push_back({mCapture, pid, line, finding.call, finding.what, 0, false, mPackets});
        if (mListener) mListener->OnNote(mNotes.back());
    }
}

void PolicyCheck::OnContractMessage(uint64_t line, int64_t pid, const Message& message) {
    auto& process = mContracts[pid];
    if (!process) process = std::make_unique<ContractProcess>(pid);
    Touch(pid);
    const contract::ContractCheck::Step step = process->check.Consume(line, message);
    if (!step.explained) {
        process->rates.Restart(line, true);
        mContradictions.push_back({mCapture, line, step.why, pid, mPackets});
        mOrder.push_back(false);
        if (mListener) mListener->OnContradiction(mContradictions.back());
        return;
    }
    const char* unit = mPackets ? "packets " : "lines ";
    if (step.withoutCall) {
        // A way through the observers' own operations explains it, if the rates allow that way.
        const uint64_t since = process->rates.KnownSince();
        const bool overWork = process->rates.OverWork();
        const ProcessCheck::Finding finding = process->rates.Consume(line, message);
        mRatesOverWork += !overWork && process->rates.OverWork();
        if (!finding.contradiction) return;
        const char* calls = CallsAgainstTheRates(message.id);
        const std::string where = since != 0 ? std::string(" between ") + unit + std::to_string(since) + " and " +
                                                       std::to_string(line)
                                             : std::string(" before ") + (mPackets ? "packet " : "line ") +
                                                       std::to_string(line);
        AddNote({mCapture, line, pid, "explained only by a direct call of " + std::string(calls) + where + ": " +
                                              *finding.contradiction,
                 std::string(calls).substr(0, std::string(calls).find_first_of(" ,")), mPackets});
        return;
    }
    process->rates.Restart(line, std::any_of(step.ways.begin(), step.ways.end(), [](uint16_t way) {
                               return (way & contract::kNewProcess) != 0;
                           }));
    process->check.Agreed();
    const bool earlier = std::any_of(step.ways.begin(), step.ways.end(),
                                     [](uint16_t way) { return (way & contract::kCallEarlier) != 0; });
    const std::string where = earlier ? std::string(" before the capture")
                              : step.since != 0 ? std::string(" between ") + unit + std::to_string(step.since) +
                                                          " and " + std::to_string(line)
                                                : std::string(" before ") + (mPackets ? "packet " : "line ") +
                                                          std::to_string(line);
    const std::string call = contract::CallNames(step.ways, message);
    const std::string text = "explained only by " + contract::Explanation(step.ways, message, pid) + where;
    AddNote({mCapture, line, pid, text, call, mPackets});
}

void PolicyCheck::AddNote(const Note& note) {
    if (mListener) mListener->OnNote(note);
    // Kept for the verdict up to a bound: code that calls the controller directly writes a note
    // every few lines, and a capture may hold millions.
    if (mNotes.size() >= kNotesKept) {
        ++mNotesNotKept;
        return;
    }
    mNotes.push_back(note);
    mOrder.push_back(true);
}

// Only the processes that wrote last keep the steps they remembered: a capture of many short-lived
// processes would otherwise keep every one's, and its memory grow with the capture.
void PolicyCheck::Touch(int64_t pid) {
    if (!mRecent.empty() && mRecent.front() == pid) return;
    const auto at = std::find(mRecent.begin(), mRecent.end(), pid);
    if (at != mRecent.end()) mRecent.erase(at);
    mRecent.insert(mRecent.begin(), pid);
    if (mRecent.size() <= kRememberingProcesses) return;
    const auto oldest = mProcesses.find(mRecent.back());
    if (oldest != mProcesses.end()) oldest->second->DropRemembered();
    const auto contract = mContracts.find(mRecent.back());
    if (contract != mContracts.end()) contract->second->rates.DropRemembered();
    mRecent.pop_back();
}

size_t PolicyCheck::SetsRemembered() const {
    size_t sets = 0;
    for (const auto& [pid, process] : mProcesses) sets += process->SetsRemembered();
    for (const auto& [pid, process] : mContracts) sets += process->rates.SetsRemembered();
    return sets;
}

size_t PolicyCheck::MostSessionsKept() const {
    size_t most = 0;
    for (const auto& [pid, process] : mProcesses) most = std::max(most, process->MostSessionsKept());
    for (const auto& [pid, process] : mContracts) most = std::max(most, process->rates.MostSessionsKept());
    return most;
}

void PolicyCheck::Print(std::ostream& out) const {
    size_t contradiction = 0, note = 0;
    for (bool isNote : mOrder) {
        if (isNote) {
            const Note& n = mNotes[note++];
            out << FindingPlace(n.capture, n.line, n.packet) << ": note: " << cli::Printable(n.text) << "\n";
        } else {
            const Contradiction& c = mContradictions[contradiction++];
            out << FindingPlace(c.capture, c.line, c.packet) << ": " << cli::Printable(c.why) << "\n";
        }
    }
    if (mNotesNotKept != 0)
        out << "check: " << mNotesNotKept << " more note" << (mNotesNotKept == 1 ? "" : "s")
            << ", shown where their lines are, not repeated here\n";
    if (mMode == CheckMode::ObserversOnly)
        out << "check: assumes the controller is driven through its observers only, the log-level word stays the "
               "same during the capture, and no line of the controller was lost inside it\n";
    else
        out << "check: allows a direct call of any of the controller's operations at any point; assumes the "
               "log-level word stays the same in a process instance, and no line of the controller was lost "
               "inside the capture\n";
    if (mRatesOverWork != 0)
        out << "check: the sessions' rates were not held against the lines of " << mRatesOverWork
            << " process instance" << (mRatesOverWork == 1 ? "" : "s") << " past a bound on their work\n";
    for (const Unchecked& u : mUnchecked) {
        const char* unit = u.packet ? "packet " : "line ";
        out << "check: pid " << u.pid << " checked up to " << unit << u.from << ": ";
        out << u.what << " at " << unit << u.from;
        out << " of " << cli::Printable(u.capture);
        if (u.resumed != 0)
            out << "; checked again from " << unit << u.resumed
                << (u.byRestart ? " (a new boot)" : " (its next \"Perf Hint Init\")");
        out << "\n";
    }
    out << Verdict() << "\n";
}

std::string PolicyCheck::Verdict() const {
    const size_t found = mContradictions.size();
    const std::string verdict = found == 0 ? "check: no contradiction"
                                           : "check: " + std::to_string(found) + (found == 1 ? " contradiction" : " contradictions");
    return mMode == CheckMode::ObserversOnly ? verdict + " (observers only)" : verdict;
}

}  // namespace vel::logcat
