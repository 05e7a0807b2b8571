// The observers' model's abstract domain: a controller state is a control part (where the
// controller is inside an operation, the hint in force, the lock handle's sign, the binding, the
// visible debug classes, whether unnamed sessions may be enrolled) and a table of what each
// session may be; a StateSet keeps one joined table per control part. See PolicyCheck.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "ControllerState.h"

namespace vel::logcat::check {

// %f prints six decimals, rounded: the single-precision rate behind a printed p lies within half
// a unit of the sixth decimal of it (both ends included). A little more is allowed for the
// rounding of p - 0.0000005 itself in double.
constexpr double kPrintedHalfUnit = 0.5e-6 * (1.0 + 1e-9);
// Relative rounding of one single-precision addition.
constexpr double kFloatRounding = 1.0 / (1 << 24);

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

inline Session* Find(Table& table, uint32_t id) {
    auto it = std::lower_bound(table.begin(), table.end(), id, [](const Session& s, uint32_t v) { return s.id < v; });
    return it != table.end() && it->id == id ? &*it : nullptr;
}
inline const Session* Find(const Table& table, uint32_t id) { return Find(const_cast<Table&>(table), id); }

inline void Put(Table& table, const Session& session) {
    auto it = std::lower_bound(table.begin(), table.end(), session.id,
                               [](const Session& s, uint32_t v) { return s.id < v; });
    if (it != table.end() && it->id == session.id) *it = session;
    else table.insert(it, session);
}

inline void Erase(Table& table, uint32_t id) {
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
inline bool Join(Table& into, const Table& from) {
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
inline bool Add(StateSet& set, Control control, const Table& table, Control* used = nullptr) {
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

// A hash of the whole set, control parts and tables, for the caches that find a set again.
inline uint64_t HashOf(const StateSet& states) {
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

}  // namespace vel::logcat::check
