// The session table and the power-hint policy that runs over it after each change.

#include <cstdint>

#include "PerfLog.h"
#include "PolicyRules.h"
#include "vel/VelPerfController.h"

namespace vel {

namespace {

using rules::kFpsUnknown;
using rules::kHintLowFps;
using rules::kHintUhdHighFps;
using rules::kLowFrameRate;
using rules::kNoHint;
using rules::kSchedBoostLimit;
using rules::kUhdFrameRate;
using rules::kUhdPixelCount;

// PowerHintEvaluator tests COMPONENT_KIND_ENCODER directly, so this keeps it in step with the rule
// the tools read.
static_assert(rules::kKindVetoingHints == COMPONENT_KIND_ENCODER, "the kind that vetoes is the base library's encoder");

}  // namespace

void VelPerfController::AddSession(unsigned int id, bool auxFlag, bool boostOnStart, ComponentKind kind,
                                   unsigned int width, unsigned int height) {
    std::lock_guard<std::mutex> guard(mLock);
    const SessionStats record = {kFpsUnknown, auxFlag, boostOnStart, kind, width, height};
    VEL_LOGD(kLogClass1, message::kEnrolling, id);
    // A second enrolment under the same id keeps the first record.
    mSessionInfo.try_emplace(id, record);
    // A boosted session skips the evaluation here, but its unknown rate still vetoes hints in
    // later ones until its first report.
    if (boostOnStart) {
        schedBoost(kSchedBoostLimit);
    } else {
        PowerHintEvaluator();
    }
}

void VelPerfController::RemoveSession(unsigned int id) {
    std::lock_guard<std::mutex> guard(mLock);
    const auto it = mSessionInfo.find(id);
    if (it == mSessionInfo.end()) {
        VEL_LOGW(message::kAlreadyRemoved, id);
        // A stop followed by a release event removes the same id twice; the second pass ends here
        // and still re-evaluates the table.
        PowerHintEvaluator();
        return;
    }
    // Copied out first, because erase invalidates the iterator.
    const bool boostOnStart = it->second.boostOnStart;
    mSessionInfo.erase(it);
    if (!boostOnStart) PowerHintEvaluator();
}

void VelPerfController::updateSessionStats(unsigned int id, float fps) {
    std::lock_guard<std::mutex> guard(mLock);
    const auto it = mSessionInfo.find(id);
    if (it == mSessionInfo.end()) {
        VEL_LOGE(message::kNoSessionEntry, id);
        return;
    }
    it->second.fps = fps;
    VEL_LOGD(kLogClass2, message::kRateUpdated, id, static_cast<double>(fps));
    PowerHintEvaluator();
}

// Reduces the table to one candidate hint, then reconciles it with what is held, so repeated
// evaluations with the same outcome send nothing new.
void VelPerfController::PowerHintEvaluator() {
    int32_t candidate = kNoHint;
    if (!mSessionInfo.empty()) {
        // The total starts at the unknown rate, not at zero: one session at 30 fps totals 29.
        float total = kFpsUnknown;
        bool uhd = false;
        bool vetoed = false;
        for (const auto& entry : mSessionInfo) {
            const SessionStats& session = entry.second;
            // One such session decides for the whole table. Leaving early is fine because total
            // and uhd are read only when nothing vetoed.
            if (session.kind == COMPONENT_KIND_ENCODER || session.fps == kFpsUnknown) {
                vetoed = true;
                break;
            }
            // Widened so that a product beyond 32 bits can never wrap onto the 2160p count.
            if (static_cast<uint64_t>(session.width) * session.height == kUhdPixelCount) uhd = true;
            total += session.fps;
        }
        if (!vetoed) {
            // Both ends count: sessions at 30 and 16 fps total 45 and still qualify, while 30 and
            // 17 give 46 and get no hint.
            if (kLowFrameRate.Contains(total)) {
                candidate = kHintLowFps;
            } else if (kUhdFrameRate.Contains(total) && uhd && mSessionInfo.size() == 1) {
                // A lone 3840 x 2160 session reporting 240 fps totals 239, inside 216 to 264.
                candidate = kHintUhdHighFps;
            }
        }
    }

    if (candidate == kNoHint) {
        if (mPerfLockHandle >= 1) release();
        return;
    }
    if (candidate == mCurrentHintId) return;
    // powerHint refuses while a positive handle is held, so the old hint goes first. If that
    // release fails, the handle stays and the new hint is refused; a negative handle needs no
    // release, as powerHint overwrites it.
    if (mPerfLockHandle >= 1) release();
    powerHint(candidate);
}

}  // namespace vel
