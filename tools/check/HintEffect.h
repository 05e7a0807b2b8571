// What each hint did to the hardware, where a device trace also recorded CPU frequencies or power
// rails: per process and hint, its time in force, each CPU's mean and peak frequency while it was
// in force against the same length of time before each interval, the latency from the hint's log
// line to the first frequency rise on any CPU, and each rail's energy in the intervals with its mean
// power inside and outside them.
//
// What the figures cannot tell: a governor may raise a frequency for reasons of its own (other load,
// thermal limits lifted), and a hint may act on something no counter here shows; a rise is a rise
// after the hint, not one caused by it. A hint whose intervals show no frequency change at all is a
// note, never a contradiction.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "DeviceCounters.h"
#include "Event.h"

namespace vel::logcat {

// Collects the intervals in which each process held each hint (a hint applied by powerHint, from
// the InForce events), on the timeline's clock.
class HintIntervals : public timeline::EventSink {
  public:
    struct Interval {
        timeline::TimeUs begin = 0, end = 0;
    };
    void OnEvent(const timeline::Event& event) override;
    void Finish(timeline::TimeUs endUs) override;
    // (pid, hint id): its intervals in time order.
    const std::map<std::pair<uint32_t, int64_t>, std::vector<Interval>>& Intervals() const { return mIntervals; }
    // Whether the intervals closed from now on are kept. Only a device trace has the counters they
    // are compared with; a text capture's hints would be kept for nothing, one per hint.
    void SetKeeping(bool keeping) { mKeeping = keeping; }

  private:
    void Close(uint32_t pid, timeline::TimeUs at);
    std::map<uint32_t, std::pair<int64_t, timeline::TimeUs>> mOpen;  // pid: (hint, since)
    std::map<std::pair<uint32_t, int64_t>, std::vector<Interval>> mIntervals;
    bool mKeeping = true;
};

// Hands the device's counters to a trace as DeviceCounter events of process 0: each CPU's frequency
// ("cpu N frequency", kHz) and each rail's mean power between two of its samples ("RAIL power", uW).
void EmitDeviceCounters(const DeviceCounters& counters, int64_t originUs, timeline::EventSink& trace);

// Writes the effect of every hint. originUs: the timeline's time 0 on the counters' clock.
void PrintHintEffects(const HintIntervals& intervals, const DeviceCounters& counters, int64_t originUs,
                      std::ostream& out);

}  // namespace vel::logcat
