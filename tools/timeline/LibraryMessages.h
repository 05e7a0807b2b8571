// Every message the library writes, as it passes it to the log (formats, typos included), for the
// tools that turn messages into events. A tool reading a device log matches these; the replay sees
// each message's format and compares it directly.
#pragma once

namespace vel::timeline::message {

// Written under the tag VelPerfCtrl.
constexpr char kTag[] = "VelPerfCtrl";

// Creation and binding (debug class 2 for the first and the last).
constexpr char kInit[] = "Perf Hint Init";
constexpr char kNoPath[] = "Perf library path does not exist";
constexpr char kOpenFailed[] = "Failed to open %s, Error: \"%s\"";
constexpr char kNoLockAcq[] = "Could notfind symbol \"perf_lock_acq\" in %s";
constexpr char kNoLockRel[] = "Could notfind symbol \"perf_lock_rel\" in %s";
constexpr char kNoHint[] = "Could notfind symbol \"perf_hint\" in %s";
constexpr char kBound[] = "Perf Control is enabled";

constexpr char kAllocationFailed[] = "Get: Failed to allocate VelPerfController";

// Sessions (enrolment: debug class 1; rate: class 2; the others always).
constexpr char kEnrolling[] = "PerfController: Enrolling session - %d for perfController analysis";
constexpr char kAlreadyRemoved[] = "PerfController: Session (%d) has already been removed from PerfController";
constexpr char kNoSessionEntry[] = "PerfController: Failed to find session entry %d in mSessionInfo";
constexpr char kRateUpdated[] = "PerfController: Updated session (%d) fps info to %f";

// The actuators. Successes are debug messages (lock and boost class 2, hint and release class 1);
// failures are errors, except a refused boost (class 2).
constexpr char kLockInvalidKind[] = "Perf Lock requested for invalid component kind %u.";
constexpr char kLockHeld[] = "Perf Lock has already been acquired.";
constexpr char kLockFailed[] = "Perf Lock Acquire failed.";
constexpr char kLockTaken[] = "Perf Lock %s(%#X) %s.";  // kind name, opcode, one of the two below
constexpr char kLockTakenAcquired[] = "acquired";
constexpr char kLockTakenUnbound[] = "control is not enabled";
constexpr char kBoostRefused[] = "Can't acquire perf lock for sched_boost";
constexpr char kBoostTaken[] = "Perf Lock acquired for sched_boost";
constexpr char kHintUnbound[] = "mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = %d";
constexpr char kHintFailed[] = "Failed to set Power hint";
constexpr char kHintApplied[] = "Power hint is set successfully with Hint ID - %d";
constexpr char kFailedHandleCleared[] = "Last Perf Lock Acquire failed. Resetting the Lock handle.";
constexpr char kReleaseFailed[] = "Failed to release perf lock with perf lock handle %d";
constexpr char kReleased[] = "Perf Lock is released for HintID - %d";  // mCurrentHintId before the release
constexpr char kEndHintAnswered[] = "Release hint has returned unexpected handle %d";  // the end hint got >= 0

// Every format above, for a reader that recognises the library's lines by their text.
constexpr const char* kEveryFormat[] = {
        kInit, kNoPath, kOpenFailed, kNoLockAcq, kNoLockRel, kNoHint, kBound, kAllocationFailed,
        kEnrolling, kAlreadyRemoved, kNoSessionEntry, kRateUpdated, kLockInvalidKind, kLockHeld, kLockFailed,
        kLockTaken, kBoostRefused, kBoostTaken, kHintUnbound, kHintFailed, kHintApplied, kFailedHandleCleared,
        kReleaseFailed, kReleased, kEndHintAnswered,
};

}  // namespace vel::timeline::message
