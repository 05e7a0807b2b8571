// The controller's rules, written once: the numbers it sends to the performance service, the
// policy that picks a power hint, and every message it writes with its priority and debug class.
// The library's own sources use these names, so what stands here is what the library does; the
// tools include this header in place of copies of their own, and the plotter reads the constants
// the build writes from it (tools/plot/WriteRules.cpp). Plain C++17 with no dependency, so that
// any tool can include it.
//
// The tests and the session fuzzer keep literals of their own on purpose: they are the
// independent oracles these names are checked against, and must not be derived from here.
#pragma once

#include <array>
#include <cstdint>

namespace vel::rules {

// --- What the controller sends to the performance service

// Power hint ids.
inline constexpr int32_t kHintLowFps = 0x1502;        // a low total frame rate
inline constexpr int32_t kHintUhdHighFps = 0x1505;    // one 3840 x 2160 session at about 240 fps
inline constexpr int32_t kHintAfterRelease = 0x1503;  // sent after every successful release
// mCurrentHintId when nothing is in force.
inline constexpr int32_t kNoHint = -1;

// Resource opcode of the per-kind lock, indexed by component kind (0, 1, 2).
inline constexpr std::array<int32_t, 3> kPerfLockOpcodeByKind = {0x00000000, 0x41C04000, 0x41C00000};
inline constexpr int32_t kSchedBoostOpcode = 0x40C00000;
// Every lock request is one (opcode, value) pair with this value.
inline constexpr int32_t kLockValue = 1;
// Limit of the per-kind lock: it holds until released.
inline constexpr int32_t kLockLimitNone = 0;
// Limit of the scheduler boost asked for at the enrolment of a boostOnStart session.
inline constexpr uint32_t kSchedBoostLimit = 2500;

// --- The power-hint policy

// A session's frame rate before its first report. The policy's total starts here too, not at 0.
inline constexpr float kFpsUnknown = -1.0f;

// A range of the total frame rate, both ends included; not-a-number is in none.
struct FpsRange {
    float min;
    float max;
    constexpr bool Contains(float total) const { return total >= min && total <= max; }
};
// The policy's frame-rate ranges: the low one takes kHintLowFps; the high one takes
// kHintUhdHighFps when the table holds exactly one session and it is 2160p.
inline constexpr FpsRange kLowFrameRate{0.0f, 45.0f};
inline constexpr FpsRange kUhdFrameRate{216.0f, 264.0f};

// A session is 2160p when width x height is this count (either orientation).
inline constexpr uint32_t kUhdWidth = 3840;
inline constexpr uint32_t kUhdHeight = 2160;
inline constexpr uint64_t kUhdPixelCount = uint64_t{kUhdWidth} * kUhdHeight;

// A session of this component kind in the table makes every evaluation release the hint.
inline constexpr uint32_t kKindVetoingHints = 2;

// --- The log

inline constexpr char kLogTag[] = "VelPerfCtrl";

// Android log priorities as the controller writes them.
inline constexpr int kPriorityDebug = 3;
inline constexpr int kPriorityWarn = 5;
inline constexpr int kPriorityError = 6;

// Debug classes: a debug message is written only when its class bit is set in the log-level word
// and that word selects this library (bits 24 to 31 clear, or bit 24 set).
inline constexpr uint32_t kLogClass1 = 0x1;  // session enrolment, hint applied and released
inline constexpr uint32_t kLogClass2 = 0x2;  // binding, per-kind lock, boost, frame-rate updates
inline constexpr uint32_t kLogModuleBit = 0x01000000;

}  // namespace vel::rules

// Every message the controller writes, as the printf format it passes to the log (typos included).
// Each format is a named array rather than a pointer, so that the compiler checks the arguments
// at every call site of the library against it.
namespace vel::message {

// Creation and binding.
inline constexpr char kInit[] = "Perf Hint Init";
inline constexpr char kNoPath[] = "Perf library path does not exist";
inline constexpr char kOpenFailed[] = "Failed to open %s, Error: \"%s\"";  // path, loader error
inline constexpr char kNoLockAcq[] = "Could notfind symbol \"perf_lock_acq\" in %s";
inline constexpr char kNoLockRel[] = "Could notfind symbol \"perf_lock_rel\" in %s";
inline constexpr char kNoHint[] = "Could notfind symbol \"perf_hint\" in %s";
inline constexpr char kBound[] = "Perf Control is enabled";
inline constexpr char kAllocationFailed[] = "Get: Failed to allocate VelPerfController";

// Sessions.
inline constexpr char kEnrolling[] = "PerfController: Enrolling session - %d for perfController analysis";
inline constexpr char kAlreadyRemoved[] = "PerfController: Session (%d) has already been removed from PerfController";
inline constexpr char kNoSessionEntry[] = "PerfController: Failed to find session entry %d in mSessionInfo";
inline constexpr char kRateUpdated[] = "PerfController: Updated session (%d) fps info to %f";

// The actuators.
inline constexpr char kLockInvalidKind[] = "Perf Lock requested for invalid component kind %u.";
inline constexpr char kLockHeld[] = "Perf Lock has already been acquired.";
inline constexpr char kLockFailed[] = "Perf Lock Acquire failed.";
inline constexpr char kLockTaken[] = "Perf Lock %s(%#X) %s.";  // kind name, opcode, one of the two below
inline constexpr char kLockTakenAcquired[] = "acquired";
inline constexpr char kLockTakenUnbound[] = "control is not enabled";
inline constexpr char kBoostRefused[] = "Can't acquire perf lock for sched_boost";
inline constexpr char kBoostTaken[] = "Perf Lock acquired for sched_boost";
inline constexpr char kHintUnbound[] = "mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = %d";
inline constexpr char kHintFailed[] = "Failed to set Power hint";
inline constexpr char kHintApplied[] = "Power hint is set successfully with Hint ID - %d";
inline constexpr char kFailedHandleCleared[] = "Last Perf Lock Acquire failed. Resetting the Lock handle.";
inline constexpr char kReleaseFailed[] = "Failed to release perf lock with perf lock handle %d";
inline constexpr char kReleased[] = "Perf Lock is released for HintID - %d";  // mCurrentHintId before the release
inline constexpr char kEndHintAnswered[] = "Release hint has returned unexpected handle %d";  // the end hint got >= 0

// How a message is written: its format, its priority, and its debug class (0 for a warning or an
// error, which are always written).
struct Rule {
    const char* format;
    int priority;
    uint32_t debugClass;
};

// Every message above, once.
inline constexpr Rule kEvery[] = {
        {kInit, rules::kPriorityDebug, rules::kLogClass2},
        {kNoPath, rules::kPriorityError, 0},
        {kOpenFailed, rules::kPriorityError, 0},
        {kNoLockAcq, rules::kPriorityError, 0},
        {kNoLockRel, rules::kPriorityError, 0},
        {kNoHint, rules::kPriorityError, 0},
        {kBound, rules::kPriorityDebug, rules::kLogClass2},
        {kAllocationFailed, rules::kPriorityError, 0},
        {kEnrolling, rules::kPriorityDebug, rules::kLogClass1},
        {kAlreadyRemoved, rules::kPriorityWarn, 0},
        {kNoSessionEntry, rules::kPriorityError, 0},
        {kRateUpdated, rules::kPriorityDebug, rules::kLogClass2},
        {kLockInvalidKind, rules::kPriorityError, 0},
        {kLockHeld, rules::kPriorityError, 0},
        {kLockFailed, rules::kPriorityError, 0},
        {kLockTaken, rules::kPriorityDebug, rules::kLogClass2},
        {kBoostRefused, rules::kPriorityDebug, rules::kLogClass2},
        {kBoostTaken, rules::kPriorityDebug, rules::kLogClass2},
        {kHintUnbound, rules::kPriorityError, 0},
        {kHintFailed, rules::kPriorityError, 0},
        {kHintApplied, rules::kPriorityDebug, rules::kLogClass1},
        {kFailedHandleCleared, rules::kPriorityError, 0},
        {kReleaseFailed, rules::kPriorityError, 0},
        {kReleased, rules::kPriorityDebug, rules::kLogClass1},
        {kEndHintAnswered, rules::kPriorityError, 0},
};

// Whether two formats have the same text; usable in a constant expression.
constexpr bool SameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The rule of a format, found by its text (so usable in a static_assert at a call site: compilers
// do not all treat the addresses of two inline variables as constants); a format not listed gets
// priority 0.
constexpr Rule RuleOf(const char* format) {
    for (const Rule& rule : kEvery)
        if (SameText(rule.format, format)) return rule;
    return {nullptr, 0, 0};
}

}  // namespace vel::message
