// The C allocator failing inside the dynamic loader while the controller opens its client: each
// C allocation the open reaches fails in turn. The loader survives some of them and opens the
// client anyway; where the open fails, the controller logs the loader's own text once, retries
// nothing and runs unbound, exactly as after any other failed open.

#include <string>
#include <vector>

#include "LoaderAllocator.h"
#include "StandIns.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

constexpr long kMaxAllocations = 1000;

using LoaderAllocationFailureTest = StandInTest;

int ClientsOpen() { return host::ClientLoadCount() - host::ClientUnloadCount(); }

TEST_F(LoaderAllocationFailureTest, AFailedOpenIsLoggedWithTheLoadersTextAndLeavesTheControllerUnbound) {
    const std::string path = VEL_CLIENT_FULL_PATH;
    UseClient(path.c_str());
    long failedOpens = 0;
    long failAt = 1;
    for (; failAt <= kMaxAllocations; ++failAt) {
        SCOPED_TRACE("C allocation " + std::to_string(failAt) + " inside the open");
        host::TakeLogRecords();
        const long opensBefore = DlopenCalls();
        ArmLoaderAllocations(failAt);
        VelPerfController controller;
        const long reached = DisarmLoaderAllocations();
        EXPECT_EQ(DlopenCalls() - opensBefore, 1) << "the open was not made exactly once";
        const std::vector<Message> messages = TakeMessages();

        if (controller.mPerfLibHandle != nullptr) {
            // Reached past the end of the open's allocations, or one the loader does without.
            EXPECT_NE(controller.mPerfHint, nullptr);
            EXPECT_EQ(messages, std::vector<Message>{});
            EXPECT_EQ(ClientsOpen(), 1);
            if (reached < failAt) break;
            continue;
        }
        ++failedOpens;
        // The loader's text names the file, then the reason.
        const std::string prefix = "Failed to open " + path + ", Error: \"" + path + ": ";
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].priority, kError);
        EXPECT_EQ(messages[0].text.rfind(prefix, 0), 0u) << messages[0].text;
        EXPECT_GT(messages[0].text.size(), prefix.size() + 1) << "no reason given: " << messages[0].text;
        EXPECT_EQ(messages[0].text.back(), '"');
        EXPECT_EQ(controller.mPerfLockAcq, nullptr);
        EXPECT_EQ(controller.mPerfLockRel, nullptr);
        EXPECT_EQ(controller.mPerfHint, nullptr);
        EXPECT_EQ(ClientsOpen(), 0) << "a failed open left the client loaded";

        // Unbound from now on: the hint is refused, the lock is recorded without a call, and
        // nothing opens the client again.
        EXPECT_EQ(controller.powerHint(kHintLow), -1);
        EXPECT_TRUE(controller.acquire(0, COMPONENT_KIND_DECODER));
        controller.release();
        EXPECT_EQ(TakeMessages(), std::vector<Message>{HintRefused(0)});
        EXPECT_EQ(TakeCalls(), std::vector<PerfCall>{});
        EXPECT_EQ(DlopenCalls() - opensBefore, 1) << "the open was retried";
        if (HasFailure()) return;
    }
    EXPECT_LE(failAt, kMaxAllocations);
    EXPECT_GT(failedOpens, 0) << "no failed C allocation made the open fail";
    RecordProperty("failedOpens", static_cast<int>(failedOpens));

    // The loader is whole afterwards: the next controller binds the client fully.
    VelPerfController controller;
    EXPECT_NE(controller.mPerfHint, nullptr);
    EXPECT_EQ(ClientsOpen(), 1);
}

}  // namespace
}  // namespace vel::test
