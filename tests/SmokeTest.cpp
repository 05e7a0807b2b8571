/*
 * Runs one decoder session at 3840x2160 and 240 fps against the full client and expects exactly
 * three calls: a high hint answered 1, the release of handle 1, then the end hint.
 */
#include "StandIns.h"
#include "vel/VelComponentObserver.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

using SmokeTest = StandInTest;

TEST_F(SmokeTest, OneUhdSessionTakesTheHighHintAndGivesItBack) {
    UseClient(VEL_CLIENT_FULL_PATH);
    std::unique_ptr<VelComponentObserver> observer;
    ASSERT_EQ(VelComponentObserver::Create("c2.vel.avc.decoder", COMPONENT_KIND_DECODER, 7, &observer, true), 0);
    observer->onStarted(3840, 2160, false, false);
    observer->onFPSChange(240.0f);
    observer->onStopped();
    const std::vector<PerfCall> expected = {HintCall(kHintHigh, 1), LockRelCall(1, 0), HintCall(kHintEnd, -1)};
    EXPECT_EQ(TakeCalls(), expected);
}

}  // namespace
}  // namespace vel::test
