// A raw xz or bzip2 stream through libarchive's filters, read as one entry of its raw format.

#include <archive_entry.h>

#include "ArchiveReader.h"
#include "CaptureSourceKinds.h"

namespace vel::logcat {

namespace {

// A raw xz or bzip2 stream, every stream of a concatenation.
class FilterSource : public ByteSource {
  public:
    FilterSource(std::unique_ptr<Input> input, CaptureFormat format) : mInput(std::move(input)), mReader(*mInput) {
        mFormat = format;
    }

    bool Start(std::string& error) {
        std::string why;
        archive_entry* entry = nullptr;
        if (!mReader.Open(mFormat, why) || archive_read_next_header(mReader.Handle(), &entry) != ARCHIVE_OK) {
            error = Damaged(mFormat) + (why.empty() ? ArchiveError(mReader.Handle()) : why);
            return false;
        }
        // A header the filter refuses leaves the bytes to the raw reader as they are.
        const int expected = mFormat == CaptureFormat::Xz ? ARCHIVE_FILTER_XZ : ARCHIVE_FILTER_BZIP2;
        if (archive_filter_code(mReader.Handle(), 0) != expected) {
            error = Damaged(mFormat) + "its header is not valid";
            return false;
        }
        return true;
    }

    ssize_t Read(char* buffer, size_t size) override {
        const la_ssize_t count = archive_read_data(mReader.Handle(), buffer, size);
        if (count < 0) {
            mError = Damaged(mFormat) + ArchiveError(mReader.Handle());
            return -1;
        }
        return count;
    }

  private:
    std::unique_ptr<Input> mInput;
    ArchiveReader mReader;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFilter(std::unique_ptr<Input> input, CaptureFormat format, std::string& error) {
    auto filter = std::make_unique<FilterSource>(std::move(input), format);
    if (!filter->Start(error)) return nullptr;
    return filter;
}

}  // namespace vel::logcat
