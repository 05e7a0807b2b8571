/*
 * Drains a fixed buffer to a descriptor when it fills, on request and at destruction, and holds on
 * to the first error.
 */
#include "DescriptorOutput.h"

#include <unistd.h>

#include <cerrno>

namespace vel::cli {

int DescriptorOutput::Flush() {
    const char* next = pbase();
    while (mError == 0 && next < pptr()) {
        const ssize_t wrote = write(mFd, next, static_cast<size_t>(pptr() - next));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) mError = wrote < 0 ? errno : EIO;
        else next += wrote;
    }
    // The buffer is emptied even after an error, so that overflow has room for its byte.
    setp(mBuffer, mBuffer + sizeof(mBuffer));
    return mError;
}

DescriptorOutput::int_type DescriptorOutput::overflow(int_type c) {
    Flush();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

}  // namespace vel::cli
