// Recorder and script behind the client stand-ins.

#include "PerfServiceRecorder.h"
#include "PerfServiceProtocol.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <random>

namespace vel::host {

namespace {

constexpr int kEntryCount = 3;

struct EntryScript {
    std::deque<int> next;
    std::optional<int> fixed;  // empty: answer automatically
};

struct ServiceState {
    std::mutex lock;
    // Indexed by the numeric value of PerfEntry, so kEntryCount has to grow with that enum.
    std::array<EntryScript, kEntryCount> scripts;
    std::vector<PerfCall> calls;
    bool recording = true;
    // Shared by lock and hint requests and advanced only when a handle is handed out, so a queued
    // or fixed answer uses up none.
    int nextHandle = 1;
    std::optional<std::mt19937> random;  // set: unscripted answers are drawn from a seeded mix
};

ServiceState& State() {
    static ServiceState state;
    return state;
}

std::atomic<int> gLoads{0};
std::atomic<int> gUnloads{0};

// Caller holds the state lock.
int Answer(ServiceState& state, PerfEntry entry, int hintId) {
    EntryScript& script = state.scripts[static_cast<int>(entry)];
    if (!script.next.empty()) {
        const int answer = script.next.front();
        script.next.pop_front();
        return answer;
    }
    if (script.fixed) return *script.fixed;
    if (state.random) {
        // Out of ten: requests get a fresh handle 6 times, 0 twice and a failure twice; a release
        // fails twice; the end hint answers as a device 7 times and otherwise 0 or a fresh handle.
        std::mt19937& random = *state.random;
        // One draw per answer. For a request, 0 to 5 give a handle, 6 and 7 give 0, 8 gives -1 and
        // 9 gives -2; a release gives -1 for 8 and 3 for 9.
        const unsigned roll = random() % 10;
        if (entry == PerfEntry::LockRel) return roll < 8 ? 0 : (roll == 8 ? -1 : 3);
        if (entry == PerfEntry::Hint && hintId == kEndHint) return roll < 7 ? -1 : (roll < 9 ? 0 : state.nextHandle++);
        return roll < 6 ? state.nextHandle++ : (roll < 8 ? 0 : -1 - static_cast<int>(roll - 8));
    }
    if (entry == PerfEntry::LockRel) return 0;
    if (entry == PerfEntry::Hint && hintId == kEndHint) return -1;
    return state.nextHandle++;
}

// Answers one call and, when recording, keeps it; makeCall builds the record only then, so an
// unrecorded call allocates nothing.
template <typename MakeCall>
int Serve(PerfEntry entry, int hintId, MakeCall makeCall) {
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Chosen before the recording check, so handles and queues advance the same way with recording
    // off.
    const int answer = Answer(state, entry, hintId);
    if (state.recording) {
        PerfCall call = makeCall();
        call.answer = answer;
        state.calls.push_back(std::move(call));
    }
    return answer;
}

}  // namespace

const char* PerfEntryName(PerfEntry entry) {
    switch (entry) {
        case PerfEntry::LockAcq:
            return "perf_lock_acq";
        case PerfEntry::LockRel:
            return "perf_lock_rel";
        case PerfEntry::Hint:
            return "perf_hint";
    }
    return "?";
}

bool PerfCall::operator==(const PerfCall& other) const {
    return entry == other.entry && args == other.args && list == other.list && textIsNull == other.textIsNull &&
           text == other.text && answer == other.answer;
}

std::string ToString(const PerfCall& call) {
    std::string out = PerfEntryName(call.entry);
    out += '(';
    char number[32];
    auto appendInt = [&](int value, bool hex) {
        snprintf(number, sizeof(number), hex ? "%#x" : "%d", value);
        out += number;
    };
    switch (call.entry) {
        case PerfEntry::LockAcq:
            // Arguments absent from a hand-built record print as 0 rather than being read past the
            // end of the vector.
            appendInt(call.args.size() > 0 ? call.args[0] : 0, false);
            out += ", ";
            appendInt(call.args.size() > 1 ? call.args[1] : 0, false);
            out += ", [";
            for (size_t i = 0; i < call.list.size(); ++i) {
                if (i > 0) out += ", ";
                // Even positions hold opcodes and print in hex, odd ones hold their values and
                // print in decimal.
                appendInt(call.list[i], i % 2 == 0);
            }
            out += "], ";
            appendInt(call.args.size() > 2 ? call.args[2] : 0, false);
            break;
        case PerfEntry::LockRel:
            appendInt(call.args.empty() ? 0 : call.args[0], false);
            break;
        case PerfEntry::Hint:
            appendInt(call.args.size() > 0 ? call.args[0] : 0, true);
            out += call.textIsNull ? ", null, " : ", \"" + call.text + "\", ";
            appendInt(call.args.size() > 1 ? call.args[1] : 0, false);
            out += ", ";
            appendInt(call.args.size() > 2 ? call.args[2] : 0, false);
            break;
    }
    out += ") -> ";
    appendInt(call.answer, false);
    return out;
}

PerfCall LockAcqCall(int limit, int opcode, int answer) {
    // The list is one opcode and value pair, so its count is 2: LockAcqCall(0, 0x40C00000, 3)
    // prints as perf_lock_acq(0, 0, [0x40c00000, 1], 2) -> 3.
    return PerfCall{PerfEntry::LockAcq, {0, limit, 2}, {opcode, 1}, true, {}, answer};
}

PerfCall LockRelCall(int handle, int answer) { return PerfCall{PerfEntry::LockRel, {handle}, {}, true, {}, answer}; }

PerfCall HintCall(int hintId, int answer) { return PerfCall{PerfEntry::Hint, {hintId, 0, -1}, {}, true, {}, answer}; }

void ResetPerfService() {
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.scripts = {};
    state.calls.clear();
    state.recording = true;
    state.nextHandle = 1;
    state.random.reset();
}

void QueueAnswers(PerfEntry entry, const std::vector<int>& answers) {
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto& next = state.scripts[static_cast<int>(entry)].next;
    // Appends, so answers from an earlier call that are still waiting are served first.
    next.insert(next.end(), answers.begin(), answers.end());
}

void SetDefaultAnswer(PerfEntry entry, int answer) {
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.scripts[static_cast<int>(entry)].fixed = answer;
}

void SetAutoAnswer(PerfEntry entry) {
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Removes only the fixed answer; queued ones are still served first, and a seeded mix stays in
    // force if one is set.
    state.scripts[static_cast<int>(entry)].fixed.reset();
}

void SetRandomAnswers(unsigned int seed) {
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Replaces any earlier generator, so the same seed followed by the same calls gives the same
    // draws.
    state.random.emplace(seed);
}

void SetPerfCallRecording(bool enabled) {
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.recording = enabled;
}

std::vector<PerfCall> PerfCalls() {
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.calls;
}

std::vector<PerfCall> TakePerfCalls() {
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<PerfCall> taken;
    // Leaves the stored list empty, so a call is handed out once, unlike PerfCalls, which copies
    // and keeps.
    taken.swap(state.calls);
    return taken;
}

size_t PerfCallCount() {
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.calls.size();
}

int ClientLoadCount() { return gLoads.load(); }
int ClientUnloadCount() { return gUnloads.load(); }

int ServeLockAcq(int unused, int limit, const int* list, int count) {
    return Serve(PerfEntry::LockAcq, 0, [&] {
        PerfCall call{PerfEntry::LockAcq, {unused, limit, count}, {}, true, {}, 0};
        // Copies the ints because the caller's array need not outlive the call. A null list or a
        // count of zero or less records an empty list, while args keeps the count as passed.
        if (list != nullptr && count > 0) call.list.assign(list, list + count);
        return call;
    });
}

int ServeLockRel(int handle) {
    return Serve(PerfEntry::LockRel, 0, [&] { return PerfCall{PerfEntry::LockRel, {handle}, {}, true, {}, 0}; });
}

int ServeHint(int hintId, const char* text, int value, int extra) {
    return Serve(PerfEntry::Hint, hintId, [&] {
        // Null and empty text both store an empty string; textIsNull keeps them apart in
        // comparison and printing.
        return PerfCall{PerfEntry::Hint, {hintId, value, extra}, {}, text == nullptr, text != nullptr ? text : "", 0};
    });
}

void NoteClientLoaded() { gLoads.fetch_add(1); }
void NoteClientUnloaded() { gUnloads.fetch_add(1); }

}  // namespace vel::host
