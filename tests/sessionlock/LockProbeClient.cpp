// Client stand-in for lock checks: each entry point first runs the hook a test installed through
// "vel_lockprobe_set_hook", then answers and records through the recorder like the full client.

#include "PerfServiceRecorder.h"

#define VEL_PROBE_API extern "C" __attribute__((visibility("default")))

namespace {
void (*gHook)() = nullptr;
void RunHook() {
    if (gHook != nullptr) gHook();
}
}  // namespace

VEL_PROBE_API void vel_lockprobe_set_hook(void (*hook)()) { gHook = hook; }

VEL_PROBE_API int perf_lock_acq(int unused, int limit, int* list, int count) {
    RunHook();
    return vel::host::ServeLockAcq(unused, limit, list, count);
}

VEL_PROBE_API int perf_lock_rel(int handle) {
    RunHook();
    return vel::host::ServeLockRel(handle);
}

VEL_PROBE_API int perf_hint(int hintId, const char* text, int value, int extra) {
    RunHook();
    return vel::host::ServeHint(hintId, text, value, extra);
}
