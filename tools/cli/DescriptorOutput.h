// Standard output (or any descriptor) as a stream buffer written through write(2), keeping the
// first failure: a long run's output must not vanish into a full disk unseen. After a failure the
// rest is dropped; SIGPIPE keeps its default action, so a closed pipe ends the program quietly, as
// grep does. The escaping output of Escape.h writes through one of these.
#pragma once

#include <streambuf>

namespace vel::cli {

class DescriptorOutput : public std::streambuf {
  public:
    explicit DescriptorOutput(int fd) : mFd(fd) { setp(mBuffer, mBuffer + sizeof(mBuffer)); }
    ~DescriptorOutput() override { Flush(); }
    DescriptorOutput(const DescriptorOutput&) = delete;
    DescriptorOutput& operator=(const DescriptorOutput&) = delete;

    // Writes what is held. 0 while everything written so far reached the descriptor, else the errno
    // of the first failure.
    int Flush();
    int Error() const { return mError; }

  protected:
    int_type overflow(int_type c) override;
    // A flush that fails leaves the stream good: the failure is Flush's and Error's to tell.
    int sync() override {
        Flush();
        return 0;
    }

  private:
    int mFd;
    char mBuffer[1 << 16];
    int mError = 0;
};

}  // namespace vel::cli
