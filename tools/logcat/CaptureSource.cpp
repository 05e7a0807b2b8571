// Capture sources. Plain text is read with read(2) in large blocks; gzip and zip go through
// libarchive, fed from the same descriptor so that standard input and pipes work as files do.

#include "CaptureSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vel::logcat {

namespace {

constexpr size_t kArchiveBlock = 256 * 1024;
// Long enough for the zip signature, the longer of the two that OpenCapture looks for; gzip needs
// only two bytes.
constexpr size_t kMagicSize = 4;
constexpr size_t kMainEntryNameMax = 4096;
constexpr char kMainEntryFile[] = "main_entry.txt";

// The descriptors being read, each as fd + 1 (0: a free slot), for StopReading. Lock-free atomics
// only, since a signal handler walks them.
constexpr size_t kReadSlots = 64;
// Static storage starts at zero, so every slot is free at first. The added one keeps descriptor 0,
// standard input, distinct from a free slot.
std::atomic<int> gReading[kReadSlots];
std::atomic<bool> gStopped{false};

// Claims the first free slot with a compare and exchange, so two threads cannot take the same one.
// A failed exchange overwrites expected with the value it found, which is why it is set to 0 anew
// on each turn.
int RegisterRead(int fd) {
    for (size_t i = 0; i < kReadSlots; ++i) {
        int expected = 0;
        if (gReading[i].compare_exchange_strong(expected, fd + 1)) return static_cast<int>(i);
    }
    return -1;  // more captures open at once than slots: that one cannot be stopped early
}

// A descriptor with the bytes already taken to tell the format put back in front of it. A regular
// file is rewound instead, so that a zip can be read twice (once to find its main entry).
class Input {
  public:
    // With owned false the descriptor is left open at the end, as for standard input. Only a
    // regular file counts as seekable; a pipe, a terminal or a failed fstat falls back to reading
    // straight through.
    Input(int fd, bool owned) : mFd(fd), mOwned(owned) {
        struct stat info{};
        mSeekable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        mSlot = RegisterRead(fd);
    }
    ~Input() {
        // The slot is freed before the descriptor closes. In the other order the number could be
        // reused by another file while still listed, and StopReading would redirect that file.
        if (mSlot >= 0) gReading[mSlot].store(0);
        if (mOwned) close(mFd);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Hands out the put-back bytes before touching the descriptor, and does not join the two:
    // after a 4-byte Peek on a pipe, the next call returns at most those 4 bytes. Callers must
    // accept short counts; 0 means the end or a stop, and a negative count leaves the reason in
    // errno.
    ssize_t Read(char* buffer, size_t size) {
        if (mPrefixAt < mPrefix.size()) {
            const size_t count = std::min(size, mPrefix.size() - mPrefixAt);
            std::memcpy(buffer, mPrefix.data() + mPrefixAt, count);
            mPrefixAt += count;
            return static_cast<ssize_t>(count);
        }
        for (;;) {
            // Tested before every attempt, so a read interrupted by the signal whose handler
            // called StopReading comes back here and ends instead of waiting again.
            if (gStopped.load()) return 0;
            const ssize_t count = read(mFd, buffer, size);
            if (count >= 0 || errno != EINTR) return count;
        }
    }

    // Reads the first bytes to tell the format, then puts them back.
    std::string Peek(size_t size) {
        std::string head(size, '\0');
        size_t have = 0;
        // A pipe can deliver fewer bytes than asked for, so this goes on until size bytes are
        // there or the input gives no more. The head is then shorter than size.
        while (have < size) {
            const ssize_t count = Read(head.data() + have, size - have);
            if (count <= 0) break;
            have += static_cast<size_t>(count);
        }
        head.resize(have);
        // A rewound file will deliver these bytes again by itself, so keeping them as a prefix too
        // would hand them out twice. The rewind goes to offset 0, so this belongs before any other
        // read.
        if (!mSeekable || lseek(mFd, 0, SEEK_SET) != 0) {
            mPrefix = head;
            mPrefixAt = 0;
        }
        return head;
    }

    bool Seekable() const { return mSeekable; }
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
        if (count < 0) mError = std::strerror(errno);
        return count;
    }

  private:
    std::unique_ptr<Input> mInput;
};

struct ArchiveDeleter {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// Feeds libarchive from an Input; owns the block it hands out.
struct Feed {
    // Not owned: ArchiveSource holds the Input and points this at it.
    Input* input;
    // libarchive works directly on this memory until it asks for the next block, so the block has
    // to outlive each FeedRead call.
    std::vector<char> block = std::vector<char>(kArchiveBlock);
};

// A count of 0 tells libarchive that the input has ended, which is also what it sees after
// StopReading.
la_ssize_t FeedRead(archive* handle, void* data, const void** buffer) {
    Feed* feed = static_cast<Feed*>(data);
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

// Returns how far the position really moved: from 1000 with a request of 500, the seek lands on
// 1500 and the result is 500.
la_int64_t FeedSkip(archive*, void* data, la_int64_t request) {
    Input* input = static_cast<Feed*>(data)->input;
    const int64_t from = input->Seek(0, SEEK_CUR);
    if (from < 0) return 0;  // libarchive reads through what it cannot skip
    const int64_t to = input->Seek(request, SEEK_CUR);
    return to < 0 ? 0 : to - from;
}

std::string ArchiveError(archive* handle) {
    const char* text = archive_error_string(handle);
    return text != nullptr ? text : "unreadable archive";
}

// A zip entry name that looks like the bugreport's own text: at the top, "bugreport*.txt".
bool LooksLikeMainEntry(const std::string& name) {
    // "bugreport-a.txt" passes; "logs/bugreport.txt" fails for its slash and "bugreport.zip" for
    // its ending.
    return name.find('/') == std::string::npos && name.rfind("bugreport", 0) == 0 && name.size() > 4 &&
           name.compare(name.size() - 4, 4, ".txt") == 0;
}

std::string Trimmed(std::string text) {
    const char* space = " \t\r\n";
    text.erase(0, text.find_first_not_of(space));
    // Text of nothing but white space is already empty here, since erasing up to npos removed it
    // all; end is then npos and the result stays empty.
    const size_t end = text.find_last_not_of(space);
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// Streams one entry of a gzip or zip capture. Start must succeed before Read, as it opens mArchive
// and stops at the header of the entry whose data Read then returns. libarchive keeps the address
// of mFeed, so the object must stay in place once opened.
class ArchiveSource : public ByteSource {
  public:
    ArchiveSource(std::unique_ptr<Input> input, CaptureFormat format) : mInput(std::move(input)) {
        mFormat = format;
        mFeed.input = mInput.get();
    }

    // Positions the reader at the data to stream: the one gzip member, or the zip's main entry.
    bool Start(std::string& error) {
        if (mFormat == CaptureFormat::Gzip) {
            if (!Open(error)) return false;
            archive_entry* entry = nullptr;
            if (archive_read_next_header(mArchive.get(), &entry) != ARCHIVE_OK) {
                error = "corrupt gzip data: " + ArchiveError(mArchive.get());
                return false;
            }
            // A header the gzip reader refuses leaves the bytes to the raw reader as they are.
            if (archive_filter_code(mArchive.get(), 0) != ARCHIVE_FILTER_GZIP) {
                error = "corrupt gzip data: the gzip header is not valid";
                return false;
            }
            return true;
        }
        // A zip: "main_entry.txt" names the bugreport's text; without it, the first bugreport*.txt.
        std::string wanted;
        // A regular file is passed over twice: ListZip sees every name and settles wanted, then
        // the second pass stops at it. A pipe gets a single pass with wanted left empty, and the
        // choice is made as entries arrive.
        if (mInput->Seekable()) {
            if (!ListZip(wanted, error)) return false;
            if (!mInput->Rewind()) {
                error = "cannot read the zip again: " + std::string(std::strerror(errno));
                return false;
            }
        }
        if (!Open(error)) return false;
        std::string mainName;
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(mArchive.get(), &entry);
            if (status == ARCHIVE_EOF) {
                error = "the zip holds no bugreport text (no main_entry.txt, no bugreport*.txt)";
                return false;
            }
            // libarchive's codes fall as they get worse, so this catches failed and fatal results,
            // while an entry that came with a mere warning is still used.
            if (status < ARCHIVE_WARN) {
                error = "corrupt zip: " + ArchiveError(mArchive.get());
                return false;
            }
            const char* rawName = archive_entry_pathname(entry);
            const std::string name = rawName != nullptr ? rawName : "";
            // With wanted empty, the name from main_entry.txt decides once it has been read; until
            // then the first entry that looks like a bugreport's text is taken at once, even if
            // main_entry.txt would follow.
            const bool chosen = !wanted.empty() ? name == wanted
                                                : (!mainName.empty() ? name == mainName : LooksLikeMainEntry(name));
            if (chosen) {
                mEntry = name;
                return true;
            }
            if (wanted.empty() && name == kMainEntryFile) mainName = ReadSmallEntry();
        }
    }

    ssize_t Read(char* buffer, size_t size) override {
        const la_ssize_t count = archive_read_data(mArchive.get(), buffer, size);
        if (count < 0) {
            mError = (mFormat == CaptureFormat::Zip ? "corrupt zip entry: " : "corrupt gzip data: ") +
                     ArchiveError(mArchive.get());
            return -1;
        }
        return count;
    }

  private:
    bool Open(std::string& error) {
        // Replacing the handle drops all state of an earlier pass. The caller rewinds the Input
        // beforehand, because opening already starts to read from it.
        mArchive.reset(archive_read_new());
        if (!mArchive) {
            error = "cannot start the archive reader";
            return false;
        }
        if (mFormat == CaptureFormat::Gzip) {
            archive_read_support_filter_gzip(mArchive.get());
            archive_read_support_format_raw(mArchive.get());
        } else {
            archive_read_support_format_zip(mArchive.get());
        }
        archive_read_set_read_callback(mArchive.get(), FeedRead);
        archive_read_set_callback_data(mArchive.get(), &mFeed);
        // With a seek callback libarchive can use the zip's directory at its end. On a pipe
        // neither callback is set, and it reads the entries front to back.
        if (mInput->Seekable()) {
            archive_read_set_seek_callback(mArchive.get(), FeedSeek);
            archive_read_set_skip_callback(mArchive.get(), FeedSkip);
        }
        if (archive_read_open1(mArchive.get()) != ARCHIVE_OK) {
            error = (mFormat == CaptureFormat::Zip ? "corrupt zip: " : "corrupt gzip data: ") +
                    ArchiveError(mArchive.get());
            return false;
        }
        return true;
    }

    // First pass over a zip on disk: which entry to stream.
    bool ListZip(std::string& wanted, std::string& error) {
        if (!Open(error)) return false;
        std::string mainName, firstReport, firstText;
        std::vector<std::string> names;
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(mArchive.get(), &entry);
            if (status == ARCHIVE_EOF) break;
            if (status < ARCHIVE_WARN) {
                error = "corrupt zip: " + ArchiveError(mArchive.get());
                return false;
            }
            const char* rawName = archive_entry_pathname(entry);
            const std::string name = rawName != nullptr ? rawName : "";
            names.push_back(name);
            if (name == kMainEntryFile) mainName = ReadSmallEntry();
            if (firstReport.empty() && LooksLikeMainEntry(name)) firstReport = name;
        }
        // Matched only after the whole listing, since main_entry.txt may stand before or after the
        // entry it names. A name that is not in the zip leaves wanted empty, and the first
        // bugreport*.txt takes over.
        for (const std::string& name : names)
            if (!mainName.empty() && name == mainName) wanted = name;
        if (wanted.empty()) wanted = firstReport;
        if (wanted.empty()) {
            error = "the zip holds no bugreport text (no main_entry.txt, no bugreport*.txt)";
            return false;
        }
        return true;
    }

    // Reads at most kMainEntryNameMax bytes of the current entry and consumes them. Trimming
    // matters because a final line break would keep the name from equalling any entry's. A failed
    // read gives an empty name, which both callers treat as no main_entry.txt.
    std::string ReadSmallEntry() {
        std::string text(kMainEntryNameMax, '\0');
        const la_ssize_t count = archive_read_data(mArchive.get(), text.data(), text.size());
        text.resize(count > 0 ? static_cast<size_t>(count) : 0);
        return Trimmed(text);
    }

    std::unique_ptr<Input> mInput;
    Feed mFeed;
    // Declared last so that it is destroyed first, while the feed and the Input its callbacks use
    // still exist.
    ArchivePtr mArchive;
};

}  // namespace

void StopReading() {
    // The flag goes up before the descriptors change, so that it stops further reads even if
    // /dev/null cannot be opened.
    gStopped.store(true);
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0) return;
    for (std::atomic<int>& slot : gReading) {
        const int fd = slot.load() - 1;
        // dup2 keeps the descriptor number valid but makes it read as empty. Closing it instead
        // would free the number for another file while its Input still uses it, and the Input
        // would later close that file.
        if (fd >= 0) dup2(nothing, fd);
    }
    close(nothing);
}

std::unique_ptr<ByteSource> OpenCapture(const std::string& path, std::string& error) {
    std::unique_ptr<Input> input;
    if (path == "-") {
        input = std::make_unique<Input>(STDIN_FILENO, false);
    } else {
        // Non-blocking only for the open: a FIFO nobody writes to then reads as empty.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = std::string("cannot open the capture: ") + std::strerror(errno);
            return nullptr;
        }
        struct stat info{};
        // If fstat fails, info is still all zeros and so not a directory, and the message comes
        // from errno. It is built before close, which could change errno.
        if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
            error = S_ISDIR(info.st_mode) ? "cannot read the capture: it is a directory"
                                          : std::string("cannot read the capture: ") + std::strerror(errno);
            close(fd);
            return nullptr;
        }
        const int flags = fcntl(fd, F_GETFL);
        // Reads must block again: otherwise a pipe with no data yet would fail with EAGAIN, which
        // Input::Read returns as an error.
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        input = std::make_unique<Input>(fd, true);
    }

    const std::string head = input->Peek(kMagicSize);
    // The casts matter where char is signed: 0x8b would be held as -117 and never equal 139.
    const bool gzip = head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
                      static_cast<unsigned char>(head[1]) == 0x8b;
    const bool zip = head.size() >= 4 && head.compare(0, 4, "PK\x03\x04") == 0;
    // Whatever carries neither signature counts as text, including an empty or very short input.
    if (!gzip && !zip) return std::make_unique<TextSource>(std::move(input));
    auto source = std::make_unique<ArchiveSource>(std::move(input), gzip ? CaptureFormat::Gzip : CaptureFormat::Zip);
    // On failure the source goes out of scope here, and its Input closes the descriptor if it owns
    // it.
    if (!source->Start(error)) return nullptr;
    return source;
}

}  // namespace vel::logcat
