// The trace as Chrome trace-event JSON, which the Perfetto UI and chrome://tracing open:
//   {"traceEvents": [...], "displayTimeUnit": "ms", "otherData": {"tool", "source", "clock"[, "origin"]}}
// Tracks are threads (tid) of their process, named and ordered by metadata events; slices are
// complete events ("X"), instants "i" with thread scope, counters "C" with one series each, whose
// value is always a number (Perfetto's importer refuses a counter without one). Perfetto's importer
// also drops an event before time 0, so the document begins at the run's 0: what came before it is
// placed there, a device counter read before it as its value there (the protobuf trace keeps
// every time).
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "TraceOutput.h"

namespace vel::timeline {

class JsonTraceOutput : public TraceOutput {
  public:
    // Writes the opening of the document at once; out must outlive the output.
    explicit JsonTraceOutput(std::ostream& out);
    void Process(uint32_t pid, const std::string& name) override;
    void Track(uint32_t pid, int tid, const std::string& name, int sortIndex) override;
    void Slice(uint32_t pid, int tid, TimeUs start, TimeUs end, const std::string& name, const char* category,
               const TraceArgs& args) override;
    void Instant(uint32_t pid, int tid, TimeUs at, const std::string& name, const char* category,
                 const TraceArgs& args) override;
    void Counter(uint32_t pid, TimeUs at, const std::string& name, const char* series, double value,
                 CounterKind kind) override;
    // A device counter becomes a counter of the process "device" (pid 0), where its value changes.
    void Device(const DeviceSample& sample) override;
    void Finish(const TraceOptions& options) override;
    bool Failed() const override { return !mOut; }

  private:
    void Write(const std::string& event);
    void DeviceCounter(TimeUs at, const std::string& name, const char* unit, int64_t value);

    std::ostream& mOut;
    bool mFirst = true;
    bool mDeviceNamed = false;
    std::map<std::string, int64_t> mDeviceLast;    // each device counter's value as last written
    std::map<std::string, DeviceSample> mBefore;   // its latest sample before time 0, not written yet
};

}  // namespace vel::timeline
