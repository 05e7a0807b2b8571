// A host stand-in for the performance client library. Each variant is built from this file with
// some entry points left out, so that every binding outcome can be reached; all of them forward to
// the recorder, which also counts loads and unloads.

#include "PerfServiceRecorder.h"

#define VEL_CLIENT_API extern "C" __attribute__((visibility("default")))

#ifndef VEL_CLIENT_OMIT_LOCK_ACQ
VEL_CLIENT_API int perf_lock_acq(int unused, int limit, int* list, int count) {
    return vel::host::ServeLockAcq(unused, limit, list, count);
}
#endif

#ifndef VEL_CLIENT_OMIT_LOCK_REL
VEL_CLIENT_API int perf_lock_rel(int handle) { return vel::host::ServeLockRel(handle); }
#endif

#ifndef VEL_CLIENT_OMIT_HINT
VEL_CLIENT_API int perf_hint(int hintId, const char* text, int value, int extra) {
    return vel::host::ServeHint(hintId, text, value, extra);
}
#endif

#ifdef VEL_CLIENT_UNRESOLVED
// Never defined anywhere: the variant opens only with lazy binding, and immediate binding refuses it.
extern "C" int vel_client_missing_dependency();
VEL_CLIENT_API int vel_client_probe() { return vel_client_missing_dependency(); }
#endif

namespace {
__attribute__((constructor)) void OnLoad() { vel::host::NoteClientLoaded(); }
__attribute__((destructor)) void OnUnload() { vel::host::NoteClientUnloaded(); }
}  // namespace
