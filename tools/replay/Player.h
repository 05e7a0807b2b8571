// Plays scenario commands through the library and the host stand-ins and turns what each command
// caused into events of the shared model: the command, the service calls and log lines in the
// order they happened, and what they mean (sessions, rates, hints, locks, boosts, the binding).
// Nothing of the run is kept but the expectation results; the sinks keep what they need.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Event.h"
#include "HostLog.h"
#include "PerfServiceRecorder.h"
#include "Scenario.h"

namespace vel {
class VelComponentObserver;
class VelPerfController;
}

namespace vel::replay {

using timeline::Hex;

struct PlayResult {
    int passed = 0;
    std::vector<std::string> failures;  // "file:line: ..." per failed expectation
    int64_t endUs = 0;                  // the time of the last command
};

// One scenario's play. The stand-ins are reset by Start; the process-wide controller is not, so a
// process plays one scenario. Events go to sink as each command runs; sink.Finish is the caller's.
class Player {
  public:
    Player(std::string file, timeline::EventSink& sink);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Resets the stand-ins and announces the process (pid 1, "replay FILE").
    void Start();
    // Runs one command at its time (commands come in time order), or checks one expectation.
    void Play(const Command& command);
    // Stops capturing, destroys the observers and returns the expectation results.
    PlayResult Finish();

  private:
    struct Before;
    std::string Execute(const Command& command);
    std::string Deliver(const Command& command);
    std::string CallController(const Command& command);
    std::string Evaluate(const Expectation& expect);
    void Check(const Command& command);
    void Emit(timeline::Event event, const Command& command);
    std::optional<uint32_t> SessionOf(const Command& command) const;
    // What a command caused, as events, in this order: its service calls and log lines as they
    // happened, the instance and its binding, the session's enrolment and rate, what each call
    // meant, the failures only a message tells, the session's removal, what the controller holds.
    void EmitEffects(const Command& command, const Before& before);
    void EmitTraffic(const Command& command);
    void EmitInstance(const Command& command, const Before& before, const VelPerfController* controller);
    // True when the command's session is in the table after it.
    bool EmitSessionChanges(const Command& command, const Before& before);
    // True when a call set the hint in force (again, perhaps to the same value).
    bool EmitCallMeanings(const Command& command);
    void EmitMeaning(const Command& command, timeline::EventType type, int64_t value,
                     std::optional<int64_t> handle = std::nullopt);
    void EmitSilentFailures(const Command& command);
    void EmitHeld(const Command& command, const VelPerfController& controller, bool reset);

    std::string mFile;
    timeline::EventSink& mSink;
    PlayResult mResult;
    std::map<std::string, std::unique_ptr<VelComponentObserver>> mObservers;
    std::map<std::string, uint32_t> mObserverIds;  // the session id each observer was created with
    std::vector<host::LogRecord> mLastLogs;
    std::vector<host::PerfCall> mLastCalls;
    std::optional<int64_t> mLastResult;
    // What the events said last, so that only changes become events.
    bool mController = false;
    int64_t mHint = -1;
    int64_t mHandle = 0;
    timeline::Holder mHolder = timeline::Holder::None;
};

// The controller as it stands, without creating it: null until a command has created it.
std::shared_ptr<VelPerfController> ExistingController();

// Plays a whole parsed scenario into sink (Start, every command, Finish; sink.Finish is not called).
PlayResult Play(const Scenario& scenario, timeline::EventSink& sink);

}  // namespace vel::replay
