// The check of a capture against the controller's policy and contract.
//
// A log is lossy: lines from before the capture began are gone, a successful removal writes
// nothing, a session's kind and size are never written, the service's answers show only through
// what follows them, and the log-level word may hide either debug class. So the check keeps, per
// process, the set of every controller state the lines so far allow, exploring all of those
// unknowns, and flags a line only when no kept state can write it. What follows, down to the two
// modes, is the model of the observers-only check.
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
// Two modes. By default the check holds the lines against the whole contract: every exported
// operation of the controller may also be called directly, seen or unseen. A second model, of the
// controller per process instance under every such call, decides; it needs no rates, since a
// direct powerHint() or release() can write any hint line between operations (see
// contract::ContractCheck in ContractCheck.h), so it is a walk over a few hundred control parts a
// line. It marks each way by the direct calls it stands for: a line that only ways with a call
// explain is a note that names the call ("explained only by a direct call of schedBoost() between
// lines 5 and 6"), never a contradiction. Beside it the model above holds the rates against the
// ways through the observers' own operations: a line they write only where the rates do not call
// for it (a policy hint the rates rule out, a hint's error with no evaluation before it) is a note
// of the direct calls that may write it. After a note that names a call the rates start again
// from the unknown; that part is let go for the rest of a process instance when its states stay
// costly to step (a bound on the work, which the verdict reports), or when the line may be a new
// process's. With observers only (for code that never calls the controller directly) the model
// above decides alone, rates and all: a line only a direct call writes is a note that ends what
// the check can say of that process until its next "Perf Hint Init" or a new boot.
//
// Assumptions, printed with the result: the log-level word stays the same in a process instance,
// and no line of the controller was dropped inside the capture. A new boot ends every instance;
// "Perf Hint Init" begins a new one, which may be a new process in the pid with a log-level word
// of its own; a pid reused while debug class 2 is hidden (its "Perf Hint Init" unseen) is allowed
// at any point.
//
// Range ends are exact to the printed precision: a printed rate stands for every float that prints
// so, and one session's total is computed in single precision as the controller computes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Messages.h"

namespace vel::logcat {

struct Contradiction {
    std::string capture;
    uint64_t line;
    std::string why;
    int64_t pid = 0;
    bool packet = false;  // line is a trace's packet number
};

// Where a finding is: "CAPTURE:LINE", or "TRACE:packet N" in a Perfetto trace, whose packets
// protoc --decode numbers and whose log lines have no line of their own.
std::string FindingPlace(const std::string& capture, uint64_t line, bool packet);

// A line the check does not hold against the policy but explains: by default, one only a direct
// call of an operation explains; with observers only, a direct call of an actuator, after which
// the process is not checked until its next instance.
struct Note {
    std::string capture;
    uint64_t line;
    int64_t pid = 0;
    std::string text;
    std::string call;  // the operation whose direct call explains the line, e.g. "acquire()"; may be empty
    bool packet = false;  // line is a trace's packet number
};

// Told of each contradiction and note as the check finds it, so that a live reader can show it
// at once.
class ContradictionListener {
  public:
    virtual ~ContradictionListener() = default;
    virtual void OnContradiction(const Contradiction& contradiction) = 0;
    virtual void OnNote(const Note& note) { (void)note; }
};

class ProcessCheck;
class ContractProcess;

enum class CheckMode {
    Contract,       // every exported operation may be called directly
    ObserversOnly,  // the controller is driven through its observers only
};

class PolicyCheck {
  public:
    explicit PolicyCheck(CheckMode mode = CheckMode::Contract);
    ~PolicyCheck();
    PolicyCheck(const PolicyCheck&) = delete;
    PolicyCheck& operator=(const PolicyCheck&) = delete;

    // A new capture begins: what happened before it is unknown for every process.
    void StartCapture(const std::string& capture);
    // The same capture goes on in another of its logs (a bugreport zip's persisted log, then its
    // text): findings from here on name it; what each process may be in is kept.
    void ContinueCapture(const std::string& capture) { mCapture = capture; }
    // The capture being read is a Perfetto trace: its line numbers are packet numbers.
    void NumbersArePackets() { mPackets = true; }
    // One recognised line of the controller in process pid.
    void OnMessage(uint64_t line, int64_t pid, const Message& message);
    // A new boot begins before line `line`: every process's instance ends there.
    void OnRestart(uint64_t line);

    // Not owned; null (the default) tells no one.
    void SetListener(ContradictionListener* listener) { mListener = listener; }

    const std::vector<Contradiction>& Contradictions() const { return mContradictions; }
    // The notes kept for the verdict: the first kNotesKept of them.
    const std::vector<Note>& Notes() const { return mNotes; }
    static constexpr size_t kNotesKept = 1000;
    // Where the check of a process stopped at a direct call, and where (if anywhere) it started
    // again: its next "Perf Hint Init" or a new boot.
    struct Unchecked {
        std::string capture;
        int64_t pid = 0;
        uint64_t from = 0;
        std::string call;
        std::string what;  // what the line shows, e.g. "a direct call of acquire()"
        uint64_t resumed = 0;  // 0: not again in this capture
        bool byRestart = false;
        bool packet = false;  // from and resumed are a trace's packet numbers
    };
    const std::vector<Unchecked>& UncheckedParts() const { return mUnchecked; }
    // With observers only: the most sessions one kept table of any process holds, bounded
    // whatever the capture.
    size_t MostSessionsKept() const;
    // With observers only: the state sets the processes remember steps by, a cache bounded however
    // many processes write.
    size_t SetsRemembered() const;
    static constexpr size_t kRememberingProcesses = 8;
    // The contradictions as "CAPTURE:LINE: why" and the notes as "CAPTURE:LINE: note: text", in
    // the order found, then the assumptions and a verdict.
    void Print(std::ostream& out) const;
    // The last line of Print: "check: no contradiction" or "check: N contradictions", with
    // " (observers only)" in that mode.
    std::string Verdict() const;
    CheckMode Mode() const { return mMode; }

  private:
    void Resume(int64_t pid, uint64_t line, bool byRestart);
    void OnContractMessage(uint64_t line, int64_t pid, const Message& message);
    // Tells the listener and keeps the note for the verdict, up to kNotesKept.
    void AddNote(const Note& note);
    void Touch(int64_t pid);

    CheckMode mMode;
    std::string mCapture;
    bool mPackets = false;
    std::map<int64_t, std::unique_ptr<ProcessCheck>> mProcesses;      // observers only
    std::map<int64_t, std::unique_ptr<ContractProcess>> mContracts;  // against the contract
    std::vector<int64_t> mRecent;  // the pids that wrote last, the latest first
    std::vector<Contradiction> mContradictions;
    std::vector<Note> mNotes;
    size_t mNotesNotKept = 0;
    size_t mRatesOverWork = 0;  // process instances whose rates the check stopped holding for the work
    std::pair<int64_t, uint64_t> mFirstOverWork;  // the first of them: its pid and the line
    std::vector<bool> mOrder;  // per finding: true a note, false a contradiction
    std::vector<Unchecked> mUnchecked;
    std::map<int64_t, size_t> mOpenUnchecked;  // pid -> its entry in mUnchecked while not checked
    ContradictionListener* mListener = nullptr;
};

}  // namespace vel::logcat
