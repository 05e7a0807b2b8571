// Splits a capture into lines in one pass, a large block at a time, and hands on only the lines
// that matter: those holding the library's tag, the buffer banners ("--------- beginning of ..."),
// and while the consumer asks for it, every line. Lines are counted so that each one handed on
// carries its number in the capture.
//
// Line ends: LF, CR LF and CR CR LF (an old adb shell through a pty writes the last); a capture
// whose first line end is a lone CR is split at CR instead. A last line without its line end was
// cut while being written: it is counted as cut and not handed on.
#pragma once

#include <cstdint>
#include <string_view>

#include "CaptureSource.h"

namespace vel::logcat {

// Lines longer than this are cut off: counted once, never handed on.
constexpr size_t kMaxLineBytes = 1024 * 1024;
// What one read asks the source for.
constexpr size_t kBlockBytes = 1024 * 1024;

// The sizes the scanner works with; a test makes them small to reach every boundary.
struct ScanSizes {
    size_t blockBytes = kBlockBytes;
    size_t maxLineBytes = kMaxLineBytes;
};

struct ScanCounts {
    uint64_t lines = 0;         // every line, the cut last one too
    // Lines longer than the longest line read, dropped unread: each one the scanner looked at (one
    // under the tag, any while every line is wanted, one longer than its buffer). A long line of
    // another tag that fits the buffer is skipped like any other line.
    uint64_t overlong = 0;
    uint64_t cut = 0;           // 1 when the last line has no line end (it is not handed on)
    uint64_t otherSections = 0; // bugreport lines outside its system log (0 for a plain log)
    bool bugreport = false;     // the text is a bugreport: only its system-log sections are read
    bool crLineEnds = false;    // lines end with a lone CR
    int bugreportYear = 0;      // the year of the bugreport's own header, 0 when not known
};

class LineConsumer {
  public:
    virtual ~LineConsumer() = default;
    // A complete line without its line end. The view is valid during the call only.
    virtual void OnLine(uint64_t number, std::string_view text) = 0;
    // True while every line must be handed on (e.g. until a first line in a known layout was
    // found); checked before each line, so it may turn false or true at any point.
    virtual bool WantsEveryLine() const = 0;
};

// Reads source to its end. Returns false on a read error (source.Error() says why); the complete
// lines before it have been handed on.
bool ScanLines(ByteSource& source, std::string_view needle, LineConsumer& consumer, ScanCounts& counts,
               const ScanSizes& sizes = ScanSizes{});

// Number of `separator` bytes in [begin, end).
size_t CountByte(const char* begin, const char* end, char separator);

// The bugreport markers, for the scanner and for tests that build bugreports.
constexpr std::string_view kBufferBanner = "--------- beginning of ";
constexpr std::string_view kSystemLogSection = "------ SYSTEM LOG";

}  // namespace vel::logcat
