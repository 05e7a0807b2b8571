// Standard output of vel_logcat: every line is written with its unprintable bytes as \xHH (the
// texts of a capture reach the output through several writers; escaping at the one place they all
// pass keeps a capture from writing a control sequence or a line the tool did not write), to a
// descriptor, with the first failed write remembered for the exit status.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

namespace vel::logcat {

class EscapedOutput : public std::streambuf {
  public:
    // Writes to fd; with flushLines, every complete line is written at once (a live reader),
    // otherwise in large blocks.
    EscapedOutput(int fd, bool flushLines) : mFd(fd), mFlushLines(flushLines) {}
    ~EscapedOutput() override { Close(); }
    EscapedOutput(const EscapedOutput&) = delete;
    EscapedOutput& operator=(const EscapedOutput&) = delete;

    void SetFlushLines(bool flushLines) { mFlushLines = flushLines; }
    // Writes what is held, a last line without its line end too.
    void Close();
    // The errno of the first failed write, 0 while every write succeeded.
    int Error() const { return mError; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;

  private:
    void EndLine();
    void WriteOut();

    int mFd;
    bool mFlushLines;
    std::string mLine;     // the line being written, raw
    std::string mPending;  // escaped complete lines not yet written
    int mError = 0;
};

}  // namespace vel::logcat
