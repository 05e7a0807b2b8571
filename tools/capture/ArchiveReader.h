// libarchive fed from a capture's Input, for the sources it decompresses or unpacks: a raw xz or
// bzip2 stream, and a bugreport zip's entries. For the sources only.
#pragma once

#include <archive.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CaptureInput.h"
#include "CaptureSource.h"

namespace vel::logcat {

struct ArchiveDeleter {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// Feeds libarchive from an Input, or from a window of a file (one zip entry's local header, data
// and descriptor, read by pread); owns the block it hands out.
struct Feed {
    Input* input;
    std::vector<char> block = std::vector<char>(kArchiveBlock);
    int windowFd = -1;
    uint64_t at = 0, end = 0;
};

// libarchive's callbacks over a Feed (its callback data).
la_ssize_t FeedRead(archive* handle, void* data, const void** buffer);
la_int64_t FeedSeek(archive*, void* data, la_int64_t offset, int whence);
la_int64_t FeedSkip(archive*, void* data, la_int64_t request);

// libarchive's message for its last error, without the line break some end in.
std::string ArchiveError(archive* handle);
// What a damaged stream's message begins with: "corrupt zip entry: ", "corrupt or truncated xz data: ".
std::string Damaged(CaptureFormat format);

// One libarchive reader over an Input: a raw xz or bzip2 stream, or a zip's entries.
class ArchiveReader {
  public:
    explicit ArchiveReader(Input& input) { mFeed.input = &input; }

    bool Open(CaptureFormat format, std::string& error) {
        mArchive.reset(archive_read_new());
        if (!mArchive) {
            error = "cannot start the archive reader";
            return false;
        }
        if (format == CaptureFormat::Zip) {
            archive_read_support_format_zip(mArchive.get());
        } else {
            if (format == CaptureFormat::Xz) archive_read_support_filter_xz(mArchive.get());
            if (format == CaptureFormat::Bzip2) archive_read_support_filter_bzip2(mArchive.get());
            archive_read_support_format_raw(mArchive.get());
        }
        archive_read_set_read_callback(mArchive.get(), FeedRead);
        archive_read_set_callback_data(mArchive.get(), &mFeed);
        if (mFeed.input->Seekable()) {
            archive_read_set_seek_callback(mArchive.get(), FeedSeek);
            archive_read_set_skip_callback(mArchive.get(), FeedSkip);
        }
        if (archive_read_open1(mArchive.get()) != ARCHIVE_OK) {
            error = ArchiveError(mArchive.get());
            return false;
        }
        return true;
    }

    // A zip's one entry, read as a stream from the window [begin, end) of the input's file.
    bool OpenWindow(uint64_t begin, uint64_t end, std::string& error) {
        mArchive.reset(archive_read_new());
        if (!mArchive) {
            error = "cannot start the archive reader";
            return false;
        }
        mFeed.windowFd = mFeed.input->Fd();
        mFeed.at = begin;
        mFeed.end = end;
        archive_read_support_format_zip_streamable(mArchive.get());
        archive_read_set_read_callback(mArchive.get(), FeedRead);
        archive_read_set_callback_data(mArchive.get(), &mFeed);
        if (archive_read_open1(mArchive.get()) != ARCHIVE_OK) {
            error = ArchiveError(mArchive.get());
            return false;
        }
        return true;
    }

    archive* Handle() { return mArchive.get(); }

  private:
    Feed mFeed;
    ArchivePtr mArchive;
};

}  // namespace vel::logcat
