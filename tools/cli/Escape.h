// The one escaper of the tools: every text that comes from an input (a scenario, a capture, a file
// name given on the command line) is shown with its unprintable bytes as \xHH, so that an input
// can neither write a control sequence to a terminal nor a line the tool did not write.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

#include "DescriptorOutput.h"

namespace vel::cli {

// The text with every byte that cannot be printed (control bytes, LF and CR among them, bytes that
// are not UTF-8) written as \xHH; printable ASCII and valid UTF-8 stay as they are.
std::string Printable(const std::string& text);

// A standard output where every line is written through Printable (the texts of a capture reach
// the output through several writers; escaping at the one place they all pass keeps each of them
// honest), to a descriptor, with the first failed write remembered for the exit status. A line
// end written by the tool ends a line; an LF inside a text must be escaped where it is printed.

class EscapedOutput : public std::streambuf {
  public:
    // Writes to fd; with flushLines, every complete line is written at once (a live reader),
    // otherwise in large blocks.
    EscapedOutput(int fd, bool flushLines) : mOut(fd), mFlushLines(flushLines) {}
    ~EscapedOutput() override { Close(); }
    EscapedOutput(const EscapedOutput&) = delete;
    EscapedOutput& operator=(const EscapedOutput&) = delete;

    void SetFlushLines(bool flushLines) { mFlushLines = flushLines; }
    // Writes what is held, a last line without its line end too.
    void Close();
    // The errno of the first failed write, 0 while every write succeeded.
    int Error() const { return mOut.Error(); }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;

  private:
    void EndLine();

    DescriptorOutput mOut;  // escaped complete lines, written in blocks
    bool mFlushLines;
    std::string mLine;  // the line being written, raw
};

}  // namespace vel::cli
