// What both models of the check know of the controller's state, beside what each keeps: the
// policy's hint ids and ranges, the sign of the lock handle and which entry points are bound.
#pragma once

#include <cstdint>

#include "PolicyRules.h"

namespace vel::logcat::check {

constexpr int32_t kNoHint = rules::kNoHint;
constexpr int32_t kHintLowFps = rules::kHintLowFps;
constexpr int32_t kHintUhdHighFps = rules::kHintUhdHighFps;
constexpr double kLowMin = rules::kLowFrameRate.min, kLowMax = rules::kLowFrameRate.max;
constexpr double kUhdMin = rules::kUhdFrameRate.min, kUhdMax = rules::kUhdFrameRate.max;
constexpr double kFpsUnknown = rules::kFpsUnknown;
enum class Handle : uint8_t { Zero, Positive, Negative };
enum class Bind : uint8_t { None, LockAcq, LockAcqRel, Full };  // which entry points are bound

}  // namespace vel::logcat::check
