// Capture sources. Plain text is read with read(2) in large blocks; gzip through zlib (which
// checks each member's CRC and length); xz, bzip2 and zip through libarchive, fed from the same
// descriptor so that standard input and pipes work as files do. The text that comes out is then
// converted from UTF-16 when its first bytes say so, and counted against the byte limit.

#include "CaptureSource.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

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

constexpr size_t kArchiveBlock = 256 * 1024;
// Enough for the longest magic (xz: six bytes).
constexpr size_t kMagicSize = 6;
// The text's first bytes looked at to tell UTF-16 without a byte-order mark.
constexpr size_t kSniffBytes = 64;
constexpr size_t kConvertBlock = 64 * 1024;
constexpr char kMainEntryFile[] = "main_entry.txt";
// The logs a device persists (logcat, logcat.001, ...), which a bugreport zip carries.
constexpr char kPersistedLogPrefix[] = "FS/data/misc/logd/logcat";
constexpr size_t kPersistedDigitsMax = 9;
constexpr char kNoBugreport[] = "the zip holds no bugreport text (no main_entry.txt, no bugreport*.txt)";

std::string Errno(int error) { return std::strerror(error != 0 ? error : EIO); }

// The descriptors being read, each as fd + 1 (0: a free slot), for StopReading. Lock-free atomics
// only, since a signal handler walks them.
constexpr size_t kReadSlots = 64;
std::atomic<int> gReading[kReadSlots];
std::atomic<bool> gStopped{false};

int RegisterRead(int fd) {
    for (size_t i = 0; i < kReadSlots; ++i) {
        int expected = 0;
        if (gReading[i].compare_exchange_strong(expected, fd + 1)) return static_cast<int>(i);
    }
    return -1;  // more captures open at once than slots: that one cannot be stopped early
}

// A descriptor with the bytes already taken to tell the format put back in front of it. A regular
// file read from its start is rewound instead, so that a zip can be read twice (once to find its
// main entry). Standard input already read past its start (a second "-") is read on as a stream.
class Input {
  public:
    Input(int fd, bool owned) : mFd(fd), mOwned(owned) {
        struct stat info{};
        mSeekable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && lseek(fd, 0, SEEK_CUR) == 0;
        mSlot = RegisterRead(fd);
    }
    ~Input() {
        if (mSlot >= 0) gReading[mSlot].store(0);
        if (mOwned) close(mFd);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    ssize_t Read(char* buffer, size_t size) {
        if (mPrefixAt < mPrefix.size()) {
            const size_t count = std::min(size, mPrefix.size() - mPrefixAt);
            std::memcpy(buffer, mPrefix.data() + mPrefixAt, count);
            mPrefixAt += count;
            return static_cast<ssize_t>(count);
        }
        for (;;) {
            if (gStopped.load()) return 0;
            const ssize_t count = read(mFd, buffer, size);
            if (count >= 0 || errno != EINTR) return count;
        }
    }

    // Reads the first bytes to tell the format, then puts them back. A read error is left for the
    // first real read to report.
    std::string Peek(size_t size) {
        std::string head(size, '\0');
        size_t have = 0;
        while (have < size) {
            const ssize_t count = Read(head.data() + have, size - have);
            if (count <= 0) break;
            have += static_cast<size_t>(count);
        }
        head.resize(have);
        if (!mSeekable || lseek(mFd, 0, SEEK_SET) != 0) {
            mPrefix = head;
            mPrefixAt = 0;
        }
        return head;
    }

    bool Seekable() const { return mSeekable; }
    int Fd() const { return mFd; }
    bool Rewind() { return mSeekable && lseek(mFd, 0, SEEK_SET) == 0; }
    int64_t Seek(int64_t offset, int whence) { return lseek(mFd, offset, whence); }

  private:
    int mFd;
    bool mOwned;
    bool mSeekable = false;
    std::string mPrefix;
    size_t mPrefixAt = 0;
    int mSlot = -1;
};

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

// Gzip through zlib, member after member as gzip -d does; zlib checks each member's CRC and length,
// which a damaged or cut file fails.
class GzipSource : public ByteSource {
  public:
    explicit GzipSource(std::unique_ptr<Input> input) : mInput(std::move(input)) {
        mFormat = CaptureFormat::Gzip;
        mReady = inflateInit2(&mStream, kGzipWindow) == Z_OK;
    }
    ~GzipSource() override {
        if (mReady) inflateEnd(&mStream);
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    ssize_t Read(char* buffer, size_t size) override {
        if (!mReady) return Fail("corrupt gzip data: cannot start the decompressor");
        if (!mPendingError.empty()) return Fail(std::move(mPendingError));
        if (size == 0 || mEnded) return 0;
        const uInt room = static_cast<uInt>(std::min<size_t>(size, UINT32_MAX));
        mStream.next_out = reinterpret_cast<Bytef*>(buffer);
        mStream.avail_out = room;
        while (mStream.avail_out == room) {
            if (mStream.avail_in == 0 && !mInputEnded) {
                const ssize_t count = mInput->Read(mBlock.data(), mBlock.size());
                if (count < 0) return Fail(Errno(errno));
                mInputEnded = count == 0;
                mStream.next_in = reinterpret_cast<Bytef*>(mBlock.data());
                mStream.avail_in = static_cast<uInt>(count);
            }
            if (mBetweenMembers) {
                // Zero bytes after the last member (a padded block) are ignored, as gzip -t does.
                while (mStream.avail_in > 0 && mStream.next_in[0] == 0) {
                    ++mStream.next_in;
                    --mStream.avail_in;
                    mPadded = true;
                }
                if (mStream.avail_in == 0) {
                    if (!mInputEnded) continue;
                    mEnded = true;
                    break;
                }
                // gzip -d reads every member of a concatenation; anything else after one is damage.
                if (mPadded) return Fail("corrupt gzip data: bytes after the zero padding of its last member");
                if (mStream.next_in[0] != kGzipMagic0) return Fail("corrupt gzip data: bytes after its last member");
                if (inflateReset(&mStream) != Z_OK) return Fail("corrupt gzip data: cannot restart the decompressor");
                mBetweenMembers = false;
            }
            if (mStream.avail_in == 0 && mInputEnded)
                return Fail("truncated gzip data: the file ends inside a member (cut or incomplete)");
            const int status = inflate(&mStream, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                mBetweenMembers = true;
            } else if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR) {
                std::string why = std::string("corrupt gzip data: ") +
                                  (mStream.msg != nullptr ? mStream.msg : "the stream cannot be decompressed");
                // The text inflated before a bad trailer is handed on first; the error comes next.
                if (mStream.avail_out == room) return Fail(std::move(why));
                mPendingError = std::move(why);
                break;
            }
        }
        return static_cast<ssize_t>(room - mStream.avail_out);
    }

  private:
    static constexpr int kGzipWindow = 15 + 16;  // the largest window, gzip framing only
    static constexpr unsigned char kGzipMagic0 = 0x1f;

    ssize_t Fail(std::string why) {
        mError = std::move(why);
        return -1;
    }

    std::unique_ptr<Input> mInput;
    std::vector<char> mBlock = std::vector<char>(kArchiveBlock);
    z_stream mStream{};
    bool mReady = false;
    bool mInputEnded = false;
    bool mBetweenMembers = false;
    bool mPadded = false;
    bool mEnded = false;
    std::string mPendingError;
};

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

la_ssize_t FeedRead(archive* handle, void* data, const void** buffer) {
    Feed* feed = static_cast<Feed*>(data);
    if (feed->windowFd >= 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(feed->block.size(), feed->end - feed->at));
        ssize_t count = 0;
        do {
            count = gStopped.load() ? 0 : pread(feed->windowFd, feed->block.data(), want, static_cast<off_t>(feed->at));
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

// A zip entry name that looks like the bugreport's own text: at the top, "bugreport*.txt".
bool LooksLikeMainEntry(const std::string& name) {
    return name.find('/') == std::string::npos && name.rfind("bugreport", 0) == 0 && name.size() > 4 &&
           name.compare(name.size() - 4, 4, ".txt") == 0;
}

std::string Trimmed(std::string text) {
    const char* space = " \t\r\n";
    text.erase(0, text.find_first_not_of(space));
    const size_t end = text.find_last_not_of(space);
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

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

std::string Damaged(CaptureFormat format) {
    return format == CaptureFormat::Zip ? "corrupt zip entry: " : std::string("corrupt or truncated ") +
                                                                          FormatName(format) + " data: ";
}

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

// The data of the zip entry a reader stands at; the reader belongs to the zip. Read a block at a
// time, so that the last block, which libarchive hands out together with a failed CRC check, is
// handed on before the error. The entry is checked against its local header (and descriptor), as
// unzip -t checks it: the size and CRC of the central directory are not compared again.
class EntryData : public ByteSource {
  public:
    explicit EntryData(archive* handle) : mHandle(handle) { mFormat = CaptureFormat::Zip; }
    ssize_t Read(char* buffer, size_t size) override {
        while (mAt == mBlockSize) {
            if (!mPendingError.empty() || mEnded) {
                if (mEnded) return 0;
                mError = std::move(mPendingError);
                return -1;
            }
            const void* block = nullptr;
            size_t blockSize = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(mHandle, &block, &blockSize, &offset);
            mBlock = static_cast<const char*>(block);
            mBlockSize = status >= ARCHIVE_WARN && mBlock != nullptr ? blockSize : 0;
            mAt = 0;
            if (status == ARCHIVE_EOF) {
                mEnded = true;
            } else if (status != ARCHIVE_OK) {
                mPendingError = Damaged(mFormat) + ArchiveError(mHandle);
            }
        }
        const size_t count = std::min(size, mBlockSize - mAt);
        std::memcpy(buffer, mBlock + mAt, count);
        mAt += count;
        return static_cast<ssize_t>(count);
    }

  private:
    archive* mHandle;
    const char* mBlock = nullptr;
    size_t mBlockSize = 0;
    size_t mAt = 0;
    bool mEnded = false;
    std::string mPendingError;
};

std::unique_ptr<ByteSource> Decoded(std::unique_ptr<ByteSource> inner, std::string& error);
CaptureEncoding Sniff(const std::string& head, size_t& bomSize);

// The number of a persisted log's name ("logcat" 0, "logcat.001" 1, ...), or -1 for another name.
long PersistedLogNumber(const std::string& name) {
    const size_t prefixSize = sizeof(kPersistedLogPrefix) - 1;
    if (name.compare(0, prefixSize, kPersistedLogPrefix) != 0) return -1;
    if (name.size() == prefixSize) return 0;
    if (name[prefixSize] != '.' || name.size() == prefixSize + 1 || name.size() > prefixSize + 1 + kPersistedDigitsMax)
        return -1;
    long number = 0;
    for (size_t at = prefixSize + 1; at < name.size(); ++at) {
        if (name[at] < '0' || name[at] > '9') return -1;
        number = number * 10 + (name[at] - '0');
    }
    return number;
}

// One entry of a zip's central directory, where its bytes lie in the file.
struct ZipEntry {
    std::string name;
    uint64_t offset = 0;   // its local header
    uint64_t dataEnd = 0;  // the end of its compressed data
    uint64_t end = 0;      // where the next entry (or the central directory) begins
    uint64_t window = 0;   // the end of the bytes its reader is given: its descriptor and a little more
};

uint64_t Little(const std::string& bytes, size_t at, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return value;
}

// Reads size bytes at offset; false when the file holds fewer.
bool ReadAt(int fd, uint64_t offset, size_t size, std::string& out) {
    out.resize(size);
    size_t have = 0;
    while (have < size) {
        const ssize_t count = pread(fd, out.data() + have, size - have, static_cast<off_t>(offset + have));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        have += static_cast<size_t>(count);
    }
    return true;
}

constexpr size_t kEndRecordSize = 22;
constexpr size_t kEndCommentMax = 65535;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint16_t kZip64ExtraId = 1;
// The stream reader looks ahead for the longest data descriptor (24 bytes, zip64) after an entry's
// data, though the next entry may begin after a shorter one: it is given a little of what follows.
constexpr uint64_t kWindowSlack = 64;

// The central directory of the zip in fd, checked as unzip -t checks it: the end record found, the
// directory where it says and wholly before it, every entry's local header where the directory
// says, and no two entries' bytes (or an entry's and the directory's) overlapping. Entries in the
// order of their offsets. One pass over the directory and one read of each local header.
bool ReadDirectory(int fd, std::vector<ZipEntry>& entries, std::string& error) {
    struct stat info{};
    if (fstat(fd, &info) != 0) {
        error = "cannot read the zip: " + Errno(errno);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const uint64_t tailSize = std::min<uint64_t>(size, kEndRecordSize + kEndCommentMax);
    std::string tail;
    if (size < kEndRecordSize || !ReadAt(fd, size - tailSize, static_cast<size_t>(tailSize), tail)) {
        error = "corrupt zip: no end of central directory record";
        return false;
    }
    size_t found = std::string::npos;
    for (size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;)
        if (tail.compare(at, 4, "PK\x05\x06") == 0) {
            found = at;
            break;
        }
    if (found == std::string::npos) {
        error = "corrupt zip: no end of central directory record";
        return false;
    }
    const uint64_t endRecord = size - tailSize + found;
    uint64_t count = Little(tail, found + 10, 2);
    uint64_t directorySize = Little(tail, found + 12, 4);
    uint64_t directoryOffset = Little(tail, found + 16, 4);
    uint64_t directoryLimit = endRecord;  // where the directory must end
    if (count == 0xffff || directorySize == 0xffffffff || directoryOffset == 0xffffffff) {
        std::string locator, record;
        if (endRecord < kZip64LocatorSize || !ReadAt(fd, endRecord - kZip64LocatorSize, kZip64LocatorSize, locator) ||
            locator.compare(0, 4, "PK\x06\x07") != 0) {
            error = "corrupt zip: its zip64 end record is missing";
            return false;
        }
        const uint64_t recordAt = Little(locator, 8, 8);
        if (recordAt > endRecord - kZip64LocatorSize || !ReadAt(fd, recordAt, kZip64EndSize, record) ||
            record.compare(0, 4, "PK\x06\x06") != 0) {
            error = "corrupt zip: its zip64 end record is missing";
            return false;
        }
        count = Little(record, 32, 8);
        directorySize = Little(record, 40, 8);
        directoryOffset = Little(record, 48, 8);
        directoryLimit = recordAt;
    }
    if (directoryOffset > directoryLimit || directorySize > directoryLimit - directoryOffset) {
        error = "corrupt zip: its central directory lies past the end of the file";
        return false;
    }
    if (directoryOffset + directorySize != directoryLimit) {
        error = "corrupt zip: " + std::to_string(directoryLimit - directoryOffset - directorySize) +
                " bytes between its central directory and its end record";
        return false;
    }
    // Each entry at least its fixed part: a count the directory cannot hold is refused before
    // anything is kept for it.
    if (count > directorySize / kDirectoryEntrySize) {
        error = "corrupt zip: its central directory is too small for its " + std::to_string(count) + " entries";
        return false;
    }
    entries.clear();
    entries.reserve(static_cast<size_t>(count));
    // The directory is read a block at a time; an entry never spans more than two.
    std::string block;
    uint64_t blockAt = directoryOffset;
    auto take = [&](uint64_t at, size_t length, std::string& out) {
        if (at + length > directoryOffset + directorySize) return false;
        if (at < blockAt || at + length > blockAt + block.size()) {
            blockAt = at;
            const size_t want = static_cast<size_t>(
                    std::min<uint64_t>(std::max<size_t>(length, kArchiveBlock), directoryOffset + directorySize - at));
            if (!ReadAt(fd, at, want, block)) return false;
        }
        out.assign(block, static_cast<size_t>(at - blockAt), length);
        return true;
    };
    uint64_t at = directoryOffset;
    std::string fixed, variable, local;
    for (uint64_t i = 0; i < count; ++i) {
        if (!take(at, kDirectoryEntrySize, fixed) || fixed.compare(0, 4, "PK\x01\x02") != 0) {
            error = "corrupt zip: its central directory is damaged at entry " + std::to_string(i + 1);
            return false;
        }
        const size_t nameSize = static_cast<size_t>(Little(fixed, 28, 2));
        const size_t extraSize = static_cast<size_t>(Little(fixed, 30, 2));
        const size_t commentSize = static_cast<size_t>(Little(fixed, 32, 2));
        if (!take(at + kDirectoryEntrySize, nameSize + extraSize, variable)) {
            error = "corrupt zip: its central directory is damaged at entry " + std::to_string(i + 1);
            return false;
        }
        ZipEntry entry;
        entry.name = variable.substr(0, nameSize);
        uint64_t compressed = Little(fixed, 20, 4);
        const uint64_t uncompressed = Little(fixed, 24, 4);
        entry.offset = Little(fixed, 42, 4);
        // The zip64 extra field holds, in this order, each value the fixed part marks as too large.
        for (size_t x = nameSize; x + 4 <= variable.size();) {
            const uint64_t id = Little(variable, x, 2), length = Little(variable, x + 2, 2);
            if (id == kZip64ExtraId) {
                size_t v = x + 4;
                const size_t fieldEnd = std::min(variable.size(), x + 4 + static_cast<size_t>(length));
                if (uncompressed == 0xffffffff && v + 8 <= fieldEnd) v += 8;
                if (compressed == 0xffffffff && v + 8 <= fieldEnd) compressed = Little(variable, v, 8), v += 8;
                if (entry.offset == 0xffffffff && v + 8 <= fieldEnd) entry.offset = Little(variable, v, 8);
            }
            x += 4 + static_cast<size_t>(length);
        }
        if (entry.offset >= directoryOffset || !ReadAt(fd, entry.offset, kLocalHeaderSize, local) ||
            local.compare(0, 4, "PK\x03\x04") != 0) {
            error = "corrupt zip: the entry " + entry.name + " has no local header where the directory says";
            return false;
        }
        const uint64_t dataStart = entry.offset + kLocalHeaderSize + Little(local, 26, 2) + Little(local, 28, 2);
        if (dataStart > directoryOffset || compressed > directoryOffset - dataStart) {
            error = "corrupt zip: the entry " + entry.name + " runs into the central directory";
            return false;
        }
        entry.dataEnd = dataStart + compressed;
        entries.push_back(std::move(entry));
        at += kDirectoryEntrySize + nameSize + extraSize + commentSize;
    }
    std::sort(entries.begin(), entries.end(), [](const ZipEntry& a, const ZipEntry& b) { return a.offset < b.offset; });
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].end = i + 1 < entries.size() ? entries[i + 1].offset : directoryOffset;
        entries[i].window = std::min(size, entries[i].end + kWindowSlack);
        if (entries[i].dataEnd > entries[i].end) {
            error = "corrupt zip: the entries " + entries[i].name + " and " + entries[i + 1].name +
                    " overlap (a zip bomb's shape)";
            return false;
        }
    }
    return true;
}

// What says an entry's first bytes are no text: another container's magic, or NUL bytes that are
// no UTF-16. Empty for text.
std::string NotText(const std::string& head) {
    if (head.compare(0, 4, "PK\x03\x04") == 0 || head.compare(0, 4, "PK\x05\x06") == 0) return "a zip";
    if (head.compare(0, 2, "\x1f\x8b") == 0) return "gzip data";
    if (head.compare(0, 6, std::string("\xfd" "7zXZ\0", 6)) == 0) return "xz data";
    if (head.compare(0, 3, "BZh") == 0 && head.size() >= 4 && head[3] >= '1' && head[3] <= '9') return "bzip2 data";
    size_t bom = 0;
    if (head.find('\0') != std::string::npos && Sniff(head, bom) == CaptureEncoding::Utf8) return "binary data";
    return {};
}

// A bugreport zip (always on a seekable input: a pipe's is kept in a temporary file first). Its
// parts, read in time order: the persisted logs from the oldest (the highest number) to "logcat",
// then the bugreport's own text, the entry main_entry.txt names, else the first bugreport*.txt.
// All are chosen from the central directory, so the order of the entries in the file is no matter;
// each part is read from its own bytes alone, so many persisted logs cost no more each than one.
class ZipSource : public ByteSource {
  public:
    ZipSource(std::unique_ptr<Input> input, std::string entry)
        : mInput(std::move(input)), mReader(*mInput), mWanted(std::move(entry)) {
        mFormat = CaptureFormat::Zip;
    }

    bool Start(std::string& error) {
        if (!ChooseEntries(error)) return false;
        return OpenPart(error);
    }

    ssize_t Read(char* buffer, size_t size) override {
        const ssize_t count = mCurrent->Read(buffer, size);
        if (count < 0) mError = mCurrent->Error();
        return count;
    }

    bool NextPart() override {
        if (mPart + 1 >= mParts.size()) return false;
        ++mPart;
        return OpenPart(mError);
    }

    bool MainPart() const override { return mPart + 1 >= mParts.size(); }

    bool OpenTrace(size_t index) override {
        if (!mWanted.empty() || index >= mTraceIndexes.size()) return false;
        if (mParts.size() == mTextParts) mParts.push_back(0);
        mParts.back() = mTraceIndexes[index];
        mPart = mParts.size() - 1;
        return OpenPart(mError);
    }

  private:
    bool ChooseEntries(std::string& error) {
        if (!ReadDirectory(mInput->Fd(), mEntries, error)) return false;
        std::map<std::string, size_t> byName;  // the first entry of each name
        for (size_t i = 0; i < mEntries.size(); ++i) byName.emplace(mEntries[i].name, i);
        if (!mWanted.empty()) {
            // One entry asked for by name: read alone, whatever it is.
            const auto it = byName.find(mWanted);
            if (it == byName.end()) {
                error = "the zip holds no entry " + mWanted;
                return false;
            }
            mParts.push_back(it->second);
            return true;
        }
        std::string firstReport;
        std::vector<std::pair<long, std::string>> persisted;
        for (size_t index = 0; index < mEntries.size(); ++index) {
            const std::string& name = mEntries[index].name;
            if (byName.at(name) != index) continue;  // a name written twice is its first entry
            if (firstReport.empty() && LooksLikeMainEntry(name)) firstReport = name;
            const long number = PersistedLogNumber(name);
            if (number >= 0) persisted.emplace_back(number, name);
            if (name.size() > sizeof(kPerfettoTraceFolder) - 1 && name.back() != '/' &&
                name.compare(0, sizeof(kPerfettoTraceFolder) - 1, kPerfettoTraceFolder) == 0)
                mTraceEntries.push_back(name);
        }
        std::string wanted;
        if (const auto it = byName.find(kMainEntryFile); it != byName.end()) {
            std::string mainName;
            if (!ReadSmallEntry(it->second, mainName, error)) return false;
            if (!mainName.empty() && byName.count(mainName) != 0) wanted = mainName;
        }
        if (wanted.empty()) wanted = firstReport;
        if (wanted.empty()) {
            error = kNoBugreport;
            return false;
        }
        // Oldest first; a name written twice (logcat.1 and logcat.001) is read once.
        std::sort(persisted.begin(), persisted.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        for (size_t i = 0; i < persisted.size(); ++i)
            if (i == 0 || persisted[i].first != persisted[i - 1].first) mParts.push_back(byName.at(persisted[i].second));
        mParts.push_back(byName.at(wanted));
        mTextParts = mParts.size();
        for (const std::string& name : mTraceEntries) mTraceIndexes.push_back(byName.at(name));
        mCheckText = true;
        return true;
    }

    // Stands a reader of its own at the current part's entry.
    bool Stand(ArchiveReader& reader, size_t index, std::string& error) {
        const ZipEntry& entry = mEntries[index];
        std::string why;
        archive_entry* header = nullptr;
        if (!reader.OpenWindow(entry.offset, entry.window, why) ||
            archive_read_next_header(reader.Handle(), &header) < ARCHIVE_WARN) {
            error = "corrupt zip entry: " + entry.name + ": " + (why.empty() ? ArchiveError(reader.Handle()) : why);
            return false;
        }
        return true;
    }

    bool OpenPart(std::string& error) {
        mCurrent.reset();
        const size_t index = mParts[mPart];
        mEntry = mEntries[index].name;
        if (mCheckText && mPart + 1 == mTextParts) {
            // The bugreport's text must be text: main_entry.txt may name any entry.
            ArchiveReader peek(*mInput);
            if (!Stand(peek, index, error)) return false;
            std::string head(kSniffBytes, '\0');
            const la_ssize_t count = archive_read_data(peek.Handle(), head.data(), head.size());
            head.resize(count > 0 ? static_cast<size_t>(count) : 0);
            if (const std::string what = NotText(head); !what.empty()) {
                error = "the bugreport entry " + mEntry + " is " + what + ", not text";
                return false;
            }
        }
        if (!Stand(mReader, index, error)) return false;
        mCurrent = Decoded(std::make_unique<EntryData>(mReader.Handle()), error);
        if (!mCurrent) return false;
        mEncoding = mCurrent->Encoding();
        return true;
    }

    // The text of a small entry (main_entry.txt: one entry name), trimmed; at most kMainEntryNameMax.
    bool ReadSmallEntry(size_t index, std::string& text, std::string& error) {
        ArchiveReader reader(*mInput);
        if (!Stand(reader, index, error)) return false;
        text.assign(kMainEntryNameMax, '\0');
        const la_ssize_t count = archive_read_data(reader.Handle(), text.data(), text.size());
        text.resize(count > 0 ? static_cast<size_t>(count) : 0);
        text = Trimmed(text);
        return true;
    }

    std::unique_ptr<Input> mInput;
    ArchiveReader mReader;
    std::string mWanted;  // the entry asked for; empty: the bugreport's logs
    std::vector<ZipEntry> mEntries;
    std::vector<size_t> mParts;  // indices into mEntries: the logs in reading order, then a trace read beside them
    size_t mTextParts = 0;       // of mParts, the logs
    std::vector<size_t> mTraceIndexes;  // into mEntries, of mTraceEntries
    size_t mPart = 0;
    bool mCheckText = false;  // the last part is the bugreport's text, which must be text
    std::unique_ptr<ByteSource> mCurrent;
};

struct IconvCloser {
    void operator()(void* handle) const { iconv_close(static_cast<iconv_t>(handle)); }
};

// UTF-16 text converted to UTF-8 a block at a time. A unit that cannot be converted (a lone
// surrogate, an odd byte at the end) becomes U+FFFD, as a text viewer shows it, and the rest is read.
class Utf16Source : public ByteSource {
  public:
    Utf16Source(std::unique_ptr<ByteSource> inner, std::string head, CaptureEncoding encoding)
        : mInner(std::move(inner)), mIn(std::move(head)) {
        mFormat = mInner->Format();
        mEntry = mInner->Entry();
        mEncoding = encoding;
        const iconv_t handle = iconv_open("UTF-8", encoding == CaptureEncoding::Utf16Le ? "UTF-16LE" : "UTF-16BE");
        if (handle != reinterpret_cast<iconv_t>(-1)) mConverter.reset(handle);
    }

    ssize_t Read(char* buffer, size_t size) override {
        if (!mConverter) {
            mError = "cannot convert UTF-16 text: " + Errno(errno);
            return -1;
        }
        while (mOutAt == mOut.size()) {
            mOut.clear();
            mOutAt = 0;
            if (mInAt == mIn.size() || mNeedMore) {
                if (mInnerEnded) {
                    if (mInAt == mIn.size()) return 0;
                    mOut = kReplacement;  // half a unit, or half a surrogate pair, at the end
                    mInAt = mIn.size();
                    break;
                }
                mIn.erase(0, mInAt);
                mInAt = 0;
                const size_t have = mIn.size();
                mIn.resize(have + kConvertBlock);
                const ssize_t count = mInner->Read(mIn.data() + have, kConvertBlock);
                if (count < 0) {
                    mError = mInner->Error();
                    mIn.resize(have);
                    return -1;
                }
                mIn.resize(have + static_cast<size_t>(count));
                mInnerEnded = count == 0;
                mNeedMore = false;
                continue;
            }
            Convert();
        }
        const size_t count = std::min(size, mOut.size() - mOutAt);
        std::memcpy(buffer, mOut.data() + mOutAt, count);
        mOutAt += count;
        return static_cast<ssize_t>(count);
    }

  private:
    static constexpr char kReplacement[] = "\xef\xbf\xbd";

    void Convert() {
        mOut.resize(kConvertBlock * 2);
        char* in = mIn.data() + mInAt;
        size_t inLeft = mIn.size() - mInAt;
        char* out = mOut.data();
        size_t outLeft = mOut.size();
        const size_t result = iconv(static_cast<iconv_t>(mConverter.get()), &in, &inLeft, &out, &outLeft);
        const int why = errno;
        mInAt = mIn.size() - inLeft;
        mOut.resize(mOut.size() - outLeft);
        if (result != static_cast<size_t>(-1)) return;
        if (why == EILSEQ) {
            mOut += kReplacement;
            mInAt = std::min(mIn.size(), mInAt + 2);
        } else if (why == EINVAL) {
            mNeedMore = true;  // a unit or a surrogate pair continues in the next block
        }
    }

    std::unique_ptr<ByteSource> mInner;
    std::unique_ptr<void, IconvCloser> mConverter;
    std::string mIn;
    size_t mInAt = 0;
    std::string mOut;
    size_t mOutAt = 0;
    bool mInnerEnded = false;
    bool mNeedMore = false;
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

// The encoding of a text from its first bytes: a byte-order mark, or (PowerShell and other Windows
// tools write UTF-16 without one too) ASCII in UTF-16, every other byte NUL and the rest not.
CaptureEncoding Sniff(const std::string& head, size_t& bomSize) {
    bomSize = 0;
    if (head.compare(0, 2, "\xff\xfe") == 0) {
        bomSize = 2;
        return CaptureEncoding::Utf16Le;
    }
    if (head.compare(0, 2, "\xfe\xff") == 0) {
        bomSize = 2;
        return CaptureEncoding::Utf16Be;
    }
    if (head.compare(0, 3, "\xef\xbb\xbf") == 0) {
        bomSize = 3;  // a UTF-8 mark would otherwise hide the first line's time
        return CaptureEncoding::Utf8;
    }
    if (head.size() < 4) return CaptureEncoding::Utf8;
    // Up to the first line end: the text after it may be beyond ASCII.
    const auto asciiUnits = [&head](size_t nulAt) {
        for (size_t at = 0; at + 1 < head.size(); at += 2) {
            const char unit = head[at + 1 - nulAt];
            if (head[at + nulAt] != '\0' || unit == '\0') return false;
            if (unit == '\n') return true;
        }
        return true;
    };
    if (asciiUnits(1)) return CaptureEncoding::Utf16Le;
    if (asciiUnits(0)) return CaptureEncoding::Utf16Be;
    return CaptureEncoding::Utf8;
}

std::unique_ptr<ByteSource> Decoded(std::unique_ptr<ByteSource> inner, std::string& error) {
    // Up to the first line end is enough, so that a live pipe is not held back waiting for more.
    std::string head(kSniffBytes, '\0');
    size_t have = 0;
    while (have < head.size() && !(have >= 4 && std::memchr(head.data(), '\n', have) != nullptr)) {
        const ssize_t count = inner->Read(head.data() + have, head.size() - have);
        if (count < 0) {
            // Nothing read yet is lost: the error is the capture's, as its first read would give it.
            if (have == 0) {
                error = (inner->Format() == CaptureFormat::Text ? "cannot read the capture: " : "") + inner->Error();
                return nullptr;
            }
            break;
        }
        if (count == 0) break;
        have += static_cast<size_t>(count);
    }
    head.resize(have);
    size_t bomSize = 0;
    const CaptureEncoding encoding = Sniff(head, bomSize);
    head.erase(0, bomSize);
    if (encoding == CaptureEncoding::Utf8) return std::make_unique<PrefixedSource>(std::move(head), std::move(inner));
    return std::make_unique<Utf16Source>(std::move(inner), std::move(head), encoding);
}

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

// A zip from a pipe, kept in an unlinked temporary file so that it is read from its central
// directory like a zip on disk. Null with error set when it cannot be kept.
std::unique_ptr<Input> Spooled(Input& input, std::string& error) {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/vel_logcat_zip_XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot keep the zip from the pipe in a temporary file: " + Errno(errno);
        return nullptr;
    }
    unlink(path.c_str());
    if (fd <= STDERR_FILENO) {
        // Standard output closed: the copy must not take its number, or the output lands in it.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int why = errno;
        close(fd);
        fd = moved;
        if (fd < 0) {
            error = "cannot keep the zip from the pipe in a temporary file: " + Errno(why);
            return nullptr;
        }
    }
    auto spool = std::make_unique<Input>(fd, true);
    std::vector<char> block(kArchiveBlock);
    uint64_t total = 0;
    for (;;) {
        const ssize_t count = input.Read(block.data(), block.size());
        if (count < 0) {
            error = "read failed inside the zip: " + Errno(errno);
            return nullptr;
        }
        if (count == 0) break;
        total += static_cast<uint64_t>(count);
        if (total > kMaxSpooledZipBytes) {
            error = "a zip on a pipe is read up to " + std::to_string(kMaxSpooledZipBytes >> 30) +
                    " GiB; this one is larger: read it from a file";
            return nullptr;
        }
        for (ssize_t at = 0; at < count;) {
            const ssize_t written = write(fd, block.data() + at, static_cast<size_t>(count - at));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error = "cannot keep the zip from the pipe in a temporary file: " + Errno(errno);
                return nullptr;
            }
            at += written;
        }
    }
    if (!spool->Rewind()) {
        error = "cannot read the zip's temporary file: " + Errno(errno);
        return nullptr;
    }
    return spool;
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
        source = std::make_unique<GzipSource>(std::move(input));
    } else if (format == CaptureFormat::Zip) {
        if (!input->Seekable()) {
            input = Spooled(*input, error);
            if (!input) return nullptr;
        }
        auto zip = std::make_unique<ZipSource>(std::move(input), options.entry);
        if (!zip->Start(error)) return nullptr;
        source = std::move(zip);  // each entry is decoded on its own
    } else {
        auto filter = std::make_unique<FilterSource>(std::move(input), format);
        if (!filter->Start(error)) return nullptr;
        source = std::move(filter);
    }
    if (format != CaptureFormat::Zip) source = Decoded(std::move(source), error);
    if (!source) return nullptr;
    if (options.maxBytes > 0) source = std::make_unique<Limited>(std::move(source), options.maxBytes);
    return source;
}

}  // namespace

void StopReading() {
    gStopped.store(true);
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0) return;
    for (std::atomic<int>& slot : gReading) {
        const int fd = slot.load() - 1;
        if (fd >= 0) dup2(nothing, fd);
    }
    close(nothing);
}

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
