#include "ObserverProcess.h"

#include <algorithm>
#include <utility>

#include "ObserverClosure.h"
#include "ObserverSteps.h"

namespace vel::logcat {

using namespace check;

namespace {

// The actuator whose direct call alone writes a message of this id, or null.
const char* DirectOnly(MessageId id) {
    switch (id) {
        case MessageId::LockAlreadyHeld:
        case MessageId::LockAcquireFailed:
        case MessageId::LockInvalidKind:
        case MessageId::LockTaken:
            return "acquire()";
        case MessageId::LastAcquireFailed:
            return "release()";
        default:
            return nullptr;
    }
}

bool IsLockOpcode(int64_t value) {
    return std::find(rules::kPerfLockOpcodeByKind.begin(), rules::kPerfLockOpcodeByKind.end(), value) !=
           rules::kPerfLockOpcodeByKind.end();
}

// Whether only a direct call of an actuator writes the line; finding then says which and why.
bool DirectCall(const Message& line, ProcessCheck::Finding& finding) {
    const bool policyHint = line.number == kHintLowFps || line.number == kHintUhdHighFps;
    if (const char* direct = DirectOnly(line.id)) {
        finding.call = direct;
        finding.what = std::string("a direct call of ") + direct;
        finding.note = std::string("only a direct call of ") + direct + " writes this";
    } else if (line.id == MessageId::Released && IsLockOpcode(line.number)) {
        // Releasing a lock opcode proves a lock taken by acquire(), even when its line was hidden.
        finding.call = "acquire()";
        finding.what = "a lock that only a direct call of acquire() takes, released";
        finding.note = "the per-kind lock " + HexText(line.number) +
                       " released: only a direct call of acquire() takes it";
    } else if (line.id == MessageId::HintSet && !policyHint) {
        finding.call = "powerHint()";
        finding.what = "a direct call of powerHint()";
        finding.note = "hint " + HexText(line.number) +
                       " applied: the policy applies only 0x1502 and 0x1505, so only a direct call of powerHint() "
                       "applies it";
    } else if (line.id == MessageId::Released && !policyHint && line.number != kNoHint) {
        finding.call = "powerHint()";
        finding.what = "a hint that only a direct call of powerHint() applies, released";
        finding.note = "hint " + HexText(line.number) +
                       " released: the policy applies only 0x1502 and 0x1505, so only a direct call of powerHint() "
                       "applied it";
    } else {
        return false;
    }
    return true;
}



bool IsAbout(const Message& line, uint32_t id) {
    switch (line.id) {
        case MessageId::AlreadyRemoved:
        case MessageId::SessionNotFound:
            return static_cast<uint32_t>(line.number) == id;
        default:
            return false;
    }
}

}  // namespace

ProcessCheck::ProcessCheck(int64_t pid, bool besideContract) : mPid(pid), mBesideContract(besideContract) {
    UnseenStart();
}

void ProcessCheck::UnseenStart() {
    Forget();
    mSuspended = false;
    mUnseen = true;
    mShownAbsent.clear();
    mStates = UnseenStates(Facts());
}

void ProcessCheck::Restart(uint64_t line, bool newProcess) {
    if (mSuspended) return;
    if (newProcess) {
        Suspend();
        return;
    }
    UnseenStart();
    mKnownSince = line;
}

void ProcessCheck::Suspend() {
    mSuspended = true;
    DropRemembered();
    StateSet().swap(mStates);
    Forget();
}

void ProcessCheck::Created(uint64_t line) {
    mKnownSince = line;
    mCredit = kMostCredit;
    mOverWork = false;
    Forget();
    mStates.clear();
    mUnseen = false;
    mSuspended = false;
    mFacts.createdAt = line;
    mFacts.bindingLine = 0;
    mFacts.dropped.clear();
    mShownAbsent.clear();
    // The new instance may be a new process in the pid, with a log-level word of its own.
    mClass1Seen = false;
    mClass2Seen = true;
    for (bool class1 : {false, true}) {
        Control c;
        c.pc = Pc::Binding;
        c.bind = Bind::None;
        c.class1 = class1;
        c.class2 = true;
        mStates.emplace(c, Table{});
    }
}

ProcessCheck::Finding ProcessCheck::Consume(uint64_t lineNumber, const Message& line) {
    if (line.id == MessageId::PerfHintInit) {
        Created(lineNumber);
        return Finding{};
    }
    // The log-level word stays the same: a class seen once is visible for the whole process.
    if (DebugClassOf(line.id) == 1) mClass1Seen = true;
    if (DebugClassOf(line.id) == 2) mClass2Seen = true;
    if (line.id == MessageId::AllocFailed || mSuspended) return Finding{};
    if (!mBesideContract) return Step(lineNumber, line);
    // Beside the contract the rates are held against the lines only as far as a bound on the
    // work allows: a process whose states stay costly to step is not held against them until its
    // next instance (which only makes the check say less).
    mWork = 0;
    Finding stepped = Step(lineNumber, line);
    mCredit = std::min(kMostCredit, mCredit + kCreditPerLine - static_cast<int64_t>(mWork));
    if (mCredit < 0) {
        Suspend();
        mOverWork = true;
    }
    return stepped;
}

ProcessCheck::Finding ProcessCheck::Step(uint64_t lineNumber, const Message& line) {
    Finding finding;
    NoteBinding(lineNumber, line);
    if (DirectCall(line, finding)) return AtDirectCall(lineNumber, std::move(finding));
    const bool shownAbsent = TakeShownAbsent(line);
    const bool remember = Remembering();
    if (mStatesId < 0 && remember) mStatesId = mMemo.Intern(mStates);
    StepMemo::Key key;
    if (mStatesId >= 0) {
        key = mMemo.KeyOf(static_cast<uint32_t>(mStatesId), line, shownAbsent);
        if (FollowRemembered(lineNumber, line, key)) return finding;
    }
    if (!mStatesCurrent) {
        mStates = mMemo.Interned(static_cast<uint32_t>(mStatesId));
        mStatesCurrent = true;
    }
    const size_t workBefore = mWork;
    // Scratch kept for its storage (one process is checked at a time).
    static thread_local StateSet closure, next;
    closure.FindDirectly();
    next.FindDirectly();
    closure.clear();
    next.clear();
    CloseKept(closure);
    TakeLine(line, closure, next, shownAbsent);
    mWork += closure.size();
    if (next.empty()) {
        finding.contradiction = Explain(line, closure, mFacts);
        StartAgainAt(lineNumber, line, shownAbsent);
        return finding;
    }
    Keep(lineNumber, line, closure, next, remember, key, workBefore);
    return finding;
}

// The process's last failed binding, for the explanation of a hint its client cannot apply.
void ProcessCheck::NoteBinding(uint64_t lineNumber, const Message& line) {
    switch (line.id) {
        case MessageId::PathMissing:
        case MessageId::OpenFailed:
        case MessageId::NoLockAcq:
        case MessageId::NoLockRel:
        case MessageId::NoHint:
            mFacts.bindingLine = lineNumber;
            mFacts.bindingText = FormatOf(line.id);
            break;
        default:
            break;
    }
}

// A line only a direct call of an actuator writes: with observers only the check of the process
// stops there; beside the contract, which names the call, the rates start again from the unknown.
ProcessCheck::Finding ProcessCheck::AtDirectCall(uint64_t lineNumber, Finding finding) {
    if (mBesideContract) {
        Restart(lineNumber, false);
        return Finding{};
    }
    Suspend();
    *finding.note += ", not the observers the check assumes; pid " + std::to_string(mPid) +
                     " is not checked from here until its next \"Perf Hint Init\"";
    return finding;
}

// Whether the session the line enrols or updates was shown absent by an earlier line and not
// enrolled or updated since; the line's own news is kept for the lines after it.
bool ProcessCheck::TakeShownAbsent(const Message& line) {
    const uint32_t id = static_cast<uint32_t>(line.number);
    switch (line.id) {
        case MessageId::Enrolling:
        case MessageId::RateUpdated:
            return mShownAbsent.erase(id) != 0;
        case MessageId::AlreadyRemoved:
        case MessageId::SessionNotFound:
            // Bounded: forgetting what lines showed only makes the check less exact.
            if (mShownAbsent.size() >= kMaxShownAbsent) mShownAbsent.clear();
            mShownAbsent.insert(id);
            return false;
        default:
            return false;
    }
}

// Whether this step is looked up and remembered: a process rests from remembering after a
// window in which few of its steps were found again.
bool ProcessCheck::Remembering() {
    if (mStepsTaken < kWarmUp) ++mStepsTaken;
    const bool remember = mRestingFor == 0 && mStepsTaken >= kWarmUp;
    if (mRestingFor > 0) {
        --mRestingFor;
    } else if (remember && ++mLookups == kWindow) {
        if (mFound * 8 < kWindow) mRestingFor = kRest;
        mLookups = mFound = 0;
    }
    return remember;
}

// A step remembered from the same interned set and line: taken again by its id alone.
bool ProcessCheck::FollowRemembered(uint64_t lineNumber, const Message& line, const StepMemo::Key& key) {
    const StepMemo::Transition* known = mMemo.Find(key);
    if (known == nullptr) return false;
    ++mFound;
    for (uint32_t id : known->dropped) mFacts.dropped[id] = {lineNumber, Describe(line)};
    mWork += known->work;
    mStatesId = known->next;
    mStatesCurrent = false;
    mUnseen = false;
    return true;
}

// The kept states with every silent step taken; when that passes the bound, the unseen start's.
void ProcessCheck::CloseKept(StateSet& closure) {
    if (!Close(mStates, mUnseen ? Facts() : -1, mBesideContract, closure, mWork)) {
        UnseenStart();
        Close(mStates, Facts(), mBesideContract, closure, mWork);
    }
}

// The states that writing the line leads to from each state of from, joined into into.
void ProcessCheck::TakeLine(const Message& line, const StateSet& from, StateSet& into, bool shownAbsent) {
    for (const auto& [control, table] : from) {
        Stepper stepper(&line, into, nullptr, shownAbsent, mBesideContract);
        stepper.Run(control, table);
    }
}

// After a contradiction: start again from the unknown, with the line itself taken as possible.
void ProcessCheck::StartAgainAt(uint64_t lineNumber, const Message& line, bool shownAbsent) {
    UnseenStart();
    mKnownSince = lineNumber;
    StateSet restart;
    Close(mStates, Facts(), mBesideContract, restart, mWork);
    TakeLine(line, restart, mStates, shownAbsent);
    if (mStates.empty()) UnseenStart();  // no state at all writes it: keep going without it
    Forget();
}

// The states after the line become the kept ones, remembered as the step's outcome when the
// process remembers.
void ProcessCheck::Keep(uint64_t lineNumber, const Message& line, const StateSet& closure, StateSet& next,
                        bool remember, const StepMemo::Key& key, size_t workBefore) {
    StepMemo::Transition step;
    step.dropped = NoteDropped(lineNumber, line, closure, next);
    step.work = mWork - workBefore;
    mStates.swap(next);
    mStates.Trim();
    mUnseen = false;
    if (!remember || mStatesId < 0) {
        Forget();
        return;
    }
    const uint32_t interned = mMemo.Intern(mStates);
    step.next = interned;
    mMemo.Remember(key, std::move(step));
    mStatesId = interned;
    mStatesCurrent = true;
}

// Sessions that some state before the line had and none after it: the line is why they must
// have gone, which a later line may contradict.
std::vector<uint32_t> ProcessCheck::NoteDropped(uint64_t lineNumber, const Message& line, const StateSet& before,
                                                const StateSet& after) {
    std::set<uint32_t> had, has;
    for (const auto& [c, t] : before)
        for (const Session& s : t) had.insert(s.id);
    for (const auto& [c, t] : after)
        for (const Session& s : t) has.insert(s.id);
    std::vector<uint32_t> dropped;
    for (uint32_t id : had)
        if (has.count(id) == 0 && !(IsAbout(line, id))) {
            mFacts.dropped[id] = {lineNumber, Describe(line)};
            dropped.push_back(id);
        }
    return dropped;
}

size_t ProcessCheck::MostSessionsKept() const {
    size_t most = 0;
    for (const auto& [c, t] : Current()) most = std::max(most, t.size());
    return most;
}

void ProcessCheck::DropRemembered() {
    if (mMemo.Size() == 0) return;
    if (mStatesId >= 0 && !mStatesCurrent) mStates = mMemo.Interned(static_cast<uint32_t>(mStatesId));
    Forget();
    mMemo.Clear();
}

}  // namespace vel::logcat
