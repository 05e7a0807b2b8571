// The event model both tools share. A tool adapts its input (a scenario being played, a device
// log being read) into a stream of events, one per thing that happened, and feeds them to sinks;
// the sinks (the timeline printer, the summary, the trace writer) keep only per-process state.
//
// The model keeps changes, not snapshots: a rate update is one RateChanged event, never a copy of
// the session table, so what a sink holds grows with the open sessions and slices, not with the
// length of the run.
//
// Contract for a producer:
// - Events of one process come in time order (`at` never decreases within a process).
// - A process is announced by a Process event before any other event of it.
// - ControllerCreated starts an instance; in a process that already has one, it ends the previous
//   instance at that time (its sessions and whatever it held end there). The Binding event that
//   follows it (if any) gives the instance's binding outcome.
// - Semantic events (HintApplied ... BoostRefused) count what the controller did, one per
//   operation, as its messages tell it: they must be derivable from the library's log lines alone
//   (with both debug classes on), so that a replay and a device log of the same run give the same
//   figures. The state events (InForce, HandleChanged) say what the controller holds from then on.
//   What the service did not take part in is no semantic event: with no lock entry point bound,
//   acquire and schedBoost succeed without a call ("control is not enabled", and the boost's
//   message alike), so there is no LockTaken or Boost, only the InForce of the lock. The end hint
//   follows every successful release while perf_hint is bound. A release classifies by what was in
//   force: HintReleased after a hint, LockReleased after a per-kind lock.
// - Fields a source cannot know stay unset (std::nullopt).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PolicyRules.h"

namespace vel::timeline {

using TimeUs = int64_t;  // microseconds on the run's own clock

enum class EventType : uint8_t {
    Process,            // text: the process's name in the trace ("replay FILE", "pid N");
                        // detail: what its summary is of (the scenario or capture name);
                        // passed: an instance exists already (a device log that begins mid-run)
    ProcessEnded,       // the process's last moment (optional): its instance ends here, and so
                        // does its summary's duration; nothing of it may follow
    Command,            // a scenario command played. text: as written; detail: what the timeline
                        // adds after it (a result, a resolved path)
    Expectation,        // a scenario expectation checked. text: as written; passed; detail: why not
    ServiceCall,        // a call the service received. text: readable form; call: the details
    Log,                // a message the library wrote. priority (Android values), tag, text
    ControllerCreated,  // an instance of the controller came to be
    Binding,            // the outcome of binding the client. passed: all entry points bound;
                        // text: why not (the library's message), empty when bound
    SessionEnrolled,    // session; kind, width, height, boostOnStart where known
    SessionRemoved,     // session
    RateChanged,        // session, fps (as reported: -1.0 and non-finite rates included)
    InForce,            // mCurrentHintId changed (or was set again): value (-1: none), source,
                        // handle the service gave where known, kind for a lock where known
    HandleChanged,      // mPerfLockHandle changed: handle (unset: no longer known)
    HintApplied,        // powerHint succeeded. value: hint id; handle where known
    HintFailed,         // powerHint failed (refused, unbound, or a handle held). value: hint id
                        // where known, else -1
    HintReleased,       // a held hint was given back. value: its id; handle where known
    LockTaken,          // the service granted a per-kind lock. value: opcode; kind, handle where known
    LockFailed,         // acquire failed (refused, already held, invalid kind). value: opcode or -1
    LockReleased,       // a held per-kind lock was given back. value: its opcode; handle where known
    ReleaseFailed,      // the service refused a release. handle where known
    EndHint,            // the end hint was sent after a release. handle: the answer where known
    Boost,              // the service granted a scheduler boost. value: the limit
    BoostRefused,       // the service refused a scheduler boost. value: the limit
    DeviceCounter,      // a counter of the device beside the controller, for the trace only (a CPU's
                        // frequency, a rail's power): text its name, detail its unit, value the
                        // sample; process 0, the device; in time order among themselves. A CPU's:
                        // kind the CPU. A rail's: handle its energy in uJ at that time as the device
                        // counts it, value the mean power up to its next sample (the last sample
                        // repeats the power before it)
};

// What mCurrentHintId holds after an InForce event.
enum class Holder : uint8_t { None, Hint, Lock };

// A service call as the service received it.
struct CallDetail {
    std::string entry;           // "perf_lock_acq", "perf_lock_rel" or "perf_hint"
    std::vector<int64_t> args;   // the integer arguments in call order
    std::vector<int64_t> list;   // perf_lock_acq: the (opcode, value) ints
    bool hasList = false;
    int64_t answer = 0;
};

// One thing that happened, from either source: enough to draw every track without re-reading the
// input. Passed to sinks by reference and not kept by them.
struct Event {
    EventType type = EventType::Log;
    TimeUs at = 0;
    uint32_t process = 1;   // replay: 1; device log: the device pid
    uint32_t line = 0;      // scenario or capture line; 0 when none
    uint32_t session = 0;   // Session*, RateChanged
    int64_t value = 0;      // see each type
    std::optional<int64_t> handle;
    std::optional<uint32_t> kind;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<bool> boostOnStart;
    std::optional<bool> enrolmentSeen;  // SessionEnrolled from a log: false when first seen later
    float fps = 0.0f;
    Holder source = Holder::None;
    bool passed = false;    // Expectation: held; Binding: bound
    int priority = 0;       // Log
    bool setup = false;     // Log: written by a scenario's setup command, not part of the run's log
    std::optional<uint32_t> thread;  // Log: the writing thread where the source tells
    std::string tag;        // Log
    std::string text;
    std::string detail;
    CallDetail call;        // ServiceCall
};

// A consumer of events. OnEvent is called once per event in the order above; Finish once, after
// the last event, with the time the run ended (every open session, slice and interval is closed
// there). Neither is called concurrently.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void OnEvent(const Event& event) = 0;
    virtual void Finish(TimeUs endUs) = 0;
};

// Hands every event to several sinks in turn; owns none of them.
class FanOut : public EventSink {
  public:
    void Add(EventSink& sink) { mSinks.push_back(&sink); }
    void OnEvent(const Event& event) override {
        for (EventSink* sink : mSinks) sink->OnEvent(event);
    }
    void Finish(TimeUs endUs) override {
        for (EventSink* sink : mSinks) sink->Finish(endUs);
    }

  private:
    std::vector<EventSink*> mSinks;
};

// Android log priorities as the library writes them.
constexpr int kPriorityDebug = rules::kPriorityDebug;
constexpr int kPriorityWarn = rules::kPriorityWarn;
constexpr int kPriorityError = rules::kPriorityError;

// Hint ids the controller's policy applies, for names in the output.
constexpr int64_t kHintLowFps = rules::kHintLowFps;
constexpr int64_t kHintUhdHighFps = rules::kHintUhdHighFps;

// A value in hexadecimal with a 0x prefix (0 stays 0), as hints and opcodes are written.
std::string Hex(int64_t value);
// "0x1502 low frame rate", "0x1505 2160p high frame rate", any other id as its hex.
std::string HintName(int64_t hint);
// The controller's name of a component kind: "Other", "Decoder", "Encoder", else "Unknown".
const char* KindName(uint32_t kind);
// Seconds with six decimals and an "s", as the summary writes durations.
std::string Seconds(TimeUs us);

}  // namespace vel::timeline
