// The factory and the default observer: which observers bind to the controller, how each event
// reaches the session table, and what creating, replacing and destroying observers leaves behind.

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "StandIns.h"
#include "vel/VelComponentObserver.h"
#include "vel/VelPerfController.h"

// The allocator of this test program, with a switch to fail one allocation: after gAllowed more
// allocations have passed, the next one throws. The first allocation after arming is noted so a
// test can see it freed again.
namespace {
std::atomic<long> gAllowed{-1};  // -1: never fail
std::atomic<bool> gNoteNext{false};
std::atomic<void*> gNoted{nullptr};
std::atomic<bool> gNotedFreed{false};
}  // namespace

// Replacing the global operator means that allocations by the test framework and the standard
// library count too, so a test arms it just before the call under test. fetch_sub returns the
// value before the subtraction: with gAllowed at 1 the first allocation sees 1 and passes, the
// second sees 0 and throws. That leaves the counter at -1, so one arming fails one allocation.
void* operator new(std::size_t size) {
    if (gAllowed.load() >= 0 && gAllowed.fetch_sub(1) == 0) throw std::bad_alloc();
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) throw std::bad_alloc();
    if (gNoteNext.exchange(false)) gNoted = block;
    return block;
}
void operator delete(void* block) noexcept {
    // The comparison comes before the block is freed, since its address may be handed out again
    // afterwards. The flag stays set until a test clears it.
    if (block != nullptr && block == gNoted.load()) gNotedFreed = true;
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace vel::test {
namespace {

// A session record in comparable, printable form.
struct Record {
    float fps;
    bool auxFlag;
    bool boostOnStart;
    uint32_t kind;
    uint32_t width;
    uint32_t height;
    bool operator==(const Record& o) const {
        return fps == o.fps && auxFlag == o.auxFlag && boostOnStart == o.boostOnStart && kind == o.kind &&
               width == o.width && height == o.height;
    }
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << "{fps " << r.fps << ", aux " << r.auxFlag << ", boost " << r.boostOnStart << ", kind " << r.kind
               << ", " << r.width << "x" << r.height << "}";
}

using Table = std::map<uint32_t, Record>;

// The controller's session table, ordered by id; empty when there is no controller.
Table SessionTable() {
    Table table;
    // This copy of the shared handle keeps the controller alive while its table is read and is
    // dropped on return, so it does not show in the use counts the tests check afterwards.
    const auto controller = VelPerfController::mPerfController;
    if (!controller) return table;
    // Takes the controller's own lock, so a caller that already holds mLock must not call this.
    std::lock_guard<std::mutex> guard(controller->mLock);
    for (const auto& [id, s] : controller->mSessionInfo)
        table[id] = {s.fps, s.auxFlag, s.boostOnStart, static_cast<uint32_t>(s.kind), s.width, s.height};
    return table;
}

ComponentKind Kind(uint32_t value) { return static_cast<ComponentKind>(value); }

const Message kRemovedWarning = AlreadyRemoved(5);

// Selecting the full client for each test matters where nothing is expected: a load count of 0
// then shows that nobody asked for the client, not that there was none to load.
class ObserverTest : public StandInTest {
  protected:
    void SetUp() override {
        StandInTest::SetUp();
        UseClient(VEL_CLIENT_FULL_PATH);
    }

    // Creates an observer through the factory; fails the test if the factory refuses.
    static std::unique_ptr<VelComponentObserver> Make(uint32_t kind, uint32_t id, bool perfControl = true,
                                                      const std::string& name = "c2.vel.hevc.decoder") {
        std::unique_ptr<VelComponentObserver> observer;
        // EXPECT_EQ is used because ASSERT_EQ cannot leave a function that returns a value; after
        // a refusal the caller gets whatever the factory left in the pointer, possibly null.
        EXPECT_EQ(VelComponentObserver::Create(name, Kind(kind), id, &observer, perfControl), 0);
        return observer;
    }

    // Needs a non-null observer. The cast to a reference throws std::bad_cast if the factory
    // produced another type, which fails the test.
    static VelDefaultCompObserver& Default(const std::unique_ptr<VelComponentObserver>& observer) {
        return dynamic_cast<VelDefaultCompObserver&>(*observer);
    }

    // Every event an observer can receive, in slot order.
    static void SendEveryEvent(VelComponentObserver& observer) {
        observer.onStarted(3840, 2160, false, false);
        observer.onStopped();
        observer.onReleased();
        observer.onTripped();
        observer.onFPSChange(30.0f);
        observer.onError();
        observer.onStarted(640, 480, true, true);
        observer.onFPSChange(240.0f);
    }
};

struct BindingCase {
    const char* name;
    uint32_t kind;
    bool perfControl;
    bool bound;
};

const BindingCase kBindingCases[] = {
    {"kind 0 asking for control stays unbound", 0, true, false},
    {"kind 0 without control stays unbound", 0, false, false},
    {"kind 1 asking for control binds", 1, true, true},
    {"kind 1 without control stays unbound", 1, false, false},
    {"kind 2 asking for control binds", 2, true, true},
    {"kind 2 without control stays unbound", 2, false, false},
    {"kind 3 asking for control stays unbound", 3, true, false},
    {"kind 3 without control stays unbound", 3, false, false},
    {"the largest kind asking for control stays unbound", 0xFFFFFFFFu, true, false},
};

// The created flag and the load count can outlive a single test, so the first two checks stop this
// one if an earlier test in the same process has already made a controller.
TEST_F(ObserverTest, UnboundObserversNeverCreateTheControllerNorLoadTheClient) {
    ASSERT_FALSE(VelPerfController::isInstCreated.load()) << "needs a process of its own";
    ASSERT_EQ(host::ClientLoadCount(), 0) << "needs a process of its own";
    // Constructing a controller writes class 2 debug messages, so opening the gate makes an
    // unwanted construction visible in the message check at the end.
    host::SetLogLevel(kAllDebugClasses);
    for (const BindingCase& c : kBindingCases) {
        if (c.bound) continue;
        SCOPED_TRACE(c.name);
        auto observer = Make(c.kind, 5, c.perfControl);
        ASSERT_NE(observer, nullptr);
        EXPECT_EQ(Default(observer).mController, nullptr);
        SendEveryEvent(*observer);
    }
    EXPECT_FALSE(VelPerfController::isInstCreated.load());
    EXPECT_EQ(VelPerfController::mPerfController, nullptr);
    EXPECT_EQ(host::ClientLoadCount(), 0);
    EXPECT_EQ(TakeCalls(), std::vector<host::PerfCall>{});
    EXPECT_EQ(TakeMessages(), std::vector<Message>{});
}

TEST_F(ObserverTest, OnlyKindsOneAndTwoWithControlBindAndAllShareOneController) {
    // The first two rows run before there is a controller, the third creates it, and the later
    // unbound rows show that an existing controller is not picked up by an observer that does not
    // qualify.
    for (const BindingCase& c : kBindingCases) {
        SCOPED_TRACE(c.name);
        auto observer = Make(c.kind, 5, c.perfControl);
        const auto& controller = Default(observer).mController;
        EXPECT_EQ(controller != nullptr, c.bound);
        if (c.bound) {
            EXPECT_EQ(controller, VelPerfController::mPerfController);
        }
        // An unbound observer's start enrols nothing, even once the controller exists.
        observer->onStarted(1920, 1080, false, false);
        EXPECT_EQ(SessionTable().count(5), c.bound ? 1u : 0u);
        observer->onStopped();
        EXPECT_EQ(SessionTable(), Table{});
    }
    // Two rows bind, yet the client is loaded once, because the second takes the controller the
    // first one made. The remaining count of 1 is the static handle itself, as each row's observer
    // has released its own.
    EXPECT_EQ(host::ClientLoadCount(), 1);
    EXPECT_EQ(VelPerfController::mPerfController.use_count(), 1);
}

TEST_F(ObserverTest, AnEmptyControllerHandleLeavesTheObserverUnbound) {
    // A controller that reports itself created but hands out nothing.
    VelPerfController::isInstCreated.store(true);
    // With the flag already set no controller is constructed, so the observer receives the empty
    // handle although kind 1 with control would otherwise bind.
    auto observer = Make(1, 5);
    EXPECT_EQ(Default(observer).mController, nullptr);
    SendEveryEvent(*observer);
    EXPECT_EQ(VelPerfController::mPerfController, nullptr);
    EXPECT_EQ(host::ClientLoadCount(), 0);
    EXPECT_EQ(TakeCalls(), std::vector<host::PerfCall>{});
    EXPECT_EQ(TakeMessages(), std::vector<Message>{});
}

TEST_F(ObserverTest, ConstructorKeepsIdNameAndKind) {
    const std::string name(300, 'n');  // longer than any in-place string buffer
    VelDefaultCompObserver observer(name, COMPONENT_KIND_ENCODER, 0xFFFFFFFFu, true);
    EXPECT_EQ(observer.mId, 0xFFFFFFFFu);
    EXPECT_EQ(observer.mName, name);
    EXPECT_EQ(observer.mKind, COMPONENT_KIND_ENCODER);
    EXPECT_EQ(observer.mController, VelPerfController::mPerfController);
    // Without this check two empty handles would satisfy the comparison above.
    EXPECT_NE(observer.mController, nullptr);
}

struct StartCase {
    const char* name;
    uint32_t kind;
    unsigned width, height;
    bool auxFlag, boostOnStart;
    std::vector<host::PerfCall> calls;
};

// Flags and integers convert to each other silently, so a swapped argument would still compile;
// the rows with a single flag set and those with unequal sides tell the positions apart.
const StartCase kStartCases[] = {
    {"dimensions come last and keep their order", 1, 3840, 2160, false, false, {}},
    {"a tall frame keeps width before height", 1, 2160, 3840, false, false, {}},
    {"the first flag is the aux flag and asks for nothing", 1, 640, 480, true, false, {}},
    {"the second flag asks for the scheduler boost", 1, 640, 480, false, true,
     {host::LockAcqCall(2500, 0x40C00000, 1)}},
    {"both flags are stored", 2, 640, 480, true, true, {host::LockAcqCall(2500, 0x40C00000, 1)}},
    {"the kind is the observer's own", 2, 1920, 1080, false, false, {}},
};

TEST_F(ObserverTest, OnStartedEnrolsWithFlagsFirstAndDimensionsLast) {
    for (const StartCase& c : kStartCases) {
        SCOPED_TRACE(c.name);
        // Restarts the handles the service gives out, which is why both boosting rows can expect
        // answer 1.
        host::ResetPerfService();
        auto observer = Make(c.kind, 9);
        observer->onStarted(c.width, c.height, c.auxFlag, c.boostOnStart);
        EXPECT_EQ(SessionTable(), (Table{{9, {-1.0f, c.auxFlag, c.boostOnStart, c.kind, c.width, c.height}}}));
        EXPECT_EQ(TakeCalls(), c.calls);
        // A second enrolment under the same id keeps the first record, so id 9 must be gone before
        // the next row starts.
        VelPerfController::mPerfController->RemoveSession(9);
    }
}

struct EventCase {
    const char* name;
    std::function<void(VelComponentObserver&)> event;
    Table after;
    std::vector<Message> messages;
};

TEST_F(ObserverTest, EachEventReachesItsSessionOperation) {
    const Record started{-1.0f, true, false, 1, 1920, 1080};
    // The rate 100.5 is exact in binary, so its text is predictable, and it calls for no hint: the
    // total is -1 + 100.5 = 99.5, above the low range that ends at 45, and 1920x1080 does not
    // qualify for the high one.
    const EventCase cases[] = {
        {"stop removes the session", [](VelComponentObserver& o) { o.onStopped(); }, {}, {}},
        {"release removes the session", [](VelComponentObserver& o) { o.onReleased(); }, {}, {}},
        {"error removes the session", [](VelComponentObserver& o) { o.onError(); }, {}, {}},
        {"trip reaches nothing", [](VelComponentObserver& o) { o.onTripped(); }, {{5, started}}, {}},
        {"a frame rate is stored for the session",
         [](VelComponentObserver& o) { o.onFPSChange(100.5f); },
         {{5, {100.5f, true, false, 1, 1920, 1080}}},
         {{kDebug, "PerfController: Updated session (5) fps info to 100.500000"}}},
    };
    host::SetLogLevel(kAllDebugClasses);
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto observer = Make(1, 5);
        observer->onStarted(1920, 1080, true, false);
        ASSERT_EQ(SessionTable(), (Table{{5, started}}));
        TakeMessages();
        c.event(*observer);
        EXPECT_EQ(SessionTable(), c.after);
        EXPECT_EQ(TakeMessages(), c.messages);
        EXPECT_EQ(TakeCalls(), std::vector<host::PerfCall>{});
        // Clearing the table directly leaves no entry for the next row and avoids RemoveSession,
        // which would warn for the rows whose event has already removed the session.
        VelPerfController::mPerfController->mSessionInfo.clear();
    }
}

TEST_F(ObserverTest, TripOnAnObserverHoldingAHintChangesNothing) {
    auto observer = Make(1, 5);
    observer->onStarted(1920, 1080, false, false);
    // The total is -1 + 30 = 29, inside the low range of 0 to 45, so hint 0x1502 is taken and
    // answered with handle 1.
    observer->onFPSChange(30.0f);
    ASSERT_EQ(TakeCalls(), std::vector<host::PerfCall>{host::HintCall(0x1502, 1)});
    TakeMessages();
    observer->onTripped();
    EXPECT_EQ(TakeCalls(), std::vector<host::PerfCall>{});
    EXPECT_EQ(TakeMessages(), std::vector<Message>{});
    EXPECT_EQ(SessionTable().at(5).fps, 30.0f);
    EXPECT_EQ(VelPerfController::mPerfController->mCurrentHintId, 0x1502);
}

TEST_F(ObserverTest, DestroyingABoundObserverKeepsItsSessionAndDropsItsReference) {
    auto observer = Make(1, 5);
    observer->onStarted(3840, 2160, false, false);
    // A single 3840x2160 session at 240 totals 239, inside the high range of 216 to 264, so hint
    // 0x1505 is held when the observer goes.
    observer->onFPSChange(240.0f);
    ASSERT_EQ(VelPerfController::mPerfController.use_count(), 2);
    TakeCalls();
    TakeMessages();
    observer.reset();
    // Destruction alone neither removes the session nor ends the hint; that takes onStopped,
    // onReleased or onError before the observer is dropped.
    EXPECT_EQ(SessionTable(), (Table{{5, {240.0f, false, false, 1, 3840, 2160}}}));
    EXPECT_EQ(VelPerfController::mPerfController.use_count(), 1);
    EXPECT_EQ(VelPerfController::mPerfController->mCurrentHintId, 0x1505);
    EXPECT_EQ(TakeCalls(), std::vector<host::PerfCall>{});
    EXPECT_EQ(TakeMessages(), std::vector<Message>{});
}

TEST_F(ObserverTest, CreateWithANullOutCreatesNothing) {
    ASSERT_FALSE(VelPerfController::isInstCreated.load()) << "needs a process of its own";
    // Kind and control would together lead to a controller, so its absence below shows that the
    // null pointer is refused before one is made.
    EXPECT_EQ(VelComponentObserver::Create("c2.vel.avc.decoder", COMPONENT_KIND_DECODER, 1, nullptr, true), -1);
    EXPECT_FALSE(VelPerfController::isInstCreated.load());
    EXPECT_EQ(host::ClientLoadCount(), 0);
    EXPECT_EQ(TakeMessages(), std::vector<Message>{});
}

TEST_F(ObserverTest, CreateIntoAnOutHoldingAStartedObserverReplacesItAndKeepsItsSession) {
    std::unique_ptr<VelComponentObserver> out = Make(1, 5);
    out->onStarted(3840, 2160, false, false);
    ASSERT_EQ(VelPerfController::mPerfController.use_count(), 2);
    const VelComponentObserver* old = out.get();

    EXPECT_EQ(VelComponentObserver::Create("c2.vel.vp9.decoder", COMPONENT_KIND_ENCODER, 6, &out, true), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out.get(), old);
    EXPECT_EQ(Default(out).mId, 6u);
    EXPECT_EQ(Default(out).mName, "c2.vel.vp9.decoder");
    EXPECT_EQ(Default(out).mKind, COMPONENT_KIND_ENCODER);
    // The old observer is gone (its reference with it); its session is not.
    EXPECT_EQ(VelPerfController::mPerfController.use_count(), 2);
    EXPECT_EQ(SessionTable(), (Table{{5, {-1.0f, false, false, 1, 3840, 2160}}}));
}

// An observer that notes, as it is destroyed, what the out it lived in holds at that moment.
class WatchedObserver : public VelComponentObserver {
  public:
    WatchedObserver(std::unique_ptr<VelComponentObserver>* out, const VelComponentObserver** seen, bool* destroyed)
        : mOut(out), mSeen(seen), mDestroyed(destroyed) {}
    // unique_ptr stores a new pointer before it deletes the old object, so in a plain replacement
    // this destructor finds the new observer in the out; clearing the out first would show null.
    ~WatchedObserver() override {
        *mSeen = mOut->get();
        *mDestroyed = true;
    }
    void onStarted(unsigned, unsigned, bool, bool) override {}
    void onStopped() override {}
    void onReleased() override {}
    void onTripped() override {}
    void onFPSChange(float) override {}
    void onError() override {}

  private:
    std::unique_ptr<VelComponentObserver>* mOut;
    const VelComponentObserver** mSeen;
    bool* mDestroyed;
};

TEST_F(ObserverTest, CreateDestroysTheOldObserverOnlyAfterStoringTheNewOne) {
    std::unique_ptr<VelComponentObserver> out;
    const VelComponentObserver* seen = nullptr;
    bool destroyed = false;
    out = std::make_unique<WatchedObserver>(&out, &seen, &destroyed);
    const VelComponentObserver* old = out.get();

    // COMPONENT_KIND_OTHER does not bind, so the replacement is made without a controller even
    // though control is asked for.
    ASSERT_EQ(VelComponentObserver::Create("c2.vel.avc.encoder", COMPONENT_KIND_OTHER, 1, &out, true), 0);
    EXPECT_TRUE(destroyed);
    EXPECT_NE(seen, nullptr) << "the old observer died while out was empty";
    EXPECT_NE(seen, old) << "the old observer died before the new one was stored";
    EXPECT_EQ(seen, out.get());
}

TEST_F(ObserverTest, StopThenReleaseRemovesOnceAndWarnsOnce) {
    auto observer = Make(1, 5);
    observer->onStarted(1920, 1080, false, false);
    TakeMessages();
    observer->onStopped();
    EXPECT_EQ(SessionTable(), Table{});
    EXPECT_EQ(TakeMessages(), std::vector<Message>{});
    observer->onReleased();
    // The id is already gone, so this second removal is answered with the warning, and the error
    // event below draws it again.
    EXPECT_EQ(TakeMessages(), std::vector<Message>{kRemovedWarning});
    observer->onError();
    EXPECT_EQ(TakeMessages(), std::vector<Message>{kRemovedWarning});
    EXPECT_EQ(TakeCalls(), std::vector<host::PerfCall>{});
}

TEST_F(ObserverTest, TwoObserversWithOneIdShareOneRecord) {
    auto first = Make(1, 5);
    auto second = Make(2, 5, true, "c2.vel.avc.encoder");
    first->onStarted(3840, 2160, false, false);
    // The record is keyed by id, not by observer: the second start finds id 5 taken and leaves the
    // kind, size and flags as first stored.
    second->onStarted(640, 480, true, true);
    EXPECT_EQ(SessionTable(), (Table{{5, {-1.0f, false, false, 1, 3840, 2160}}}));
    second->onFPSChange(60.0f);
    EXPECT_EQ(SessionTable().at(5).fps, 60.0f);
    TakeMessages();
    second->onStopped();
    EXPECT_EQ(SessionTable(), Table{});
    EXPECT_EQ(TakeMessages(), std::vector<Message>{});
    first->onStopped();
    EXPECT_EQ(TakeMessages(), std::vector<Message>{kRemovedWarning});
}

}  // namespace
}  // namespace vel::test

namespace vel::test {
namespace {

struct AllocationFailureCase {
    const char* name;
    std::string componentName;
    uint32_t kind;
    long allowed;  // allocations that succeed before the one that fails
};

// The counts rely on the order of allocations: the observer's storage first, then what its
// construction needs. The 300-character name needs heap storage, and kind 0 keeps the controller
// out of that row; the short name fits inside the string object, so with kind 1 the second
// allocation belongs to the controller.
const AllocationFailureCase kAllocationFailures[] = {
    {"the observer itself cannot be allocated", "c2.vel.avc", 1, 0},
    {"the name cannot be copied", std::string(300, 'n'), 0, 1},
    {"the controller cannot be created", "c2.vel.avc", 1, 1},
};

TEST_F(ObserverTest, AFailedConstructionPropagatesAndLeavesOutAsItWas) {
    ASSERT_FALSE(VelPerfController::isInstCreated.load()) << "needs a process of its own";
    for (const AllocationFailureCase& c : kAllocationFailures) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<VelComponentObserver> out;
        const VelComponentObserver* seen = nullptr;
        bool destroyed = false;
        out = std::make_unique<WatchedObserver>(&out, &seen, &destroyed);
        const VelComponentObserver* old = out.get();

        gNoted = nullptr;
        gNotedFreed = false;
        gNoteNext = true;
        // Armed last, after the trace and the watched observer have made their own allocations.
        gAllowed = c.allowed;
        EXPECT_THROW(VelComponentObserver::Create(c.componentName, Kind(c.kind), 1, &out, true), std::bad_alloc);
        // Disarmed before the checks, since the framework allocates when it reports a failure.
        // After a throw the counter is already -1; this covers a call that did not reach its
        // limit.
        gAllowed = -1;
        // Still set in the row that allows 0 allocations, because that failure is thrown before
        // the block would be noted.
        gNoteNext = false;

        EXPECT_EQ(out.get(), old);
        EXPECT_FALSE(destroyed);
        // With 0 allowed there is no block to note. Otherwise the noted block is the observer's
        // storage, which the language frees when the constructor throws.
        if (c.allowed > 0) {
            EXPECT_TRUE(gNotedFreed.load()) << "the observer's storage was not freed";
        }
        EXPECT_FALSE(VelPerfController::isInstCreated.load());
        EXPECT_EQ(VelPerfController::mPerfController, nullptr);
        EXPECT_EQ(host::ClientLoadCount(), 0);
    }
    // Nothing was left half made: the next request creates and binds the controller.
    auto observer = Make(1, 1);
    EXPECT_NE(Default(observer).mController, nullptr);
    EXPECT_TRUE(VelPerfController::isInstCreated.load());
    EXPECT_EQ(host::ClientLoadCount(), 1);
}

}  // namespace
}  // namespace vel::test
