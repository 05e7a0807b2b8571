// Concurrent stress: threads drive observers and direct controller calls at random against a
// service that answers with a seeded mix of handles, zeros and failures; afterwards the service's
// call log and the controller's final state must satisfy the handle and policy invariants.
// The run is bounded by count; VEL_STRESS_SEED replays a run (the seed is printed).

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StandIns.h"
#include "vel/VelComponentObserver.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

constexpr unsigned kThreads = 8;
constexpr unsigned kStepsPerThread = 2500;
constexpr unsigned kIdsPerThread = 3;
constexpr unsigned kObserversPerId = 2;
constexpr unsigned kDefaultSeed = 20261222;
constexpr int kBoostLimit = 2500;

unsigned StressSeed() {
    const char* text = std::getenv("VEL_STRESS_SEED");
    return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : kDefaultSeed;
}

struct Size {
    unsigned width, height;
};
const Size kSizes[] = {{1920, 1080}, {3840, 2160}, {2160, 3840}, {4096, 2160}, {640, 480}, {65536, 65536}};
const float kRates[] = {-1.0f, 0.0f, 0.5f, 1.0f, 30.0f, 46.0f, 23.0f, 217.0f, 240.0f, 265.0f, NAN};

// What one thread expects of the table for the ids it alone uses.
using ExpectedSession = VelPerfController::SessionStats;

bool SameRate(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The hint the policy calls for on a table, or -1: written apart from the library's evaluator.
int WantedHint(const std::unordered_map<uint32_t, VelPerfController::SessionStats>& table) {
    if (table.empty()) return -1;
    float total = -1.0f;
    bool uhd = false;
    for (const auto& [id, s] : table) {
        if (s.kind == COMPONENT_KIND_ENCODER || s.fps == -1.0f) return -1;
        if (uint64_t{s.width} * s.height == 3840u * 2160u) uhd = true;
        total += s.fps;
    }
    if (total >= 0.0f && total <= 45.0f) return 0x1502;
    if (total >= 216.0f && total <= 264.0f && uhd && table.size() == 1) return 0x1505;
    return -1;
}

// Walks the call log in order (every call is made under mLock, so the log order is the real order)
// and reports every breach of the handle rules; leaves the handle still held in `held`.
std::vector<std::string> CheckHandleRules(const std::vector<host::PerfCall>& calls, int& held) {
    std::vector<std::string> breaches;
    std::set<int> released, boosts;
    held = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const host::PerfCall& call = calls[i];
        const std::string where = "call " + std::to_string(i) + " " + host::ToString(call) + ": ";
        const bool boost = call.entry == host::PerfEntry::LockAcq && call.args.at(1) == kBoostLimit;
        const bool endHint = call.entry == host::PerfEntry::Hint && call.args.at(0) == kHintEnd;
        if (boost || endHint) {
            if (call.answer > 0) boosts.insert(call.answer);
            continue;
        }
        if (call.entry == host::PerfEntry::LockRel) {
            const int handle = call.args.at(0);
            if (released.count(handle) != 0) breaches.push_back(where + "handle released twice");
            else if (boosts.count(handle) != 0) breaches.push_back(where + "released a handle it never held");
            else if (handle != held) breaches.push_back(where + "released a handle other than the one held");
            if (call.answer == 0 && handle == held) {
                released.insert(handle);
                held = 0;
            }
            continue;
        }
        // A lock request or an applied hint: the slot must be free, or the held handle is lost.
        if (held != 0) breaches.push_back(where + "requested while handle " + std::to_string(held) + " is held");
        if (call.answer > 0) held = call.answer;
    }
    return breaches;
}

class ConcurrentStressTest : public StandInTest {
  protected:
    void SetUp() override {
        StandInTest::SetUp();
        host::SetLogCapture(false);
        host::SetLogEcho(false);
        host::SetLogLevel(kAllDebugClasses);  // the gated messages are formatted too
        UseClient(VEL_CLIENT_FULL_PATH);
    }
    void TearDown() override {
        host::SetLogEcho(true);
        StandInTest::TearDown();
    }
};

// One thread's work: its own ids, each with observers sharing it, and direct calls under mLock.
void Drive(unsigned seed, unsigned thread, std::map<uint32_t, ExpectedSession>& expected) {
    std::mt19937 random(seed * 7919u + thread);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    struct Slot {
        std::unique_ptr<VelComponentObserver> observer;
        ComponentKind kind;
        bool bound;
    };
    std::vector<Slot> slots(kIdsPerThread * kObserversPerId);
    auto idOf = [&](size_t slot) { return static_cast<uint32_t>(thread * 100 + slot / kObserversPerId); };
    auto recreate = [&](size_t slot) {
        const ComponentKind kinds[] = {COMPONENT_KIND_DECODER, COMPONENT_KIND_DECODER, COMPONENT_KIND_DECODER,
                                       COMPONENT_KIND_ENCODER, COMPONENT_KIND_OTHER};
        const ComponentKind kind = kinds[pick(5)];
        const bool perfControl = pick(8) != 0;
        ASSERT_EQ(VelComponentObserver::Create("c2.vel.stress", kind, idOf(slot), &slots[slot].observer, perfControl), 0);
        slots[slot].kind = kind;
        slots[slot].bound = perfControl && kind != COMPONENT_KIND_OTHER;
    };
    for (size_t slot = 0; slot < slots.size(); ++slot) recreate(slot);
    const std::shared_ptr<VelPerfController> controller = VelPerfController::GetPerfControllerInstance();
    ASSERT_NE(controller, nullptr);

    for (unsigned step = 0; step < kStepsPerThread; ++step) {
        const size_t slot = pick(static_cast<unsigned>(slots.size()));
        Slot& s = slots[slot];
        const uint32_t id = idOf(slot);
        const auto it = expected.find(id);
        switch (pick(12)) {
            case 0:
            case 1: {
                const Size size = kSizes[pick(6)];
                const bool aux = pick(2) != 0, boost = pick(4) == 0;
                s.observer->onStarted(size.width, size.height, aux, boost);
                if (s.bound && it == expected.end())
                    expected[id] = {-1.0f, aux, boost, s.kind, size.width, size.height};
                break;
            }
            case 2:
            case 3:
            case 4: {
                const float fps = kRates[pick(11)];
                s.observer->onFPSChange(fps);
                if (s.bound && it != expected.end()) it->second.fps = fps;
                break;
            }
            case 5:
            case 6: {
                const unsigned how = pick(3);
                if (how == 0) s.observer->onStopped();
                if (how == 1) s.observer->onReleased();
                if (how == 2) s.observer->onError();
                if (s.bound && it != expected.end()) expected.erase(it);
                break;
            }
            case 7:
                s.observer->onTripped();
                break;
            case 8:
                recreate(slot);  // the old observer goes; its session stays
                break;
            default: {
                // Direct actuator calls are not safe beside session operations: serialise them.
                std::lock_guard<std::mutex> guard(controller->mLock);
                switch (pick(6)) {
                    case 0:
                        controller->acquire(0, static_cast<ComponentKind>(pick(3)));
                        break;
                    case 1:
                        controller->release();
                        break;
                    case 2:
                        controller->powerHint(pick(2) != 0 ? 0x1502 : 0x1505);
                        break;
                    case 3:
                        controller->schedBoost(kBoostLimit);
                        break;
                    default:
                        controller->PowerHintEvaluator();
                        break;
                }
                break;
            }
        }
    }
}

TEST_F(ConcurrentStressTest, HandlesStayConsistentAndTheFinalHintFollowsThePolicy) {
    const unsigned seed = StressSeed();
    std::printf("stress seed %u (set VEL_STRESS_SEED to replay)\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    host::SetRandomAnswers(seed);

    std::vector<std::map<uint32_t, ExpectedSession>> expected(kThreads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(Drive, seed, t, std::ref(expected[t]));
    for (auto& thread : threads) thread.join();  // a deadlock ends in the test's timeout

    // Every thread created its first observers at the same moment: one controller, one open.
    EXPECT_EQ(host::ClientLoadCount(), 1);
    const std::shared_ptr<VelPerfController> controller = VelPerfController::GetPerfControllerInstance();
    ASSERT_NE(controller, nullptr);
    std::lock_guard<std::mutex> guard(controller->mLock);

    // The table holds exactly what the threads left enrolled.
    std::map<uint32_t, ExpectedSession> wantedTable;
    for (const auto& part : expected) wantedTable.insert(part.begin(), part.end());
    ASSERT_EQ(controller->mSessionInfo.size(), wantedTable.size());
    for (const auto& [id, want] : wantedTable) {
        const auto found = controller->mSessionInfo.find(id);
        ASSERT_NE(found, controller->mSessionInfo.end()) << "session " << id;
        const VelPerfController::SessionStats& got = found->second;
        EXPECT_TRUE(SameRate(got.fps, want.fps)) << "session " << id << " fps " << got.fps;
        EXPECT_EQ(got.auxFlag, want.auxFlag) << "session " << id;
        EXPECT_EQ(got.boostOnStart, want.boostOnStart) << "session " << id;
        EXPECT_EQ(got.kind, want.kind) << "session " << id;
        EXPECT_EQ(got.width, want.width) << "session " << id;
        EXPECT_EQ(got.height, want.height) << "session " << id;
    }

    const std::vector<host::PerfCall> calls = host::TakePerfCalls();
    ASSERT_GT(calls.size(), kThreads * 10u) << "the run reached the service too little to mean anything";
    int held = 0;
    const std::vector<std::string> breaches = CheckHandleRules(calls, held);
    EXPECT_TRUE(breaches.empty()) << breaches.size() << " breaches, first: " << breaches.front();
    // The slot holds what the log says is held, no more and no less.
    EXPECT_EQ(controller->mPerfLockHandle > 0 ? controller->mPerfLockHandle : 0, held);

    // One more evaluation against a service that always succeeds brings the slot to what the policy
    // calls for on the final table.
    host::SetDefaultAnswer(host::PerfEntry::LockRel, 0);
    host::SetDefaultAnswer(host::PerfEntry::Hint, 1000000);
    controller->PowerHintEvaluator();
    const int wanted = WantedHint(controller->mSessionInfo);
    if (wanted == -1) {
        EXPECT_LE(controller->mPerfLockHandle, 0) << "a hint or lock is still held with none called for";
    } else {
        EXPECT_EQ(controller->mCurrentHintId, wanted);
    }
    int heldAfter = held;
    std::vector<host::PerfCall> all = calls;
    const std::vector<host::PerfCall> last = host::TakePerfCalls();
    all.insert(all.end(), last.begin(), last.end());
    EXPECT_TRUE(CheckHandleRules(all, heldAfter).empty());
    EXPECT_EQ(controller->mPerfLockHandle > 0 ? controller->mPerfLockHandle : 0, heldAfter);
}

}  // namespace
}  // namespace vel::test
