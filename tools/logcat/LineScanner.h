// Splits a capture into lines in one pass, a large block at a time, and hands on only the lines
// that matter: those holding the library's tag, and while the consumer asks for it, every line.
// Lines are counted so that each one handed on carries its number in the capture.
#pragma once

#include <cstdint>
#include <string_view>

#include "CaptureSource.h"

namespace vel::logcat {

// Lines longer than this are cut off: counted once, never handed on.
constexpr size_t kMaxLineBytes = 1024 * 1024;

struct ScanCounts {
    uint64_t lines = 0;         // every line, the last one counted even without its newline
    uint64_t overlong = 0;      // lines longer than kMaxLineBytes
    uint64_t otherSections = 0; // bugreport lines outside its system log (0 for a plain log)
    bool bugreport = false;     // the text is a bugreport: only its system-log section is read
    int bugreportYear = 0;      // the year of the bugreport's own header, 0 when not known
};

class LineConsumer {
  public:
    virtual ~LineConsumer() = default;
    // A complete line without its line end (CR LF or LF). The view is valid during the call only.
    virtual void OnLine(uint64_t number, std::string_view text) = 0;
    // True while every line must be handed on (e.g. until a first timestamp was found); checked
    // before each line, so it may turn false at any point.
    virtual bool WantsEveryLine() const = 0;
};

// Reads source to its end. Returns false on a read error (source.Error() says why); the lines
// before it have been handed on.
bool ScanLines(ByteSource& source, std::string_view needle, LineConsumer& consumer, ScanCounts& counts);

// Number of '\n' bytes in [begin, end).
size_t CountNewlines(const char* begin, const char* end);

}  // namespace vel::logcat
