#include "OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vel::cli {

namespace {

constexpr size_t kBlockBytes = 64 * 1024;
constexpr char kDevNull[] = "/dev/null";
// Room for the ".NAME." prefix and the six letters mkstemp replaces within a name's 255 bytes.
constexpr size_t kTemporaryNameMax = 200;

// The temporary files being written, for the signal handler: a fixed table it can walk without
// taking a lock or allocating. A slot is claimed, its path written, and only then shown to the
// handler.
constexpr size_t kSlots = 8;
char gPaths[kSlots][PATH_MAX];
std::atomic<bool> gClaimed[kSlots];
std::atomic<bool> gShown[kSlots];

int Publish(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (size_t i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (gClaimed[i].compare_exchange_strong(expected, true)) {
            std::memcpy(gPaths[i], path.c_str(), path.size() + 1);
            gShown[i].store(true);
            return static_cast<int>(i);
        }
    }
    return -1;  // more outputs at once than slots: a signal may leave that one behind
}

void Withdraw(int slot) {
    if (slot < 0) return;
    gShown[static_cast<size_t>(slot)].store(false);
    gClaimed[static_cast<size_t>(slot)].store(false);
}

extern "C" void RemoveTemporaries(int signal) {
    for (size_t i = 0; i < kSlots; ++i)
        if (gShown[i].load()) unlink(gPaths[i]);
    // Ends as the signal would have ended the program, so a parent sees the same status.
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    const std::string folder = Folder(path);
    if (realpath(folder.c_str(), resolved) != nullptr) return std::string(resolved) + (resolved[1] ? "/" : "") + Name(path);
    return path;
}

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return nullptr;
}

// A descriptor the output may keep: never 0, 1 or 2. With standard output closed, the next file
// opened would take its number, and whatever the tool prints would land in the output.
int AboveStandardStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

bool IsDevNull(const struct stat& info) {
    struct stat null{};
    return S_ISCHR(info.st_mode) && stat(kDevNull, &null) == 0 && null.st_rdev == info.st_rdev;
}

}  // namespace

// Writes to the descriptor with write(2) a block at a time, keeping the first failure; after it,
// nothing more is written and the stream fails.
class OutputFile::Buffer : public std::streambuf {
  public:
    explicit Buffer(int fd) : mFd(fd), mBlock(kBlockBytes) { setp(mBlock.data(), mBlock.data() + mBlock.size()); }
    // 0 while every byte so far reached the descriptor, else the errno of the first failure.
    int Flush() {
        const char* next = pbase();
        while (mError == 0 && next < pptr()) {
            const ssize_t wrote = write(mFd, next, static_cast<size_t>(pptr() - next));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) mError = wrote < 0 ? errno : EIO;
            else next += wrote;
        }
        setp(mBlock.data(), mBlock.data() + mBlock.size());
        return mError;
    }

  protected:
    int_type overflow(int_type c) override {
        if (Flush() != 0) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return Flush() == 0 ? 0 : -1; }

  private:
    int mFd;
    std::vector<char> mBlock;
    int mError = 0;
};

OutputFile::OutputFile() : mStream(nullptr) {}

OutputFile::~OutputFile() { Abandon(); }

std::string OutputFile::Why(const std::string& doing, int error) const {
    return "cannot write the " + mWhat + ": " + doing + std::strerror(error != 0 ? error : EIO);
}

std::string OutputProblem(const std::string& path, const char* what, bool specialAllowed) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return {};
    const std::string prefix = std::string("cannot write the ") + what + ": ";
    if (S_ISDIR(info.st_mode)) return prefix + std::strerror(EISDIR);
    if (S_ISREG(info.st_mode) || IsDevNull(info) || specialAllowed) return {};
    const char* kind = KindOf(info.st_mode);
    return prefix + "it is " + (kind != nullptr ? kind : "not a regular file") +
           ", which may wait for a reader for ever (--special-output writes to it anyway)";
}

std::string OutputFile::Open(const std::string& path, const char* what, bool specialAllowed) {
    Abandon();
    mWhat = what;
    mTarget = ResolvedPath(path);
    if (std::string why = OutputProblem(path, what, specialAllowed); !why.empty()) return why;
    struct stat info{};
    const bool exists = stat(mTarget.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        // Written in place: /dev/null, or a FIFO or device the command was told to write.
        mFd = AboveStandardStreams(open(mTarget.c_str(), O_WRONLY | O_CLOEXEC));
        if (mFd < 0) return Why("", errno);
    } else {
        struct stat link{};
        if (!exists && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return "cannot write the " + mWhat + ": it is a link to a missing file";
        std::string name = Name(mTarget);
        if (name.size() > kTemporaryNameMax) name.resize(kTemporaryNameMax);
        std::string temporary = Folder(mTarget) + "/." + name + ".XXXXXX";
        // A file the user may not write is not replaced behind its back by a rename.
        if (exists && access(mTarget.c_str(), W_OK) != 0) return Why("", errno);
        mFd = mkostemp(temporary.data(), O_CLOEXEC);
        if (mFd < 0) return Why(errno == EACCES ? "a temporary file cannot be made in its folder: " : "", errno);
        mFd = AboveStandardStreams(mFd);
        if (mFd < 0) {
            const int error = errno;
            unlink(temporary.c_str());
            return Why("", error);
        }
        mTemporary = temporary;
        mSlot = Publish(mTemporary);
        if (exists) {
            mMode = info.st_mode & 07777;
            // Keeps the old file's group (and owner, for root); refused for others, which is no harm.
            if (fchown(mFd, info.st_uid, info.st_gid) != 0) (void)!fchown(mFd, static_cast<uid_t>(-1), info.st_gid);
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            mMode = 0666 & ~mask;
        }
    }
    mBuffer = std::make_unique<Buffer>(mFd);
    mStream.rdbuf(mBuffer.get());
    mStream.clear();
    return {};
}

std::string OutputFile::Commit() {
    if (mFd < 0) return {};
    std::string why;
    if (const int error = mBuffer->Flush(); error != 0) why = Why("", error);
    else if (!mStream) why = Why("", EIO);
    if (why.empty() && !mTemporary.empty() && fchmod(mFd, mMode) != 0) why = Why("", errno);
    const int fd = mFd;
    mFd = -1;
    if (close(fd) != 0 && why.empty()) why = Why("", errno);
    if (why.empty() && !mTemporary.empty() && rename(mTemporary.c_str(), mTarget.c_str()) != 0)
        why = Why("cannot put it in place: ", errno);
    if (why.empty()) {
        Withdraw(mSlot);
        mSlot = -1;
        mTemporary.clear();
    }
    mStream.rdbuf(nullptr);
    Abandon();
    return why;
}

void OutputFile::Abandon() {
    if (mFd >= 0) {
        close(mFd);
        mFd = -1;
    }
    if (!mTemporary.empty()) {
        unlink(mTemporary.c_str());
        mTemporary.clear();
    }
    Withdraw(mSlot);
    mSlot = -1;
    mStream.rdbuf(nullptr);
    mStream.setstate(std::ios::badbit);
    mBuffer.reset();
}

void GuardOutputs(std::initializer_list<int> signals) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = RemoveTemporaries;
    sigemptyset(&action.sa_mask);
    for (int signal : signals) sigaction(signal, &action, nullptr);
}

}  // namespace vel::cli
