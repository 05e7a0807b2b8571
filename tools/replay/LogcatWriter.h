// Writes the log lines of a run as a device capture in logcat's threadtime layout, so that any
// scenario gives a capture a device log reader takes as it would a real one:
//   01-01 00:00:00.050     1     1 D VelPerfCtrl: PerfController: Updated session (7) fps info to 240.000000
// The date is virtual time after 01-01 00:00:00.000 (a day later is 01-02), and the process and
// thread are both kLogcatPid (the pid the replay's trace uses). A message of several lines gets a
// header per line, as logcat writes one.
#pragma once

#include <ostream>

#include "Event.h"

namespace vel::replay {

constexpr int kLogcatPid = 1;

class LogcatWriter : public timeline::EventSink {
  public:
    explicit LogcatWriter(std::ostream& out) : mOut(out) {}
    void OnEvent(const timeline::Event& event) override;
    void Finish(timeline::TimeUs endUs) override;

    // "MM-DD HH:MM:SS.mmm" of a virtual time.
    static std::string Timestamp(timeline::TimeUs us);

  private:
    std::ostream& mOut;
};

}  // namespace vel::replay
