// libFuzzer entry for the line scanner: the first two bytes choose a small block size and longest
// line, the third how the bytes are handed out; the rest is the capture. What the scanner hands on
// and counts must be what a plain reader of the same bytes finds, line for line; any difference
// aborts with it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "LineScanner.h"
#include "ReferenceLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const vel::logcat::ScanSizes sizes{1 + data[0] % 32u, 1 + data[1] % 48u};
    std::vector<size_t> pieces;
    for (unsigned turn = data[2] % 4u, seed = data[2]; turn > 0; --turn, seed = seed * 31 + 7) pieces.push_back(1 + seed % 23);
    const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
    vel::logcat::reference::PieceSource source(text, pieces);
    const std::string difference = vel::logcat::reference::Difference(source, text, "NDL", sizes);
    if (!difference.empty()) {
        std::fprintf(stderr, "line scanner differs from the plain reader: %s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
