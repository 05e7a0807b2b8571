// The timeline printer: a line per event that a reader follows the run by.

#include "TimelinePrinter.h"

#include <cstdio>

namespace vel::timeline {

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte there starts none.
size_t Utf8Length(const std::string& text, size_t at) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and fail the range
    // tests below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    // Bytes 0x80 to 0xbf only continue a sequence, 0xc0 and 0xc1 could only start overlong forms,
    // and leads above 0xf4 lie past the last code point, so all of these give 0.
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4;
    else return 0;
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (at + length > text.size()) return 0;
    // Each following byte must have the form 10xxxxxx: c3 a9 gives 2, while c3 28 gives 0.
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
    return length;
}

}  // namespace

std::string Printable(const std::string& text) {
    std::string out;
    // The loop has no step of its own because each branch advances by what it consumed. A newline
    // comes out as \x0a, which keeps a message on one output line.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t length = c >= 0x80 ? Utf8Length(text, i) : 0;
        if (length > 0) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
        out += escaped;
        // Skips just the one byte, so those after a bad lead are judged on their own and readable
        // text there survives.
        ++i;
    }
    return out;
}


std::string FormatVirtualTime(TimeUs us) {
    char text[40];
    const long long seconds = static_cast<long long>(us / 1000000);
    const long long micros = static_cast<long long>(us % 1000000);
    // Whole milliseconds get three decimals, anything finer six: 1500000 gives 1.500s and 1500250
    // gives 1.500250s.
    if (micros % 1000 == 0) std::snprintf(text, sizeof(text), "%lld.%03llds", seconds, micros / 1000);
    else std::snprintf(text, sizeof(text), "%lld.%06llds", seconds, micros);
    return text;
}

char PriorityLetter(int priority) {
    constexpr char kLetters[] = "VDIWEF";  // Android priorities 2 (verbose) to 7 (fatal)
    constexpr int kVerbose = 2, kFatal = 7;
    // The range test keeps the index inside the six letters: 5 becomes index 3, 'W', and 8 gives
    // '?'.
    return priority >= kVerbose && priority <= kFatal ? kLetters[priority - kVerbose] : '?';
}

TimelinePrinter::TimelinePrinter(std::ostream& out, TimelineOptions options) : mOut(out), mOptions(std::move(options)) {
    // Print calls formatTime without testing it, so it has to be set here.
    if (!mOptions.formatTime) mOptions.formatTime = FormatVirtualTime;
}

void TimelinePrinter::Print(const Event& event, uint32_t line, const std::string& text) {
    char prefix[64];
    const std::string time = mOptions.formatTime(event.at);
    // snprintf returns the length it wanted, which can exceed the buffer; hence the checks on used
    // before each append.
    int used = std::snprintf(prefix, sizeof(prefix), "[%10s] ", time.c_str());
    if (mOptions.showProcess && used >= 0 && static_cast<size_t>(used) < sizeof(prefix))
        used += std::snprintf(prefix + used, sizeof(prefix) - static_cast<size_t>(used), "%6u ", event.process);
    if (used >= 0 && static_cast<size_t>(used) < sizeof(prefix)) {
        if (line > 0) std::snprintf(prefix + used, sizeof(prefix) - static_cast<size_t>(used), "%4u | ", line);
        else std::snprintf(prefix + used, sizeof(prefix) - static_cast<size_t>(used), "     | ");
    }
    mOut << prefix << Printable(text) << '\n';
}

void TimelinePrinter::OnEvent(const Event& event) {
    switch (event.type) {
        case EventType::Command:
            Print(event, event.line, event.text + event.detail);
            break;
        case EventType::Expectation:
            Print(event, event.line, event.text + (event.passed ? " ... ok" : " ... FAILED: " + event.detail));
            break;
        case EventType::ServiceCall:
            Print(event, 0, "  call " + event.text);
            break;
        case EventType::Log:
            Print(event, mOptions.numberLogLines ? event.line : 0, std::string("  log  ") + PriorityLetter(event.priority) + " " + event.tag + ": " + event.text);
            break;
        default:
            break;
    }
}

// Lines were already written as their events arrived, so only the flush is left.
void TimelinePrinter::Finish(TimeUs) { mOut.flush(); }

}  // namespace vel::timeline
