// The observers' model's closure: a set of states with every silent step taken, to a fixpoint,
// and the unseen start, every state the controller may be in when what came before is unknown.
// Both are remembered per thread (captures are checked on several threads at once), so that the
// many processes of a capture, and the lines that repeat a set, do not pay for them again.
#pragma once

#include <cstddef>

#include "ObserverDomain.h"

namespace vel::logcat::check {

// Bound on the work of one closure; reaching it gives up the process's knowledge (sound).
constexpr size_t kMaxClosureSteps = 200000;
// Closures remembered per thread, by the state set they start from.
constexpr size_t kClosuresRemembered = 64;

// Every state at an unseen start of a process that has shown the classes in facts (bit 0: class
// 1, bit 1: class 2), which are then the only ones it may hide no more.
const StateSet& UnseenStates(int facts);

// Closes states over the silent steps into closure; false when the bound on the work was reached.
// unseenFacts: states is UnseenStates(unseenFacts), whose closure is worked out once; -1 for any
// other set. ownLevel: a new process in the pid may have a log-level word of its own (Stepper).
// work grows by the steps the closure takes, one table's each, whether it was worked out now or
// remembered (and by one a state for the unseen start's, worked out once whatever the capture):
// what a line costs is the same however warm the caches are.
bool Close(const StateSet& states, int unseenFacts, bool ownLevel, StateSet& closure, size_t& work);

}  // namespace vel::logcat::check
