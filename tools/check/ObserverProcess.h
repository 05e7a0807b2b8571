// The observers' model's check of one process: the kept states, stepped line by line through the
// closure, with what it remembers of its steps, the sessions its lines showed absent and what an
// explanation needs. With observers only it decides; beside the contract it holds the rates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Messages.h"
#include "ObserverDomain.h"
#include "ObserverExplain.h"
#include "StepMemo.h"

namespace vel::logcat {

class ProcessCheck {
  public:
    // besideContract: the rates' part of the check against the whole contract, which decides the
    // rest; a direct call it cannot follow makes it start again from the unknown, and a new
    // process in the pid may have a log-level word of its own.
    explicit ProcessCheck(int64_t pid, bool besideContract = false);

    struct Finding {
        std::optional<std::string> contradiction;  // why no kept state can write the line
        std::optional<std::string> note;           // a direct call: why the check stops here
        const char* call = nullptr;
        std::string what;  // what the line shows of the call, for the verdict
    };

    Finding Consume(uint64_t lineNumber, const Message& line);

    // Every state the controller can be in when the capture (or a contradiction) leaves it unknown.
    void UnseenStart();
    // What the rates allow is unknown from after line on: a direct call the contract's part
    // noted, or a contradiction. newProcess: the line may be a new process's in the pid, whose
    // log-level word is its own: then nothing is known of the classes either, and the rates are
    // held against the lines again from the next instance (an unseen start with every class
    // possible is costly to step).
    void Restart(uint64_t line, bool newProcess);
    // Nothing is checked until the next instance: the states are given up, and their memory.
    void Suspend();
    bool Suspended() const { return mSuspended; }
    // The line after which the kept states started from the unknown or a creation (0: the
    // capture's start).
    uint64_t KnownSince() const { return mKnownSince; }
    // Whether the rates stopped being held against the lines for the work they cost, since the
    // last creation.
    bool OverWork() const { return mOverWork; }

    size_t MostSessionsKept() const;
    size_t SetsRemembered() const { return mMemo.Size(); }
    // Gives up the steps remembered (a cache: they are computed again when needed), keeping the
    // states the process is in.
    void DropRemembered();

  private:
    // A new instance: empty table, nothing held, class 2 visible (its first message was seen).
    void Created(uint64_t line);
    // The steps of one line, each named for what it does.
    Finding Step(uint64_t lineNumber, const Message& line);
    void NoteBinding(uint64_t lineNumber, const Message& line);
    Finding AtDirectCall(uint64_t lineNumber, Finding finding);
    bool TakeShownAbsent(const Message& line);
    bool Remembering();
    bool FollowRemembered(uint64_t lineNumber, const Message& line, const check::StepMemo::Key& key);
    void CloseKept(check::StateSet& closure);
    void TakeLine(const Message& line, const check::StateSet& from, check::StateSet& into, bool shownAbsent);
    void StartAgainAt(uint64_t lineNumber, const Message& line, bool shownAbsent);
    void Keep(uint64_t lineNumber, const Message& line, const check::StateSet& closure, check::StateSet& next,
              bool remember, const check::StepMemo::Key& key, size_t workBefore);
    std::vector<uint32_t> NoteDropped(uint64_t lineNumber, const Message& line, const check::StateSet& before,
                                      const check::StateSet& after);

    const check::StateSet& Current() const {
        return mStatesId >= 0 && !mStatesCurrent ? mMemo.Interned(static_cast<uint32_t>(mStatesId)) : mStates;
    }
    // The live set changed other than by a step: no interned set stands for it yet.
    void Forget() {
        mStatesId = -1;
        mStatesCurrent = true;
    }
    int Facts() const { return int{mClass1Seen} | int{mClass2Seen} << 1; }

    int64_t mPid;
    bool mBesideContract;
    uint64_t mKnownSince = 0;
    // The work bound beside the contract, in steps of one control part's table: credit earned per
    // line and spent on the steps, kept up to a most.
    static constexpr int64_t kCreditPerLine = 32, kMostCredit = 1 << 13;
    int64_t mCredit = kMostCredit;
    size_t mWork = 0;
    bool mOverWork = false;
    check::StateSet mStates;
    // mStates stands for the memo's set mStatesId when mStatesId >= 0; it is the live copy only
    // when mStatesCurrent (a remembered step moves the id alone).
    int64_t mStatesId = -1;
    bool mStatesCurrent = true;
    check::StepMemo mMemo;
    // A capture whose lines seldom repeat (rates that change at every update) would only pay for
    // the remembering: after a window with few steps found, it rests a while. Nor does a process
    // of a few lines (a capture may hold thousands of them).
    static constexpr uint32_t kWindow = 256, kRest = 4096, kWarmUp = 32;
    uint32_t mLookups = 0, mFound = 0, mRestingFor = 0, mStepsTaken = 0;
    bool mSuspended = false;
    bool mUnseen = false;  // mStates is the unseen start as UnseenStart made it
    bool mClass1Seen = false, mClass2Seen = false;
    check::ProcessFacts mFacts;
    static constexpr size_t kMaxShownAbsent = 1024;
    std::set<uint32_t> mShownAbsent;  // sessions a line showed absent, not enrolled or updated since
};

}  // namespace vel::logcat
