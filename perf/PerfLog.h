// Logging of the controller: one tag, three priorities, and the gate every debug message passes.
#pragma once

#include <cstdint>

#include "AndroidLog.h"
#include "VelCodec2Base.h"

namespace vel {

constexpr char kPerfLogTag[] = "VelPerfCtrl";

constexpr uint32_t kLogClass1 = 0x1;  // session enrolment, hint applied and released
constexpr uint32_t kLogClass2 = 0x2;  // binding, per-kind lock, boost, frame-rate updates
constexpr uint32_t kLogModuleBit = 0x01000000;

// True when a debug message of class logClass may be written under the current log-level word:
// no module selected (bits 24..31 clear) or this module's bit 24 set, and the class bit set.
inline bool DebugLogEnabled(uint32_t logClass) {
    const uint32_t level = gC2LogLevel;
    const bool moduleSelected = (level >> 24) == 0 || (level & kLogModuleBit) != 0;
    return moduleSelected && (level & logClass) != 0;
}

}  // namespace vel

// The arguments are evaluated only when the gate is open.
#define VEL_LOGD(logClass, ...)                                                         \
    do {                                                                                \
        if (::vel::DebugLogEnabled(logClass))                                           \
            __android_log_print(::vel::kLogPriorityDebug, ::vel::kPerfLogTag, __VA_ARGS__); \
    } while (0)
#define VEL_LOGW(...) __android_log_print(::vel::kLogPriorityWarn, ::vel::kPerfLogTag, __VA_ARGS__)
#define VEL_LOGE(...) __android_log_print(::vel::kLogPriorityError, ::vel::kPerfLogTag, __VA_ARGS__)
