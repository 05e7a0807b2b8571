// The reads of every capture's input: each open descriptor is noted in a slot, so that a signal
// handler can end them all by putting /dev/null in their place.

#include "CaptureInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CaptureSource.h"

namespace vel::logcat {

namespace {

// The descriptors being read, each as fd + 1 (0: a free slot), for StopReading. Lock-free atomics
// only, since a signal handler walks them.
constexpr size_t kReadSlots = 64;
std::atomic<int> gReading[kReadSlots];
std::atomic<bool> gStopped{false};

// Claims the first free slot with a compare-and-exchange, so two inputs opened at the same time
// cannot take the same one. Storing fd + 1 keeps descriptor 0 apart from a free slot: standard
// input is held as 1.
int RegisterRead(int fd) {
    for (size_t i = 0; i < kReadSlots; ++i) {
        int expected = 0;
        if (gReading[i].compare_exchange_strong(expected, fd + 1)) return static_cast<int>(i);
    }
    return -1;  // more captures open at once than slots: that one cannot be stopped early
}

}  // namespace

std::string Errno(int error) { return std::strerror(error != 0 ? error : EIO); }

bool ReadingStopped() { return gStopped.load(); }

Input::Input(int fd, bool owned) : mFd(fd), mOwned(owned) {
    struct stat info{};
    // A regular file whose offset is already past 0 counts as not seekable, since going back to 0
    // would hand out bytes that were consumed before this input existed.
    mSeekable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && lseek(fd, 0, SEEK_CUR) == 0;
    mSlot = RegisterRead(fd);
}

Input::~Input() {
    // The slot is given up before the close; the other way round, StopReading could put /dev/null
    // over a number already closed or reused.
    if (mSlot >= 0) gReading[mSlot].store(0);
    if (mOwned) close(mFd);
}

ssize_t Input::Read(char* buffer, size_t size) {
    // Bytes put back are served alone, so a call may return fewer than asked although the
    // descriptor has more.
    if (mPrefixAt < mPrefix.size()) {
        const size_t count = std::min(size, mPrefix.size() - mPrefixAt);
        std::memcpy(buffer, mPrefix.data() + mPrefixAt, count);
        mPrefixAt += count;
        return static_cast<ssize_t>(count);
    }
    for (;;) {
        // Checked again after each EINTR: a read broken off by the signal that stops reading then
        // ends as end of input instead of starting over.
        if (gStopped.load()) return 0;
        const ssize_t count = read(mFd, buffer, size);
        if (count >= 0 || errno != EINTR) return count;
    }
}

std::string Input::Peek(size_t size) {
    std::string head(size, '\0');
    size_t have = 0;
    // One read of a pipe may give only a part, so this goes on until size bytes, the end or an
    // error; a short input gives a short head.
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

bool Input::Rewind() { return mSeekable && lseek(mFd, 0, SEEK_SET) == 0; }

int64_t Input::Seek(int64_t offset, int whence) { return lseek(mFd, offset, whence); }

std::unique_ptr<Input> Spooled(Input& input, std::string& error) {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/vel_logcat_zip_XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot keep the zip from the pipe in a temporary file: " + Errno(errno);
        return nullptr;
    }
    // The open descriptor keeps the data alive, so the file goes away with its last close, on
    // failures too.
    unlink(path.c_str());
    if (fd <= STDERR_FILENO) {
        // Standard output closed: the copy must not take its number, or the output lands in it.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        // Kept because close may overwrite errno.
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
        // Tested before the block is written, so the temporary file never grows past the limit.
        if (total > kMaxSpooledZipBytes) {
            error = "a zip on a pipe is read up to " + std::to_string(kMaxSpooledZipBytes >> 30) +
                    " GiB; this one is larger: read it from a file";
            return nullptr;
        }
        // A write may take only part of the block: of 262144 bytes with 200000 written, the next
        // pass offers the remaining 62144.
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
    // Writing left the offset at the end of the copy.
    if (!spool->Rewind()) {
        error = "cannot read the zip's temporary file: " + Errno(errno);
        return nullptr;
    }
    return spool;
}

void StopReading() {
    // Set before any descriptor is swapped, and effective even if /dev/null cannot be opened.
    gStopped.store(true);
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0) return;
    for (std::atomic<int>& slot : gReading) {
        const int fd = slot.load() - 1;
        // The number stays open and owned by its Input, whose later reads find end of file and
        // whose destructor closes it as usual.
        if (fd >= 0) dup2(nothing, fd);
    }
    close(nothing);
}

}  // namespace vel::logcat
