/*
 * Collects streamed bytes into a raw line, escapes that line when its newline arrives, and queues
 * the result for the descriptor. Both stream entry points lead to EndLine, which calls WriteOut at
 * once or after enough has piled up. Close comes last, to push out an unfinished line.
 */
#include "EscapedOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TimelinePrinter.h"

namespace vel::logcat {

namespace {
constexpr size_t kBlockBytes = 64 * 1024;
}

void EscapedOutput::EndLine() {
    mPending += timeline::Printable(mLine);
    mPending += '\n';
    mLine.clear();
    if (mFlushLines || mPending.size() >= kBlockBytes) WriteOut();
}

void EscapedOutput::WriteOut() {
    size_t at = 0;
    while (mError == 0 && at < mPending.size()) {
        const ssize_t count = write(mFd, mPending.data() + at, mPending.size() - at);
        if (count < 0) {
            if (errno == EINTR) continue;
            mError = errno;
        } else {
            at += static_cast<size_t>(count);
        }
    }
    // After a failed write the queue is dropped too, so it cannot grow on a dead descriptor;
    // mError stays set and later calls write nothing.
    mPending.clear();
}

EscapedOutput::int_type EscapedOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    if (byte == '\n') EndLine();
    else mLine += byte;
    return c;
}

std::streamsize EscapedOutput::xsputn(const char* data, std::streamsize count) {
    const char* end = data + count;
    for (const char* at = data; at < end;) {
        const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        if (newline == nullptr) {
            mLine.append(at, end);
            break;
        }
        mLine.append(at, newline);
        EndLine();
        at = newline + 1;
    }
    return count;
}

// A flush writes the complete lines only: a line is escaped whole, so that a character of several
// bytes is never cut.
int EscapedOutput::sync() {
    WriteOut();
    return mError == 0 ? 0 : -1;
}

void EscapedOutput::Close() {
    // No newline is added to an unfinished line. A second Close, as from the destructor, finds
    // both buffers empty.
    if (!mLine.empty()) {
        mPending += timeline::Printable(mLine);
        mLine.clear();
    }
    WriteOut();
}

}  // namespace vel::logcat
