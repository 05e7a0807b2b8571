// Names and number formats every writer of the model uses.

#include "Event.h"

#include <cinttypes>
#include <cstdio>

namespace vel::timeline {

// Stateless formatters that return a fresh string or, for kinds, a literal; hint names build on
// the hex form. The cast prints a negative value as its 64-bit pattern, so -1 becomes
// 0xffffffffffffffff.
std::string Hex(int64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%#" PRIx64, static_cast<uint64_t>(value));
    return text;
}

std::string HintName(int64_t hint) {
    if (hint == kHintLowFps) return Hex(hint) + " low frame rate";
    if (hint == kHintUhdHighFps) return Hex(hint) + " 2160p high frame rate";
    return Hex(hint);
}

const char* KindName(uint32_t kind) {
    switch (kind) {
        case 0:
            return "Other";
        case 1:
            return "Decoder";
        case 2:
            return "Encoder";
        default:
            return "Unknown";
    }
}

std::string Seconds(TimeUs us) {
    char text[40];
    // Dividing as a double keeps the fraction: 1500000 gives 1.500000s.
    std::snprintf(text, sizeof(text), "%.6fs", static_cast<double>(us) / 1e6);
    return text;
}

}  // namespace vel::timeline
