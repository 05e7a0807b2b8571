// From the factory to the performance service: what a codec component's calls finally send to the
// service and write to the log, with the client stand-in fully bound and nothing held at the start.

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StandIns.h"
#include "vel/VelComponentObserver.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

using Calls = std::vector<PerfCall>;
using Messages = std::vector<Message>;

Message Debug(const std::string& text) { return {kDebug, text}; }

// The component's side: the observers it created, by slot.
struct Component {
    // Two slots are enough to let two observers share one session id, or to replace an observer by
    // creating into a slot that is already filled.
    std::unique_ptr<VelComponentObserver> observers[2];
};

// calls and messages are what this step alone produces, since both logs are emptied after each
// step. An empty list is a real expectation: the step must send or write nothing.
struct Step {
    const char* name;
    std::function<void(Component&)> action;
    Calls calls;
    Messages messages;
};

struct Road {
    const char* name;
    std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the road's name for the parameter.
// Without it, a Road would be printed as raw bytes.
void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

// The component name is the same for each kind, so the kind comes from the argument alone. The
// result is 0 on success, and the observer then sits in the given slot.
int Create(Component& c, int slot, uint32_t kind, uint32_t id) {
    return VelComponentObserver::Create("c2.vel.hevc.decoder", static_cast<ComponentKind>(kind), id,
                                        &c.observers[slot], true);
}

// Expected in the first step of each road, because creating the first observer also creates the
// controller. It has to be defined above kRoads, which copies it while the file's globals are
// initialized in order.
const Messages kBinding = {Debug("Perf Hint Init"), Debug("Perf Control is enabled")};
Message Enrolling(int id) {
    return Debug("PerfController: Enrolling session - " + std::to_string(id) + " for perfController analysis");
}
// The rate is passed as text because the log shows it with six decimals: 240 fps appears as
// "240.000000".
Message Updated(int id, const char* fps) {
    return Debug("PerfController: Updated session (" + std::to_string(id) + ") fps info to " + fps);
}

// The totals in the step names are the sum of the session rates less one: 240 gives 239, 30 gives
// 29, 240 + 10 gives 249. The last argument of a call is the client's answer, which for a hint or
// lock is the handle a later release must give back. Granted handles count up from 1: in the
// boosted road the lock takes 1, so the hint gets 2. The end hint 0x1503 answers -1 and uses up no
// number, so the last road goes from handle 1 to handle 2.
const Road kRoads[] = {
    {"one 2160p session takes the high hint and gives it back",
     {{"the first bound observer creates the controller and binds the client",
       [](Component& c) { ASSERT_EQ(Create(c, 0, 1, 7), 0); }, {}, kBinding},
      {"the start enrols with an unknown rate, so nothing is applied",
       [](Component& c) { c.observers[0]->onStarted(3840, 2160, false, false); }, {}, {Enrolling(7)}},
      {"240 fps totals 239 and applies 0x1505",
       [](Component& c) { c.observers[0]->onFPSChange(240.0f); }, {HintCall(0x1505, 1)},
       {Updated(7, "240.000000"), HintSet(0x1505)}},
      {"the same rate again keeps the hint", [](Component& c) { c.observers[0]->onFPSChange(240.0f); }, {},
       {Updated(7, "240.000000")}},
      {"a trip reaches nothing", [](Component& c) { c.observers[0]->onTripped(); }, {}, {}},
      {"the stop releases the hint and sends the end hint", [](Component& c) { c.observers[0]->onStopped(); },
       {LockRelCall(1, 0), HintCall(0x1503, -1)}, {Released(0x1505)}},
      {"a release after the stop draws the warning and calls nothing",
       [](Component& c) { c.observers[0]->onReleased(); }, {}, {AlreadyRemoved(7)}},
      {"destroying the observer sends nothing", [](Component& c) { c.observers[0].reset(); }, {}, {}}}},

    {"a boosted start gets the scheduler boost and its stop evaluates nothing",
     {{"create", [](Component& c) { ASSERT_EQ(Create(c, 0, 1, 4), 0); }, {}, kBinding},
      {"the boost flag asks for the scheduler boost instead of an evaluation",
       [](Component& c) { c.observers[0]->onStarted(640, 480, true, true); }, {LockAcqCall(2500, 0x40C00000, 1)},
       {Enrolling(4), Debug("Perf Lock acquired for sched_boost")}},
      {"30 fps totals 29 and applies the low hint", [](Component& c) { c.observers[0]->onFPSChange(30.0f); },
       {HintCall(0x1502, 2)}, {Updated(4, "30.000000"), HintSet(0x1502)}},
      {"removing a boosted session leaves the hint in force", [](Component& c) { c.observers[0]->onError(); }, {},
       {}}}},

    {"an encoder session vetoes every hint",
     {{"create", [](Component& c) { ASSERT_EQ(Create(c, 0, 2, 3), 0); }, {}, kBinding},
      {"start", [](Component& c) { c.observers[0]->onStarted(1920, 1080, false, false); }, {}, {Enrolling(3)}},
      {"30 fps would take the low hint but kind 2 vetoes it",
       [](Component& c) { c.observers[0]->onFPSChange(30.0f); }, {}, {Updated(3, "30.000000")}},
      {"stop", [](Component& c) { c.observers[0]->onStopped(); }, {}, {}}}},

    {"two observers with one id share one record",
     {{"create both", [](Component& c) { ASSERT_EQ(Create(c, 0, 1, 5), 0); ASSERT_EQ(Create(c, 1, 2, 5), 0); }, {},
       kBinding},
      {"the first start enrols", [](Component& c) { c.observers[0]->onStarted(3840, 2160, false, false); }, {},
       {Enrolling(5)}},
      {"the second start keeps the first record, kind 1 included",
       [](Component& c) { c.observers[1]->onStarted(640, 480, false, false); }, {}, {Enrolling(5)}},
      {"a rate from the second updates the shared 2160p record",
       [](Component& c) { c.observers[1]->onFPSChange(240.0f); }, {HintCall(0x1505, 1)},
       {Updated(5, "240.000000"), HintSet(0x1505)}},
      {"the first stop removes the record for both", [](Component& c) { c.observers[0]->onStopped(); },
       {LockRelCall(1, 0), HintCall(0x1503, -1)}, {Released(0x1505)}},
      {"the second stop finds nothing", [](Component& c) { c.observers[1]->onStopped(); }, {},
       {AlreadyRemoved(5)}}}},

    {"a replaced observer's session stays and still counts",
     {{"create", [](Component& c) { ASSERT_EQ(Create(c, 0, 1, 7), 0); }, {}, kBinding},
      {"start", [](Component& c) { c.observers[0]->onStarted(3840, 2160, false, false); }, {}, {Enrolling(7)}},
      {"240 fps applies 0x1505", [](Component& c) { c.observers[0]->onFPSChange(240.0f); }, {HintCall(0x1505, 1)},
       {Updated(7, "240.000000"), HintSet(0x1505)}},
      {"creating into the same out sends nothing", [](Component& c) { ASSERT_EQ(Create(c, 0, 1, 8), 0); }, {}, {}},
      {"the new start joins the old session, whose company drops the 2160p hint",
       [](Component& c) { c.observers[0]->onStarted(1920, 1080, false, false); },
       {LockRelCall(1, 0), HintCall(0x1503, -1)}, {Enrolling(8), Released(0x1505)}},
      {"both at 10 fps total 249, more than one session: nothing applied",
       [](Component& c) { c.observers[0]->onFPSChange(10.0f); }, {}, {Updated(8, "10.000000")}},
      {"stopping the new one leaves the old alone in force again",
       [](Component& c) { c.observers[0]->onStopped(); }, {HintCall(0x1505, 2)}, {HintSet(0x1505)}}}},
};

class EndToEndTest : public StandInTest {
  protected:
    void SetUp() override {
        StandInTest::SetUp();
        // The client must be chosen before a test creates its first observer, since the controller
        // binds when it is constructed and is shared from then on.
        UseClient(VEL_CLIENT_FULL_PATH);
        host::SetLogLevel(kAllDebugClasses);
    }
};

class RoadTest : public EndToEndTest, public ::testing::WithParamInterface<Road> {};

TEST_P(RoadTest, EveryStepSendsExactlyItsCallsAndMessages) {
    // Lives for the whole road, so that a step acts on the observers and sessions its predecessors
    // left behind. The steps are one sequence and cannot be reordered or run alone.
    Component component;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(step.name);
        step.action(component);
        // An ASSERT inside an action leaves only the lambda, not this test. Without this check, a
        // failed Create would be followed by steps that dereference an empty observer slot.
        if (HasFatalFailure()) return;
        EXPECT_EQ(TakeCalls(), step.calls);
        EXPECT_EQ(TakeMessages(), step.messages);
    }
    // These are absolute counts, so they rely on counters that start at zero for each test. The
    // client stays loaded even after a road has destroyed its observer, because the static
    // controller keeps it open.
    EXPECT_EQ(host::ClientLoadCount(), 1);
    EXPECT_EQ(host::ClientUnloadCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, RoadTest, ::testing::ValuesIn(kRoads), [](const auto& info) {
    std::string name;
    // GoogleTest accepts only letters, digits and underscores here, so "one 2160p session" becomes
    // "one_2160p_session". Road names must still differ after this replacement. The cast is needed
    // because isalnum is undefined for negative char values.
    for (const char* p = info.param.name; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// Checks that the calls form a consistent history: a hint is applied only with nothing held, every
// release gives back the handle held and is followed by the end hint. Returns the handle held last.
int HeldAfter(const Calls& calls) {
    int held = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const PerfCall& call = calls[i];
        SCOPED_TRACE("call " + std::to_string(i) + ": " + host::ToString(call));
        // The end hint is excluded here and handled in its own branch below, as it acquires
        // nothing and its answer must not be taken for a handle.
        if (call.entry == PerfEntry::Hint && call.args[0] != 0x1503) {
            EXPECT_EQ(call.args[0], 0x1502) << "every session runs at 10 fps";
            EXPECT_EQ(held, 0) << "a hint applied over a held one";
            held = call.answer;
        } else if (call.entry == PerfEntry::LockRel) {
            EXPECT_EQ(call.args[0], held);
            // Looks one call ahead, while the end hint's branch looks one call back. Together they
            // require release and end hint to be adjacent pairs, so no call from another thread
            // may fall between them.
            EXPECT_TRUE(i + 1 < calls.size() && calls[i + 1] == HintCall(0x1503, -1)) << "no end hint follows";
            held = 0;
        } else if (call.entry == PerfEntry::Hint) {
            EXPECT_TRUE(i > 0 && calls[i - 1].entry == PerfEntry::LockRel) << "an end hint without a release";
        } else {
            ADD_FAILURE() << "no lock is requested without the boost flag";
        }
    }
    return held;
}

TEST_F(EndToEndTest, ObserversOnSeveralThreadsLeaveAConsistentTableAndHistory) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    // With debug lines off, the log keeps warnings and errors, so the empty log expected at the
    // end means that no thread removed a session that was already gone.
    host::SetLogLevel(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied so that each thread keeps its own session id, 100 to 103. A thread whose
        // Create fails just returns; its missing session then shows up in the size check after the
        // joins.
        threads.emplace_back([t] {
            std::unique_ptr<VelComponentObserver> observer;
            if (VelComponentObserver::Create("c2.vel.avc.decoder", COMPONENT_KIND_DECODER, 100 + t, &observer, true) != 0)
                return;
            for (int round = 0; round < kRounds; ++round) {
                observer->onStarted(1920, 1080, false, false);
                observer->onFPSChange(10.0f);
                observer->onTripped();
                (round % 2 == 0 ? observer->onStopped() : observer->onReleased());
            }
            // Each ends with a session at 10 fps, so the last evaluation sees all of them.
            observer->onStarted(1920, 1080, false, false);
            // The observer is destroyed when the lambda returns, but its session stays enrolled,
            // which is why four records are expected afterwards.
            observer->onFPSChange(10.0f);
        });
    }
    // The session table is read directly below, without a lock, so all threads must have finished
    // first.
    for (auto& thread : threads) thread.join();

    // Bound by reference and not copied, so that use_count() at the end can be exactly 1: the
    // static reference alone, with none left behind by the observers.
    const auto& controller = VelPerfController::mPerfController;
    ASSERT_NE(controller, nullptr);
    ASSERT_EQ(controller->mSessionInfo.size(), static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(controller->mSessionInfo.count(100 + t), 1u) << "session " << 100 + t;
        EXPECT_EQ(controller->mSessionInfo.at(100 + t).fps, 10.0f);
    }
    const Calls calls = TakeCalls();
    ASSERT_FALSE(calls.empty());
    const int held = HeldAfter(calls);
    EXPECT_GT(held, 0) << "four sessions at 10 fps total 39: the low hint";
    // Ties the controller's own state to the recorded calls: the handle it believes it holds must
    // be the one the last unreleased hint was answered with.
    EXPECT_EQ(controller->mPerfLockHandle, held);
    EXPECT_EQ(controller->mCurrentHintId, 0x1502);
    EXPECT_EQ(host::ClientLoadCount(), 1);
    // Every removal found its own session: no warning, no error.
    EXPECT_EQ(TakeMessages(), Messages{});
    EXPECT_EQ(controller.use_count(), 1);
}

}  // namespace
}  // namespace vel::test
