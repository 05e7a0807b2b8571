// A plain reader of a capture's lines, for comparing the line scanner with: the whole text in
// memory, cut at its line end the way getline does, and a bugreport's sections applied one line
// at a time. No blocks, no search, no state beyond the line at hand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "LineScanner.h"

namespace vel::logcat::reference {

struct Line {
    uint64_t number;
    std::string_view text;
    bool overlong;  // longer than the longest line read
    bool kept;      // not a section marker, not outside a bugreport's system log
};

struct Lines {
    std::vector<Line> complete;  // every line with its line end
    uint64_t total = 0;          // with the last one without a line end
    bool cut = false;            // the last line has no line end and is not too long
    bool lastOverlong = false;   // the last line has no line end and is too long
};

inline bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

inline Lines Read(std::string_view data, size_t maxLine) {
    // The line end: LF unless a lone CR (a CR run followed by anything but LF) comes first.
    char separator = '\n';
    for (size_t at = 0; at < data.size(); ++at) {
        if (data[at] == '\n') break;
        if (data[at] == '\r') {
            size_t after = at;
            while (after < data.size() && data[after] == '\r') ++after;
            if (after < data.size() && data[after] != '\n') separator = '\r';
            break;
        }
    }
    Lines lines;
    bool first = true, bugreport = false, inSystemLog = false;
    size_t start = 0;
    for (;;) {
        const size_t end = data.find(separator, start);
        if (end == std::string_view::npos) {
            if (start < data.size()) {
                ++lines.total;
                (data.size() - start > maxLine ? lines.lastOverlong : lines.cut) = true;
            }
            return lines;
        }
        std::string_view text = data.substr(start, end - start);
        start = end + 1;
        if (separator == '\n')
            for (int i = 0; i < 2 && !text.empty() && text.back() == '\r'; ++i) text.remove_suffix(1);
        Line line{++lines.total, text, text.size() > maxLine, false};
        if (!line.overlong) {
            if (first && !text.empty()) {
                first = false;
                bugreport = StartsWith(text, "========================================================") ||
                            StartsWith(text, "== dumpstate: ");
            }
            if (StartsWith(text, kSystemLogSection)) {
                bugreport = inSystemLog = true;
            } else if (bugreport && StartsWith(text, "------ ")) {
                inSystemLog = false;
            } else {
                line.kept = !bugreport || inSystemLog;
            }
        } else {
            first = false;
        }
        lines.complete.push_back(line);
    }
}

// Hands the bytes out in pieces of the sizes given (taken in turn), as a pipe does.
class PieceSource : public ByteSource {
  public:
    PieceSource(std::string_view data, std::vector<size_t> pieces) : mData(data), mPieces(std::move(pieces)) {}
    ssize_t Read(char* buffer, size_t size) override {
        const size_t piece = mPieces.empty() ? size : std::max<size_t>(1, mPieces[mTurn++ % mPieces.size()]);
        const size_t count = std::min({size, piece, mData.size() - mAt});
        std::memcpy(buffer, mData.data() + mAt, count);
        mAt += count;
        return static_cast<ssize_t>(count);
    }

  private:
    std::string_view mData;
    std::vector<size_t> mPieces;
    size_t mTurn = 0;
    size_t mAt = 0;
};

// Asks for every line from a line with the needle that ends in '+' to the next line that ends in
// '-', so that the scanner's search and its line-by-line reading take turns anywhere.
inline bool Toggle(bool wanting, std::string_view text, std::string_view needle) {
    if (!wanting) return !text.empty() && text.back() == '+' && text.find(needle) != std::string_view::npos;
    return text.empty() || text.back() != '-';
}

class Recorder : public LineConsumer {
  public:
    explicit Recorder(std::string_view needle) : mNeedle(needle) {}
    void OnLine(uint64_t number, std::string_view text) override {
        lines.emplace_back(number, std::string(text));
        mWanting = Toggle(mWanting, text, mNeedle);
    }
    bool WantsEveryLine() const override { return mWanting; }
    std::vector<std::pair<uint64_t, std::string>> lines;

  private:
    std::string_view mNeedle;
    bool mWanting = false;
};

inline std::string Shown(std::string_view text) {
    std::string shown;
    for (char c : text.substr(0, 60)) {
        if (c >= 0x20 && c < 0x7f) {
            shown += c;
        } else {
            static const char kHex[] = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[(c >> 4) & 0xf];
            shown += kHex[c & 0xf];
        }
    }
    return text.size() > 60 ? shown + "... (" + std::to_string(text.size()) + " bytes)" : shown;
}

// Scans `source` (which hands out `data`) and compares what it hands on and counts with the plain
// reader: empty when they agree, else the first difference.
inline std::string Difference(ByteSource& source, std::string_view data, std::string_view needle,
                              const ScanSizes& sizes) {
    Recorder recorder(needle);
    ScanCounts counts;
    if (!ScanLines(source, needle, recorder, counts, sizes)) return "the read failed: " + source.Error();
    const Lines plain = Read(data, sizes.maxLineBytes);
    std::vector<std::pair<uint64_t, std::string_view>> expected;
    bool wanting = false;
    uint64_t overlongAtLeast = plain.lastOverlong ? 1 : 0, overlongAtMost = overlongAtLeast;
    for (const Line& line : plain.complete) {
        const bool tagged = line.text.find(needle) != std::string_view::npos;
        if (line.overlong) {
            // A long line of another tag may be skipped as any line is; one the scanner looks at is counted.
            ++overlongAtMost;
            if (wanting || tagged) ++overlongAtLeast;
            continue;
        }
        if (!line.kept || !(wanting || tagged || StartsWith(line.text, kBufferBanner))) continue;
        expected.emplace_back(line.number, line.text);
        wanting = Toggle(wanting, line.text, needle);
    }
    const size_t common = std::min(expected.size(), recorder.lines.size());
    for (size_t i = 0; i < common; ++i) {
        if (expected[i].first != recorder.lines[i].first || expected[i].second != recorder.lines[i].second)
            return "line handed on #" + std::to_string(i + 1) + ": expected " + std::to_string(expected[i].first) +
                   " \"" + Shown(expected[i].second) + "\", got " + std::to_string(recorder.lines[i].first) + " \"" +
                   Shown(recorder.lines[i].second) + "\"";
    }
    if (expected.size() != recorder.lines.size())
        return std::to_string(recorder.lines.size()) + " lines handed on, expected " + std::to_string(expected.size()) +
               (common < expected.size() ? ", the first missing is " + std::to_string(expected[common].first) +
                                                   " \"" + Shown(expected[common].second) + "\""
                                         : ", the first extra is " + std::to_string(recorder.lines[common].first));
    if (counts.lines != plain.total)
        return std::to_string(counts.lines) + " lines counted, expected " + std::to_string(plain.total);
    if (counts.cut != (plain.cut ? 1u : 0u)) return "cut " + std::to_string(counts.cut) + ", expected " + (plain.cut ? "1" : "0");
    if (counts.overlong < overlongAtLeast || counts.overlong > overlongAtMost)
        return std::to_string(counts.overlong) + " lines counted too long, expected " +
               std::to_string(overlongAtLeast) + " to " + std::to_string(overlongAtMost);
    return "";
}

}  // namespace vel::logcat::reference
