// The timeline printer: a line per event that a reader follows the run by.

#include "TimelinePrinter.h"

#include <cstdio>

#include "Escape.h"

namespace vel::timeline {

using cli::Printable;

// Whole seconds and the remainder below a second are formatted separately, in integers, so no
// rounding occurs: 1234567 gives 1 and 234567, shown as "1.234567s".
std::string FormatVirtualTime(TimeUs us) {
    char text[40];
    const long long seconds = static_cast<long long>(us / 1000000);
    const long long micros = static_cast<long long>(us % 1000000);
    // The zero padding keeps the fraction's place value: 50000 us leaves 50 ms, which must read
    // "0.050s", not "0.50s".
    if (micros % 1000 == 0) std::snprintf(text, sizeof(text), "%lld.%03llds", seconds, micros / 1000);
    else std::snprintf(text, sizeof(text), "%lld.%06llds", seconds, micros);
    return text;
}

// The range is checked before the array is indexed; priority 5 picks index 3, 'W'.
char PriorityLetter(int priority) {
    constexpr char kLetters[] = "VDIWEF";  // Android priorities 2 (verbose) to 7 (fatal)
    constexpr int kVerbose = 2, kFatal = 7;
    return priority >= kVerbose && priority <= kFatal ? kLetters[priority - kVerbose] : '?';
}

TimelinePrinter::TimelinePrinter(std::ostream& out, TimelineOptions options) : mOut(out), mOptions(std::move(options)) {
    // Calling an empty std::function throws, so the default is filled in here and Print can call
    // it unchecked.
    if (!mOptions.formatTime) mOptions.formatTime = FormatVirtualTime;
}

void TimelinePrinter::Print(const Event& event, uint32_t line, const std::string& text) {
    char prefix[64];
    const std::string time = mOptions.formatTime(event.at);
    // snprintf returns the length the full text would have had, or a negative number on error, so
    // used is checked against the buffer before each later append.
    int used = std::snprintf(prefix, sizeof(prefix), "[%10s] ", time.c_str());
    if (mOptions.showProcess && used >= 0 && static_cast<size_t>(used) < sizeof(prefix))
        used += std::snprintf(prefix + used, sizeof(prefix) - static_cast<size_t>(used), "%6u ", event.process);
    if (used >= 0 && static_cast<size_t>(used) < sizeof(prefix)) {
        // Both forms are seven characters wide, which keeps the text column aligned with or
        // without a line number.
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
            // The detail is appended only to a failed expectation.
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

void TimelinePrinter::Finish(TimeUs) { mOut.flush(); }

}  // namespace vel::timeline
