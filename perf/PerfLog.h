// Logging of the controller: one tag, three priorities, and the gate every debug message passes.
// Each message is written with a format of PolicyRules.h, and each call site is checked at compile
// time against the priority and class that header gives it.
#pragma once

#include <cstdint>

#include "AndroidLog.h"
#include "PolicyRules.h"
#include "VelCodec2Base.h"

namespace vel {

constexpr const char* kPerfLogTag = rules::kLogTag;

using rules::kLogClass1;
using rules::kLogClass2;

static_assert(kLogPriorityDebug == rules::kPriorityDebug && kLogPriorityWarn == rules::kPriorityWarn &&
                      kLogPriorityError == rules::kPriorityError,
              "the log numbers priorities as the rules do");

// True when a debug message of class logClass may be written under the current log-level word:
// no module selected (bits 24..31 clear) or this module's bit 24 set, and the class bit set.
inline bool DebugLogEnabled(uint32_t logClass) {
    const uint32_t level = gC2LogLevel;
    const bool moduleSelected = (level >> 24) == 0 || (level & rules::kLogModuleBit) != 0;
    return moduleSelected && (level & logClass) != 0;
}

// True when format, one of the message formats, is written at priority and class.
constexpr bool WrittenAs(const char* format, int priority, uint32_t logClass) {
    const message::Rule rule = message::RuleOf(format);
    return rule.priority == priority && rule.debugClass == logClass;
}

}  // namespace vel

// The first argument of a log call, its format.
#define VEL_LOG_FORMAT_(format, ...) format
#define VEL_LOG_FORMAT(...) VEL_LOG_FORMAT_(__VA_ARGS__, unused)
#define VEL_LOG_CHECK(priority, logClass, ...)                                                       \
    static_assert(::vel::WrittenAs(VEL_LOG_FORMAT(__VA_ARGS__), priority, logClass),                 \
                  "a message is written with a format of PolicyRules.h, at its priority and class")

// The arguments are evaluated only when the gate is open.
#define VEL_LOGD(logClass, ...)                                                             \
    do {                                                                                    \
        VEL_LOG_CHECK(::vel::kLogPriorityDebug, logClass, __VA_ARGS__);                     \
        if (::vel::DebugLogEnabled(logClass))                                               \
            __android_log_print(::vel::kLogPriorityDebug, ::vel::kPerfLogTag, __VA_ARGS__); \
    } while (0)
#define VEL_LOGW(...)                                                                 \
    do {                                                                              \
        VEL_LOG_CHECK(::vel::kLogPriorityWarn, 0, __VA_ARGS__);                       \
        __android_log_print(::vel::kLogPriorityWarn, ::vel::kPerfLogTag, __VA_ARGS__); \
    } while (0)
#define VEL_LOGE(...)                                                                  \
    do {                                                                               \
        VEL_LOG_CHECK(::vel::kLogPriorityError, 0, __VA_ARGS__);                       \
        __android_log_print(::vel::kLogPriorityError, ::vel::kPerfLogTag, __VA_ARGS__); \
    } while (0)
