// Where a capture's bytes come from: a plain file or standard input, or a gzip file or a bugreport
// zip read through libarchive. Every source streams: it hands out blocks and never holds the whole
// capture.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vel::logcat {

// What the capture turned out to be, for the report and for the line scanner (a bugreport's text
// holds the system log as one section among many).
enum class CaptureFormat { Text, Gzip, Zip };

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to size bytes into buffer: the count, 0 at the end, -1 on a read error (see Error()).
    virtual ssize_t Read(char* buffer, size_t size) = 0;
    const std::string& Error() const { return mError; }
    CaptureFormat Format() const { return mFormat; }
    // The zip entry being read, empty for other formats.
    const std::string& Entry() const { return mEntry; }

  protected:
    std::string mError;
    CaptureFormat mFormat = CaptureFormat::Text;
    std::string mEntry;
};

// Opens a capture: "-" is standard input; a directory is refused; a FIFO without a writer reads
// as empty instead of waiting for one. The format is told from the first bytes (gzip and zip
// magic), not from the name. On failure returns null and sets error to a sentence without the
// capture's name.
std::unique_ptr<ByteSource> OpenCapture(const std::string& path, std::string& error);

// Ends every capture being read, and every one opened later, as if its input had ended there: a
// read waiting on a pipe returns at once. Safe to call from a signal handler (it only replaces the
// descriptors being read by /dev/null), so that an interrupted live read still ends in a summary.
void StopReading();

}  // namespace vel::logcat
