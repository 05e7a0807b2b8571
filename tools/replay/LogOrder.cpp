// Linked into the tool's executable only. The executable's definition of the log entry point
// comes first in the process's symbol lookup, so it sees each message the library writes before
// the log stand-in does; it notes how many service calls came before the message, which lets the
// timeline show log lines and service calls in the order they happened, and passes the message
// on unchanged to the stand-in, whose capture keeps it.

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

#include "Player.h"

namespace {

constexpr size_t kLogBufferSize = 1024;  // what the device log keeps of a message, with its NUL

using LogPrintFn = int (*)(int, const char*, const char*, ...);

LogPrintFn NextLogPrint() {
    static const LogPrintFn next = reinterpret_cast<LogPrintFn>(dlsym(RTLD_NEXT, "__android_log_print"));
    return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char* tag, const char* fmt,
                                                                         ...) {
    vel::replay::NoteLogWritten();
    const LogPrintFn next = NextLogPrint();
    if (next == nullptr) return 0;
    if (fmt == nullptr) return next(prio, tag, nullptr);
    char text[kLogBufferSize];
    va_list args;
    va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int length = std::vsnprintf(text, sizeof(text), fmt, args);
#pragma GCC diagnostic pop
    va_end(args);
    if (length < 0) return next(prio, tag, "");
    next(prio, tag, "%s", text);
    return length;
}
