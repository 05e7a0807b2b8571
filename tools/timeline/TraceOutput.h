// What a trace is made of, whatever its file format: processes, named tracks, slices, instants,
// counters and log lines. The trace writer decides what to draw from the events; an output only
// encodes it, so the JSON and the protobuf trace of one run hold the same slices, counters and
// instants at the same times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Event.h"

namespace vel::timeline {

// One argument of a slice or an instant ("args" in JSON, a debug annotation in protobuf).
struct TraceArg {
    enum class Type : uint8_t { Int, Num, Str, Bool, Null, Ints };
    std::string key;
    Type type = Type::Null;
    int64_t integer = 0;   // Int; Bool: 0 or 1
    double number = 0.0;   // Num
    std::string text;      // Str
    std::vector<int64_t> ints;
};

// Arguments in the order they are added, as they are written.
class TraceArgs {
  public:
    TraceArgs& Int(const char* key, int64_t value) { return Add(key, TraceArg::Type::Int).Last(value); }
    TraceArgs& Num(const char* key, double value);
    TraceArgs& Str(const char* key, const std::string& value);
    TraceArgs& Bool(const char* key, bool value) { return Add(key, TraceArg::Type::Bool).Last(value ? 1 : 0); }
    TraceArgs& Null(const char* key) { return Add(key, TraceArg::Type::Null); }
    TraceArgs& Ints(const char* key, const std::vector<int64_t>& values);
    template <typename T>
    TraceArgs& IntOrNull(const char* key, const std::optional<T>& value) {
        return value ? Int(key, static_cast<int64_t>(*value)) : Null(key);
    }
    TraceArgs& BoolOrNull(const char* key, const std::optional<bool>& value) {
        return value ? Bool(key, *value) : Null(key);
    }
    const std::vector<TraceArg>& Items() const { return mItems; }

  private:
    TraceArgs& Add(const char* key, TraceArg::Type type);
    TraceArgs& Last(int64_t value) {
        mItems.back().integer = value;
        return *this;
    }
    std::vector<TraceArg> mItems;
};

struct TraceOptions {
    std::string tool;                   // "vel_replay" or "vel_logcat"
    std::string source;                 // the scenario or capture file name(s)
    std::string clock = "virtual";      // "virtual" or "capture"
    std::optional<std::string> origin;  // the capture's first timestamp, as it was written
    std::string firstTrack = "scenario";  // name of track 1 ("capture" for a device log)
};

// How a counter's value is kept: a whole number (an id, a handle, a count), a sum that need not be
// whole (the policy total), or a reported frame rate, which has a float's precision.
enum class CounterKind : uint8_t { Whole, Real, Rate };

// One sample of a counter of the device beside the controller, handed on as it was read (each of
// them, so that a format that keeps a device's own records keeps every one).
struct DeviceSample {
    enum class Kind : uint8_t { CpuFrequency, RailPower };
    Kind kind = Kind::CpuFrequency;
    TimeUs at = 0;
    uint32_t cpu = 0;                 // CpuFrequency: the CPU
    std::string rail;                 // RailPower: the rail's name
    int64_t value = 0;                // kHz; or uW, the mean from at to the rail's next sample
    std::optional<uint64_t> energy;   // RailPower: uJ accumulated at `at`, as the device counts it
};

// Receives the trace in the order the writer decides it. Times are microseconds on the run's clock
// and may be negative (a device's counters recorded before the capture's first line). Every
// counter value is a finite number: the writer shows what has no number another way.
class TraceOutput {
  public:
    virtual ~TraceOutput() = default;
    virtual void Process(uint32_t pid, const std::string& name) = 0;
    // A track of a process, announced before its first slice or instant.
    virtual void Track(uint32_t pid, int tid, const std::string& name, int sortIndex) = 0;
    virtual void Slice(uint32_t pid, int tid, TimeUs start, TimeUs end, const std::string& name,
                       const char* category, const TraceArgs& args) = 0;
    virtual void Instant(uint32_t pid, int tid, TimeUs at, const std::string& name, const char* category,
                         const TraceArgs& args) = 0;
    virtual void Counter(uint32_t pid, TimeUs at, const std::string& name, const char* series, double value,
                         CounterKind kind) = 0;
    // A counter of the device, in time order among themselves.
    virtual void Device(const DeviceSample& sample) = 0;
    // A line the controller logged. Formats without a log of their own ignore it.
    virtual void LogLine(uint32_t pid, std::optional<uint32_t> tid, TimeUs at, int priority, const std::string& tag,
                         const std::string& text, uint32_t line) {
        (void)pid, (void)tid, (void)at, (void)priority, (void)tag, (void)text, (void)line;
    }
    // Completes the file; the stream is flushed.
    virtual void Finish(const TraceOptions& options) = 0;
    // True once writing has failed (a full disk, a closed pipe).
    virtual bool Failed() const = 0;
};

}  // namespace vel::timeline
