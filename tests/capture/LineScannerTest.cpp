// The line scanner against a plain reader (ReferenceLines.h): small blocks swept over every offset
// a line end can take around a block's end, random texts of every line-end kind, and the real block
// size past several blocks through a file, a pipe on standard input and gzip.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CaptureReader.h"
#include "LineScanner.h"
#include "ReferenceLines.h"
#include "TempFolder.h"

namespace vel::logcat {
namespace {

constexpr std::string_view kNeedle = "NDL";

std::string Difference(std::string_view data, const ScanSizes& sizes, std::vector<size_t> pieces) {
    reference::PieceSource source(data, std::move(pieces));
    return reference::Difference(source, data, kNeedle, sizes);
}

const std::vector<std::vector<size_t>> kPieces = {{}, {1}, {3, 7, 2}};

// A line of `length` bytes: filler, with the needle at its end when it has room for it, and a
// '+' or '-' last now and then so that the consumer asks for every line at times.
std::string Line(size_t length, int variant) {
    std::string line(length, 'a' + static_cast<char>(variant % 5));
    if (length >= kNeedle.size() + 1 && variant % 3 != 0) line.replace(length - kNeedle.size() - 1, kNeedle.size(), kNeedle);
    if (length > 0 && variant % 4 == 1) line.back() = '+';
    if (length > 0 && variant % 4 == 3) line.back() = '-';
    return line;
}

const char* const kLineEnds[] = {"\n", "\r\n", "\r\r\n"};

TEST(LineScannerTest, AgreesWithAPlainReaderAtEveryOffsetAroundABlocksEnd) {
    for (size_t block = 1; block <= 9; ++block) {
        for (size_t maxLine : {size_t{3}, size_t{7}, size_t{12}}) {
            const ScanSizes sizes{block, maxLine};
            const size_t reach = 2 * (block + maxLine) + 6;
            for (size_t first = 0; first <= reach; ++first) {
                for (size_t second : {size_t{0}, size_t{1}, maxLine - 1, maxLine, maxLine + 1, maxLine + 2, maxLine + 3}) {
                    for (int end = 0; end < 3; ++end) {
                        const std::string text = Line(first, static_cast<int>(first)) + kLineEnds[end] +
                                                 Line(second, static_cast<int>(second + 1)) + kLineEnds[(end + 1) % 3] +
                                                 "NDL+" + kLineEnds[(end + 2) % 3] + Line(first % 5, 3) + "\n";
                        // The same lines ending in lone CRs, and the last line left without its end.
                        std::string lone = text;
                        for (char& c : lone)
                            if (c == '\n') c = '\r';
                        for (const std::string& data : {text, text.substr(0, text.size() - 1), lone}) {
                            for (const auto& pieces : kPieces) {
                                const std::string difference = Difference(data, sizes, pieces);
                                ASSERT_EQ(difference, "") << "block " << block << ", longest line " << maxLine
                                                          << ", lines of " << first << " and " << second
                                                          << " bytes, line end " << end << ", pieces " << pieces.size()
                                                          << ": \"" << reference::Shown(data) << "\"";
                            }
                        }
                    }
                }
            }
        }
    }
}

// Random texts of every shape a capture has: line ends mixed, CR runs, blank lines, bugreport
// headers and sections, buffer banners, lines just under and over the longest.
std::string RandomText(std::mt19937& random, size_t maxLine) {
    static const char* const kSpecial[] = {"--------- beginning of main",
                                           "------ SYSTEM LOG (logcat -v threadtime -d *:v) ------",
                                           "------ EVENT LOG (logcat -b events) ------",
                                           "========================================================",
                                           "== dumpstate: 2026-12-22 21:40:00",
                                           "",
                                           "------ NDL ------"};
    auto below = [&random](size_t n) { return static_cast<size_t>(random() % n); };
    std::string text;
    const size_t lines = below(20);
    const bool lone = below(4) == 0;
    for (size_t i = 0; i < lines; ++i) {
        if (below(3) == 0) {
            text += kSpecial[below(std::size(kSpecial))];
        } else {
            std::string line = Line(below(maxLine + 5), static_cast<int>(below(12)));
            if (below(6) == 0 && !line.empty()) line[below(line.size())] = '\r';
            text += line;
        }
        text += lone ? "\r" : kLineEnds[below(3)];
    }
    if (below(3) == 0) text += Line(below(maxLine + 4), static_cast<int>(below(12)));
    if (below(8) == 0) text += std::string(below(maxLine + 6), '\r');
    return text;
}

TEST(LineScannerTest, AgreesWithAPlainReaderOnRandomTexts) {
    std::mt19937 random(20261224);
    for (int round = 0; round < 20000; ++round) {
        const ScanSizes sizes{1 + random() % 17, 1 + random() % 24};
        const std::string data = RandomText(random, sizes.maxLineBytes);
        std::vector<size_t> pieces;
        for (size_t i = random() % 4; i > 0; --i) pieces.push_back(1 + random() % 40);
        const std::string difference = Difference(data, sizes, pieces);
        ASSERT_EQ(difference, "") << "round " << round << ", block " << sizes.blockBytes << ", longest line "
                                  << sizes.maxLineBytes << ": \"" << reference::Shown(data) << "\"";
    }
}

TEST(LineScannerTest, FindsSectionsAndBannersWhileSearching) {
    const std::string filler = "12-22 21:00:00.000  1  1 I Other: filler\n";
    const std::string plain = filler + filler + filler;
    struct Row {
        const char* name;
        std::string text;
        size_t handed;  // lines the plain reader hands on, so that a row cannot agree by handing none
    };
    const Row rows[] = {
        {"a system log further on, then the event log",
         plain + "------ SYSTEM LOG (logcat -v threadtime -d *:v) ------\n" + plain + "x NDL in the system log\n" +
                 "------ EVENT LOG (logcat -b events -d *:v) ------\n" + plain + "x NDL in the event log\n",
         1},
        {"a header, another section, then the system log",
         "========================================================\n" + plain +
                 "------ KERNEL LOG (dmesg) ------\nx NDL in the kernel log\n" + plain +
                 "------ SYSTEM LOG (logcat -d) ------\nx NDL read\n",
         1},
        {"section markers without their closing dashes",
         plain + "------ SYSTEM LOG\n" + plain + "x NDL in the system log\n------ EVENT LOG\n" + plain + "x NDL\n", 1},
        {"banners among lines", plain + "--------- beginning of main\n" + plain + "--------- beginning of system\n", 2},
        {"markers inside lines are text",
         plain + "a ------ SYSTEM LOG ------\n" + plain + "b --------- beginning of main\nNDL after\n", 1},
        {"dashes at a line's start that are no marker", plain + "------\n-------x\n" + plain + "NDL after\n", 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Difference(row.text, ScanSizes{}, {}), "") << row.name;
        for (size_t block : {size_t{1}, size_t{5}, size_t{64}}) {
            EXPECT_EQ(Difference(row.text, ScanSizes{block, 80}, {}), "") << row.name << ", block " << block;
        }
        reference::Recorder recorder(kNeedle);
        reference::PieceSource source(row.text, {});
        ScanCounts counts;
        ASSERT_TRUE(ScanLines(source, kNeedle, recorder, counts));
        EXPECT_EQ(recorder.lines.size(), row.handed) << row.name;
    }
}

// Past 8 MiB at the real sizes: lines of exactly the longest length whose line end falls a byte
// either side of a block's end or on it, with LF and CR LF, lines one and two bytes longer, and
// lines of 2 and 3 MiB. A file is read a block at a time, so its blocks end at multiples of it.
std::string LargeText() {
    struct Long {
        long lineEndAt;  // of the LF, from the block's end
        size_t extra;    // bytes over the longest line
        bool crlf;
    };
    const Long kLong[] = {{-1, 0, false}, {0, 0, false}, {1, 0, false}, {0, 0, true}, {-1, 0, true},
                          {1, 0, true},   {0, 1, false}, {-1, 1, false}, {0, 2, true}, {0, 1, true}};
    std::string text;
    size_t block = 2;
    for (const Long& line : kLong) {
        const size_t lineEnd = static_cast<size_t>(static_cast<long>(block * kBlockBytes) + line.lineEndAt);
        const size_t length = kMaxLineBytes + line.extra;
        const size_t start = lineEnd - length - (line.crlf ? 1 : 0);
        while (text.size() + 100 < start) text += "12-22 21:00:00.000  1  1 I Other: filler\n";
        text += std::string(start - text.size() - 1, 'f') + "\n";
        text += "NDL" + std::string(length - 3, 'l') + (line.crlf ? "\r\n" : "\n");
        block += 2;
    }
    text += "NDL" + std::string(2 * kMaxLineBytes, 'm') + "\nNDL after two\n";
    text += std::string(3 * kMaxLineBytes, 'n') + "NDL\nNDL after three\n";
    text += "12-22 21:00:00.000  1  1 D NDL: the last line\n";
    return text;
}

class Stdin {
  public:
    explicit Stdin(int fd) : mSaved(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
    ~Stdin() {
        dup2(mSaved, STDIN_FILENO);
        close(mSaved);
    }

  private:
    int mSaved;
};

class LargeFiles : public TempFolder {
  public:

    // Opens path as the tool does and compares its lines with the plain reader's.
    static std::string Through(const std::string& path, const std::string& data) {
        std::string error;
        std::unique_ptr<ByteSource> source = OpenCapture(path, error);
        if (!source) return "cannot open: " + error;
        return reference::Difference(*source, data, kNeedle, ScanSizes{});
    }

    // The same through standard input, fed by a pipe.
    template <typename Read>
    static auto FromPipe(const std::string& data, Read read) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        std::thread writer([&data, fd = fds[1]] {
            for (size_t at = 0; at < data.size();) {
                const ssize_t count = write(fd, data.data() + at, data.size() - at);
                if (count <= 0) break;
                at += static_cast<size_t>(count);
            }
            close(fd);
        });
        Stdin redirect(fds[0]);
        close(fds[0]);
        auto result = read();
        writer.join();
        return result;
    }

};

TEST_F(LargeFiles, ReadEveryLinePastSeveralBlocksFromAFileAPipeAndGzip) {
    const std::string text = LargeText();
    ASSERT_GT(text.size(), 8u * kBlockBytes);
    {
        reference::PieceSource source(text, {});
        EXPECT_EQ(reference::Difference(source, text, kNeedle, ScanSizes{}), "") << "in memory";
    }
    EXPECT_EQ(Through(Write("large.txt", text), text), "") << "file";
    EXPECT_EQ(FromPipe(text, [&text] { return Through("-", text); }), "") << "standard input";
    EXPECT_EQ(Through(Archive("large.gz", {{"data", text}}, true), text), "") << "gzip";
}

// One controller line over and over: each of them read, with the number of its line, from a file
// and from standard input.
TEST_F(LargeFiles, ReadEveryLineOfOneRepeatedControllerLine) {
    constexpr uint64_t kLines = 50000;
    std::string text;
    for (uint64_t i = 0; i < kLines; ++i)
        text += "12-22 21:00:00.000  1834  1851 D VelPerfCtrl: Power hint is set successfully with Hint ID - 5378\n";
    class Numbers : public LibraryLineConsumer {
      public:
        void OnLibraryLine(const LibraryLine& line) override {
            if (line.number == count + 1) ++count;
        }
        uint64_t count = 0;
    };
    const std::string path = Write("repeated.txt", text);
    for (const bool standardInput : {false, true}) {
        Numbers numbers;
        CaptureCounts counts;
        std::string error;
        const ReadResult result = standardInput ? FromPipe(text, [&] { return ReadCapture("-", numbers, counts, error); })
                                                : ReadCapture(path, numbers, counts, error);
        ASSERT_EQ(result, ReadResult::Read) << error;
        EXPECT_EQ(numbers.count, kLines) << (standardInput ? "standard input" : "file");
        EXPECT_EQ(counts.library, kLines);
        EXPECT_EQ(counts.scan.lines, kLines);
    }
}

}  // namespace
}  // namespace vel::logcat
