// The controller's messages as the library writes them under its tag, and the recogniser that
// turns a message text back into which message it is and the values printed in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PolicyRules.h"

namespace vel::logcat {

constexpr std::string_view kLibraryTag = rules::kLogTag;

enum class MessageId {
    // creation and binding
    PerfHintInit,        // D2 "Perf Hint Init"
    ControlEnabled,      // D2 "Perf Control is enabled"
    PathMissing,         // E "Perf library path does not exist"
    OpenFailed,          // E "Failed to open %s, Error: \"%s\"" (path, loader error)
    NoLockAcq,           // E "Could notfind symbol \"perf_lock_acq\" in %s"
    NoLockRel,           // E "Could notfind symbol \"perf_lock_rel\" in %s"
    NoHint,              // E "Could notfind symbol \"perf_hint\" in %s"
    AllocFailed,         // E "Get: Failed to allocate VelPerfController"
    // actuators
    LockAlreadyHeld,     // E "Perf Lock has already been acquired."
    LockAcquireFailed,   // E "Perf Lock Acquire failed."
    LockInvalidKind,     // E "Perf Lock requested for invalid component kind %u."
    LockTaken,           // D2 "Perf Lock %s(%#X) %s." (kind name, opcode, "acquired" / "control is not enabled")
    BoostRefused,        // D2 "Can't acquire perf lock for sched_boost"
    BoostTaken,          // D2 "Perf Lock acquired for sched_boost"
    HintBlocked,         // E "mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = %d"
    HintFailed,          // E "Failed to set Power hint"
    HintSet,             // D1 "Power hint is set successfully with Hint ID - %d"
    LastAcquireFailed,   // E "Last Perf Lock Acquire failed. Resetting the Lock handle."
    ReleaseFailed,       // E "Failed to release perf lock with perf lock handle %d"
    Released,            // D1 "Perf Lock is released for HintID - %d"
    EndHintAnswered,     // E "Release hint has returned unexpected handle %d"
    // sessions
    Enrolling,           // D1 "PerfController: Enrolling session - %d for perfController analysis"
    AlreadyRemoved,      // W "PerfController: Session (%d) has already been removed from PerfController"
    SessionNotFound,     // E "PerfController: Failed to find session entry %d in mSessionInfo"
    RateUpdated,         // D2 "PerfController: Updated session (%d) fps info to %f"
};

// Debug class of a message (1 or 2), 0 for warnings and errors, which are always written.
int DebugClassOf(MessageId id);

struct Message {
    MessageId id = MessageId::PerfHintInit;
    int priority = 0;      // 3 debug, 5 warning, 6 error
    int64_t number = 0;    // the %d or %u or %#X printed (ids as the controller's unsigned value)
    double fps = 0.0;      // RateUpdated
    std::string_view text1;  // the first %s
    std::string_view text2;  // the second %s
};

// Which message a text under the library's tag is, at which priority; nothing for a text the
// controller does not write (another version, a truncated line). Session ids are written with
// %d, so a negative number is taken back to the unsigned id it came from.
std::optional<Message> Recognize(int priority, std::string_view text);

// The format of a message as the library passes it, for the timeline and the tests.
const char* FormatOf(MessageId id);

}  // namespace vel::logcat
