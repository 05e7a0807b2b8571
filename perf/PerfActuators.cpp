// The operations that act on the performance service: per-kind lock, scheduler boost, power hint,
// and release. They share the single handle slot mPerfLockHandle with mCurrentHintId.

#include <array>
#include <cstdint>

#include "PerfLog.h"
#include "PolicyRules.h"
#include "vel/VelPerfController.h"

namespace vel {

namespace {

using rules::kHintAfterRelease;
using rules::kLockLimitNone;
using rules::kLockValue;
using rules::kPerfLockOpcodeByKind;
using rules::kSchedBoostOpcode;

// One (opcode, value) pair as the client expects it. Built on the stack: the request path allocates nothing.
using LockRequest = std::array<int, 2>;

int CallPerfHint(PerfHintFn hint, int hintId) { return hint(hintId, nullptr, 0, -1); }

}  // namespace

bool VelPerfController::acquire(unsigned int, ComponentKind kind) {
    if (static_cast<uint32_t>(kind) >= kPerfLockOpcodeByKind.size()) {
        VEL_LOGE(message::kLockInvalidKind, static_cast<uint32_t>(kind));
        return false;
    }
    const int32_t opcode = kPerfLockOpcodeByKind[kind];
    LockRequest request = {opcode, kLockValue};

    if (mPerfLockHandle >= 1) {
        VEL_LOGE(message::kLockHeld);
        return false;
    }
    if (mPerfLockAcq != nullptr) {
        mPerfLockHandle = mPerfLockAcq(0, kLockLimitNone, request.data(), static_cast<int>(request.size()));
        if (mPerfLockHandle < 0) {
            VEL_LOGE(message::kLockFailed);
            return false;
        }
    }
    mCurrentHintId = opcode;
    VEL_LOGD(kLogClass2, message::kLockTaken, Str(kind), opcode,
             mPerfLockAcq != nullptr ? message::kLockTakenAcquired : message::kLockTakenUnbound);
    return true;
}

bool VelPerfController::schedBoost(unsigned int limit) {
    LockRequest request = {kSchedBoostOpcode, kLockValue};
    if (mPerfLockAcq != nullptr) {
        // The boost ends by itself, so its handle is not kept.
        if (mPerfLockAcq(0, static_cast<int>(limit), request.data(), static_cast<int>(request.size())) < 0) {
            VEL_LOGD(kLogClass2, message::kBoostRefused);
            return false;
        }
    }
    VEL_LOGD(kLogClass2, message::kBoostTaken);
    return true;
}

int VelPerfController::powerHint(int hintId) {
    if (mPerfHint == nullptr || mPerfLockHandle > 0) {
        VEL_LOGE(message::kHintUnbound,
                 mPerfLockHandle);
        return -1;
    }
    mPerfLockHandle = CallPerfHint(mPerfHint, hintId);
    if (mPerfLockHandle < 0) {
        VEL_LOGE(message::kHintFailed);
        return -1;
    }
    // Recorded before the message, so that a message failing to allocate cannot leave the held
    // hint unrecorded.
    mCurrentHintId = hintId;
    VEL_LOGD(kLogClass1, message::kHintApplied, hintId);
    return 0;
}

void VelPerfController::release() {
    if (mPerfLockHandle < 0) {
        VEL_LOGE(message::kFailedHandleCleared);
        mPerfLockHandle = 0;
        return;
    }
    if (mPerfLockHandle == 0 || mPerfLockRel == nullptr) return;

    if (mPerfLockRel(mPerfLockHandle) != 0) {
        VEL_LOGE(message::kReleaseFailed, mPerfLockHandle);
        return;
    }
    // The slot is cleared before the message: the handle is given back already, and a message
    // failing to allocate must not leave it in the slot to be released a second time.
    const int32_t releasedHint = mCurrentHintId;
    mPerfLockHandle = 0;
    mCurrentHintId = -1;
    VEL_LOGD(kLogClass1, message::kReleased, releasedHint);

    if (mPerfHint != nullptr) {
        const int answer = CallPerfHint(mPerfHint, kHintAfterRelease);
        if (answer >= 0) VEL_LOGE(message::kEndHintAnswered, answer);
    }
}

}  // namespace vel
