// Rebuilds, per process, what the controller did from its log lines, as events of the shared
// model: the instance and its binding, the sessions and their rates, the hint or lock in force,
// boosts, and every warning and error. What the log does not say stays unset: a session's kind and
// size, the handle the service gave, a removal that wrote nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureReader.h"
#include "Event.h"

namespace vel::logcat {

class Reconstruction : public LibraryLineConsumer {
  public:
    explicit Reconstruction(timeline::EventSink& sink) : mSink(sink) {}

    // The next capture; times are kept on the clock of the first one (its first timestamp is 0).
    void StartCapture(const std::string& name);
    void OnOrigin(const CaptureCounts& counts) override;
    void OnLibraryLine(const LibraryLine& line) override;
    // A new boot: every process's instance ends at the latest time so far, with what it held and
    // its sessions, and the new boot's lines follow on the timeline (its clock starts again).
    void OnRestart(uint64_t number, std::string_view why) override;

    // The capture's own time (microseconds on its clock) of a time of the timeline: the same but
    // for the lines after a new boot, which are moved to follow the old one.
    int64_t CaptureTimeUs(timeline::TimeUs at) const;

    // The latest time of any line so far, for the end of the run.
    timeline::TimeUs EndUs() const { return mEndUs; }
    bool HaveOrigin() const { return mHaveOrigin; }
    const std::string& Origin() const { return mOrigin; }
    int64_t OriginUs() const { return mOriginUs; }

    // Per process: its instances and whether the client was bound (and why not), the sessions
    // seen, and the debug classes whose messages never appeared with what that leaves unknown.
    void PrintProcesses(std::ostream& out) const;

  private:
    enum class Bound { Unknown, None, LockAcq, LockAcqRel, Full };
    struct Process {
        std::string capture;
        timeline::TimeUs lastAt = 0;
        bool class1 = false, class2 = false, created = false;
        bool pendingBinding = false;
        Bound bound = Bound::Unknown;
        std::set<uint32_t> sessions;  // enrolled as far as the lines show
        std::set<uint32_t> seen;      // every session id of the process
        size_t enrolmentsSeen = 0;    // ids whose enrolment is in the capture
        int instances = 0;
        // The last binding outcome: empty when bound, else its error; unset while not seen.
        std::optional<std::string> binding;
        int64_t hint = -1;  // mCurrentHintId as the lines tell it
        timeline::Holder holder = timeline::Holder::None;
        bool hintKnown = false;
        std::optional<int64_t> handle;
    };

    timeline::Event At(const Process& process, uint32_t pid, const LibraryLine& line, timeline::EventType type) const;
    void Emit(const timeline::Event& event) { mSink.OnEvent(event); }
    void Semantic(const Process& process, uint32_t pid, const LibraryLine& line, timeline::EventType type, int64_t value,
                  std::optional<int64_t> handle = std::nullopt);
    void InForce(Process& process, uint32_t pid, const LibraryLine& line, int64_t value, timeline::Holder holder,
                 std::optional<uint32_t> kind = std::nullopt);
    void Handle(Process& process, uint32_t pid, const LibraryLine& line, std::optional<int64_t> handle);
    void Seen(Process& process, uint32_t pid, const LibraryLine& line, uint32_t session);
    void Removed(Process& process, uint32_t pid, const LibraryLine& line, uint32_t session);

    timeline::EventSink& mSink;
    std::string mCapture;
    bool mHaveOrigin = false;
    std::string mOrigin;
    int64_t mOriginUs = 0;
    timeline::TimeUs mEndUs = 0;
    std::map<uint32_t, Process> mProcesses;
    // After each new boot, from which timeline time its lines are moved and by how much.
    struct Shift {
        timeline::TimeUs from;
        int64_t byUs;
    };
    std::vector<Shift> mShifts;
    bool mRestartPending = false;
    int64_t mShiftUs = 0;
};

// A capture time (microseconds on the capture clock) as logcat writes it: "12-22 21:49:55.123",
// with microseconds when the time is not a whole millisecond.
std::string FormatCaptureTime(int64_t micros);

}  // namespace vel::logcat
