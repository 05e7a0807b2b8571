// The Android system log as this library uses it: one printf-style write with priority and tag.
#pragma once

#if defined(__ANDROID__)
#include <android/log.h>
#else
extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char* tag,
                                                                          const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
#endif

namespace vel {
// Priorities as the log numbers them.
constexpr int kLogPriorityDebug = 3;
constexpr int kLogPriorityWarn = 5;
constexpr int kLogPriorityError = 6;
}  // namespace vel
