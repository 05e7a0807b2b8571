// Where a capture's bytes come from: a plain file, a device or standard input; compressed with
// gzip, xz or bzip2; a bugreport zip; in UTF-8 or UTF-16. Every source streams: it hands out
// blocks of UTF-8 text and never holds the whole capture.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vel::logcat {

// What held the capture's text, for the report and for the line scanner (a bugreport's text
// holds the system log as one section among many).
enum class CaptureFormat { Text, Gzip, Zip, Xz, Bzip2 };

// How the text was encoded before it was converted to UTF-8 (UTF-8 text passes unchanged).
enum class CaptureEncoding { Utf8, Utf16Le, Utf16Be };

// "gzip", "xz", "bzip2", "bugreport zip", "text".
const char* FormatName(CaptureFormat format);
// "UTF-8", "UTF-16LE", "UTF-16BE".
const char* EncodingName(CaptureEncoding encoding);

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to size bytes into buffer: the count, 0 at the end, -1 on a read error (see Error()).
    virtual ssize_t Read(char* buffer, size_t size) = 0;
    const std::string& Error() const { return mError; }
    CaptureFormat Format() const { return mFormat; }
    CaptureEncoding Encoding() const { return mEncoding; }
    // The zip entry being read, empty for other formats.
    const std::string& Entry() const { return mEntry; }
    // A capture of several logs read one after another in time order (a bugreport zip: the
    // persisted logs it carries, oldest first, then its own text) moves to the next after the end
    // of one. False after the last, or on an error (then Error() says why).
    virtual bool NextPart() { return false; }
    // True for the capture's own text (the only part of every other capture), false for a
    // persisted log read before it; lines of those are named by their entry.
    virtual bool MainPart() const { return true; }
    // The Perfetto traces a bugreport zip carries beside its text, read only when asked for (see
    // CaptureOptions::entry): their log lines are mostly the text's own again.
    const std::vector<std::string>& TraceEntries() const { return mTraceEntries; }
    // After the capture's own text: stands at the index-th of TraceEntries to read it beside the
    // text. False when the capture reads no trace beside its text (any but a bugreport zip read
    // whole, and one asked for a single entry), or on an error (then Error() says why).
    virtual bool OpenTrace(size_t index) {
        (void)index;
        return false;
    }

  protected:
    std::string mError;
    CaptureFormat mFormat = CaptureFormat::Text;
    CaptureEncoding mEncoding = CaptureEncoding::Utf8;
    std::string mEntry;
    std::vector<std::string> mTraceEntries;
};

// A source's first bytes, read to tell what it holds (a text's encoding, a trace's first packet),
// handed out again before the rest of it. The rest is borrowed, or owned when handed over.
class PrefixedSource : public ByteSource {
  public:
    PrefixedSource(std::string head, ByteSource& rest);
    PrefixedSource(std::string head, std::unique_ptr<ByteSource> rest);
    ssize_t Read(char* buffer, size_t size) override;

  private:
    std::unique_ptr<ByteSource> mOwned;
    ByteSource& mRest;
    std::string mHead;
    size_t mAt = 0;
};

struct CaptureOptions {
    // Text bytes (after decompression and conversion) after which reading stops with an error;
    // 0 reads to the end, however long (a device node such as /dev/zero never ends).
    uint64_t maxBytes = 0;
    // For a zip: the one entry to read (a Perfetto trace it carries, say), instead of its
    // bugreport text and persisted logs.
    std::string entry;
};

// Where a bugreport zip keeps the Perfetto traces recorded on the device.
constexpr char kPerfettoTraceFolder[] = "FS/data/misc/perfetto-traces/";

// The most a zip read from a pipe may hold: it is kept in a temporary file, so that its entries are
// chosen from its central directory exactly as for a zip on disk.
constexpr uint64_t kMaxSpooledZipBytes = uint64_t{4} << 30;
// The most of main_entry.txt that is read: it holds one entry name.
constexpr size_t kMainEntryNameMax = 4096;

// Opens a capture: "-" is standard input; a directory is refused; a FIFO without a writer reads
// as empty instead of waiting for one. The format and the encoding are told from the first bytes,
// not from the name. On failure returns null and sets error to a sentence without the capture's
// name.
std::unique_ptr<ByteSource> OpenCapture(const std::string& path, std::string& error,
                                        const CaptureOptions& options = {});

// The same from a descriptor already open (a fuzzer's memory file); takes ownership of fd.
std::unique_ptr<ByteSource> OpenCaptureDescriptor(int fd, std::string& error, const CaptureOptions& options = {});

// Ends every capture being read, and every one opened later, as if its input had ended there: a
// read waiting on a pipe returns at once. Safe to call from a signal handler (it only replaces the
// descriptors being read by /dev/null), so that an interrupted live read still ends in a summary.
void StopReading();

}  // namespace vel::logcat
