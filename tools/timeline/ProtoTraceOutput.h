// The trace in Perfetto's own protobuf format (a .pftrace file), which Perfetto reads without the
// losses of its JSON import and which carries the controller's log lines into its Android log view.
//
// Layout: one packet sequence, deflated in batches (compressed_packets) after its first packet. Its
// first packet relates the run's clock to the trace clock (a sequence clock in microseconds whose
// time 0 is kZeroUs: BOOTTIME kZeroUs µs, and the capture's wall-clock origin), so that an event
// before the run's time 0 keeps its time, and sets that clock as the default for every later
// packet. Per process: a process track whose children are ordered explicitly, a counter track per
// counter (first, in the order of their first sample), a child track per track of the JSON trace
// (same names and order); slices are a begin and an end event written when the slice closes
// (Perfetto orders packets by time), args are debug annotations (a null arg is left out). Every log
// line of the controller is an android_log packet on CLOCK_REALTIME. The device's counters are
// written as a device's trace holds them: CPU frequencies as ftrace cpu_frequency events in bundles
// of their CPU, rails as power_rails descriptors and energy data, both on CLOCK_BOOTTIME.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "TraceOutput.h"

namespace vel::timeline {

class ProtoTraceOutput : public TraceOutput {
  public:
    // originRealtimeNs: the wall-clock time of the run's time 0 where a capture tells it (log lines
    // are placed on CLOCK_REALTIME from it); a replay's virtual time starts at 0. out must outlive
    // the output and be opened in binary mode.
    ProtoTraceOutput(std::ostream& out, std::optional<int64_t> originRealtimeNs);
    ~ProtoTraceOutput() override;
    void Process(uint32_t pid, const std::string& name) override;
    void Track(uint32_t pid, int tid, const std::string& name, int sortIndex) override;
    void Slice(uint32_t pid, int tid, TimeUs start, TimeUs end, const std::string& name, const char* category,
               const TraceArgs& args) override;
    void Instant(uint32_t pid, int tid, TimeUs at, const std::string& name, const char* category,
                 const TraceArgs& args) override;
    void Counter(uint32_t pid, TimeUs at, const std::string& name, const char* series, double value,
                 CounterKind kind) override;
    void Device(const DeviceSample& sample) override;
    void LogLine(uint32_t pid, std::optional<uint32_t> tid, TimeUs at, int priority, const std::string& tag,
                 const std::string& text, uint32_t line) override;
    void Finish(const TraceOptions& options) override;
    bool Failed() const override;

    // The sequence clock of the run's time, in microseconds.
    static constexpr uint32_t kRunClock = 64;
    static constexpr uint32_t kSequence = 1;
    // The run's time 0 on the trace's clocks: BOOTTIME kZeroUs µs (about 11.6 days), so that what
    // came before it, up to that long, keeps its time; anything earlier is placed at BOOTTIME 0.
    static constexpr int64_t kZeroUs = 1'000'000'000'000;
    // Device samples gathered into one ftrace bundle or one power_rails packet, as a device does.
    static constexpr size_t kDeviceBundle = 256;

  private:
    struct Encoder;
    uint64_t ProcessUuid(uint32_t pid);
    // The uuid of a track announced by Track (0, the trace's global track, for one never announced).
    uint64_t TrackUuid(uint32_t pid, int tid);
    uint64_t CounterUuid(uint32_t pid, const std::string& name);

    std::ostream& mOut;
    std::unique_ptr<Encoder> mEncoder;
    int64_t mOriginRealtimeNs = 0;
    // Track uuids are handed out in order, small so that every event's reference stays short.
    std::map<uint32_t, uint64_t> mProcesses;                        // pid: its track's uuid
    std::map<std::pair<uint32_t, int>, uint64_t> mTracks;            // (pid, tid): uuid
    std::map<std::pair<uint32_t, std::string>, uint64_t> mCounters;  // (pid, name): uuid
    std::map<uint32_t, int> mCounterRanks;                          // pid: counter tracks so far
    std::map<std::string, uint32_t> mRails;                         // rail name: its index
    uint64_t mNextUuid = 1;
    bool mFinished = false;
    bool mFlushFailed = false;
};

}  // namespace vel::timeline
