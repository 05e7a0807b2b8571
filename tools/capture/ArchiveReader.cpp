// libarchive reads through these callbacks: from the Input as a stream (seeking and skipping where
// the input is a file), or from a window of the file by pread, which moves no shared offset.

#include "ArchiveReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vel::logcat {

la_ssize_t FeedRead(archive* handle, void* data, const void** buffer) {
    Feed* feed = static_cast<Feed*>(data);
    if (feed->windowFd >= 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(feed->block.size(), feed->end - feed->at));
        ssize_t count = 0;
        do {
            count = ReadingStopped() ? 0 : pread(feed->windowFd, feed->block.data(), want, static_cast<off_t>(feed->at));
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            archive_set_error(handle, errno, "%s", std::strerror(errno));
            return -1;
        }
        feed->at += static_cast<uint64_t>(count);
        *buffer = feed->block.data();
        return count;
    }
    const ssize_t count = feed->input->Read(feed->block.data(), feed->block.size());
    if (count < 0) {
        archive_set_error(handle, errno, "%s", std::strerror(errno));
        return -1;
    }
    *buffer = feed->block.data();
    return count;
}

la_int64_t FeedSeek(archive*, void* data, la_int64_t offset, int whence) {
    return static_cast<Feed*>(data)->input->Seek(offset, whence);
}

la_int64_t FeedSkip(archive*, void* data, la_int64_t request) {
    Input* input = static_cast<Feed*>(data)->input;
    const int64_t from = input->Seek(0, SEEK_CUR);
    if (from < 0) return 0;  // libarchive reads through what it cannot skip
    const int64_t to = input->Seek(request, SEEK_CUR);
    return to < 0 ? 0 : to - from;
}

std::string ArchiveError(archive* handle) {
    const char* text = archive_error_string(handle);
    std::string why = text != nullptr ? text : "unreadable archive";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();  // some end in a line break
    return why;
}

std::string Damaged(CaptureFormat format) {
    return format == CaptureFormat::Zip ? "corrupt zip entry: " : std::string("corrupt or truncated ") +
                                                                          FormatName(format) + " data: ";
}

}  // namespace vel::logcat
