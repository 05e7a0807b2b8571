// The library's messages that a tool turns into events, as the library passes them to the log
// (formats, typos included). A tool reading the log matches these; one that sees the format
// compares it directly.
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

// Failures that make no service call, always written (error priority).
constexpr char kHintUnbound[] = "mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = %d";
constexpr char kLockHeld[] = "Perf Lock has already been acquired.";
constexpr char kLockInvalidKind[] = "Perf Lock requested for invalid component kind %u.";

}  // namespace vel::timeline::message
