// Writes library_rules.py, the controller's rules as the plotter draws by them (the hint ids, the
// policy's frame-rate bands, the log tag), from the library's own header, so that the plotter
// keeps no copy of them. The build runs it; the plotter imports what it writes.
//
//   vel_plot_rules OUT    writes OUT; exit status 0, or 1 with a message when OUT cannot be written

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "PolicyRules.h"

namespace {

// A float as Python reads it back to the same value: nine significant digits, and a decimal point
// so that it stays a float.
std::string PythonFloat(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    std::string out = text;
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// A Python string literal of text, which holds printable ASCII only.
std::string PythonString(const char* text) {
    std::string out = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '"') out += '\\';
        out += *c;
    }
    return out + "\"";
}

std::string Hex(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string Range(const vel::rules::FpsRange& range) {
    return "(" + PythonFloat(range.min) + ", " + PythonFloat(range.max) + ")";
}

std::string Module() {
    using namespace vel::rules;
    static_assert(kHintLowFps > 0 && kHintUhdHighFps > 0, "hint ids print as positive hexadecimal");
    return "\"\"\"The controller's rules as the plotter draws by them, written by the build from the library's\n"
           "perf/PolicyRules.h (tools/plot/WriteRules.cpp): edit that header, not this file.\"\"\"\n"
           "\n"
           "# The hints the policy applies.\n"
           "HINT_LOW = " + Hex(kHintLowFps) + "\n"
           "HINT_UHD_HIGH = " + Hex(kHintUhdHighFps) + "\n"
           "# The total frame rate's bands of those hints, both ends included.\n"
           "LOW_RANGE = " + Range(kLowFrameRate) + "\n"
           "HIGH_RANGE = " + Range(kUhdFrameRate) + "\n"
           "# The tag of the controller's log lines.\n"
           "CONTROLLER_TAG = " + PythonString(kLogTag) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vel_plot_rules OUT\n");
        return 1;
    }
    const std::string text = Module();
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::fprintf(stderr, "vel_plot_rules: cannot write %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "vel_plot_rules: cannot write %s\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
