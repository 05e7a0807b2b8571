// The session operations hold mLock across every call into the performance service: while the
// service is inside a call, another thread cannot take the mutex; once the operation returns, it can.

#include <dlfcn.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StandIns.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

VelPerfController* gController = nullptr;
std::vector<bool> gHeldDuringCall;

// Runs inside each service call: another thread tries the mutex and gives it straight back.
void ProbeLock() {
    bool held = false;
    std::thread([&held] {
        std::unique_lock<std::mutex> attempt(gController->mLock, std::try_to_lock);
        held = !attempt.owns_lock();
    }).join();
    gHeldDuringCall.push_back(held);
}

bool LockIsFree(VelPerfController& controller) {
    std::unique_lock<std::mutex> attempt(controller.mLock, std::try_to_lock);
    return attempt.owns_lock();
}

struct LockCase {
    const char* name;  // the behaviour, in words
    std::function<void(VelPerfController&)> prepare;  // unprobed
    std::function<void(VelPerfController&)> operate;  // every service call it makes is probed
    bool heldDuringCalls;
};

void PrintTo(const LockCase& lockCase, std::ostream* out) { *out << lockCase.name; }

const LockCase kCases[] = {
    {"EnrolmentWithBoostHoldsItAcrossTheBoost", [](VelPerfController&) {},
     [](VelPerfController& c) { c.AddSession(1, false, true, COMPONENT_KIND_DECODER, 1920, 1080); }, true},
    {"EnrolmentHoldsItAcrossTheRelease", [](VelPerfController& c) { c.acquire(0, COMPONENT_KIND_DECODER); },
     [](VelPerfController& c) { c.AddSession(1, false, false, COMPONENT_KIND_DECODER, 1920, 1080); }, true},
    {"RateUpdateHoldsItAcrossTheReplacement",
     [](VelPerfController& c) {
         c.AddSession(1, false, false, COMPONENT_KIND_DECODER, 3840, 2160);
         c.updateSessionStats(1, 30.0f);
     },
     [](VelPerfController& c) { c.updateSessionStats(1, 240.0f); }, true},
    {"RemovalHoldsItAcrossTheRelease",
     [](VelPerfController& c) {
         c.AddSession(1, false, false, COMPONENT_KIND_DECODER, 1920, 1080);
         c.updateSessionStats(1, 30.0f);
     },
     [](VelPerfController& c) { c.RemoveSession(1); }, true},
    {"RemovalOfAnUnknownIdHoldsItAcrossTheRelease",
     [](VelPerfController& c) { c.acquire(0, COMPONENT_KIND_DECODER); },
     [](VelPerfController& c) { c.RemoveSession(9); }, true},
    // The actuators take no lock of their own: the probe must see the mutex free here.
    {"DirectAcquireHoldsNothing", [](VelPerfController&) {},
     [](VelPerfController& c) { c.acquire(0, COMPONENT_KIND_DECODER); }, false},
};

class SessionLockTest : public StandInTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(SessionLockTest, MutexIsHeldExactlyWhileTheSessionOperationCallsTheService) {
    const LockCase& lockCase = GetParam();
    UseClient(VEL_CLIENT_LOCKPROBE_PATH);
    VelPerfController controller;
    ASSERT_NE(controller.mPerfHint, nullptr) << "the probe client did not bind";
    using SetHook = void (*)(void (*)());
    const auto setHook = reinterpret_cast<SetHook>(dlsym(controller.mPerfLibHandle, "vel_lockprobe_set_hook"));
    ASSERT_NE(setHook, nullptr);
    gController = &controller;

    lockCase.prepare(controller);
    TakeCalls();
    gHeldDuringCall.clear();
    setHook(&ProbeLock);
    lockCase.operate(controller);
    setHook(nullptr);

    const std::vector<host::PerfCall> calls = TakeCalls();
    ASSERT_FALSE(calls.empty()) << "the operation made no service call to probe";
    EXPECT_EQ(gHeldDuringCall.size(), calls.size());
    for (size_t i = 0; i < gHeldDuringCall.size(); ++i) {
        EXPECT_EQ(gHeldDuringCall[i], lockCase.heldDuringCalls) << "during " << calls[i];
    }
    EXPECT_TRUE(LockIsFree(controller)) << "the operation returned with the mutex still held";
    gController = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Operations, SessionLockTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vel::test
