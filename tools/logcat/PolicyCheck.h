// The check of a capture against the controller's policy.
//
// A log is lossy: lines from before the capture began are gone, a successful removal writes
// nothing, a session's kind and size are never written, the service's answers show only through
// what follows them, and the log-level word may hide either debug class. So the check keeps, per
// process, the set of every controller state the lines so far allow, exploring all of those
// unknowns, and flags a line only when no kept state can write it.
//
// How the set stays bounded. The states are abstract and partitioned by their control part (where
// the controller is inside an operation, mCurrentHintId, the sign of mPerfLockHandle, which entry
// points are bound, which debug classes are visible, whether unnamed sessions may be enrolled);
// all states with the same control part are joined into one table. A joined table keeps, per
// session id, whether it is surely or only possibly enrolled, the hull of the rates it may have
// (plus flags for "not reported yet" and "not finite"), and masks of the kinds (1 or 2), the sizes
// (2160p or not) and the boost flag it may have. Kinds and sizes are never enumerated: an
// evaluation asks only whether some session may veto, which totals the rates allow, and whether a
// 2160p single session is possible. Sessions the capture never names (enrolled before it began,
// or while class 1 was hidden) are one symbolic "some unnamed sessions" flag that allows any
// total. Joining only adds states, so the check can miss a contradiction but never invents one.
//
// Assumptions, printed with the result: the controller is driven through its observers only (a
// direct call of an actuator could explain anything; a line only such a call writes is reported
// and suspends the check of that process until its next "Perf Hint Init"), the log-level word
// stays the same during the capture, and no line of the controller was dropped inside the capture.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Messages.h"

namespace vel::logcat {

struct Contradiction {
    std::string capture;
    uint64_t line;
    std::string why;
    int64_t pid = 0;
};

// Told of each contradiction as the check finds it, so that a live reader can show it at once.
class ContradictionListener {
  public:
    virtual ~ContradictionListener() = default;
    virtual void OnContradiction(const Contradiction& contradiction) = 0;
};

class ProcessCheck;

class PolicyCheck {
  public:
    PolicyCheck();
    ~PolicyCheck();
    PolicyCheck(const PolicyCheck&) = delete;
    PolicyCheck& operator=(const PolicyCheck&) = delete;

    // A new capture begins: what happened before it is unknown for every process.
    void StartCapture(const std::string& capture);
    // The same capture goes on in another of its logs (a bugreport zip's persisted log, then its
    // text): findings from here on name it; what each process may be in is kept.
    void ContinueCapture(const std::string& capture) { mCapture = capture; }
    // One recognised line of the controller in process pid.
    void OnMessage(uint64_t line, int64_t pid, const Message& message);

    // Not owned; null (the default) tells no one.
    void SetListener(ContradictionListener* listener) { mListener = listener; }

    const std::vector<Contradiction>& Contradictions() const { return mContradictions; }
    // The most sessions one kept table of any process holds: bounded, whatever the capture.
    size_t MostSessionsKept() const;
    // The contradictions as "CAPTURE:LINE: why", then the assumptions and a verdict.
    void Print(std::ostream& out) const;

  private:
    std::string mCapture;
    std::map<int64_t, std::unique_ptr<ProcessCheck>> mProcesses;
    std::vector<Contradiction> mContradictions;
    ContradictionListener* mListener = nullptr;
};

}  // namespace vel::logcat
