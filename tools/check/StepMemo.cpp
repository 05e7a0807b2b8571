/*
 * Turns state sets into small ids and files the outcome of a step under a key made of such an id
 * and the line. Intern gives the id KeyOf takes, Find looks the key up, and Remember stores a step
 * after a miss. Ids are positions in one store, so they hold for a single epoch only.
 */
#include "StepMemo.h"

#include <cstring>
#include <utility>

namespace vel::logcat::check {

size_t StepMemo::KeyHash::operator()(const Key& key) const {
    uint64_t h = key.states * 0x9E3779B97F4A7C15ull ^ key.epoch;
    h = (h ^ static_cast<uint64_t>(key.id)) * 0x100000001B3ull;
    h = (h ^ static_cast<uint64_t>(key.priority)) * 0x100000001B3ull;
    h = (h ^ static_cast<uint64_t>(key.number)) * 0x9E3779B97F4A7C15ull;
    h = (h ^ key.fpsBits ^ uint64_t{key.shownAbsent} << 63) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29));
}

StepMemo::Key StepMemo::KeyOf(uint32_t states, const Message& line, bool shownAbsent) const {
    Key key;
    key.shownAbsent = shownAbsent;
    key.states = states;
    key.epoch = mEpoch;
    key.id = line.id;
    key.priority = line.priority;
    key.number = line.number;
    // Comparing bits lets a NaN rate match itself, which == on floating values would not.
    if (line.id == MessageId::RateUpdated) std::memcpy(&key.fpsBits, &line.fps, sizeof(key.fpsBits));
    return key;
}

uint32_t StepMemo::Intern(const StateSet& states) {
    const uint64_t hash = HashOf(states);
    const auto range = mIndex.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it)
        if (mInterned[it->second] == states) return it->second;
    // Emptying the store hands out ids from 0 again, so the transitions that name old ids must go
    // with it.
    if (mInterned.size() >= kMaxInterned) {
        mInterned.clear();
        mIndex.clear();
        mTransitions.clear();
        ++mEpoch;
    }
    mInterned.push_back(states);
    const uint32_t id = static_cast<uint32_t>(mInterned.size() - 1);
    mIndex.emplace(hash, id);
    return id;
}

const StepMemo::Transition* StepMemo::Find(const Key& key) const {
    const auto known = mTransitions.find(key);
    return known != mTransitions.end() ? &known->second : nullptr;
}

void StepMemo::Remember(const Key& key, Transition step) {
    // An Intern since KeyOf may have restarted the store, and the key's id would then name another
    // set.
    if (mEpoch == key.epoch) mTransitions.emplace(key, std::move(step));
}

void StepMemo::Clear() {
    // Swapping frees the capacity that clear() may keep.
    std::vector<StateSet>().swap(mInterned);
    decltype(mIndex)().swap(mIndex);
    decltype(mTransitions)().swap(mTransitions);
    ++mEpoch;
}

}  // namespace vel::logcat::check
