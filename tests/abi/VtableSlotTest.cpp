// The order of the observer's virtual operations is binary interface: a component compiled
// against the header calls slots by number. These tests reach each operation through a caller
// built apart from the library, and read the library's virtual tables themselves.

#include <dlfcn.h>

#include <functional>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "SlotCaller.h"
#include "StandIns.h"
#include "vel/VelComponentObserver.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

// Writes down every operation that reaches it, with its arguments.
class RecordingObserver : public VelComponentObserver {
  public:
    explicit RecordingObserver(std::vector<std::string>* log) : mLog(log) {}
    ~RecordingObserver() override { mLog->push_back("destroyed"); }
    void onStarted(unsigned width, unsigned height, bool auxFlag, bool boostOnStart) override {
        mLog->push_back("onStarted " + std::to_string(width) + " " + std::to_string(height) + " " +
                        std::to_string(auxFlag) + " " + std::to_string(boostOnStart));
    }
    void onStopped() override { mLog->push_back("onStopped"); }
    void onReleased() override { mLog->push_back("onReleased"); }
    void onTripped() override { mLog->push_back("onTripped"); }
    void onFPSChange(float fps) override { mLog->push_back("onFPSChange " + std::to_string(fps)); }
    void onError() override { mLog->push_back("onError"); }

  private:
    std::vector<std::string>* mLog;
};

struct SlotCase {
    const char* name;
    std::function<void(VelComponentObserver*)> call;
    const char* reached;
};

const SlotCase kSlotCases[] = {
    {"slot 2 starts with the dimensions first",
     [](VelComponentObserver* o) { VelSlotCallOnStarted(o, 1280, 720, true, false); }, "onStarted 1280 720 1 0"},
    {"slot 3 stops", [](VelComponentObserver* o) { VelSlotCallOnStopped(o); }, "onStopped"},
    {"slot 4 releases", [](VelComponentObserver* o) { VelSlotCallOnReleased(o); }, "onReleased"},
    {"slot 5 trips", [](VelComponentObserver* o) { VelSlotCallOnTripped(o); }, "onTripped"},
    {"slot 6 carries the frame rate", [](VelComponentObserver* o) { VelSlotCallOnFPSChange(o, 29.5f); },
     "onFPSChange 29.500000"},
    {"slot 7 reports an error", [](VelComponentObserver* o) { VelSlotCallOnError(o); }, "onError"},
};

TEST(VtableSlotTest, ASeparatelyBuiltCallerReachesEachOperationOfADerivedClass) {
    for (const SlotCase& c : kSlotCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        auto observer = std::make_unique<RecordingObserver>(&log);
        c.call(observer.get());
        EXPECT_EQ(log, std::vector<std::string>{c.reached});
    }
}

TEST(VtableSlotTest, ASeparatelyBuiltCallerReachesBothDestructorsOfADerivedClass) {
    std::vector<std::string> log;
    {
        SCOPED_TRACE("slot 0 destroys in place");
        alignas(RecordingObserver) unsigned char storage[sizeof(RecordingObserver)];
        VelSlotCallDestroyInPlace(new (storage) RecordingObserver(&log));
        EXPECT_EQ(log, std::vector<std::string>{"destroyed"});
    }
    log.clear();
    {
        SCOPED_TRACE("slot 1 destroys and frees");
        VelSlotCallDelete(std::make_unique<RecordingObserver>(&log).release());
        EXPECT_EQ(log, std::vector<std::string>{"destroyed"});
    }
}

using DefaultObserverSlotTest = StandInTest;

// The library's own observer driven only through the slots, by the caller built apart.
TEST_F(DefaultObserverSlotTest, ASeparatelyBuiltCallerDrivesTheDefaultObserver) {
    UseClient(VEL_CLIENT_FULL_PATH);
    std::unique_ptr<VelComponentObserver> owner;
    ASSERT_EQ(VelComponentObserver::Create("c2.vel.av1.decoder", COMPONENT_KIND_DECODER, 3, &owner, true), 0);
    VelComponentObserver* observer = owner.release();
    auto& sessions = VelPerfController::mPerfController->mSessionInfo;

    VelSlotCallOnStarted(observer, 1920, 1080, true, false);
    ASSERT_EQ(sessions.count(3), 1u);
    EXPECT_EQ(sessions.at(3).width, 1920u);
    EXPECT_EQ(sessions.at(3).height, 1080u);
    EXPECT_TRUE(sessions.at(3).auxFlag);
    EXPECT_FALSE(sessions.at(3).boostOnStart);
    VelSlotCallOnFPSChange(observer, 30.0f);
    EXPECT_EQ(sessions.at(3).fps, 30.0f);
    VelSlotCallOnTripped(observer);
    EXPECT_EQ(sessions.count(3), 1u);
    VelSlotCallOnError(observer);
    EXPECT_EQ(sessions.count(3), 0u);
    EXPECT_EQ(TakeCalls(), (std::vector<host::PerfCall>{host::HintCall(0x1502, 1), host::LockRelCall(1, 0),
                                                         host::HintCall(0x1503, -1)}));
    VelSlotCallDelete(observer);
    EXPECT_EQ(VelPerfController::mPerfController.use_count(), 1);
}

#if defined(__GXX_ABI_VERSION)
// Itanium layout: the object starts with a pointer to the first virtual slot, which follows the
// offset-to-top and the typeinfo pointer; a virtual destructor takes two slots (complete, deleting).
void* const* VirtualTable(const void* object) { return *static_cast<void* const* const*>(object); }

void* Symbol(const char* mangled) { return dlsym(RTLD_DEFAULT, mangled); }

struct LayoutCase {
    const char* name;
    size_t slot;
    const char* mangled;  // what the slot must point at
};

const LayoutCase kDefaultLayout[] = {
    {"complete destructor", 0, "_ZN3vel22VelDefaultCompObserverD1Ev"},
    {"deleting destructor", 1, "_ZN3vel22VelDefaultCompObserverD0Ev"},
    {"onStarted", 2, "_ZN3vel22VelDefaultCompObserver9onStartedEjjbb"},
    {"onStopped", 3, "_ZN3vel22VelDefaultCompObserver9onStoppedEv"},
    {"onReleased", 4, "_ZN3vel22VelDefaultCompObserver10onReleasedEv"},
    {"onFPSChange", 6, "_ZN3vel22VelDefaultCompObserver11onFPSChangeEf"},
    {"onError", 7, "_ZN3vel22VelDefaultCompObserver7onErrorEv"},
};

TEST(VtableLayoutTest, DefaultObserverSlotsHoldItsOperationsInOrder) {
    const VelDefaultCompObserver observer("c2.vel.avc.decoder", COMPONENT_KIND_OTHER, 1, false);
    void* const* slots = VirtualTable(&observer);
    const auto* table = static_cast<void* const*>(Symbol("_ZTVN3vel22VelDefaultCompObserverE"));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(slots, table + 2);
    EXPECT_EQ(table[0], nullptr) << "offset to top";
    EXPECT_EQ(table[1], Symbol("_ZTIN3vel22VelDefaultCompObserverE"));
    EXPECT_EQ(table[1], &typeid(VelDefaultCompObserver));
    for (const LayoutCase& c : kDefaultLayout) {
        SCOPED_TRACE(c.name);
        const void* target = Symbol(c.mangled);
        ASSERT_NE(target, nullptr) << c.mangled << " is not exported";
        EXPECT_EQ(slots[c.slot], target);
    }
    // onTripped is reached only through slot 5: present there, absent from the dynamic table.
    EXPECT_NE(slots[5], nullptr);
    EXPECT_EQ(Symbol("_ZN3vel22VelDefaultCompObserver9onTrippedEv"), nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(slots[5], &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libvelcodec2_hooks"), std::string::npos) << info.dli_fname;
}

TEST(VtableLayoutTest, InterfaceSlotsAreTheDestructorsThenSixPureOperations) {
    const auto* table = static_cast<void* const*>(Symbol("_ZTVN3vel20VelComponentObserverE"));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0], nullptr) << "offset to top";
    EXPECT_EQ(table[1], &typeid(VelComponentObserver));
    void* const* slots = table + 2;
    // No complete object ever uses an abstract class's table, so a compiler may leave its two
    // destructor slots empty; filled, they hold the interface's own destructors.
    const char* destructors[] = {"_ZN3vel20VelComponentObserverD1Ev", "_ZN3vel20VelComponentObserverD0Ev"};
    for (size_t slot = 0; slot < 2; ++slot) {
        if (slots[slot] != nullptr) {
            EXPECT_EQ(slots[slot], Symbol(destructors[slot])) << "slot " << slot;
        }
    }
    void* pure = Symbol("__cxa_pure_virtual");
    ASSERT_NE(pure, nullptr);
    for (size_t slot = 2; slot < 8; ++slot) EXPECT_EQ(slots[slot], pure) << "slot " << slot;
    // The default observer's typeinfo names the interface as its one, non-virtual base.
    const auto* derived = static_cast<const std::type_info*>(Symbol("_ZTIN3vel22VelDefaultCompObserverE"));
    ASSERT_NE(derived, nullptr);
    // Read as the ABI lays a single-base typeinfo out, since not every C++ runtime declares it:
    // its own virtual table pointer, its name, its base.
    struct SingleBaseTypeInfo {
        const void* vptr;
        const char* name;
        const std::type_info* base;
    };
    const auto* single = reinterpret_cast<const SingleBaseTypeInfo*>(derived);
    const auto* singleBaseVtable = static_cast<const char*>(Symbol("_ZTVN10__cxxabiv120__si_class_type_infoE"));
    ASSERT_NE(singleBaseVtable, nullptr);
    EXPECT_EQ(single->vptr, singleBaseVtable + 2 * sizeof(void*));
    EXPECT_EQ(single->base, &typeid(VelComponentObserver));
}
#endif

}  // namespace
}  // namespace vel::test
