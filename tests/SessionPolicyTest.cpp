// The session table and the power-hint policy, driven through the full client stand-in so that
// every call the service receives is checked with its arguments and answer, step by step.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "StandIns.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

// The value mCurrentHintId holds while no hint is in force.
constexpr int kNone = -1;
constexpr ComponentKind kOther = COMPONENT_KIND_OTHER;
constexpr ComponentKind kDecoder = COMPONENT_KIND_DECODER;
constexpr ComponentKind kEncoder = COMPONENT_KIND_ENCODER;
// A NaN compares false with both ends of a range, so a total that contains it picks no hint; it is
// also not equal to the -1 that marks an unreported rate.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// In 32-bit arithmetic this product lands exactly on the 2160p pixel count.
constexpr uint32_t kWrapWidth = 1024;
// 1024 x 4202404 is 4303261696, which is 2^32 + 8294400, and 3840 x 2160 is 8294400. The scenarios
// built on it fail if the pixel count is multiplied in 32 bits.
constexpr uint32_t kWrapHeight = 4202404;
static_assert(static_cast<uint32_t>(kWrapWidth * kWrapHeight) == 3840u * 2160u, "the product must wrap onto 2160p");
static_assert(uint64_t{kWrapWidth} * kWrapHeight != 3840u * 2160u, "the true product is not 2160p");

PerfCall Hint(int hintId, int answer) { return HintCall(hintId, answer); }
// -1 is the answer the controller expects when it ends a hint; the scenario that answers 4 instead
// shows it being reported.
PerfCall EndHint() { return HintCall(kHintEnd, -1); }
// An answer of 0 means the lock was released; scenarios answer 5 or 7 to make a release fail,
// after which the handle is still held.
PerfCall Rel(int handle, int answer = 0) { return LockRelCall(handle, answer); }
PerfCall Boost(int answer) { return LockAcqCall(2500, kBoostOpcode, answer); }

Message Error(const std::string& text) { return {kError, text}; }

enum class Op { Add, Fps, Remove, Acquire };

// One call into the controller and everything the service and the log must see because of it
// (warnings and errors only: the log gate is closed in these scenarios).
struct Step {
    // The operation decides which of the fields below are read: Add uses id, kind, size and boost
    // flag, Fps uses id and rate, Remove the id, and Acquire the kind. The builders fill the
    // others with values that are not read.
    Op op;
    uint32_t id;
    ComponentKind kind;
    uint32_t width;
    uint32_t height;
    bool boostOnStart;
    float fps;
    std::vector<PerfCall> calls;
    std::vector<Message> messages;
};

Step Add(uint32_t id, ComponentKind kind, uint32_t width, uint32_t height, std::vector<PerfCall> calls = {},
         std::vector<Message> messages = {}) {
    return {Op::Add, id, kind, width, height, false, 0.0f, std::move(calls), std::move(messages)};
}
// The calls have no default here because a boosting enrolment asks the service for a lock whenever
// a usable client is bound.
Step AddBoost(uint32_t id, ComponentKind kind, uint32_t width, uint32_t height, std::vector<PerfCall> calls,
              std::vector<Message> messages = {}) {
    return {Op::Add, id, kind, width, height, true, 0.0f, std::move(calls), std::move(messages)};
}
Step Fps(uint32_t id, float fps, std::vector<PerfCall> calls = {}, std::vector<Message> messages = {}) {
    return {Op::Fps, id, kDecoder, 0, 0, false, fps, std::move(calls), std::move(messages)};
}
Step Remove(uint32_t id, std::vector<PerfCall> calls = {}, std::vector<Message> messages = {}) {
    return {Op::Remove, id, kDecoder, 0, 0, false, 0.0f, std::move(calls), std::move(messages)};
}
Step Acquire(ComponentKind kind, std::vector<PerfCall> calls, std::vector<Message> messages = {}) {
    return {Op::Acquire, 0, kind, 0, 0, false, 0.0f, std::move(calls), std::move(messages)};
}

// Answers queued for one entry of the service, used one per call. When they run out the default
// answers return: new handles count up from 1, shared by hints and locks, a release gives 0 and
// ending a hint gives -1. A queued answer does not use up a number, so after a scripted -5 the
// next hint is answered with 1. Ending a hint draws from the hint queue as well: with {1, 4} the
// hint gets 1 and its end gets 4.
struct Script {
    PerfEntry entry;
    std::vector<int> answers;
};

struct Scenario {
    const char* name;    // the behaviour, in words
    const char* client;  // client library the property names; null leaves it unset
    std::vector<Script> scripts;
    std::vector<Step> steps;
    // State of the controller after the last step: the hint in force, the handle in the slot (0
    // for none) and the number of sessions left. A refused hint can leave a negative handle with
    // no hint, such as -5.
    int32_t finalHint;
    int32_t finalHandle;
    size_t finalSessions;
};

// Parameter names in test output instead of raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

void Perform(VelPerfController& controller, const Step& step) {
    switch (step.op) {
        case Op::Add:
            // Enrolment evaluates the table at once, and a new session's rate of -1 vetoes hints,
            // so a held one is released: Add(2) after a low hint expects Rel(1) and EndHint().
            // With the boost flag the lock request takes the place of that evaluation, and the
            // held hint stays. The aux flag is fixed at false because no scenario varies it.
            controller.AddSession(step.id, false, step.boostOnStart, step.kind, step.width, step.height);
            break;
        case Op::Fps:
            // Stores the rate and evaluates again. An id that is not in the table gets an error
            // and no evaluation, so a held hint stays even when another session would now veto it.
            controller.updateSessionStats(step.id, step.fps);
            break;
        case Op::Remove:
            // Removal evaluates what is left, except when the removed record had its boost flag
            // set. An unknown id is warned about and the table evaluated all the same, which is
            // how a repeated removal can release or take a hint.
            controller.RemoveSession(step.id);
            break;
        case Op::Acquire:
            // The result is dropped because the expected calls show the outcome. The handle goes
            // into the same slot as a hint's, so a later evaluation releases it before taking a
            // hint.
            controller.acquire(0, step.kind);
            break;
    }
}

const char* const kFull = VEL_CLIENT_FULL_PATH;

// An evaluation adds the reported rates to a start of -1. A total from 0 to 45 picks the low hint;
// one from 216 to 264 picks the high hint, provided a single session of 3840x2160 or 2160x3840 is
// enrolled. Two sessions at 23 total -1 + 23 + 23 = 45 and take the low hint; raising one to 24
// gives 46 and ends it. An encoder session or an unreported rate vetoes both. Replacing a hint
// releases the handle, ends the hint and then takes the new one, and a hint already in force is
// not requested again.
const std::vector<Scenario> kScenarios = {
    // Rates and the two ranges. The total starts at -1.0, so a single session's rate is one above its total.
    {"FreshSessionWaitsForItsFirstRateThenKeepsTheLowHint", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, 1)}), Fps(1, 30.0f)}, kHintLow, 1, 1},
    {"TotalZeroIsTheLowerEndOfTheLowRange", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 0.5f), Fps(1, 1.0f, {Hint(kHintLow, 1)})}, kHintLow, 1, 1},
    {"TotalFortyFiveIsTheUpperEndOfTheLowRange", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 46.0f, {Hint(kHintLow, 1)}), Fps(1, 46.5f, {Rel(1), EndHint()})}, kNone, 0,
     1},
    {"RateZeroTotalsMinusOneAndReleases", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, 1)}), Fps(1, 0.0f, {Rel(1), EndHint()})}, kNone, 0, 1},
    {"TwoSessionsShareTheLowHintUpToFortyFive", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Add(2, kDecoder, 1280, 720), Fps(1, 23.0f), Fps(2, 23.0f, {Hint(kHintLow, 1)}),
      Fps(2, 24.0f, {Rel(1), EndHint()})},
     kNone, 0, 2},
    {"UhdAtTwoHundredSeventeenReachesTheLowerEndOfTheHighRange", kFull, {},
     {Add(1, kDecoder, 3840, 2160), Fps(1, 217.0f, {Hint(kHintHigh, 1)}), Fps(1, 216.5f, {Rel(1), EndHint()})}, kNone, 0,
     1},
    {"UhdAtTwoHundredSixtyFiveReachesTheUpperEndOfTheHighRange", kFull, {},
     {Add(1, kDecoder, 3840, 2160), Fps(1, 265.0f, {Hint(kHintHigh, 1)}), Fps(1, 265.5f, {Rel(1), EndHint()})}, kNone, 0,
     1},
    {"PortraitUhdCountsAsUhd", kFull, {}, {Add(1, kDecoder, 2160, 3840), Fps(1, 240.0f, {Hint(kHintHigh, 1)})}, kHintHigh, 1,
     1},
    {"WiderThanUhdIsNotUhd", kFull, {}, {Add(1, kDecoder, 4096, 2160), Fps(1, 240.0f)}, kNone, 0, 1},
    {"ProductWrappingOntoTheUhdCountIsNotUhd", kFull, {},
     {Add(1, kDecoder, kWrapWidth, kWrapHeight), Fps(1, 240.0f)}, kNone, 0, 1},
    {"SwappedWrappingProductIsNotUhdEither", kFull, {},
     {Add(1, kDecoder, kWrapHeight, kWrapWidth), Fps(1, 240.0f)}, kNone, 0, 1},
    {"UhdAtALowRateTakesTheLowHint", kFull, {}, {Add(1, kDecoder, 3840, 2160), Fps(1, 30.0f, {Hint(kHintLow, 1)})},
     kHintLow, 1, 1},
    // 44.0 + (1 + 2^-20) is 45.0 in single precision but just above it in double.
    {"TotalIsSummedInSinglePrecision", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Add(2, kDecoder, 1280, 720), Fps(1, 45.0f),
      Fps(2, 1.0f + 0x1p-20f, {Hint(kHintLow, 1)})},
     kHintLow, 1, 2},
    {"FullHdAtTheUhdRateGetsNoHint", kFull, {}, {Add(1, kDecoder, 1920, 1080), Fps(1, 240.0f)}, kNone, 0, 1},

    // Replacing, keeping and releasing.
    {"EachNewHintReplacesTheHeldOne", kFull, {},
     {Add(1, kDecoder, 3840, 2160), Fps(1, 30.0f, {Hint(kHintLow, 1)}),
      Fps(1, 240.0f, {Rel(1), EndHint(), Hint(kHintHigh, 2)}), Fps(1, 30.0f, {Rel(2), EndHint(), Hint(kHintLow, 3)}),
      Remove(1, {Rel(3), EndHint()})},
     kNone, 0, 0},
    {"TwoSessionsNeverGetTheUhdHint", kFull, {},
     {Add(1, kDecoder, 3840, 2160), Fps(1, 240.0f, {Hint(kHintHigh, 1)}), Add(2, kDecoder, 1920, 1080, {Rel(1), EndHint()}),
      Fps(2, 1.0f), Remove(2, {Hint(kHintHigh, 2)})},
     kHintHigh, 2, 1},
    {"TwoUhdSessionsInTheHighRangeGetNoHint", kFull, {},
     {Add(1, kDecoder, 3840, 2160), Add(2, kDecoder, 3840, 2160), Fps(1, 120.0f), Fps(2, 121.0f)}, kNone, 0, 2},

    // Vetoes.
    {"EncoderSessionVetoesTheOthers", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, 1)}), Add(2, kEncoder, 1280, 720, {Rel(1), EndHint()}),
      Fps(2, 10.0f), Remove(2, {Hint(kHintLow, 2)})},
     kHintLow, 2, 1},
    {"EncoderAloneGetsNoHint", kFull, {}, {Add(1, kEncoder, 1920, 1080), Fps(1, 30.0f)}, kNone, 0, 1},
    {"KindZeroDoesNotVeto", kFull, {}, {Add(1, kOther, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, 1)})}, kHintLow, 1, 1},
    {"RateReportedAsMinusOneVetoesUntilReplaced", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 10.0f, {Hint(kHintLow, 1)}), Add(2, kDecoder, 1280, 720, {Rel(1), EndHint()}),
      Fps(2, 5.0f, {Hint(kHintLow, 2)}), Fps(2, -1.0f, {Rel(2), EndHint()}), Fps(2, 5.0f, {Hint(kHintLow, 3)})},
     kHintLow, 3, 2},
    {"NotANumberRateReleasesWithoutVetoingLaterRates", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, 1)}), Fps(1, kNaN, {Rel(1), EndHint()}), Fps(1, kNaN),
      Fps(1, 30.0f, {Hint(kHintLow, 2)})},
     kHintLow, 2, 1},
    {"NotANumberBesideAnotherSessionReleases", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Add(2, kDecoder, 1920, 1080), Fps(1, 10.0f), Fps(2, 10.0f, {Hint(kHintLow, 1)}),
      Fps(1, kNaN, {Rel(1), EndHint()})},
     kNone, 0, 2},

    // Boost on start: the boost instead of an evaluation, and no evaluation at removal.
    {"BoostEnrolmentAndRemovalRunNoEvaluation", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, 1)}), AddBoost(2, kDecoder, 1920, 1080, {Boost(2)}),
      Fps(2, 100.0f, {Rel(1), EndHint()}), Remove(2)},
     kNone, 0, 1},
    {"RefusedBoostLeavesTheSlotAlone", kFull, {{PerfEntry::LockAcq, {-3}}},
     {AddBoost(1, kDecoder, 1920, 1080, {Boost(-3)}), Fps(1, 30.0f, {Hint(kHintLow, 1)})}, kHintLow, 1, 1},
    {"SameIdEnrolmentKeepsTheFirstRecord", kFull, {},
     {Add(1, kDecoder, 3840, 2160), Fps(1, 240.0f, {Hint(kHintHigh, 1)}), Add(1, kEncoder, 1920, 1080),
      AddBoost(1, kDecoder, 1920, 1080, {Boost(2)}), Remove(1, {Rel(1), EndHint()})},
     kNone, 0, 0},
    {"SameIdEnrolmentKeepsTheFirstBoostFlag", kFull, {},
     {AddBoost(1, kDecoder, 1920, 1080, {Boost(1)}), Fps(1, 30.0f, {Hint(kHintLow, 2)}), Add(1, kDecoder, 3840, 2160),
      Remove(1)},
     kHintLow, 2, 0},

    // Removal and update of ids not in the table.
    {"RemovingTwiceWarnsAndEvaluatesAgain", kFull, {{PerfEntry::LockRel, {5}}},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, 1)}),
      Remove(1, {Rel(1, 5)}, {Error("Failed to release perf lock with perf lock handle 1")}),
      Remove(1, {Rel(1), EndHint()},
             {AlreadyRemoved(1)})},
     kNone, 0, 0},
    {"RemovingAnUnknownIdAppliesWhatTheTableCallsFor", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, 1)}), AddBoost(2, kDecoder, 1920, 1080, {Boost(2)}),
      Fps(2, 100.0f, {Rel(1), EndHint()}), Remove(2),
      Remove(2, {Hint(kHintLow, 3)}, {AlreadyRemoved(2)})},
     kHintLow, 3, 1},
    {"UpdatingAnUnknownIdRunsNoEvaluation", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, 1)}), AddBoost(2, kDecoder, 1920, 1080, {Boost(2)}),
      Fps(9, 30.0f, {}, {Error("PerfController: Failed to find session entry 9 in mSessionInfo")})},
     kHintLow, 1, 2},
    {"EmptyTableWithNothingHeldCallsNothing", kFull, {},
     {Remove(5, {}, {AlreadyRemoved(5)})}, kNone, 0,
     0},
    {"EmptyTableReleasesADirectlyTakenLock", kFull, {},
     {Acquire(kDecoder, {LockAcqCall(0, kLockOpcodeKind1, 1)}),
      Remove(5, {Rel(1), EndHint()},
             {AlreadyRemoved(5)})},
     kNone, 0, 0},
    {"HintReplacesADirectlyTakenLock", kFull, {},
     {Add(1, kDecoder, 1920, 1080), Acquire(kDecoder, {LockAcqCall(0, kLockOpcodeKind1, 1)}),
      Fps(1, 30.0f, {Rel(1), EndHint(), Hint(kHintLow, 2)})},
     kHintLow, 2, 1},

    // Faults answered by the service, followed by later evaluations.
    {"NegativeHintAnswerIsKeptThroughTheReleasePath", kFull, {{PerfEntry::Hint, {-5}}},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, -5)}, {Error("Failed to set Power hint")}),
      Fps(1, 100.0f)},
     kNone, -5, 1},
    {"NegativeHintAnswerIsRetriedByTheNextEvaluation", kFull, {{PerfEntry::Hint, {-5}}},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, -5)}, {Error("Failed to set Power hint")}),
      Fps(1, 100.0f), Fps(1, 31.0f, {Hint(kHintLow, 1)})},
     kHintLow, 1, 1},
    {"ZeroHintAnswerLeavesNothingToRelease", kFull, {{PerfEntry::Hint, {0}}},
     {Add(1, kDecoder, 3840, 2160), Fps(1, 30.0f, {Hint(kHintLow, 0)}), Fps(1, 100.0f), Fps(1, 30.0f),
      Fps(1, 240.0f, {Hint(kHintHigh, 1)}), Remove(1, {Rel(1), EndHint()})},
     kNone, 0, 0},
    {"FailedReleaseBlocksTheReplacementUntilTheNextEvaluation", kFull, {{PerfEntry::LockRel, {7}}},
     {Add(1, kDecoder, 3840, 2160), Fps(1, 30.0f, {Hint(kHintLow, 1)}),
      Fps(1, 240.0f, {Rel(1, 7)}, {Error("Failed to release perf lock with perf lock handle 1"), HintRefused(1)}),
      Fps(1, 241.0f, {Rel(1), EndHint(), Hint(kHintHigh, 2)})},
     kHintHigh, 2, 1},
    {"UnexpectedEndHintAnswerIsReported", kFull, {{PerfEntry::Hint, {1, 4}}},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {Hint(kHintLow, 1)}),
      Fps(1, 100.0f, {Rel(1), HintCall(kHintEnd, 4)}, {Error("Release hint has returned unexpected handle 4")})},
     kNone, 0, 1},

    // Without a usable client every evaluation that picks a hint reports again.
    {"NoClientBoundReportsEachHintAttempt", nullptr, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {}, {HintRefused(0)}), Fps(1, 31.0f, {}, {HintRefused(0)}), Fps(1, 100.0f),
      AddBoost(2, kDecoder, 1920, 1080, {}), Remove(2), Fps(1, 30.0f, {}, {HintRefused(0)})},
     kNone, 0, 1},
    {"ClientWithoutHintReportsEachHintAttempt", VEL_CLIENT_NO_HINT_PATH, {},
     {Add(1, kDecoder, 1920, 1080), Fps(1, 30.0f, {}, {HintRefused(0)}), Fps(1, 31.0f, {}, {HintRefused(0)}),
      AddBoost(2, kDecoder, 1920, 1080, {Boost(1)})},
     kNone, 0, 2},
};

class SessionPolicyTest : public StandInTest, public ::testing::WithParamInterface<Scenario> {
  protected:
    // A controller bound to the given client (or to none), with construction's own output discarded.
    static std::unique_ptr<VelPerfController> MakeController(const char* client) {
        // The client has to be named before the controller is built, because construction is what
        // loads it. Null leaves the name unset, for the scenario with no client.
        if (client != nullptr) UseClient(client);
        auto controller = std::make_unique<VelPerfController>();
        TakeCalls();
        TakeMessages();
        return controller;
    }
};

TEST_P(SessionPolicyTest, ServiceSeesExactlyTheCallsTheTableCallsFor) {
    const Scenario& scenario = GetParam();
    auto controller = MakeController(scenario.client);
    for (const Script& script : scenario.scripts) host::QueueAnswers(script.entry, script.answers);

    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        Perform(*controller, scenario.steps[i]);
        // Taking the calls also empties the record, so each step is compared with its own calls
        // alone. EXPECT lets the later steps run after a mismatch, so one early failure can bring
        // others with it.
        EXPECT_EQ(TakeCalls(), scenario.steps[i].calls);
        EXPECT_EQ(TakeMessages(), scenario.steps[i].messages);
    }
    // These catch state that the calls do not show: after a refused hint and a rate outside the
    // ranges, no hint is in force but the slot still holds -5.
    EXPECT_EQ(controller->mCurrentHintId, scenario.finalHint);
    EXPECT_EQ(controller->mPerfLockHandle, scenario.finalHandle);
    EXPECT_EQ(controller->mSessionInfo.size(), scenario.finalSessions);
}

// The test names come from the scenario names, so those must be unique and made of letters, digits
// and underscores, as the test framework demands.
INSTANTIATE_TEST_SUITE_P(Scenarios, SessionPolicyTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });


// A vetoing session vetoes wherever the table's iteration meets it: first, or after sessions whose
// rates are already in the total. Every enrolment order of three sessions is tried over id sets
// that share a bucket and that do not, and the positions at which the vetoing session was visited
// are read from the controller's own table, so the test fails if the standard library's order
// ever puts it in one place only.
enum class Veto { Encoder, RateNotReported, RateReportedUnknown };

struct VetoCase {
    const char* name;
    Veto veto;
};

void PrintTo(const VetoCase& veto, std::ostream* out) { *out << veto.name; }

class VetoPositionTest : public StandInTest, public ::testing::WithParamInterface<VetoCase> {};

TEST_P(VetoPositionTest, VetoHoldsWhereverTheTableVisitsIt) {
    const Veto veto = GetParam().veto;
    // The third id of each set is the one that vetoes. 5, 18 and 31 all leave remainder 5 when
    // divided by 13, so a table of 13 buckets that hashes an id to itself puts them in one bucket.
    const uint32_t kIdSets[][3] = {{1, 2, 3}, {5, 18, 31}, {4000000000u, 7, 64}, {0, 97, 1024}};
    std::set<size_t> positions;
    UseClient(kFull);
    for (const auto& ids : kIdSets) {
        std::array<size_t, 3> order = {0, 1, 2};  // order[k]: the id enrolled k-th; ids[2] vetoes
        // next_permutation stops after the last order in ascending sequence, so starting from {0,
        // 1, 2} gives all 3! = 6 orders, each with a controller of its own.
        do {
            const uint32_t vetoer = ids[2];
            SCOPED_TRACE("enrolled " + std::to_string(ids[order[0]]) + ", " + std::to_string(ids[order[1]]) + ", " +
                         std::to_string(ids[order[2]]) + "; " + std::to_string(vetoer) + " vetoes");
            VelPerfController controller;
            for (size_t k : order)
                controller.AddSession(ids[k], false, false,
                                      ids[k] == vetoer && veto == Veto::Encoder ? kEncoder : kDecoder, 1920, 1080);
            // Both other sessions report 10, which would total 19 and pick the low hint. They do
            // so while the vetoing session's rate is still -1, so no hint may appear between the
            // updates.
            for (size_t k : order) {
                if (ids[k] != vetoer) controller.updateSessionStats(ids[k], 10.0f);
            }
            // The encoder reports a rate as well, so that its kind is the one thing left that can
            // veto.
            if (veto == Veto::Encoder) controller.updateSessionStats(vetoer, 10.0f);
            if (veto == Veto::RateReportedUnknown) controller.updateSessionStats(vetoer, -1.0f);
            // An empty record covers the whole sequence: a hint taken and given back in between
            // would show here even if the final state looked right.
            EXPECT_EQ(TakeCalls(), std::vector<PerfCall>{});
            EXPECT_EQ(controller.mCurrentHintId, kNone);

            // Counts the entries met before the vetoing one: 0 means first, 2 means after both
            // others. It is read before the removal below, which changes the table.
            size_t position = 0;
            for (const auto& entry : controller.mSessionInfo) {
                if (entry.first == vetoer) break;
                ++position;
            }
            positions.insert(position);
            // Without the vetoing session the same table calls for the low hint.
            controller.RemoveSession(vetoer);
            // Now -1 + 10 + 10 = 19 lies in the low range, which shows that the veto alone held
            // the hint back.
            EXPECT_EQ(TakeCalls(), std::vector<PerfCall>{Hint(kHintLow, 1)});
            TakeMessages();
            // Handle numbers restart here, so each round can expect the hint to be answered with
            // 1.
            host::ResetPerfService();
        } while (std::next_permutation(order.begin(), order.end()));
    }
    EXPECT_EQ(positions.count(0), 1u) << "the vetoing session was never visited first";
    EXPECT_EQ(positions.count(2), 1u) << "the vetoing session was never visited after both rates";
}

INSTANTIATE_TEST_SUITE_P(Vetoes, VetoPositionTest,
                         ::testing::Values(VetoCase{"Encoder", Veto::Encoder},
                                           VetoCase{"RateNotReported", Veto::RateNotReported},
                                           VetoCase{"RateReportedUnknown", Veto::RateReportedUnknown}),
                         [](const ::testing::TestParamInfo<VetoCase>& info) { return std::string(info.param.name); });

// What one enrolment stores, and that every reported rate is stored bit for bit.
using SessionRecordTest = StandInTest;

TEST_F(SessionRecordTest, EnrolmentStoresItsArgumentsWithTheRateUnknown) {
    UseClient(VEL_CLIENT_FULL_PATH);
    VelPerfController controller;
    // The two enrolments have opposite flags and unequal sizes, so exchanged arguments would be
    // noticed, and 4000000000 lies above the largest signed 32-bit value, 2147483647.
    controller.AddSession(4000000000u, true, false, kEncoder, 7, 9);
    controller.AddSession(3, false, true, kOther, 3840, 2160);
    ASSERT_EQ(controller.mSessionInfo.size(), 2u);
    const VelPerfController::SessionStats& first = controller.mSessionInfo.at(4000000000u);
    EXPECT_EQ(first.fps, -1.0f);
    EXPECT_TRUE(first.auxFlag);
    EXPECT_FALSE(first.boostOnStart);
    EXPECT_EQ(first.kind, kEncoder);
    EXPECT_EQ(first.width, 7u);
    EXPECT_EQ(first.height, 9u);
    const VelPerfController::SessionStats& second = controller.mSessionInfo.at(3);
    EXPECT_EQ(second.fps, -1.0f);
    EXPECT_FALSE(second.auxFlag);
    EXPECT_TRUE(second.boostOnStart);
    EXPECT_EQ(second.kind, kOther);
    EXPECT_EQ(second.width, 3840u);
    EXPECT_EQ(second.height, 2160u);
}

// memcpy copies the representation without breaking aliasing rules. The comparison needs bits
// because NaN is unequal to itself, and -0.0 equals 0.0 although their bits are 0x80000000 and 0.
uint32_t Bits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

TEST_F(SessionRecordTest, UpdateStoresEveryRateUnchanged) {
    UseClient(VEL_CLIENT_FULL_PATH);
    VelPerfController controller;
    controller.AddSession(1, false, false, kDecoder, 1920, 1080);
    const struct {
        const char* behaviour;
        float fps;
    } rates[] = {
        {"the unknown rate itself", -1.0f},
        {"not a number", kNaN},
        {"negative zero", -0.0f},
        {"a fraction", 29.97f},
        {"far beyond any range", 1.0e9f},
        {"infinity", std::numeric_limits<float>::infinity()},
    };
    for (const auto& rate : rates) {
        SCOPED_TRACE(rate.behaviour);
        controller.updateSessionStats(1, rate.fps);
        EXPECT_EQ(Bits(controller.mSessionInfo.at(1).fps), Bits(rate.fps));
    }
}

// Every message the session operations write, with its priority; debug messages only through the gate.
struct GateCase {
    const char* name;
    // Bits 0 and 1 open class 1 and class 2. Bits 24 to 31 choose modules: debug messages pass
    // when all of them are clear or when bit 24 is among those set. So 0x02000003 writes none
    // although both class bits are set, while 0x03000001 has bits 24 and 25 and passes class 1.
    uint32_t level;
    bool classOne;
    bool classTwo;
};

void PrintTo(const GateCase& gate, std::ostream* out) { *out << gate.name; }

class SessionMessageTest : public StandInTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(SessionMessageTest, EachMessageAppearsWithItsPriorityWhenItsClassPasses) {
    const GateCase& gate = GetParam();
    UseClient(VEL_CLIENT_FULL_PATH);
    VelPerfController controller;
    host::SetLogLevel(gate.level);
    // Drops what construction wrote, so the list below can start with the first enrolment.
    TakeMessages();

    controller.AddSession(7, false, false, kDecoder, 3840, 2160);
    // 240 totals 239 and takes the high hint for the single 3840x2160 session; 30.25 then totals
    // 29.25 and replaces it with the low one, which gives the release and the second hint message.
    // Both rates are exact in binary, so their text is predictable.
    controller.updateSessionStats(7, 240.0f);
    controller.updateSessionStats(7, 30.25f);
    controller.AddSession(8, false, true, kDecoder, 1920, 1080);
    // Queued after session 8 has its boost, so the refusal falls on session 9.
    host::QueueAnswers(PerfEntry::LockAcq, {-3});
    controller.AddSession(9, false, true, kDecoder, 1920, 1080);
    // 4294967295 is all ones in 32 bits, which the error message prints as the signed value -1.
    controller.updateSessionStats(4294967295u, 30.0f);
    // Session 8 was enrolled with the boost flag, so this removal runs no evaluation and writes
    // nothing; the low hint stays in force.
    controller.RemoveSession(8);
    // The second removal warns and does evaluate. Session 9 has not reported a rate and vetoes, so
    // the low hint is released here, giving the last message in the list.
    controller.RemoveSession(8);
    // No hint is held any more and session 9 still vetoes, so this writes nothing.
    controller.RemoveSession(7);

    constexpr uint32_t kAlways = 0;
    const struct {
        uint32_t logClass;
        Message message;
    } all[] = {
        {1, {kDebug, "PerfController: Enrolling session - 7 for perfController analysis"}},
        {2, {kDebug, "PerfController: Updated session (7) fps info to 240.000000"}},
        {1, {kDebug, "Power hint is set successfully with Hint ID - 5381"}},
        {2, {kDebug, "PerfController: Updated session (7) fps info to 30.250000"}},
        {1, {kDebug, "Perf Lock is released for HintID - 5381"}},
        {1, {kDebug, "Power hint is set successfully with Hint ID - 5378"}},
        {1, {kDebug, "PerfController: Enrolling session - 8 for perfController analysis"}},
        {2, {kDebug, "Perf Lock acquired for sched_boost"}},
        {1, {kDebug, "PerfController: Enrolling session - 9 for perfController analysis"}},
        {2, {kDebug, "Can't acquire perf lock for sched_boost"}},
        {kAlways, Error("PerfController: Failed to find session entry -1 in mSessionInfo")},
        {kAlways, AlreadyRemoved(8)},
        {1, {kDebug, "Perf Lock is released for HintID - 5378"}},
    };
    std::vector<Message> expected;
    for (const auto& entry : all) {
        if (entry.logClass == kAlways || (entry.logClass == 1 && gate.classOne) ||
            (entry.logClass == 2 && gate.classTwo)) {
            expected.push_back(entry.message);
        }
    }
    EXPECT_EQ(TakeMessages(), expected);
}

INSTANTIATE_TEST_SUITE_P(Gates, SessionMessageTest,
                         ::testing::Values(GateCase{"GateClosed", 0x0, false, false},
                                           GateCase{"ClassOneOnly", 0x1, true, false},
                                           GateCase{"ClassTwoOnly", 0x2, false, true},
                                           GateCase{"BothClasses", 0x3, true, true},
                                           GateCase{"ThisModuleSelected", 0x01000003, true, true},
                                           GateCase{"OnlyAnotherModuleSelected", 0x02000003, false, false},
                                           GateCase{"ThisAmongOtherModulesClassOne", 0x03000001, true, false},
                                           GateCase{"ThisModuleWithoutClasses", 0x01000000, false, false}),
                         [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vel::test
