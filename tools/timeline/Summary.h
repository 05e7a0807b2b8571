// The summary of a run, per process: hints applied and failed, releases and end hints, the time
// each value of mCurrentHintId was in force, locks, boosts, warnings and errors by text, and the
// expectations of a scenario.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "Event.h"

namespace vel::timeline {

struct SummaryOptions {
    std::string clock = "virtual";  // the word after the duration in the heading
    bool expectations = true;       // print the expectations line (a scenario has them)
};

// Counts semantic events only (never service calls or log lines directly), so that every source
// that emits the same semantic events prints the same figures. The time in force runs from each
// InForce event to the next, to the next instance, or to the end of the process or run. Prints everything at
// Finish, one block per process in the order they appeared, separated by a blank line.
class SummaryWriter : public EventSink {
  public:
    SummaryWriter(std::ostream& out, SummaryOptions options);
    void OnEvent(const Event& event) override;
    void Finish(TimeUs endUs) override;

    // The figures of one process, for a caller that compares runs.
    struct Figures {
        std::map<int64_t, int> applied;  // by hint id
        int hintFailures = 0, hintReleases = 0, endHints = 0;
        int locksTaken = 0, lockFailures = 0, lockReleases = 0, releaseFailures = 0;
        int boosts = 0, boostRefusals = 0;
        std::map<std::string, int> warnings, errors;  // by message text
        // Time in force by (value, what set it, whether the service held anything for it).
        std::map<std::tuple<int64_t, Holder, bool>, TimeUs> inForce;
        int passed = 0, failed = 0;
    };
    // Valid after Finish; empty for a process never seen.
    Figures FiguresOf(uint32_t process) const;

  private:
    struct Process {
        std::string subject;
        TimeUs start = 0;
        std::optional<TimeUs> end;  // set by ProcessEnded
        Figures figures;
        bool instance = false;
        bool open = false;  // an interval of mCurrentHintId is running
        std::tuple<int64_t, Holder, bool> current{};
        TimeUs since = 0;
    };
    Process& Of(uint32_t process);
    static void CloseInterval(Process& process, TimeUs at);
    void Print(const Process& process, TimeUs endUs) const;

    std::ostream& mOut;
    SummaryOptions mOptions;
    std::map<uint32_t, Process> mProcesses;
    std::vector<uint32_t> mOrder;
};

}  // namespace vel::timeline
