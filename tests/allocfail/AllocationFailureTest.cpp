// Allocation failure: every operator new an operation reaches is made to fail in turn. The
// failure must reach the caller as std::bad_alloc with sLock and mLock free, nothing half-made
// stored (the instance, the table, the handle slot, the factory's out), and the next call must
// work. The C allocator inside the dynamic loader is failed in LoaderAllocationFailureTest.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FailingAllocator.h"
#include "StandIns.h"
#include "vel/VelComponentObserver.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

// Long enough that copying it cannot stay in a string's inline buffer.
const std::string kLongName = "c2.vel.hevc.decoder.secure.low-latency";
// Bounds the search for failure points. An operation that still fails at attempt 1000 leaves the
// loop with failAt at 1001, and the check after the loop reports it.
constexpr long kMaxAllocations = 1000;

// What the test holds between steps.
struct World {
    // Members are destroyed in reverse order, so the observer in out goes before this reference to
    // the controller.
    std::shared_ptr<VelPerfController> controller;
    std::unique_ptr<VelComponentObserver> out;
};

using Record = std::tuple<uint32_t, bool, bool, uint32_t, uint32_t, uint32_t>;  // fps bits first

// Everything a failed operation must leave as it was.
struct Snapshot {
    bool created;
    // Kept for its identity only and never dereferenced. A raw pointer also leaves the instance's
    // use count alone.
    const VelPerfController* instance;
    // A sorted copy, so two snapshots compare equal whatever the bucket order of the live table,
    // even after a rehash.
    std::map<uint32_t, Record> table;
    int32_t handle;
    int32_t hint;
    const VelComponentObserver* out;
    // Loads minus unloads. A creation that fails after opening the client has to close it again
    // for this number to stay the same.
    int clientsOpen;

    // Reads the statics and the table without taking a lock, so no other thread may be using the
    // controller. It also allocates map nodes and must therefore run while the failing allocator
    // is disarmed. With no instance yet, the handle stays 0 and the hint -1, the same values an
    // empty slot holds.
    static Snapshot Take(const World& world) {
        Snapshot snapshot{VelPerfController::isInstCreated.load(), VelPerfController::mPerfController.get(), {}, 0, -1,
                          world.out.get(), host::ClientLoadCount() - host::ClientUnloadCount()};
        if (const VelPerfController* c = VelPerfController::mPerfController.get()) {
            for (const auto& [id, s] : c->mSessionInfo) {
                // The bits are compared instead of the float, so that equality is exact: a NaN
                // equals itself, and 0.0 differs from -0.0.
                uint32_t bits;
                std::memcpy(&bits, &s.fps, sizeof(bits));
                snapshot.table[id] = {bits, s.auxFlag, s.boostOnStart, static_cast<uint32_t>(s.kind), s.width,
                                      s.height};
            }
            snapshot.handle = c->mPerfLockHandle;
            snapshot.hint = c->mCurrentHintId;
        }
        return snapshot;
    }
    bool operator==(const Snapshot& o) const {
        return created == o.created && instance == o.instance && table == o.table && handle == o.handle &&
               hint == o.hint && out == o.out && clientsOpen == o.clientsOpen;
    }
};

// Gives the number of sessions, not their contents. Two snapshots that differ only inside a
// session, or in which instance or observer they point at, print the same text.
std::string Describe(const Snapshot& s) {
    return "{created " + std::to_string(s.created) + ", sessions " + std::to_string(s.table.size()) + ", handle " +
           std::to_string(s.handle) + ", hint " + std::to_string(s.hint) + ", clients open " +
           std::to_string(s.clientsOpen) + (s.out != nullptr ? ", out set" : ", out empty") + "}";
}

// For one test, setup and after run once, but op runs again after each failed attempt on the same
// World. It must therefore be repeatable from the state that a failed attempt leaves.
struct Case {
    const char* name;
    std::function<void(World&)> setup;   // runs unarmed
    std::function<void(World&)> op;      // runs armed
    std::function<void(World&)> after;   // checks once the operation has completed
    // Compared only in the run whose log keeps no records, since the log's own allocations would
    // be added to the count.
    std::optional<long> exactAllocations;  // where the operation is promised to allocate nothing
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// An fps of -1 skips the update and leaves the session with the rate AddSession gave it.
void Started(World& w, unsigned id, unsigned width, unsigned height, float fps) {
    w.controller->AddSession(id, false, false, COMPONENT_KIND_DECODER, width, height);
    if (fps != -1.0f) w.controller->updateSessionStats(id, fps);
}
// Serves as the setup of many cases and as the measured operation of the first one.
void HaveController(World& w) { w.controller = VelPerfController::GetPerfControllerInstance(); }
bool Has(const World& w, unsigned id) { return w.controller->mSessionInfo.count(id) != 0; }
// Has to run before the controller is obtained, so that the controller finds no client to bind to.
void UseNoClient() { host::ClearProperty(kPerfLibProperty); }

// Names become part of test names, so they must be unique and made of letters, digits or
// underscores. A last field of 0 promises no allocation at all, while nullopt leaves the count
// open.
const Case kCases[] = {
    {"ObtainingTheFirstInstance", [](World&) {}, HaveController,
     [](World& w) {
         ASSERT_NE(w.controller, nullptr);
         EXPECT_TRUE(VelPerfController::isInstCreated.load());
         EXPECT_NE(w.controller->mPerfHint, nullptr);
         // Earlier failed attempts may each have opened the client. One open client here shows
         // that they closed theirs.
         EXPECT_EQ(host::ClientLoadCount() - host::ClientUnloadCount(), 1);
     },
     std::nullopt},
    {"ObtainingTheInstanceOnceItExists", HaveController,
     [](World& w) { w.controller = VelPerfController::GetPerfControllerInstance(); },
     [](World& w) { EXPECT_EQ(w.controller, VelPerfController::mPerfController); }, 0},
    {"CreateOfTheFirstBoundObserver",
     [](World& w) { ASSERT_EQ(VelComponentObserver::Create("x", COMPONENT_KIND_OTHER, 1, &w.out, false), 0); },
     [](World& w) { VelComponentObserver::Create(kLongName, COMPONENT_KIND_DECODER, 7, &w.out, true); },
     [](World& w) {
         // Setup already put an observer in out, so a failed Create that emptied or replaced it
         // would show up in the snapshot comparison.
         EXPECT_TRUE(VelPerfController::isInstCreated.load());
         auto* observer = dynamic_cast<VelDefaultCompObserver*>(w.out.get());
         ASSERT_NE(observer, nullptr);
         EXPECT_EQ(observer->mName, kLongName);
         EXPECT_EQ(observer->mController, VelPerfController::mPerfController);
     },
     std::nullopt},
    {"CreateOverAStartedObserver",
     [](World& w) {
         HaveController(w);
         ASSERT_EQ(VelComponentObserver::Create(kLongName, COMPONENT_KIND_DECODER, 1, &w.out, true), 0);
         w.out->onStarted(1920, 1080, false, false);
     },
     [](World& w) { VelComponentObserver::Create(kLongName, COMPONENT_KIND_ENCODER, 2, &w.out, true); },
     [](World& w) {
         // Create has replaced the observer with id 1, yet destroying that one does not end its
         // session, as the next check shows.
         EXPECT_EQ(dynamic_cast<VelDefaultCompObserver&>(*w.out).mId, 2u);
         EXPECT_TRUE(Has(w, 1)) << "the old observer's session stays";
     },
     std::nullopt},
    {"CreateOfAnUnboundObserver", [](World&) {},
     [](World& w) { VelComponentObserver::Create(kLongName, COMPONENT_KIND_OTHER, 3, &w.out, true); },
     [](World& w) {
         ASSERT_NE(w.out, nullptr);
         // For this kind no controller is created, even though the last argument is true, so the
         // allocations that fail here are those of the observer alone.
         EXPECT_FALSE(VelPerfController::isInstCreated.load());
     },
     std::nullopt},
    {"AddSessionIntoAnEmptyTable", HaveController,
     [](World& w) { w.controller->AddSession(5, true, false, COMPONENT_KIND_DECODER, 3840, 2160); },
     [](World& w) { EXPECT_TRUE(Has(w, 5)); }, std::nullopt},
    {"AddSessionThatGrowsTheTable",
     [](World& w) {
         HaveController(w);
         // Fills the table until one more session would exceed its load limit, so that the
         // measured AddSession needs a larger bucket array besides its node. With 13 buckets and a
         // maximum load factor of 1, filling stops at 13 sessions and the fourteenth makes it
         // grow.
         auto& table = w.controller->mSessionInfo;
         // Fillers count up from 100, clear of id 5, which the operation must add as a new
         // session.
         unsigned id = 100;
         Started(w, id++, 640, 480, -1.0f);
         while (table.size() + 1 <= table.bucket_count() * table.max_load_factor()) Started(w, id++, 640, 480, -1.0f);
     },
     [](World& w) { w.controller->AddSession(5, false, false, COMPONENT_KIND_DECODER, 1920, 1080); },
     [](World& w) { EXPECT_TRUE(Has(w, 5)); }, std::nullopt},
    {"AddSessionWithTheBoost", HaveController,
     [](World& w) { w.controller->AddSession(6, false, true, COMPONENT_KIND_ENCODER, 1280, 720); },
     [](World& w) { EXPECT_TRUE(Has(w, 6)); }, std::nullopt},
    {"AddSessionOfAnIdAlreadyPresent", [](World& w) { HaveController(w); Started(w, 5, 1920, 1080, 30.0f); },
     [](World& w) { w.controller->AddSession(5, false, false, COMPONENT_KIND_ENCODER, 640, 480); },
     [](World& w) { EXPECT_EQ(w.controller->mSessionInfo.at(5).kind, COMPONENT_KIND_DECODER); }, std::nullopt},
    {"OnStartedOfABoundObserver",
     [](World& w) {
         // Obtaining the instance here keeps the allocations of its creation out of the measured
         // onStarted.
         HaveController(w);
         ASSERT_EQ(VelComponentObserver::Create(kLongName, COMPONENT_KIND_DECODER, 8, &w.out, true), 0);
     },
     [](World& w) { w.out->onStarted(3840, 2160, false, false); }, [](World& w) { EXPECT_TRUE(Has(w, 8)); },
     std::nullopt},
    {"UpdateSessionStatsApplyingAHint", [](World& w) { HaveController(w); Started(w, 5, 1920, 1080, -1.0f); },
     [](World& w) { w.controller->updateSessionStats(5, 30.0f); },
     [](World& w) { EXPECT_EQ(w.controller->mCurrentHintId, 0x1502); }, 0},
    {"RemoveSessionReleasingTheHint", [](World& w) { HaveController(w); Started(w, 5, 1920, 1080, 30.0f); },
     [](World& w) { w.controller->RemoveSession(5); },
     [](World& w) {
         // Setup's 1920x1080 session at 30 fps had a hint applied. With that session gone nothing
         // calls for the hint, so it is given back and the slot returns to 0.
         EXPECT_FALSE(Has(w, 5));
         EXPECT_EQ(w.controller->mPerfLockHandle, 0);
     },
     std::nullopt},
    {"RemoveSessionOfAnAbsentId", HaveController, [](World& w) { w.controller->RemoveSession(77); },
     [](World& w) { EXPECT_TRUE(w.controller->mSessionInfo.empty()); }, std::nullopt},
    {"PowerHintEvaluatorReplacingAHint", [](World& w) { HaveController(w); Started(w, 5, 3840, 2160, 30.0f); },
     [](World& w) {
         // PowerHintEvaluator expects its caller to hold mLock. The guard also lets go of it when
         // an exception unwinds, which the lock check after a failed attempt relies on.
         std::lock_guard<std::mutex> guard(w.controller->mLock);
         // Written directly, so that the evaluation is the only thing measured and not
         // updateSessionStats as well. After a failed attempt this write would count as changed
         // state, but in the run that compares the table the case promises no allocation, so no
         // attempt should fail.
         w.controller->mSessionInfo.at(5).fps = 240.0f;
         w.controller->PowerHintEvaluator();
     },
     [](World& w) { EXPECT_EQ(w.controller->mCurrentHintId, 0x1505); }, 0},
    {"Acquire", HaveController, [](World& w) { w.controller->acquire(0, COMPONENT_KIND_DECODER); },
     [](World& w) { EXPECT_EQ(w.controller->mCurrentHintId, 0x41C04000); }, std::nullopt},
    {"Release", [](World& w) { HaveController(w); w.controller->acquire(0, COMPONENT_KIND_ENCODER); },
     [](World& w) { w.controller->release(); },
     [](World& w) { EXPECT_EQ(w.controller->mPerfLockHandle, 0); }, std::nullopt},
    {"PowerHint", HaveController, [](World& w) { w.controller->powerHint(0x1505); },
     [](World& w) { EXPECT_EQ(w.controller->mCurrentHintId, 0x1505); }, std::nullopt},
    {"SchedBoost", HaveController, [](World& w) { w.controller->schedBoost(2500); },
     [](World& w) { EXPECT_EQ(w.controller->mPerfLockHandle, 0); }, std::nullopt},
    {"InitOnABoundController", HaveController, [](World& w) { w.controller->init(); },
     [](World& w) {
         // A second init on a bound controller must keep the binding it has. Opening the client
         // again would bring the count of open clients to 2.
         EXPECT_NE(w.controller->mPerfHint, nullptr);
         EXPECT_EQ(host::ClientLoadCount() - host::ClientUnloadCount(), 1) << "init opened the client again";
     },
     std::nullopt},
    {"InitOnAnUnboundController", [](World& w) { UseNoClient(); HaveController(w); },
     [](World& w) { w.controller->init(); }, [](World& w) { EXPECT_EQ(w.controller->mPerfLibHandle, nullptr); },
     std::nullopt},

    // Error paths: each writes a message, which is where the capturing log allocates.
    {"UpdateSessionStatsOfAnAbsentId", [](World& w) { HaveController(w); Started(w, 5, 1920, 1080, 30.0f); },
     [](World& w) { w.controller->updateSessionStats(99, 30.0f); },
     [](World& w) { EXPECT_FALSE(Has(w, 99)); }, std::nullopt},
    {"AcquireWhileAHintIsHeld", [](World& w) { HaveController(w); ASSERT_EQ(w.controller->powerHint(0x1502), 0); },
     [](World& w) { w.controller->acquire(0, COMPONENT_KIND_DECODER); },
     [](World& w) { EXPECT_EQ(w.controller->mCurrentHintId, 0x1502); }, std::nullopt},
    {"AcquireRefused", [](World& w) { HaveController(w); host::SetDefaultAnswer(PerfEntry::LockAcq, -3); },
     [](World& w) { w.controller->acquire(0, COMPONENT_KIND_DECODER); },
     [](World& w) {
         // The service's refusal is stored in the slot as it came. Zero and negative values both
         // mean that nothing is held, which is why the hint stays at -1.
         EXPECT_EQ(w.controller->mPerfLockHandle, -3);
         EXPECT_EQ(w.controller->mCurrentHintId, -1);
     },
     std::nullopt},
    {"AcquireOfAnInvalidKind", HaveController,
     [](World& w) { w.controller->acquire(0, static_cast<ComponentKind>(7)); },
     [](World& w) { EXPECT_EQ(w.controller->mCurrentHintId, -1); }, std::nullopt},
    {"PowerHintWhileALockIsHeld",
     [](World& w) { HaveController(w); ASSERT_TRUE(w.controller->acquire(0, COMPONENT_KIND_ENCODER)); },
     [](World& w) { w.controller->powerHint(0x1505); },
     [](World& w) { EXPECT_EQ(w.controller->mCurrentHintId, 0x41C00000); }, std::nullopt},
    {"PowerHintRefusedByTheService", [](World& w) { HaveController(w); host::SetDefaultAnswer(PerfEntry::Hint, -2); },
     [](World& w) { w.controller->powerHint(0x1505); },
     [](World& w) {
         // As with a refused acquire, the negative answer lands in the slot and no hint is
         // recorded.
         EXPECT_EQ(w.controller->mPerfLockHandle, -2);
         EXPECT_EQ(w.controller->mCurrentHintId, -1);
     },
     std::nullopt},
    {"PowerHintUnbound", [](World& w) { UseNoClient(); HaveController(w); },
     [](World& w) { w.controller->powerHint(0x1505); },
     [](World& w) { EXPECT_EQ(w.controller->mCurrentHintId, -1); }, std::nullopt},
    {"ReleaseRefusedByTheService",
     [](World& w) {
         HaveController(w);
         ASSERT_EQ(w.controller->powerHint(0x1502), 0);
         host::SetDefaultAnswer(PerfEntry::LockRel, 5);
     },
     [](World& w) { w.controller->release(); },
     [](World& w) {
         // A release that the service answers with a nonzero value changes nothing: handle 1 and
         // its hint stay recorded, because the lock has not been given back.
         EXPECT_EQ(w.controller->mPerfLockHandle, 1);
         EXPECT_EQ(w.controller->mCurrentHintId, 0x1502);
     },
     std::nullopt},
    {"ReleaseOfAFailedHandle",
     [](World& w) {
         HaveController(w);
         host::SetDefaultAnswer(PerfEntry::Hint, -2);
         // powerHint reports -1 to its caller while the slot keeps the service's own -2. The
         // release under test must then clear that failed handle to 0.
         ASSERT_EQ(w.controller->powerHint(0x1502), -1);
     },
     [](World& w) { w.controller->release(); }, [](World& w) { EXPECT_EQ(w.controller->mPerfLockHandle, 0); },
     std::nullopt},
    {"SchedBoostRefused", [](World& w) { HaveController(w); host::SetDefaultAnswer(PerfEntry::LockAcq, -1); },
     [](World& w) { w.controller->schedBoost(2500); },
     [](World& w) { EXPECT_EQ(w.controller->mPerfLockHandle, 0); }, std::nullopt},
    {"RemoveSessionOfABoostSession",
     [](World& w) {
         HaveController(w);
         w.controller->AddSession(6, false, true, COMPONENT_KIND_DECODER, 1280, 720);
     },
     [](World& w) { w.controller->RemoveSession(6); }, [](World& w) { EXPECT_FALSE(Has(w, 6)); }, 0},
    {"PowerHintEvaluatorReleasingOnly", [](World& w) { HaveController(w); Started(w, 5, 1920, 1080, 30.0f); },
     [](World& w) {
         std::lock_guard<std::mutex> guard(w.controller->mLock);
         // At this size 100 fps falls outside every range, so the hint from setup is released and
         // no other takes its place.
         w.controller->mSessionInfo.at(5).fps = 100.0f;
         w.controller->PowerHintEvaluator();
     },
     [](World& w) {
         EXPECT_EQ(w.controller->mPerfLockHandle, 0);
         EXPECT_EQ(w.controller->mCurrentHintId, -1);
     },
     0},
    {"DestroyingABoundObserver",
     [](World& w) {
         HaveController(w);
         ASSERT_EQ(VelComponentObserver::Create(kLongName, COMPONENT_KIND_DECODER, 8, &w.out, true), 0);
     },
     [](World& w) { w.out.reset(); }, [](World& w) { EXPECT_EQ(w.out, nullptr); }, std::nullopt},
};

// The full client, every debug class written and none echoed; keepRecords decides whether the log
// keeps (and so allocates for) each message.
class FullClientQuietLogTest : public StandInTest {
  protected:
    void SetUpKeepingRecords(bool keepRecords) {
        StandInTest::SetUp();
        host::SetLogCapture(keepRecords);
        host::SetLogEcho(false);
        host::SetLogLevel(kAllDebugClasses);
        UseClient(VEL_CLIENT_FULL_PATH);
    }
    void TearDown() override {
        // Set-up switched the echo off, so it is switched on again for whatever test follows in
        // the same process.
        host::SetLogEcho(true);
        StandInTest::TearDown();
    }
};

// The second parameter keeps the log's records: that log allocates inside every message, so each
// message becomes a point of failure too, also those written after the client is open or a lock
// has been given back.
class AllocationFailureTest : public FullClientQuietLogTest,
                              public ::testing::WithParamInterface<std::tuple<Case, bool>> {
  protected:
    // Otherwise the stand-ins' own bookkeeping takes no part in the count.
    void SetUp() override { SetUpKeepingRecords(std::get<1>(GetParam())); }
};

// The calling thread must hold neither mutex, since try_lock on a std::mutex that the thread
// already owns is undefined. Both locks taken here are released on return.
void ExpectLocksFree(const World& world) {
    std::unique_lock<std::mutex> creation(VelPerfController::sLock, std::try_to_lock);
    EXPECT_TRUE(creation.owns_lock()) << "sLock still held";
    // A case that keeps no controller of its own falls back to the shared instance. Before the
    // first creation that is null too, and only sLock is checked.
    VelPerfController* controller = world.controller ? world.controller.get() : VelPerfController::mPerfController.get();
    if (controller != nullptr) {
        std::unique_lock<std::mutex> sessions(controller->mLock, std::try_to_lock);
        EXPECT_TRUE(sessions.owns_lock()) << "mLock still held";
    }
}

// Sweeps the failure point forward until the operation completes. If it makes three allocations,
// attempts 1, 2 and 3 each fail one of them, and attempt 4 completes with reached at 3. An
// operation that allocates nothing completes at once with reached at 0.
TEST_P(AllocationFailureTest, EachFailedAllocationPropagatesAndLeavesNothingBehind) {
    const Case& c = std::get<0>(GetParam());
    const bool logKeepsRecords = std::get<1>(GetParam());
    World world;
    // An ASSERT inside the setup lambda returns from that lambda only. This wrapper ends the test
    // as well, so the sweep does not start on a half-built World.
    ASSERT_NO_FATAL_FAILURE(c.setup(world));
    // Taken once, before the first attempt. Every later attempt is compared with it, so small
    // changes cannot build up unnoticed from one attempt to the next.
    const Snapshot before = Snapshot::Take(world);

    long failAt = 1;
    long reached = 0;
    for (; failAt <= kMaxAllocations; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt));
        host::SetPerfCallRecording(false);
        bool failed = false;
        // Armed directly before the operation and disarmed directly after it, so that the trace
        // text, the snapshots and GoogleTest's messages neither count nor fail.
        ArmAllocations(failAt);
        try {
            c.op(world);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        reached = DisarmAllocations();
        host::SetPerfCallRecording(true);
        if (!failed) {
            // Returning normally is right only if the chosen allocation was never reached. A count
            // of failAt or more means the failure was swallowed on the way.
            ASSERT_LT(reached, failAt) << "allocation " << failAt << " failed but the operation carried on";
            break;
        }
        ExpectLocksFree(world);
        const Snapshot now = Snapshot::Take(world);
        if (!logKeepsRecords) {
            EXPECT_TRUE(now == before) << "state changed by the failed operation: " << Describe(before)
                                       << " became " << Describe(now);
        } else {
            // A message may fail after the service has acted, so the table and the slot may have
            // moved on; what was made must still be whole, and a held handle must know its hint.
            EXPECT_TRUE(now.created == before.created && now.instance == before.instance && now.out == before.out &&
                        now.clientsOpen == before.clientsOpen)
                << "half-made after the failed operation: " << Describe(before) << " became " << Describe(now);
            // A handle above 0 is a lock in force. Handle 1 with hint -1 fails this check, while a
            // refused -2 with hint -1 passes.
            EXPECT_TRUE(now.handle <= 0 || now.hint != -1) << "a handle is held with no hint: " << Describe(now);
        }
        // Later attempts would start from the damaged state and only repeat the first failure in
        // other words.
        if (HasFailure()) return;
    }
    ASSERT_LE(failAt, kMaxAllocations);
    // The number of failure points goes into the test report, where a change in it can be noticed.
    RecordProperty("allocations", static_cast<int>(reached));
    if (c.exactAllocations && !logKeepsRecords) {
        EXPECT_EQ(reached, *c.exactAllocations);
    }
    ExpectLocksFree(world);
    // Judges the last attempt, the one that ran to its end.
    c.after(world);

    // The next, unrelated call works as well: a fresh session is enrolled and removed.
    std::shared_ptr<VelPerfController> controller = VelPerfController::GetPerfControllerInstance();
    if (controller != nullptr) {
        // No case uses this id, so the session is new to the table whatever the operation left
        // there.
        controller->AddSession(4242, false, false, COMPONENT_KIND_DECODER, 1920, 1080);
        EXPECT_EQ(controller->mSessionInfo.count(4242), 1u);
        controller->RemoveSession(4242);
        ExpectLocksFree(world);
    }
}

// Each case runs twice, with and without kept log records. The suffix keeps the two names
// distinct, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Operations, AllocationFailureTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_LogKeepsRecords" : "");
                         });

// Threads racing into the first creation while one allocation fails in turn. The failure lands in
// the thread that holds sLock and is creating: it alone sees it, with sLock free and its client
// closed again, and the next thread to take sLock creates the instance that every other thread
// gets. Between rounds the test puts the statics back as a fresh process has them.
class CreationRaceTest : public FullClientQuietLogTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override { SetUpKeepingRecords(GetParam()); }
};

TEST_P(CreationRaceTest, OnlyTheCreatingThreadSeesTheFailure) {
    constexpr int kThreads = 4;
    long failAt = 1;
    for (; failAt <= kMaxAllocations; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt));
        // Holds a reference to the instance for each thread that succeeded. These keep the
        // controller alive until they are dropped at the end of the round.
        std::array<std::shared_ptr<VelPerfController>, kThreads> got;
        // An array of bool gives each thread an object of its own to write without a lock. The
        // packed bits of a std::vector<bool> would be shared between threads.
        std::array<bool, kThreads> failed{};
        // With go this forms a starting gate: each thread reports in and spins, and the test arms
        // the allocator only once all of them have done so.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                try {
                    got[i] = VelPerfController::GetPerfControllerInstance();
                } catch (const std::bad_alloc&) {
                    // Catching here is essential, because an exception that leaves a thread's
                    // function ends the whole process.
                    failed[i] = true;
                }
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        ArmAllocations(failAt);  // only once every thread exists, so the threads' own set-up is not counted
        go.store(true);
        // Joining before disarming covers the allocations of every thread, and makes got and
        // failed readable here without a lock.
        for (std::thread& thread : threads) thread.join();
        const long reached = DisarmAllocations();

        // An empty World makes the check use the shared instance, which exists by now even in a
        // round with a failure.
        ExpectLocksFree(World{});
        const VelPerfController* instance = VelPerfController::mPerfController.get();
        // Holds in failing rounds too: one thread loses its attempt, and the next to take sLock
        // must succeed.
        ASSERT_NE(instance, nullptr);
        EXPECT_TRUE(VelPerfController::isInstCreated.load());
        // Creation may have run twice in this round, but only the surviving instance may have a
        // client open.
        EXPECT_EQ(host::ClientLoadCount() - host::ClientUnloadCount(), 1) << "a failed creation left its client open";
        for (int i = 0; i < kThreads; ++i) {
            if (!failed[i]) {
                EXPECT_EQ(got[i].get(), instance) << "thread " << i;
            }
        }
        const long failures = std::count(failed.begin(), failed.end(), true);
        // No thread failed, so creation makes fewer allocations than failAt and every failure
        // point has been tried. The instance is left in place, as no further round needs fresh
        // statics.
        if (failures == 0) {
            EXPECT_LT(reached, failAt) << "allocation " << failAt << " failed but every thread carried on";
            break;
        }
        // The allocator fails a single allocation, so a second failing thread would mean that the
        // first failure had spoiled creation for those after it.
        EXPECT_EQ(failures, 1);
        if (HasFailure()) return;

        // The threads' references must go first. Otherwise the reset below would not destroy the
        // controller, and its client would still be open at the check that ends the round.
        got = {};
        std::lock_guard<std::mutex> guard(VelPerfController::sLock);
        VelPerfController::mPerfController.reset();
        // The flag goes back together with the pointer. Set beside an empty pointer, it would
        // announce an instance that no longer exists.
        VelPerfController::isInstCreated.store(false);
        ASSERT_EQ(host::ClientLoadCount() - host::ClientUnloadCount(), 0);
    }
    // The last round is the one without a failure, so a sweep that ends at 8 had 7 failure points.
    RecordProperty("allocations", static_cast<int>(failAt - 1));
    // Ending in the first round would mean that no failure was ever injected and the test had
    // shown nothing.
    EXPECT_GT(failAt, 1) << "creation reached no allocation to fail";
    EXPECT_LE(failAt, kMaxAllocations);
}

INSTANTIATE_TEST_SUITE_P(Log, CreationRaceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "KeepsRecords" : "KeepsNoRecords";
                         });

// A debug message that fails after the service has acted must not leave the slot out of step with
// the service: a released handle must not stay in the slot (it would be released twice), and an
// applied hint must be recorded (or the next evaluation gives it back and applies it again).
class MessageFailureTest : public FullClientQuietLogTest {
  protected:
    // Records are kept here, so that each debug message allocates and can be made to fail. The
    // calls recorded while the controller was set up are taken out and dropped, so that tests see
    // only their own.
    void SetUp() override {
        SetUpKeepingRecords(true);
        controller = VelPerfController::GetPerfControllerInstance();
        ASSERT_NE(controller, nullptr);
        TakeCalls();
    }
    // Runs op with its first allocation failing (the message's, as the service stand-in does not
    // record meanwhile) and expects the failure to come out.
    void FailFirstMessage(const std::function<void()>& op) {
        // Any other allocation made by op before its message would take the failure instead, so op
        // should be a call whose first allocation is the message's.
        host::SetPerfCallRecording(false);
        ArmAllocations(1);
        bool failed = false;
        try {
            op();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        DisarmAllocations();
        host::SetPerfCallRecording(true);
        // Without this check, an operation that wrote no message would pass the state checks that
        // follow without having tested anything.
        EXPECT_TRUE(failed);
    }
    std::shared_ptr<VelPerfController> controller;
};

TEST_F(MessageFailureTest, AReleaseWhoseMessageFailsLeavesNothingHeldToReleaseAgain) {
    ASSERT_EQ(controller->powerHint(0x1502), 0);
    ASSERT_EQ(controller->mPerfLockHandle, 1);
    // The service has taken the lock back by the time the message throws, so the slot must already
    // be empty. The second release below then finds handle 0 and makes no call.
    FailFirstMessage([&] { controller->release(); });
    EXPECT_EQ(controller->mPerfLockHandle, 0);
    EXPECT_EQ(controller->mCurrentHintId, -1);
    TakeCalls();
    controller->release();
    EXPECT_EQ(TakeCalls(), std::vector<host::PerfCall>{}) << "handle 1 was given back twice";
}

TEST_F(MessageFailureTest, APowerHintWhoseMessageFailsStillRecordsItsHint) {
    // Enrolled without a rate, so that the slot is still free for the powerHint that follows. The
    // session is needed for the update at the end.
    controller->AddSession(1, false, false, COMPONENT_KIND_DECODER, 1920, 1080);
    FailFirstMessage([&] { controller->powerHint(0x1502); });
    EXPECT_EQ(controller->mPerfLockHandle, 1);
    EXPECT_EQ(controller->mCurrentHintId, 0x1502);
    TakeCalls();
    host::SetLogCapture(false);
    // At 1920x1080 and 30 fps the evaluation arrives at 0x1502. As that is the recorded hint,
    // nothing is sent to the service; had the record been lost, a release and a new hint would
    // appear among the calls.
    controller->updateSessionStats(1, 30.0f);  // calls for the hint already in force
    EXPECT_EQ(TakeCalls(), std::vector<host::PerfCall>{});
}

}  // namespace
}  // namespace vel::test
