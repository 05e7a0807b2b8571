// The per-frame paths allocate nothing and take no lock beyond the table's, whatever the log
// level. The log stand-in formats into a fixed stack buffer as the device log does, so a written
// message allocates only while capture keeps records; capture stays off here.

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "AndroidLog.h"
#include "CountingHooks.h"
#include "StandIns.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

constexpr uint32_t kLogOff = 0;
constexpr unsigned int kWidth = 1920;
constexpr unsigned int kHeight = 1080;
constexpr float kLowFps = 15.0f;    // two sessions total -1 + 30 = 29: the low hint
constexpr float kHighFps = 100.0f;  // with the other session, out of every range: released
constexpr uint32_t kFirst = 1;
constexpr uint32_t kSecond = 2;
constexpr uint32_t kAbsent = 99;
constexpr int kRounds = 4;  // an even count: a flipping update ends where it began

// Hands pointer to the optimiser as if used, so that an allocation cannot be elided.
template <typename T>
T* Escape(T* pointer) {
    asm volatile("" : : "g"(pointer) : "memory");
    return pointer;
}

class AllocationTest : public StandInTest {
  protected:
    void SetUp() override {
        StandInTest::SetUp();
        host::SetLogCapture(false);
        host::SetPerfCallRecording(false);
        UseClient(VEL_CLIENT_FULL_PATH);
        controller_ = VelPerfController::GetPerfControllerInstance();
        ASSERT_NE(controller_->mPerfHint, nullptr);
        for (const uint32_t id : {kFirst, kSecond}) {
            controller_->AddSession(id, false, false, COMPONENT_KIND_DECODER, kWidth, kHeight);
            controller_->updateSessionStats(id, kLowFps);
        }
        ASSERT_EQ(controller_->mCurrentHintId, 0x1502);
        // The stand-in's first echoed line loads the C library's time-zone data, which allocates;
        // the device log has no such step, so it is taken here, outside the counts.
        __android_log_print(kDebug, "AllocationTest", "time zone loaded");
    }

    // Runs action kRounds times, all counted, the first call of each path included.
    static Counts CountRounds(const std::function<void(int)>& action) {
        StartCounting();
        for (int round = 1; round <= kRounds; ++round) action(round);
        return StopCounting();
    }

    std::shared_ptr<VelPerfController> controller_;
};

enum class Path { SteadyUpdate, FlippingUpdate, UnknownIdUpdate, Instance };

struct Case {
    const char* name;
    Path path;
    uint32_t logLevel;
    std::optional<long> locksPerCall;  // unset where the service stand-in takes its own lock
};

const Case kCases[] = {
    {"an update that keeps the hint, debug log off", Path::SteadyUpdate, kLogOff, 1},
    {"an update that keeps the hint, debug log on", Path::SteadyUpdate, kAllDebugClasses, 1},
    {"an update that applies or releases the hint, debug log off", Path::FlippingUpdate, kLogOff, std::nullopt},
    {"an update that applies or releases the hint, debug log on", Path::FlippingUpdate, kAllDebugClasses,
     std::nullopt},
    {"an update of an id not in the table writes its error", Path::UnknownIdUpdate, kAllDebugClasses, 1},
    {"the instance after creation, debug log off", Path::Instance, kLogOff, 0},
    {"the instance after creation, debug log on", Path::Instance, kAllDebugClasses, 0},
};

TEST_F(AllocationTest, PerFramePathsAllocateNothing) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        host::SetLogLevel(c.logLevel);
        std::function<void(int)> action;
        switch (c.path) {
            case Path::SteadyUpdate:
                action = [&](int round) { controller_->updateSessionStats(round % 2 ? kFirst : kSecond, kLowFps); };
                break;
            case Path::FlippingUpdate:
                action = [&](int round) { controller_->updateSessionStats(kFirst, round % 2 ? kHighFps : kLowFps); };
                break;
            case Path::UnknownIdUpdate:
                action = [&](int) { controller_->updateSessionStats(kAbsent, kLowFps); };
                break;
            case Path::Instance:
                action = [&](int) {
                    const std::shared_ptr<VelPerfController> instance = VelPerfController::GetPerfControllerInstance();
                    EXPECT_EQ(instance, controller_);
                };
                break;
        }
        const Counts counts = CountRounds(action);
        EXPECT_EQ(counts.allocations, 0);
        if (c.locksPerCall) {
            EXPECT_EQ(counts.mutexLocks, *c.locksPerCall * kRounds);
        }
        EXPECT_EQ(controller_->mCurrentHintId, 0x1502);
    }
    host::ClearLogLevel();
}

// The counts above mean something only if the hooks see what happens in every library.
TEST_F(AllocationTest, HooksSeeAllocationsAndLocksInEveryLibrary) {
    struct Probe {
        const char* name;
        std::function<void()> action;
        long allocations;
        long mutexLocks;
        bool mayGrowTable = false;  // a standard library may also allocate a larger bucket array
    };
    std::mutex lock;
    const Probe probes[] = {
        {"operator new in this binary", [] { Escape(std::make_unique<int>(7).get()); }, 1, 0},
        {"malloc in this binary", [] { std::free(Escape(std::malloc(16))); }, 1, 0},
        {"a long string", [] { Escape(std::string(100, 'x').data()); }, 1, 0},
        {"a mutex held by a guard", [&] { std::lock_guard<std::mutex> guard(lock); }, 0, 1},
        // Its unknown rate releases the hint: the table lock, then the service stand-in's for the
        // release and for the end hint.
        {"enrolling a new session allocates its table node in the library",
         [&] { controller_->AddSession(kAbsent, false, false, COMPONENT_KIND_DECODER, kWidth, kHeight); }, 1, 3,
         true},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.name);
        StartCounting();
        probe.action();
        const Counts counts = StopCounting();
        if (probe.mayGrowTable) {
            EXPECT_GE(counts.allocations, probe.allocations);
            EXPECT_LE(counts.allocations, probe.allocations + 1);
        } else {
            EXPECT_EQ(counts.allocations, probe.allocations);
        }
        EXPECT_EQ(counts.mutexLocks, probe.mutexLocks);
    }

    // The log stand-in keeps records only while capturing, and that allocates.
    host::SetLogCapture(true);
    StartCounting();
    controller_->updateSessionStats(kAbsent + 1, kLowFps);
    const Counts captured = StopCounting();
    host::SetLogCapture(false);
    EXPECT_GT(captured.allocations, 0);
}

}  // namespace
}  // namespace vel::test
