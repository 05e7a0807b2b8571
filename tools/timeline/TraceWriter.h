// The trace, written as a stream while events arrive: Chrome trace-event JSON (JsonTraceOutput) or
// Perfetto's own protobuf format (ProtoTraceOutput), both drawn from the same decisions here.
//
// Layout (the same for every tool and format):
// One pid per process, named by its Process event. Tracks (tid): 1 the first track (commands, or
// controller creation and binding), 2 "service calls", 3 "warnings and errors", 4 "hint in force",
// 5 "lock", 6 "boosts", 100 + n "session ID" in order of first appearance. A track is declared
// (thread_name, thread_sort_index) when its first event is written; the sort index keeps the tracks
// in that order in the UI: tid - 1 for tracks 1 to 6, 11 + n for the n-th session track (from 0).
//   - Slices ("X"): cat "hint" on 4 while a hint set by powerHint is mCurrentHintId (args hint,
//     handle, held: false when the service answered handle 0, null when unknown); cat "lock" on 5
//     while a per-kind lock is (args opcode, handle, kind); cat "session" on the session's track
//     from enrolment to removal or the end of the instance or run (args id, kind, width, height,
//     boostOnStart where known, "enrolled at line", "enrolment seen" where the source tells).
//   - Counters ("C"), written only where the value changes, always a number (-1 where none is
//     known, which Perfetto's counters, having no gaps, need): "hint in force" {mCurrentHintId}
//     (a lock's opcode too, as the controller records it), "lock handle" {mPerfLockHandle}, -1 where
//     a log does not show it; "sessions" {count}; "fps session ID" {fps} from the first known rate,
//     -1 for a report of -1.0 or of a rate that is not finite and where the session ends; "policy
//     total" {total} from the first known total: the known rates plus -1.0, -1 while a session has
//     no rate, a rate is not finite or the table is empty. The instance's end (a new instance, the
//     process's or the run's end) empties the table: "sessions" 0, the total -1.
//   - Instants ("i", scope "t"): cat "command" on 1, "instance" on 1 ("controller created", args
//     bound and why), "service" on 2, "warning" / "error" on 3, "boost" on 6, "rate" on the
//     session's track where a report has no number to draw ("rate -1.0", "rate nan", "rate inf",
//     "rate -inf"; args id, fps).
//   - The device's counters (a device trace's CPU frequencies and rail powers) go to the output
//     sample by sample: the JSON trace draws them as the counters of a process "device" (pid 0),
//     the protobuf trace where a device's trace keeps them.
// Every event with a source line carries it as args.line.
//
// Memory: per process, the open slices, the session tracks seen and the last value of each counter;
// nothing else is held, every other event is written when it arrives.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Event.h"
#include "TraceOutput.h"

namespace vel::timeline {

class TraceWriter : public EventSink {
  public:
    // A JSON trace; writes the opening of the document at once; out must outlive the writer.
    TraceWriter(std::ostream& out, TraceOptions options);
    // A trace in the output's format.
    TraceWriter(std::unique_ptr<TraceOutput> output, TraceOptions options);
    ~TraceWriter() override;
    void OnEvent(const Event& event) override;
    // Closes every open slice at endUs and completes the document; the stream is flushed.
    void Finish(TimeUs endUs) override;
    // True once the stream has failed (a full disk, a closed pipe).
    bool Failed() const;

    static constexpr int kFirstTrack = 1;
    static constexpr int kServiceTrack = 2;
    static constexpr int kLogTrack = 3;
    static constexpr int kHintTrack = 4;
    static constexpr int kLockTrack = 5;
    static constexpr int kBoostTrack = 6;
    static constexpr int kFirstSessionTrack = 100;

  private:
    struct Session {
        TimeUs since = 0;
        uint32_t line = 0;
        std::optional<uint32_t> kind, width, height;
        std::optional<bool> boostOnStart, enrolmentSeen;
        float fps = -1.0f;           // as last reported; -1.0 until then
        bool fpsWritten = false;     // the fps counter has a sample
        bool fpsNone = false;        // its last sample is -1: no known rate
    };
    struct Holding {
        Holder source = Holder::None;
        int64_t value = -1;
        std::optional<int64_t> handle;
        std::optional<uint32_t> kind;
        TimeUs since = 0;
        uint32_t line = 0;
    };
    // Counter values as last written; unset: not written yet.
    struct Counters {
        std::optional<double> hint, handle, sessions, total;
    };
    struct Process {
        std::set<int> tracks;                  // declared
        std::map<uint32_t, int> sessionTrack;  // every session id seen, to keep its track
        std::map<uint32_t, Session> open;
        Holding holding;
        Counters counters;
        // The policy total, kept as the rates change: the sum of finite known rates and counts of
        // the rates that are unknown or not finite.
        double finiteSum = 0.0;
        size_t unknown = 0, nan = 0, plusInf = 0, minusInf = 0;
        bool pendingInstance = false;          // a creation waits for its binding outcome
        TimeUs instanceAt = 0;
        uint32_t instanceLine = 0;
    };

    // Writes value where it differs from last; no value (not known, not a number) is -1, once the
    // counter has started.
    void Counter(uint32_t pid, TimeUs at, const std::string& name, const char* series,
                 std::optional<double>& last, std::optional<double> value, CounterKind kind);
    int Track(uint32_t pid, Process& process, int tid, const std::string& name, int sortIndex);
    int SessionTrack(uint32_t pid, Process& process, uint32_t id);
    void FlushInstance(uint32_t pid, Process& process, std::optional<bool> bound, const std::string& why);
    void CloseSession(uint32_t pid, Process& process, uint32_t id, TimeUs at);
    void CloseHolding(uint32_t pid, Process& process, TimeUs at);
    void EndInstance(uint32_t pid, Process& process, TimeUs at);
    void RateOf(Process& process, const Session& session, int sign);
    void WriteTotal(uint32_t pid, Process& process, TimeUs at);

    std::unique_ptr<TraceOutput> mOutput;
    TraceOptions mOptions;
    std::map<uint32_t, Process> mProcesses;
    bool mFinished = false;
    TimeUs mLastAt = 0;  // the latest time seen, where a writer destroyed unfinished ends the run
};

}  // namespace vel::timeline
