// Entry points of the platform performance client library. The library is never linked against:
// its path comes from a system property and these plain C names are looked up at run time.
#pragma once

namespace vel {

extern "C" {
// (0, limit, list of (opcode, value) pairs, number of ints in list) -> lock handle, negative on failure.
typedef int (*PerfLockAcqFn)(int unused, int limit, int* list, int count);
// (lock handle) -> 0 when released.
typedef int (*PerfLockRelFn)(int handle);
// (hint id, null, 0, -1) -> handle to release later (> 0), 0 for nothing to release, negative on failure.
typedef int (*PerfHintFn)(int hintId, const char* text, int value, int extra);
}

constexpr char kPerfLibProperty[] = "ro.vendor.extension_library";
constexpr char kPerfLockAcqSymbol[] = "perf_lock_acq";
constexpr char kPerfLockRelSymbol[] = "perf_lock_rel";
constexpr char kPerfHintSymbol[] = "perf_hint";

}  // namespace vel
