// The log gate: debug messages of class 1 and 2 appear only when the log-level word selects this
// module (bits 24..31 clear, or bit 24 set) and sets the class bit; warnings and errors always do.

#include <dlfcn.h>

#include <atomic>
#include <string>
#include <vector>

#include "StandIns.h"
#include "vel/VelPerfController.h"

namespace {

std::atomic<int> gStrCalls{0};

}  // namespace

// Stands in front of the base library's kind names to count how often the controller asks for one;
// the text itself still comes from the base library.
namespace vel {
const char* Str(ComponentKind kind) {
    using StrFn = const char* (*)(ComponentKind);
    static const StrFn base = reinterpret_cast<StrFn>(dlsym(RTLD_NEXT, "_ZN3vel3StrENS_13ComponentKindE"));
    gStrCalls.fetch_add(1);
    return base != nullptr ? base(kind) : "?";
}
}  // namespace vel

namespace vel::test {
namespace {

using LogGateTest = StandInTest;

struct GateCase {
    const char* name;
    uint32_t level;
    bool class1;
    bool class2;
};

const GateCase kGateCases[] = {
    {"all clear writes no debug message", 0x00000000u, false, false},
    {"bit 0 opens class 1 only", 0x00000001u, true, false},
    {"bit 1 opens class 2 only", 0x00000002u, false, true},
    {"bits 0 and 1 open both classes", 0x00000003u, true, true},
    {"bits 2 to 23 open no class", 0x00FFFFFCu, false, false},
    {"bits 2 to 23 beside the class bits change nothing", 0x00FFFFFFu, true, true},
    {"bit 24 alone selects the module but opens no class", 0x01000000u, false, false},
    {"bit 24 with both classes opens both", 0x01000003u, true, true},
    {"bit 24 with class 2 opens class 2", 0x01000002u, false, true},
    {"another module's bit closes this module", 0x02000003u, false, false},
    {"the top module bit closes this module", 0x80000003u, false, false},
    {"bit 24 among other module bits keeps this module", 0x83000001u, true, false},
    {"every bit set opens both classes", 0xFFFFFFFFu, true, true},
    {"every module bit but 24 closes this module", 0xFE000003u, false, false},
};

// Runs one class-1 message (hint applied, lock released), one class-2 message (boost granted) and
// one error under each level; the level is changed between rows on the same controller, so each
// message must read it afresh.
TEST_F(LogGateTest, DebugClassesFollowTheLevelWordErrorsAlwaysPass) {
    UseClient(VEL_CLIENT_FULL_PATH);
    VelPerfController controller;
    TakeMessages();
    for (const GateCase& row : kGateCases) {
        SCOPED_TRACE(row.name);
        host::SetLogLevel(row.level);
        ASSERT_EQ(controller.powerHint(0x1505), 0);
        EXPECT_TRUE(controller.schedBoost(2500));
        EXPECT_FALSE(controller.acquire(0, COMPONENT_KIND_DECODER));
        controller.release();
        ASSERT_EQ(controller.mPerfLockHandle, 0);

        std::vector<Message> expected;
        if (row.class1) expected.push_back({kDebug, "Power hint is set successfully with Hint ID - 5381"});
        if (row.class2) expected.push_back({kDebug, "Perf Lock acquired for sched_boost"});
        expected.push_back({kError, "Perf Lock has already been acquired."});
        if (row.class1) expected.push_back({kDebug, "Perf Lock is released for HintID - 5381"});
        EXPECT_EQ(TakeMessages(), expected);
    }
}

TEST_F(LogGateTest, ConstructionMessagesAreClassTwo) {
    UseClient(VEL_CLIENT_FULL_PATH);
    for (const GateCase& row : kGateCases) {
        SCOPED_TRACE(row.name);
        host::SetLogLevel(row.level);
        { VelPerfController controller; }
        std::vector<Message> expected;
        if (row.class2) expected = {{kDebug, "Perf Hint Init"}, {kDebug, "Perf Control is enabled"}};
        EXPECT_EQ(TakeMessages(), expected);
    }
}

TEST_F(LogGateTest, KindNameIsAskedForOnlyWhenTheMessageIsWritten) {
    UseClient(VEL_CLIENT_FULL_PATH);
    VelPerfController controller;
    for (const GateCase& row : kGateCases) {
        SCOPED_TRACE(row.name);
        host::SetLogLevel(row.level);
        TakeMessages();
        gStrCalls.store(0);
        ASSERT_TRUE(controller.acquire(0, COMPONENT_KIND_ENCODER));
        EXPECT_EQ(gStrCalls.load(), row.class2 ? 1 : 0);
        EXPECT_EQ(TakeMessages().size(), row.class2 ? 1u : 0u);
        controller.release();
    }
}

}  // namespace
}  // namespace vel::test
