// Host stand-in for the Android system log (liblog): formats into a fixed buffer as the device
// does, echoes a logcat-style line to stderr and optionally keeps the record.

#include "HostLog.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// A message is formatted once into a stack buffer, then offered to the listener, the echo and the
// capture list in that order. The three switches are atomics read anew for each message, so they
// can change while other threads log. The captured records need the mutex, which the writers and
// TakeLogRecords share.
constexpr size_t kLogBufferSize = 1024;

std::atomic<bool> gCapture{false};
std::atomic<bool> gEcho{true};
std::atomic<vel::host::LogListener> gListener{nullptr};

std::mutex& RecordLock() {
    static std::mutex lock;
    return lock;
}

std::vector<vel::host::LogRecord>& Records() {
    static std::vector<vel::host::LogRecord> records;
    return records;
}

void Echo(int priority, const char* tag, const char* text) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // The extra 128 bytes leave room for the time, ids and tag in front of a full message; a very
    // long tag can still cut the line short, newline included.
    char line[kLogBufferSize + 128];
    const int length = snprintf(line, sizeof(line), "%02d-%02d %02d:%02d:%02d.%03ld %5d %5ld %c %s: %s\n",
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                static_cast<long>(now.tv_usec / 1000), static_cast<int>(getpid()),
                                static_cast<long>(syscall(SYS_gettid)), vel::host::LogPriorityLetter(priority),
                                tag, text);
    if (length > 0) {
        // snprintf returns the length the whole line needed, which may exceed the buffer; the cap
        // is then 1151 of 1152 bytes, leaving out the terminator.
        const size_t size = static_cast<size_t>(length) < sizeof(line) ? static_cast<size_t>(length) : sizeof(line) - 1;
        // One write per line keeps lines from concurrent threads whole.
        if (write(STDERR_FILENO, line, size) < 0) return;
    }
}

}  // namespace

extern "C" VEL_HOSTLOG_API int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    char text[kLogBufferSize] = "";
    int length = 0;
    if (fmt != nullptr) {
        va_list args;
        va_start(args, fmt);
        length = vsnprintf(text, sizeof(text), fmt, args);
        va_end(args);
        if (length < 0) {
            text[0] = '\0';
            length = 0;
        }
    }
    if (tag == nullptr) tag = "";

    if (const vel::host::LogListener listener = gListener.load(std::memory_order_acquire)) listener();
    if (gEcho.load(std::memory_order_relaxed)) Echo(prio, tag, text);
    if (gCapture.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> guard(RecordLock());
        Records().push_back({prio, tag, text, fmt != nullptr ? fmt : ""});
    }
    // This is the untruncated length: a 2000-byte message returns 2000 although text holds 1023
    // bytes.
    return length;
}

namespace vel::host {

char LogPriorityLetter(int priority) {
    static const char kLetters[] = "??VDIWEF";
    return priority >= 0 && priority < static_cast<int>(sizeof(kLetters) - 1) ? kLetters[priority] : '?';
}

void SetLogCapture(bool enabled) { gCapture.store(enabled, std::memory_order_relaxed); }

std::vector<LogRecord> TakeLogRecords() {
    std::lock_guard<std::mutex> guard(RecordLock());
    std::vector<LogRecord> taken;
    taken.swap(Records());
    return taken;
}

void SetLogEcho(bool enabled) { gEcho.store(enabled, std::memory_order_relaxed); }

// The release store pairs with the acquire load in the log call, so what the setter wrote
// beforehand is visible to the listener.
void SetLogListener(LogListener listener) { gListener.store(listener, std::memory_order_release); }

}  // namespace vel::host
