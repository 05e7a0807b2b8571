// What the check of one process remembers of the steps it took: the state sets it met, interned,
// and per set and line the set the step led to. A capture repeats itself, and the same kept states
// with the same line give the same next states, so a step met again costs a lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Messages.h"
#include "ObserverDomain.h"

namespace vel::logcat::check {

class StepMemo {
  public:
    // What a step depends on: the interned set it starts from and what the check reads of the line.
    struct Key {
        uint32_t states = 0;
        uint32_t epoch = 0;
        MessageId id = MessageId::PerfHintInit;
        int priority = 0;
        int64_t number = 0;
        uint64_t fpsBits = 0;
        bool shownAbsent = false;
        bool operator==(const Key& other) const {
            return states == other.states && epoch == other.epoch && id == other.id && priority == other.priority &&
                   number == other.number && fpsBits == other.fpsBits && shownAbsent == other.shownAbsent;
        }
    };
    // Where a step led: the interned set, the sessions the line dropped and the work it took.
    struct Transition {
        uint32_t next = 0;
        std::vector<uint32_t> dropped;
        size_t work = 0;
    };

    Key KeyOf(uint32_t states, const Message& line, bool shownAbsent) const;
    // The id of a set equal to states, kept apart from the live one. The store is bounded: when it
    // is full it starts again (a new epoch), so memory stays flat whatever the capture.
    uint32_t Intern(const StateSet& states);
    const StateSet& Interned(uint32_t id) const { return mInterned[id]; }
    const Transition* Find(const Key& key) const;
    // Remembered only while the set it started from is still interned.
    void Remember(const Key& key, Transition step);
    size_t Size() const { return mInterned.size(); }
    // Gives up everything remembered, its memory too; the ids given out stand for nothing now.
    void Clear();

  private:
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };
    static constexpr size_t kMaxInterned = 512;
    std::vector<StateSet> mInterned;
    std::unordered_multimap<uint64_t, uint32_t> mIndex;
    std::unordered_map<Key, Transition, KeyHash> mTransitions;
    uint32_t mEpoch = 0;
};

}  // namespace vel::logcat::check
