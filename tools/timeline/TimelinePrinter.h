// The timeline: one line per command, expectation, service call and log message, in the order
// they happened, each with its time and (for commands) its source line.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "Event.h"

namespace vel::timeline {

struct TimelineOptions {
    // How a time is shown between the brackets; by default virtual seconds (FormatVirtualTime).
    std::function<std::string(TimeUs)> formatTime;
    // Put the process id after the time (a device log can hold several processes).
    bool showProcess = false;
    // Show each log message's own source line (a capture line); a replay shows the command's only.
    bool numberLogLines = false;
};

// "0.050s", or "0.000040s" when the time is not a whole millisecond.
std::string FormatVirtualTime(TimeUs us);

// The letter logcat shows for a priority: V D I W E F, '?' otherwise.
char PriorityLetter(int priority);

// Prints as events arrive; keeps no state. The other event types draw nothing here.
//   [    0.050s]   19 | dec.onFPSChange(240)
//   [    0.050s]      |   log  D VelPerfCtrl: PerfController: Updated session (7) fps info to 240.000000
//   [    0.050s]      |   call perf_hint(0x1505, null, 0, -1) -> 1
//   [    0.050s]   23 | expect hint 0x1505 ... ok
class TimelinePrinter : public EventSink {
  public:
    TimelinePrinter(std::ostream& out, TimelineOptions options = {});
    void OnEvent(const Event& event) override;
    void Finish(TimeUs endUs) override;

  private:
    void Print(const Event& event, uint32_t line, const std::string& text);

    std::ostream& mOut;
    TimelineOptions mOptions;
};

}  // namespace vel::timeline
