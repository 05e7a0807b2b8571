// The host model of the platform performance service. Every client stand-in forwards its entry
// points here; tests and tools script the answers and read back every call with all arguments.
#pragma once

#include <string>
#include <vector>

#define VEL_PERFSTUB_API __attribute__((visibility("default")))

namespace vel::host {

enum class PerfEntry { LockAcq, LockRel, Hint };

// "perf_lock_acq", "perf_lock_rel" or "perf_hint".
VEL_PERFSTUB_API const char* PerfEntryName(PerfEntry entry);

struct PerfCall {
    PerfEntry entry;
    std::vector<int> args;    // the integer arguments in call order (perf_lock_acq: 0, limit, count)
    std::vector<int> list;    // perf_lock_acq: the count ints its list pointed at
    bool textIsNull = true;   // perf_hint: whether its string argument was null
    std::string text;         // perf_hint: the string, when not null
    int answer = 0;           // what the service returned

    VEL_PERFSTUB_API bool operator==(const PerfCall& other) const;
    bool operator!=(const PerfCall& other) const { return !(*this == other); }
};

// Readable form, e.g. perf_lock_acq(0, 0, [0x41c04000, 1], 2) -> 3
VEL_PERFSTUB_API std::string ToString(const PerfCall& call);

// Expected calls as the controller makes them.
VEL_PERFSTUB_API PerfCall LockAcqCall(int limit, int opcode, int answer);
VEL_PERFSTUB_API PerfCall LockRelCall(int handle, int answer);
VEL_PERFSTUB_API PerfCall HintCall(int hintId, int answer);

// Forgets every call and script; every entry point answers automatically again.
VEL_PERFSTUB_API void ResetPerfService();
// The next answers of one entry point, used in order before its default.
VEL_PERFSTUB_API void QueueAnswers(PerfEntry entry, const std::vector<int>& answers);
// A fixed answer once the queue is empty.
VEL_PERFSTUB_API void SetDefaultAnswer(PerfEntry entry, int answer);
// Automatic answers once the queue is empty (the initial state): perf_lock_acq and perf_hint hand
// out fresh positive handles 1, 2, 3, ..., except that the end hint 0x1503 gets -1 as from a
// device; perf_lock_rel answers 0.
VEL_PERFSTUB_API void SetAutoAnswer(PerfEntry entry);

// Unscripted answers of every entry point (queue empty, no fixed answer) drawn from a seeded mix of
// fresh handles, zeros and failures instead of the automatic ones; a reset turns it off.
VEL_PERFSTUB_API void SetRandomAnswers(unsigned int seed);

// Recording is on after a reset; a benchmark turns it off to keep the call path free of allocation.
VEL_PERFSTUB_API void SetPerfCallRecording(bool enabled);
VEL_PERFSTUB_API std::vector<PerfCall> PerfCalls();
VEL_PERFSTUB_API std::vector<PerfCall> TakePerfCalls();
// Number of calls recorded and not yet taken.
VEL_PERFSTUB_API size_t PerfCallCount();

// How often a client stand-in has been loaded and unloaded in this process (not reset).
VEL_PERFSTUB_API int ClientLoadCount();
VEL_PERFSTUB_API int ClientUnloadCount();

// Entry points of the client stand-ins; not for tests.
VEL_PERFSTUB_API int ServeLockAcq(int unused, int limit, const int* list, int count);
VEL_PERFSTUB_API int ServeLockRel(int handle);
VEL_PERFSTUB_API int ServeHint(int hintId, const char* text, int value, int extra);
VEL_PERFSTUB_API void NoteClientLoaded();
VEL_PERFSTUB_API void NoteClientUnloaded();

}  // namespace vel::host
