// The operations that act on the performance service: per-kind lock, scheduler boost, power hint,
// and release. They share the single handle slot mPerfLockHandle with mCurrentHintId.

#include <array>
#include <cstdint>

#include "PerfLog.h"
#include "vel/VelPerfController.h"

namespace vel {

namespace {

// Resource opcode of the per-kind lock, indexed by ComponentKind.
constexpr std::array<int32_t, 3> kPerfLockOpcodeByKind = {0x00000000, 0x41C04000, 0x41C00000};
constexpr int32_t kSchedBoostOpcode = 0x40C00000;
constexpr int32_t kHintAfterRelease = 0x1503;
constexpr int32_t kLockValue = 1;    // every request asks for one (opcode, value) pair
constexpr int32_t kLockLimitNone = 0;  // the per-kind lock holds until released

// One (opcode, value) pair as the client expects it. Built on the stack: the request path allocates nothing.
using LockRequest = std::array<int, 2>;

int CallPerfHint(PerfHintFn hint, int hintId) { return hint(hintId, nullptr, 0, -1); }

}  // namespace

bool VelPerfController::acquire(unsigned int, ComponentKind kind) {
    if (static_cast<uint32_t>(kind) >= kPerfLockOpcodeByKind.size()) {
        VEL_LOGE("Perf Lock requested for invalid component kind %u.", static_cast<uint32_t>(kind));
        return false;
    }
    const int32_t opcode = kPerfLockOpcodeByKind[kind];
    LockRequest request = {opcode, kLockValue};

    if (mPerfLockHandle >= 1) {
        VEL_LOGE("Perf Lock has already been acquired.");
        return false;
    }
    if (mPerfLockAcq != nullptr) {
        mPerfLockHandle = mPerfLockAcq(0, kLockLimitNone, request.data(), static_cast<int>(request.size()));
        if (mPerfLockHandle < 0) {
            VEL_LOGE("Perf Lock Acquire failed.");
            return false;
        }
    }
    mCurrentHintId = opcode;
    VEL_LOGD(kLogClass2, "Perf Lock %s(%#X) %s.", Str(kind), opcode,
             mPerfLockAcq != nullptr ? "acquired" : "control is not enabled");
    return true;
}

bool VelPerfController::schedBoost(unsigned int limit) {
    LockRequest request = {kSchedBoostOpcode, kLockValue};
    if (mPerfLockAcq != nullptr) {
        // The boost ends by itself, so its handle is not kept.
        if (mPerfLockAcq(0, static_cast<int>(limit), request.data(), static_cast<int>(request.size())) < 0) {
            VEL_LOGD(kLogClass2, "Can't acquire perf lock for sched_boost");
            return false;
        }
    }
    VEL_LOGD(kLogClass2, "Perf Lock acquired for sched_boost");
    return true;
}

int VelPerfController::powerHint(int hintId) {
    if (mPerfHint == nullptr || mPerfLockHandle > 0) {
        VEL_LOGE("mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = %d",
                 mPerfLockHandle);
        return -1;
    }
    mPerfLockHandle = CallPerfHint(mPerfHint, hintId);
    if (mPerfLockHandle < 0) {
        VEL_LOGE("Failed to set Power hint");
        return -1;
    }
    // Recorded before the message, so that a message failing to allocate cannot leave the held
    // hint unrecorded.
    mCurrentHintId = hintId;
    VEL_LOGD(kLogClass1, "Power hint is set successfully with Hint ID - %d", hintId);
    return 0;
}

void VelPerfController::release() {
    if (mPerfLockHandle < 0) {
        VEL_LOGE("Last Perf Lock Acquire failed. Resetting the Lock handle.");
        mPerfLockHandle = 0;
        return;
    }
    if (mPerfLockHandle == 0 || mPerfLockRel == nullptr) return;

    if (mPerfLockRel(mPerfLockHandle) != 0) {
        VEL_LOGE("Failed to release perf lock with perf lock handle %d", mPerfLockHandle);
        return;
    }
    // The slot is cleared before the message: the handle is given back already, and a message
    // failing to allocate must not leave it in the slot to be released a second time.
    const int32_t releasedHint = mCurrentHintId;
    mPerfLockHandle = 0;
    mCurrentHintId = -1;
    VEL_LOGD(kLogClass1, "Perf Lock is released for HintID - %d", releasedHint);

    if (mPerfHint != nullptr) {
        const int answer = CallPerfHint(mPerfHint, kHintAfterRelease);
        if (answer >= 0) VEL_LOGE("Release hint has returned unexpected handle %d", answer);
    }
}

}  // namespace vel
