#include "ObserverClosure.h"

#include <map>
#include <utility>
#include <vector>

#include "ObserverSteps.h"

namespace vel::logcat::check {

namespace {

// The states with every silent step taken from states, to a fixpoint.
bool CloseFrom(const StateSet& states, bool ownLevel, StateSet& closure, size_t& workDone) {
    closure = states;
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
        Stepper stepper(nullptr, closure, &changed, false, ownLevel);
        stepper.Run(control, stepTable);
        workDone += 1 + stepTable.size();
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

// The unseen start is the same for every process that has shown the same classes, so its closure
// is worked out once; what it costs a line is the copy, one step a state.
bool CloseUnseen(const StateSet& states, int key, StateSet& closure, size_t& work) {
    static thread_local std::map<int, StateSet> unseenClosures;
    auto it = unseenClosures.find(key);
    if (it == unseenClosures.end()) {
        StateSet computed;
        size_t cost = 0;
        if (!CloseFrom(states, (key & 4) != 0, computed, cost)) {
            work += cost;
            return false;
        }
        it = unseenClosures.emplace(key, std::move(computed)).first;
    }
    closure = it->second;
    work += closure.size();
    return true;
}

}  // namespace

const StateSet& UnseenStates(int facts) {
    // The same for every process that has shown the same classes: built once, then copied.
    static thread_local std::map<int, StateSet> starts;
    const auto known = starts.find(facts);
    if (known != starts.end()) return known->second;
    StateSet states;
    for (bool class1 : {false, true})
        for (bool class2 : {false, true}) {
            if (((facts & 1) != 0 && !class1) || ((facts & 2) != 0 && !class2)) continue;
            Control c;
            c.class1 = class1;
            c.class2 = class2;
            c.pc = Pc::NotCreated;
            c.bind = Bind::None;
            states.emplace(c, Table{});
            c.pc = Pc::Binding;
            states.emplace(c, Table{});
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
                        states.emplace(c, Table{});
                    }
                    for (int32_t hint : {kNoHint, kHintLowFps, kHintUhdHighFps})
                        for (Handle handle : {Handle::Zero, Handle::Positive, Handle::Negative}) {
                            c.hint = hint;
                            c.handle = handle;
                            c.then = kNoHint;
                            for (Pc pc : {Pc::Idle, Pc::Eval, Pc::Boost}) {
                                c.pc = pc;
                                states.emplace(c, Table{});
                            }
                            c.pc = Pc::PowerHint;
                            for (int32_t then : {kHintLowFps, kHintUhdHighFps}) {
                                c.then = then;
                                states.emplace(c, Table{});
                            }
                            if (handle == Handle::Positive) {
                                c.pc = Pc::Release;
                                for (int32_t then : {kNoHint, kHintLowFps, kHintUhdHighFps}) {
                                    c.then = then;
                                    states.emplace(c, Table{});
                                }
                            }
                        }
                }
        }
    return starts.emplace(facts, std::move(states)).first->second;
}

bool Close(const StateSet& states, int unseenFacts, bool ownLevel, StateSet& closure, size_t& work) {
    if (unseenFacts >= 0) return CloseUnseen(states, unseenFacts | int{ownLevel} << 2, closure, work);
    // The closure depends on the states alone, and processes (or one process, a few lines on)
    // often keep equal sets while the lines differ: a few closures are remembered per thread, by
    // the hash of the set they were worked out from.
    struct Remembered {
        uint64_t hash = 0;
        bool used = false, ownLevel = false;
        size_t work = 0;
        StateSet from, closure;
    };
    static thread_local std::vector<Remembered> remembered(kClosuresRemembered);
    const uint64_t hash = HashOf(states) ^ uint64_t{ownLevel};
    Remembered& slot = remembered[(hash ^ hash >> 29) % kClosuresRemembered];
    if (slot.used && slot.hash == hash && slot.ownLevel == ownLevel && slot.from == states) {
        closure = slot.closure;
        work += slot.work;
        return true;
    }
    size_t cost = 0;
    const bool done = CloseFrom(states, ownLevel, closure, cost);
    work += cost;
    if (!done) return false;
    slot.hash = hash;
    slot.used = true;
    slot.ownLevel = ownLevel;
    slot.work = cost;
    slot.from = states;
    slot.closure = closure;
    return true;
}

}  // namespace vel::logcat::check
