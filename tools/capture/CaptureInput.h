// What every capture source reads from: a descriptor (a file, a pipe, standard input) whose first
// bytes, taken to tell the format, are handed out again; the registry through which StopReading
// ends every read at once; and the copy of a zip from a pipe into a temporary file. For the
// sources behind OpenCapture only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vel::logcat {

// The block a source reads its input by, and libarchive is fed by.
constexpr size_t kArchiveBlock = 256 * 1024;

// The system's text for an error number; an error number of 0 reads as EIO.
std::string Errno(int error);
// True once StopReading was called: every read ends from then on as if its input had.
bool ReadingStopped();

// A descriptor with the bytes already taken to tell the format put back in front of it. A regular
// file read from its start is rewound instead, so that a zip can be read twice (once to find its
// main entry). Standard input already read past its start (a second "-") is read on as a stream.
// While it is open, StopReading can end its reads (up to a few dozen inputs at once).
class Input {
  public:
    // owned: the descriptor is closed with the input.
    Input(int fd, bool owned);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // As read(2), the bytes put back first; 0 once StopReading was called.
    ssize_t Read(char* buffer, size_t size);
    // Reads the first bytes to tell the format, then puts them back. A read error is left for the
    // first real read to report.
    std::string Peek(size_t size);

    bool Seekable() const { return mSeekable; }
    int Fd() const { return mFd; }
    bool Rewind();
    int64_t Seek(int64_t offset, int whence);

  private:
    int mFd;
    bool mOwned;
    bool mSeekable = false;
    std::string mPrefix;
    size_t mPrefixAt = 0;
    int mSlot = -1;
};

// A zip from a pipe, kept in an unlinked temporary file (in TMPDIR, else /tmp) so that it is read
// from its central directory like a zip on disk. Null with error set when it cannot be kept.
std::unique_ptr<Input> Spooled(Input& input, std::string& error);

}  // namespace vel::logcat
