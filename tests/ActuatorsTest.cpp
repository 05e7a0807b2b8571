// The actuators: per-kind lock, scheduler boost, power hint and release, each with the calls it
// makes into the service and the handle slot and hint id it leaves, under every binding.

#include <string>
#include <vector>

#include "StandIns.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

// Drives acquire, schedBoost, powerHint and release on real VelPerfController objects against a
// scripted performance service. Four tests are tables: each Case sets a client library, a starting
// handle and hint id, one operation and the service's answers, and Run checks the result, the
// calls, the messages and the state left behind. Another test replaces the bound perf_hint to look
// at the slot from inside release. The last runs Scenario steps on a single controller, so that
// each operation meets the state its predecessor produced.
enum class Client { None, Full, NoLockAcq, NoLockRel, NoHint };
enum class Op { Acquire, SchedBoost, PowerHint, Release };

constexpr int kNoResult = 1000;  // release reports through the log only
constexpr uint32_t kBothClasses = kAllDebugClasses;
constexpr uint32_t kClass1Only = 0x1;
constexpr uint32_t kClass2Only = 0x2;

// VelPerfController::init binds perf_lock_acq, perf_lock_rel and perf_hint in that order and stops
// at the first one missing. A client lacking the first therefore leaves all three slots null, one
// lacking the second leaves only perf_lock_acq usable, and one lacking perf_hint still locks and
// releases. Null stands for no client at all, which Run handles separately.
const char* PathOf(Client client) {
    switch (client) {
        case Client::None:
            return nullptr;
        case Client::Full:
            return VEL_CLIENT_FULL_PATH;
        case Client::NoLockAcq:
            return VEL_CLIENT_NO_LOCK_ACQ_PATH;
        case Client::NoLockRel:
            return VEL_CLIENT_NO_LOCK_REL_PATH;
        case Client::NoHint:
            return VEL_CLIENT_NO_HINT_PATH;
    }
    return nullptr;
}

// The service's next answers per entry point; automatic answers after them.
struct Script {
    // Empty means automatic answers from the start. The rows then expect fresh handles counting up
    // from 1, shared by locks, boosts and hints; 0 for a release; and -1 for the end hint.
    std::vector<int> lockAcq;
    std::vector<int> lockRel;
    // The end hint sent by release draws from this queue as well, so a release row scripts it
    // here: {{}, {}, {8}} makes the end hint answer 8.
    std::vector<int> hint;
};

struct Case {
    const char* name;
    Client client;
    uint32_t level;
    int handleBefore;
    int hintBefore;
    Op op;
    uint32_t arg;  // kind, limit or hint id
    Script answers;
    // What Apply returns, and success differs by operation: 1 for Acquire and SchedBoost, 0 for
    // PowerHint.
    int result;
    std::vector<PerfCall> calls;
    std::vector<Message> messages;
    int handleAfter;
    int hintAfter;
};

int Apply(VelPerfController& controller, Op op, uint32_t arg) {
    switch (op) {
        case Op::Acquire:
            // ComponentKind has a fixed 32-bit underlying type, so casting 3 or 0xFFFFFFFF is well
            // defined and lets the rows reach acquire's range check. The first argument is unnamed
            // in acquire and cannot influence the outcome.
            return controller.acquire(0xBADu, static_cast<ComponentKind>(arg)) ? 1 : 0;
        case Op::SchedBoost:
            return controller.schedBoost(arg) ? 1 : 0;
        case Op::PowerHint:
            return controller.powerHint(static_cast<int>(arg));
        case Op::Release:
            controller.release();
            return kNoResult;
    }
    return kNoResult;
}

class ActuatorsTest : public StandInTest {
  protected:
    // Every row gets a fresh controller, so no handle or hint id leaks from one row to the next.
    // The checks are EXPECT, not ASSERT: one mismatch still lets the remaining ones report.
    void Run(const Case& row) {
        SCOPED_TRACE(row.name);
        host::ResetPerfService();
        if (const char* path = PathOf(row.client)) {
            UseClient(path);
        } else {
            host::ClearAllProperties();
        }
        VelPerfController controller;
        // Discards what the constructor logged. For Client::None that includes the error about the
        // missing library path, which no row lists and which would otherwise fail the comparison
        // below.
        TakeMessages();
        host::SetLogLevel(row.level);
        host::QueueAnswers(host::PerfEntry::LockAcq, row.answers.lockAcq);
        host::QueueAnswers(host::PerfEntry::LockRel, row.answers.lockRel);
        host::QueueAnswers(host::PerfEntry::Hint, row.answers.hint);
        // Written straight into the slot, after the constructor has set 0 and -1, to reach states
        // such as a held handle in an unbound controller.
        controller.mPerfLockHandle = row.handleBefore;
        controller.mCurrentHintId = row.hintBefore;

        EXPECT_EQ(Apply(controller, row.op, row.arg), row.result);
        EXPECT_EQ(TakeCalls(), row.calls);
        EXPECT_EQ(TakeMessages(), row.messages);
        EXPECT_EQ(controller.mPerfLockHandle, row.handleAfter);
        EXPECT_EQ(controller.mCurrentHintId, row.hintAfter);
    }
};

// Mirrors acquire's format, where %#X prints a prefix and upper-case digits for a nonzero opcode
// but a bare 0 for zero; hence 0X41C04000 for kind 1 and plain 0 for kind 0.
Message Granted(ComponentKind kind, const char* opcodeText, bool bound) {
    return {kDebug, std::string("Perf Lock ") + Str(kind) + "(" + opcodeText + ") " +
                        (bound ? "acquired" : "control is not enabled") + "."};
}

const Message kAlreadyHeld{kError, "Perf Lock has already been acquired."};
const Message kAcquireFailed{kError, "Perf Lock Acquire failed."};

TEST_F(ActuatorsTest, Acquire) {
    const ComponentKind k0 = COMPONENT_KIND_OTHER, k1 = COMPONENT_KIND_DECODER, k2 = COMPONENT_KIND_ENCODER;
    // The rows follow acquire's order of checks: an invalid kind is refused before the handle is
    // looked at, a handle of 1 or more before the service is called. Only a positive handle
    // blocks, so -3 lets a new request through. The hint id is written on success alone: with
    // kHintLow in force, an answer of -1 leaves the slot at -1 and the id at kHintLow, whereas an
    // answer of 0 succeeds and records the opcode with nothing held.
    const Case kCases[] = {
        {"kind 1 takes its lock and keeps the handle", Client::Full, kBothClasses, 0, -1, Op::Acquire, k1,
         {{5}, {}, {}}, 1, {LockAcqCall(0, kLockOpcodeKind1, 5)}, {Granted(k1, "0X41C04000", true)}, 5, kLockOpcodeKind1},
        {"kind 2 sends its own opcode after a hint answered 0", Client::Full, kBothClasses, 0, kHintHigh, Op::Acquire,
         k2, {{7}, {}, {}}, 1, {LockAcqCall(0, kLockOpcodeKind2, 7)}, {Granted(k2, "0X41C00000", true)}, 7, kLockOpcodeKind2},
        {"kind 0 sends opcode 0 like any other", Client::Full, kBothClasses, 0, -1, Op::Acquire, k0, {{3}, {}, {}}, 1,
         {LockAcqCall(0, 0, 3)}, {Granted(k0, "0", true)}, 3, 0},
        {"an answer of 0 succeeds and leaves nothing held", Client::Full, kBothClasses, 0, -1, Op::Acquire, k1,
         {{0}, {}, {}}, 1, {LockAcqCall(0, kLockOpcodeKind1, 0)}, {Granted(k1, "0X41C04000", true)}, 0, kLockOpcodeKind1},
        {"a refusal keeps the negative answer and the hint id", Client::Full, kBothClasses, 0, kHintLow, Op::Acquire,
         k1, {{-1}, {}, {}}, 0, {LockAcqCall(0, kLockOpcodeKind1, -1)}, {kAcquireFailed}, -1, kHintLow},
        {"a failed request before does not block a new one", Client::Full, kBothClasses, -3, kHintHigh, Op::Acquire,
         k1, {{4}, {}, {}}, 1, {LockAcqCall(0, kLockOpcodeKind1, 4)}, {Granted(k1, "0X41C04000", true)}, 4, kLockOpcodeKind1},
        {"a new refusal replaces an old one", Client::Full, kBothClasses, -3, -1, Op::Acquire, k2, {{-9}, {}, {}}, 0,
         {LockAcqCall(0, kLockOpcodeKind2, -9)}, {kAcquireFailed}, -9, -1},
        {"a held lock refuses and calls nothing", Client::Full, kBothClasses, 4, kLockOpcodeKind2, Op::Acquire, k1, {}, 0,
         {}, {kAlreadyHeld}, 4, kLockOpcodeKind2},
        {"handle 1 already counts as held", Client::Full, kBothClasses, 1, kHintHigh, Op::Acquire, k0, {}, 0, {},
         {kAlreadyHeld}, 1, kHintHigh},
        {"without a client the lock is granted unbound", Client::None, kBothClasses, 0, -1, Op::Acquire, k1, {}, 1,
         {}, {Granted(k1, "0X41C04000", false)}, 0, kLockOpcodeKind1},
        {"unbound, a failed handle stays as it was", Client::None, kBothClasses, -2, -1, Op::Acquire, k0, {}, 1, {},
         {Granted(k0, "0", false)}, -2, 0},
        {"unbound, a held handle still refuses", Client::None, kBothClasses, 3, kHintHigh, Op::Acquire, k1, {}, 0, {},
         {kAlreadyHeld}, 3, kHintHigh},
        {"a client without perf_lock_acq counts as unbound", Client::NoLockAcq, kBothClasses, 0, -1, Op::Acquire, k2,
         {}, 1, {}, {Granted(k2, "0X41C00000", false)}, 0, kLockOpcodeKind2},
        {"with class 2 closed a grant writes nothing", Client::Full, kClass1Only, 0, -1, Op::Acquire, k1,
         {{5}, {}, {}}, 1, {LockAcqCall(0, kLockOpcodeKind1, 5)}, {}, 5, kLockOpcodeKind1},
        {"with class 2 closed a refusal is still an error", Client::Full, 0, 0, -1, Op::Acquire, k1, {{-1}, {}, {}}, 0,
         {LockAcqCall(0, kLockOpcodeKind1, -1)}, {kAcquireFailed}, -1, -1},
        {"kind 3 is refused without a call", Client::Full, kBothClasses, -4, kHintLow, Op::Acquire, 3, {}, 0, {},
         {{kError, "Perf Lock requested for invalid component kind 3."}}, -4, kHintLow},
        {"the largest kind is refused the same way", Client::Full, kBothClasses, 0, -1, Op::Acquire, 0xFFFFFFFFu, {},
         0, {}, {{kError, "Perf Lock requested for invalid component kind 4294967295."}}, 0, -1},
        {"an unbound controller refuses an invalid kind too", Client::None, kBothClasses, 0, -1, Op::Acquire, 3, {}, 0,
         {}, {{kError, "Perf Lock requested for invalid component kind 3."}}, 0, -1},
    };
    for (const Case& row : kCases) Run(row);
}

const Message kBoostGranted{kDebug, "Perf Lock acquired for sched_boost"};
// Both outcomes are class 2 debug messages, so closing that class silences even a refusal, unlike
// the error from acquire.
const Message kBoostRefused{kDebug, "Can't acquire perf lock for sched_boost"};

TEST_F(ActuatorsTest, SchedBoost) {
    // schedBoost neither reads nor writes the handle slot, so each row ends with the handle and
    // hint id it began with. In the first row the service answers 9 while handle 3 is held, and 3
    // is still there afterwards. Only a negative answer counts as a refusal, and 0x7FFFFFFF, the
    // largest 32-bit int, passes the cast from unsigned unchanged.
    const Case kCases[] = {
        {"a boost sends its limit and leaves a held slot alone", Client::Full, kBothClasses, 3, kHintHigh,
         Op::SchedBoost, 2500, {{9}, {}, {}}, 1, {LockAcqCall(2500, kBoostOpcode, 9)}, {kBoostGranted}, 3, kHintHigh},
        {"a boost answered 0 is granted", Client::Full, kBothClasses, 0, -1, Op::SchedBoost, 2500, {{0}, {}, {}}, 1,
         {LockAcqCall(2500, kBoostOpcode, 0)}, {kBoostGranted}, 0, -1},
        {"a refused boost is reported at debug priority and changes nothing", Client::Full, kBothClasses, -2,
         kHintLow, Op::SchedBoost, 2500, {{-1}, {}, {}}, 0, {LockAcqCall(2500, kBoostOpcode, -1)}, {kBoostRefused}, -2,
         kHintLow},
        {"with class 2 closed a refusal writes nothing", Client::Full, kClass1Only, 0, -1, Op::SchedBoost, 2500,
         {{-5}, {}, {}}, 0, {LockAcqCall(2500, kBoostOpcode, -5)}, {}, 0, -1},
        {"a limit of 0 passes through", Client::Full, kBothClasses, 0, -1, Op::SchedBoost, 0, {}, 1,
         {LockAcqCall(0, kBoostOpcode, 1)}, {kBoostGranted}, 0, -1},
        {"a large limit passes through", Client::Full, kBothClasses, 0, -1, Op::SchedBoost, 0x7FFFFFFF, {}, 1,
         {LockAcqCall(0x7FFFFFFF, kBoostOpcode, 1)}, {kBoostGranted}, 0, -1},
        {"unbound, a boost is granted without a call", Client::None, kBothClasses, 5, kLockOpcodeKind1, Op::SchedBoost,
         2500, {}, 1, {}, {kBoostGranted}, 5, kLockOpcodeKind1},
        {"a client without perf_lock_acq grants without a call", Client::NoLockAcq, kClass2Only, 0, -1,
         Op::SchedBoost, 2500, {}, 1, {}, {kBoostGranted}, 0, -1},
        {"a boost needs only perf_lock_acq", Client::NoLockRel, kBothClasses, 0, -1, Op::SchedBoost, 2500, {}, 1,
         {LockAcqCall(2500, kBoostOpcode, 1)}, {kBoostGranted}, 0, -1},
    };
    for (const Case& row : kCases) Run(row);
}

const Message kHintFailed{kError, "Failed to set Power hint"};

TEST_F(ActuatorsTest, PowerHint) {
    // powerHint refuses when perf_hint is unbound or a handle above 0 is held, and that refusal
    // changes neither field. Once the service is asked, its answer replaces the handle even on
    // failure, while the hint id changes only on success: from handle -1 and no hint, an answer of
    // -22 leaves -22 and -1. The message prints the id in decimal, so 0x1505 appears as 5381 and
    // 0x1502 as 5378.
    const Case kCases[] = {
        {"a hint is applied and its handle kept", Client::Full, kBothClasses, 0, -1, Op::PowerHint, kHintHigh,
         {{}, {}, {6}}, 0, {HintCall(kHintHigh, 6)}, {HintSet(5381)}, 6, kHintHigh},
        {"the low hint goes out the same way", Client::Full, kBothClasses, 0, kLockOpcodeKind1, Op::PowerHint, kHintLow, {},
         0, {HintCall(kHintLow, 1)}, {HintSet(5378)}, 1, kHintLow},
        {"a hint answered 0 succeeds with nothing held", Client::Full, kBothClasses, 0, -1, Op::PowerHint, kHintLow,
         {{}, {}, {0}}, 0, {HintCall(kHintLow, 0)}, {HintSet(5378)}, 0, kHintLow},
        {"a refused hint keeps the previous hint id", Client::Full, kBothClasses, 0, kHintLow, Op::PowerHint,
         kHintHigh, {{}, {}, {-1}}, -1, {HintCall(kHintHigh, -1)}, {kHintFailed}, -1, kHintLow},
        {"a failed request before does not block a hint", Client::Full, kBothClasses, -1, kHintHigh, Op::PowerHint,
         kHintLow, {{}, {}, {4}}, 0, {HintCall(kHintLow, 4)}, {HintSet(5378)}, 4, kHintLow},
        {"a second refusal replaces the first", Client::Full, kBothClasses, -1, -1, Op::PowerHint, kHintHigh,
         {{}, {}, {-22}}, -1, {HintCall(kHintHigh, -22)}, {kHintFailed}, -22, -1},
        {"a held handle refuses and calls nothing", Client::Full, kBothClasses, 2, kLockOpcodeKind1, Op::PowerHint,
         kHintHigh, {}, -1, {}, {HintRefused(2)}, 2, kLockOpcodeKind1},
        {"a client without perf_hint refuses", Client::NoHint, kBothClasses, 0, -1, Op::PowerHint, kHintHigh, {}, -1,
         {}, {HintRefused(0)}, 0, -1},
        {"without a client the refusal names a failed handle", Client::None, kBothClasses, -3, -1, Op::PowerHint,
         kHintLow, {}, -1, {}, {HintRefused(-3)}, -3, -1},
        {"with class 1 closed a success writes nothing", Client::Full, kClass2Only, 0, -1, Op::PowerHint, kHintHigh,
         {}, 0, {HintCall(kHintHigh, 1)}, {}, 1, kHintHigh},
        {"with no class open a refusal is still an error", Client::Full, 0, 7, -1, Op::PowerHint, kHintHigh, {}, -1,
         {}, {HintRefused(7)}, 7, -1},
    };
    for (const Case& row : kCases) Run(row);
}

Message UnexpectedEnd(int answer) {
    return {kError, "Release hint has returned unexpected handle " + std::to_string(answer)};
}

const Message kResetFailed{kError, "Last Perf Lock Acquire failed. Resetting the Lock handle."};

TEST_F(ActuatorsTest, Release) {
    // The sign of the handle picks the path. A negative one is reset to 0 without a call and
    // without touching the hint id, even unbound; 0 does nothing; a positive one goes to
    // perf_lock_rel if that is bound. An answer other than 0 counts as failure and keeps both
    // fields, so the release can be repeated. After success come handle 0, hint id -1 and then the
    // end hint, whose own answer is not stored: with 8 answered, the handle still ends at 0.
    // Released shows the old id in decimal, so 0x41C04000 reads 1103118336.
    const Case kCases[] = {
        {"a held hint is released and the end hint sent", Client::Full, kBothClasses, 3, kHintHigh, Op::Release, 0,
         {{}, {0}, {}}, kNoResult, {LockRelCall(3, 0), HintCall(kHintEnd, -1)}, {Released(5381)}, 0, -1},
        {"a held lock is released the same way", Client::Full, kBothClasses, 5, kLockOpcodeKind1, Op::Release, 0, {},
         kNoResult, {LockRelCall(5, 0), HintCall(kHintEnd, -1)}, {Released(1103118336)}, 0, -1},
        {"a failed release keeps the handle and the hint id", Client::Full, kBothClasses, 3, kHintHigh, Op::Release,
         0, {{}, {1}, {}}, kNoResult, {LockRelCall(3, 1)},
         {{kError, "Failed to release perf lock with perf lock handle 3"}}, 3, kHintHigh},
        {"a negative release answer is a failure too", Client::Full, kBothClasses, 9, kHintLow, Op::Release, 0,
         {{}, {-1}, {}}, kNoResult, {LockRelCall(9, -1)},
         {{kError, "Failed to release perf lock with perf lock handle 9"}}, 9, kHintLow},
        {"an end hint answered 0 is reported as unexpected", Client::Full, kBothClasses, 3, kHintHigh, Op::Release, 0,
         {{}, {}, {0}}, kNoResult, {LockRelCall(3, 0), HintCall(kHintEnd, 0)}, {Released(5381), UnexpectedEnd(0)}, 0,
         -1},
        {"an end hint answered with a handle is reported and not kept", Client::Full, kBothClasses, 3, kHintLow,
         Op::Release, 0, {{}, {}, {8}}, kNoResult, {LockRelCall(3, 0), HintCall(kHintEnd, 8)},
         {Released(5378), UnexpectedEnd(8)}, 0, -1},
        {"a failed acquisition is cleared without a call", Client::Full, kBothClasses, -1, kHintLow, Op::Release, 0,
         {}, kNoResult, {}, {kResetFailed}, 0, kHintLow},
        {"unbound, a failed handle is still cleared", Client::None, kBothClasses, -4, kLockOpcodeKind2, Op::Release, 0, {},
         kNoResult, {}, {kResetFailed}, 0, kLockOpcodeKind2},
        {"nothing held, nothing is done", Client::Full, kBothClasses, 0, kHintHigh, Op::Release, 0, {}, kNoResult, {},
         {}, 0, kHintHigh},
        {"without perf_lock_rel a held handle stays", Client::NoLockRel, kBothClasses, 3, kLockOpcodeKind1, Op::Release, 0,
         {}, kNoResult, {}, {}, 3, kLockOpcodeKind1},
        {"without a client a held handle stays", Client::None, kBothClasses, 3, kHintHigh, Op::Release, 0, {},
         kNoResult, {}, {}, 3, kHintHigh},
        {"without perf_hint the lock is released and no end hint sent", Client::NoHint, kBothClasses, 3, kLockOpcodeKind2,
         Op::Release, 0, {}, kNoResult, {LockRelCall(3, 0)}, {Released(1103101952)}, 0, -1},
        {"with class 1 closed a release writes nothing", Client::Full, kClass2Only, 4, kHintHigh, Op::Release, 0, {},
         kNoResult, {LockRelCall(4, 0), HintCall(kHintEnd, -1)}, {}, 0, -1},
        {"with no class open an unexpected end hint is still an error", Client::Full, 0, 4, kHintHigh, Op::Release, 0,
         {{}, {}, {2}}, kNoResult, {LockRelCall(4, 0), HintCall(kHintEnd, 2)}, {UnexpectedEnd(2)}, 0, -1},
    };
    for (const Case& row : kCases) Run(row);
}

// Stands in for perf_hint to see the controller's slot at the moment the end hint goes out.
const VelPerfController* gWatched = nullptr;
// Starts at a value the test does not expect, so a hook that never runs makes the checks fail.
int gHandleSeen = 99;
int gHintSeen = 99;

// PerfHintFn is a plain function pointer and cannot carry a capture, so the controller is reached
// through gWatched. The answer 6 looks like a real handle, which lets the test show that release
// drops it.
int WatchingHint(int, const char*, int, int) {
    gHandleSeen = gWatched->mPerfLockHandle;
    gHintSeen = gWatched->mCurrentHintId;
    return 6;
}

TEST_F(ActuatorsTest, ReleaseClearsTheSlotBeforeTheEndHint) {
    UseClient(VEL_CLIENT_FULL_PATH);
    VelPerfController controller;
    // Has to follow construction, which binds the client's own perf_hint. The end hint now goes to
    // WatchingHint instead of the client, which is why the recorded calls at the end hold the
    // release alone.
    controller.mPerfHint = WatchingHint;
    gWatched = &controller;
    controller.mPerfLockHandle = 4;
    controller.mCurrentHintId = kHintHigh;
    controller.release();
    EXPECT_EQ(gHandleSeen, 0);
    EXPECT_EQ(gHintSeen, -1);
    EXPECT_EQ(controller.mPerfLockHandle, 0) << "the end hint's answer is not stored";
    EXPECT_EQ(TakeCalls(), (std::vector<PerfCall>{LockRelCall(4, 0)}));
}

// Sequences on one controller, where each step starts from the state the one before left.
struct Step {
    Op op;
    uint32_t arg;
    int result;
    int handleAfter;
    int hintAfter;
};

struct Scenario {
    const char* name;
    Script answers;
    std::vector<Step> steps;
    std::vector<PerfCall> calls;
};

TEST_F(ActuatorsTest, TheSlotStaysConsistentAcrossSequences) {
    // Each step lists operation, argument, result, then handle and hint id afterwards. In the
    // second scenario both acquisitions are answered 0, so the slot does not count as held;
    // release returns early and keeps the opcode as hint id, the hint then gets automatic handle
    // 1, and that handle blocks the final acquire. In the last, the hint's -1 uses up the script,
    // the retry gets 1, the first release is answered -1 and keeps 1, and the second gives it
    // back.
    const Scenario kScenarios[] = {
        {"a failed lock is cleared by release and the next one is taken",
         {{-1, 5}, {}, {}},
         {{Op::Acquire, 1, 0, -1, -1},
          {Op::Release, 0, kNoResult, 0, -1},
          {Op::Acquire, 1, 1, 5, kLockOpcodeKind1},
          {Op::Release, 0, kNoResult, 0, -1}},
         {LockAcqCall(0, kLockOpcodeKind1, -1), LockAcqCall(0, kLockOpcodeKind1, 5), LockRelCall(5, 0), HintCall(kHintEnd, -1)}},
        {"a lock answered 0 neither blocks nor is released",
         {{0, 0}, {}, {}},
         {{Op::Acquire, 2, 1, 0, kLockOpcodeKind2},
          {Op::Acquire, 2, 1, 0, kLockOpcodeKind2},
          {Op::Release, 0, kNoResult, 0, kLockOpcodeKind2},
          {Op::PowerHint, kHintHigh, 0, 1, kHintHigh},
          {Op::Acquire, 1, 0, 1, kHintHigh}},
         {LockAcqCall(0, kLockOpcodeKind2, 0), LockAcqCall(0, kLockOpcodeKind2, 0), HintCall(kHintHigh, 1)}},
        {"the lock and the hint compete for the one slot",
         {},
         {{Op::Acquire, 1, 1, 1, kLockOpcodeKind1},
          {Op::PowerHint, kHintLow, -1, 1, kLockOpcodeKind1},
          {Op::SchedBoost, 2500, 1, 1, kLockOpcodeKind1},
          {Op::Release, 0, kNoResult, 0, -1},
          {Op::PowerHint, kHintLow, 0, 3, kHintLow},
          {Op::Acquire, 0, 0, 3, kHintLow}},
         {LockAcqCall(0, kLockOpcodeKind1, 1), LockAcqCall(2500, kBoostOpcode, 2), LockRelCall(1, 0), HintCall(kHintEnd, -1),
          HintCall(kHintLow, 3)}},
        {"a refused hint is retried by the next hint and a refused release keeps the hint",
         {{}, {-1}, {-1}},
         {{Op::PowerHint, kHintHigh, -1, -1, -1},
          {Op::PowerHint, kHintHigh, 0, 1, kHintHigh},
          {Op::Release, 0, kNoResult, 1, kHintHigh},
          {Op::Release, 0, kNoResult, 0, -1}},
         {HintCall(kHintHigh, -1), HintCall(kHintHigh, 1), LockRelCall(1, -1), LockRelCall(1, 0),
          HintCall(kHintEnd, -1)}},
    };
    // Set once for all scenarios; the path must outlast the ResetPerfService calls in the loop,
    // because each new controller reads it when constructed.
    UseClient(VEL_CLIENT_FULL_PATH);
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        // Restarts the automatic answers: three of the scenarios expect their first automatic
        // handle to be 1.
        host::ResetPerfService();
        VelPerfController controller;
        host::QueueAnswers(host::PerfEntry::LockAcq, scenario.answers.lockAcq);
        host::QueueAnswers(host::PerfEntry::LockRel, scenario.answers.lockRel);
        host::QueueAnswers(host::PerfEntry::Hint, scenario.answers.hint);
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            EXPECT_EQ(Apply(controller, step.op, step.arg), step.result);
            EXPECT_EQ(controller.mPerfLockHandle, step.handleAfter);
            EXPECT_EQ(controller.mCurrentHintId, step.hintAfter);
        }
        // The calls are compared as one list, so their order across steps counts too; log messages
        // are left to the tables above.
        EXPECT_EQ(TakeCalls(), scenario.calls);
    }
}

}  // namespace
}  // namespace vel::test
