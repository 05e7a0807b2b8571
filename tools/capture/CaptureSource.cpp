// Capture sources. Plain text is read with read(2) in large blocks; gzip through zlib (which
// checks each member's CRC and length); xz, bzip2 and zip through libarchive, fed from the same
// descriptor so that standard input and pipes work as files do. The text that comes out is then
// converted from UTF-16 when its first bytes say so, and counted against the byte limit. Each kind
// of source is a file of its own (CaptureSourceKinds.h); here the format is told and the sources
// are stacked.

#include "CaptureSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CaptureSourceKinds.h"

namespace vel::logcat {

const char* FormatName(CaptureFormat format) {
    switch (format) {
        case CaptureFormat::Gzip: return "gzip";
        case CaptureFormat::Xz: return "xz";
        case CaptureFormat::Bzip2: return "bzip2";
        case CaptureFormat::Zip: return "bugreport zip";
        case CaptureFormat::Text: break;
    }
    return "text";
}

const char* EncodingName(CaptureEncoding encoding) {
    switch (encoding) {
        case CaptureEncoding::Utf16Le: return "UTF-16LE";
        case CaptureEncoding::Utf16Be: return "UTF-16BE";
        case CaptureEncoding::Utf8: break;
    }
    return "UTF-8";
}

namespace {

// Enough for the longest magic (xz: six bytes).
constexpr size_t kMagicSize = 6;

class TextSource : public ByteSource {
  public:
    explicit TextSource(std::unique_ptr<Input> input) : mInput(std::move(input)) {}
    ssize_t Read(char* buffer, size_t size) override {
        const ssize_t count = mInput->Read(buffer, size);
        if (count < 0) mError = Errno(errno);
        return count;
    }

  private:
    std::unique_ptr<Input> mInput;
};

// Stops the capture after a number of bytes: an error when there is more, the end when not.
class Limited : public ByteSource {
  public:
    Limited(std::unique_ptr<ByteSource> inner, uint64_t limit) : mInner(std::move(inner)), mLimit(limit) {
        mFormat = mInner->Format();
        mEncoding = mInner->Encoding();
        mEntry = mInner->Entry();
        mTraceEntries = mInner->TraceEntries();
    }
    ssize_t Read(char* buffer, size_t size) override {
        if (mRead == mLimit) {
            char probe = 0;
            const ssize_t more = mInner->Read(&probe, 1);
            if (more == 0) return 0;
            mError = more < 0 ? mInner->Error()
                              : "stopped after " + std::to_string(mLimit) +
                                        " bytes (--max-bytes); the capture goes on past them";
            return -1;
        }
        const ssize_t count = mInner->Read(buffer, static_cast<size_t>(std::min<uint64_t>(size, mLimit - mRead)));
        if (count < 0) mError = mInner->Error();
        if (count > 0) mRead += static_cast<uint64_t>(count);
        return count;
    }
    bool NextPart() override {
        const bool next = mInner->NextPart();
        mError = mInner->Error();
        mEncoding = mInner->Encoding();
        mEntry = mInner->Entry();
        return next;
    }
    bool MainPart() const override { return mInner->MainPart(); }
    bool OpenTrace(size_t index) override {
        const bool opened = mInner->OpenTrace(index);
        mError = mInner->Error();
        mEntry = mInner->Entry();
        return opened;
    }

  private:
    std::unique_ptr<ByteSource> mInner;
    uint64_t mLimit;
    uint64_t mRead = 0;
};

bool IsZip(const std::string& head) {
    // A zip's first local header, or the end record alone of an empty zip.
    return head.compare(0, 4, "PK\x03\x04") == 0 || head.compare(0, 4, "PK\x05\x06") == 0;
}

CaptureFormat ContainerOf(const std::string& head) {
    if (head.size() >= 2 && head.compare(0, 2, "\x1f\x8b") == 0) return CaptureFormat::Gzip;
    if (head.size() >= 6 && head.compare(0, 6, std::string("\xfd" "7zXZ\0", 6)) == 0) return CaptureFormat::Xz;
    if (head.size() >= 4 && head.compare(0, 3, "BZh") == 0 && head[3] >= '1' && head[3] <= '9')
        return CaptureFormat::Bzip2;
    if (head.size() >= 4 && IsZip(head)) return CaptureFormat::Zip;
    return CaptureFormat::Text;
}

std::unique_ptr<ByteSource> Open(std::unique_ptr<Input> input, std::string& error, const CaptureOptions& options) {
    const std::string head = input->Peek(kMagicSize);
    const CaptureFormat format = ContainerOf(head);
    std::unique_ptr<ByteSource> source;
    if (!options.entry.empty() && format != CaptureFormat::Zip) {
        error = "not a zip, so it has no entry " + options.entry + " to read (--entry)";
        return nullptr;
    }
    if (format == CaptureFormat::Text) {
        source = std::make_unique<TextSource>(std::move(input));
    } else if (format == CaptureFormat::Gzip) {
        source = OpenGzip(std::move(input));
    } else if (format == CaptureFormat::Zip) {
        if (!input->Seekable()) {
            input = Spooled(*input, error);
            if (!input) return nullptr;
        }
        source = OpenZip(std::move(input), options.entry, error);  // each entry is decoded on its own
        if (!source) return nullptr;
    } else {
        source = OpenFilter(std::move(input), format, error);
        if (!source) return nullptr;
    }
    if (format != CaptureFormat::Zip) source = Decoded(std::move(source), error);
    if (!source) return nullptr;
    if (options.maxBytes > 0) source = std::make_unique<Limited>(std::move(source), options.maxBytes);
    return source;
}

}  // namespace

PrefixedSource::PrefixedSource(std::string head, ByteSource& rest) : mRest(rest), mHead(std::move(head)) {
    mFormat = rest.Format();
    mEntry = rest.Entry();
}

PrefixedSource::PrefixedSource(std::string head, std::unique_ptr<ByteSource> rest)
    : PrefixedSource(std::move(head), *rest) {
    mOwned = std::move(rest);
}

ssize_t PrefixedSource::Read(char* buffer, size_t size) {
    if (mAt < mHead.size()) {
        const size_t count = std::min(size, mHead.size() - mAt);
        std::memcpy(buffer, mHead.data() + mAt, count);
        mAt += count;
        return static_cast<ssize_t>(count);
    }
    const ssize_t count = mRest.Read(buffer, size);
    if (count < 0) mError = mRest.Error();
    return count;
}

std::unique_ptr<ByteSource> OpenCaptureDescriptor(int fd, std::string& error, const CaptureOptions& options) {
    return Open(std::make_unique<Input>(fd, true), error, options);
}

std::unique_ptr<ByteSource> OpenCapture(const std::string& path, std::string& error, const CaptureOptions& options) {
    std::unique_ptr<Input> input;
    if (path == "-") {
        struct stat info{};
        if (fstat(STDIN_FILENO, &info) != 0) {
            error = "cannot read standard input: " + Errno(errno);
            return nullptr;
        }
        input = std::make_unique<Input>(STDIN_FILENO, false);
    } else {
        // Non-blocking only for the open: a FIFO nobody writes to then reads as empty.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot open the capture: " + Errno(errno);
            return nullptr;
        }
        struct stat info{};
        if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
            error = S_ISDIR(info.st_mode) ? "cannot read the capture: it is a directory"
                                          : "cannot read the capture: " + Errno(errno);
            close(fd);
            return nullptr;
        }
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        input = std::make_unique<Input>(fd, true);
    }
    return Open(std::move(input), error, options);
}

}  // namespace vel::logcat
