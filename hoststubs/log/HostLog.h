// Controls of the host stand-in for the Android system log. On a host every message is echoed to
// stderr as one logcat-style line; a test or tool can also capture the records to inspect them.
#pragma once

#include <string>
#include <vector>

#define VEL_HOSTLOG_API __attribute__((visibility("default")))

namespace vel::host {

struct LogRecord {
    int priority;
    std::string tag;
    std::string text;  // the formatted message, truncated as the device log would (1023 bytes)
    std::string format;  // the format as the writer passed it
};

// Letter logcat shows for a priority: V D I W E F, '?' otherwise.
VEL_HOSTLOG_API char LogPriorityLetter(int priority);

// Capture keeps every record from now on until TakeLogRecords; capturing allocates, echoing does not.
VEL_HOSTLOG_API void SetLogCapture(bool enabled);
VEL_HOSTLOG_API std::vector<LogRecord> TakeLogRecords();
VEL_HOSTLOG_API void SetLogEcho(bool enabled);

// Called at every message before it is echoed or captured, on the writer's thread; null for none.
// A tool uses it to place each message among the service calls around it.
using LogListener = void (*)();
VEL_HOSTLOG_API void SetLogListener(LogListener listener);

}  // namespace vel::host
