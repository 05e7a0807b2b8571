// The capture sources against the real tools: what gzip, xz, bzip2, zip and iconv write is read
// back byte for byte, what their own checks (gzip -t, xz -t, bzip2 -t, unzip -t) refuse is refused,
// and the tool reads a file, a pipe and a redirected standard input alike.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureReader.h"
#include "CaptureSource.h"
#include "PartSeam.h"
#include "TempFolder.h"

namespace vel::logcat {
namespace {

// What a read to the end gave: the bytes, and the error that stopped it (empty at a clean end).
struct Drained {
    bool opened = false;
    std::string text;
    std::string error;
};

Drained Drain(const std::string& path, const CaptureOptions& options = {}) {
    Drained result;
    std::unique_ptr<ByteSource> source = OpenCapture(path, result.error, options);
    if (!source) return result;
    result.opened = true;
    std::vector<char> block(100003);  // not a power of two: reads end anywhere in the layers' blocks
    for (;;) {
        const ssize_t count = source->Read(block.data(), block.size());
        if (count < 0) {
            result.error = source->Error();
            if (result.error.empty()) result.error = "(a failed read without a reason)";
            break;
        }
        if (count == 0) break;
        result.text.append(block.data(), static_cast<size_t>(count));
    }
    return result;
}

struct Ran {
    int status = -1;
    std::string out, err;
};

class Sources : public TempFolder {
  public:

    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Runs a shell command in the test's folder; its exit status and both outputs.
    Ran Shell(const std::string& command) const {
        const std::string out = Path(".out"), err = Path(".err");
        const std::string line = "cd '" + mDir + "' && { " + command + "; } >'" + out + "' 2>'" + err + "'";
        const int raw = std::system(line.c_str());
        Ran ran;
        ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        ran.out = Slurp(out);
        ran.err = Slurp(err);
        return ran;
    }

    // A threadtime capture of about `bytes` bytes whose lines cross every block of the readers
    // (lines of 1 to 300 bytes), with text beyond ASCII (two-, three- and four-byte UTF-8, the
    // last a surrogate pair in UTF-16) after its ASCII first line.
    static std::string Capture(size_t bytes) {
        std::string text = "--------- beginning of main\n";
        uint64_t state = 88172645463325252ull;
        for (uint64_t line = 0; text.size() < bytes; ++line) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            text += "12-22 21:00:0" + std::to_string(line % 10) + ".000  5  6 I Other: ";
            if (line % 97 == 0) text += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac ";
            text += std::string(state % 240, static_cast<char>('a' + line % 26)) + "\n";
        }
        return text;
    }

};

#ifndef VEL_LOGCAT_TOOL
#error "VEL_LOGCAT_TOOL must name the tool"
#endif
const std::string kTool = VEL_LOGCAT_TOOL;
const std::string kCaptures = VEL_CAPTURES_DIR;

struct RoundTrip {
    const char* name;
    const char* command;  // writes `packed` from plain.txt with a real tool
    CaptureFormat format;
    CaptureEncoding encoding;
};

TEST_F(Sources, ReadsBackWhatTheRealToolsWrite) {
    const std::string plain = Capture(3 * 1024 * 1024 + 17);
    Write("plain.txt", plain);
    const RoundTrip cases[] = {
        {"plain text", "cp plain.txt packed", CaptureFormat::Text, CaptureEncoding::Utf8},
        {"gzip", "gzip -c plain.txt > packed", CaptureFormat::Gzip, CaptureEncoding::Utf8},
        {"two gzip members, as cat a.gz b.gz writes",
         "head -c 1000000 plain.txt | gzip -c > packed && tail -c +1000001 plain.txt | gzip -c >> packed",
         CaptureFormat::Gzip, CaptureEncoding::Utf8},
        {"gzip padded with zero bytes", "gzip -c plain.txt > packed && head -c 512 /dev/zero >> packed",
         CaptureFormat::Gzip, CaptureEncoding::Utf8},
        {"xz", "xz -c plain.txt > packed", CaptureFormat::Xz, CaptureEncoding::Utf8},
        {"two xz streams", "head -c 1000000 plain.txt | xz -c > packed && tail -c +1000001 plain.txt | xz -c >> packed",
         CaptureFormat::Xz, CaptureEncoding::Utf8},
        {"bzip2", "bzip2 -c plain.txt > packed", CaptureFormat::Bzip2, CaptureEncoding::Utf8},
        {"two bzip2 streams",
         "head -c 1000000 plain.txt | bzip2 -c > packed && tail -c +1000001 plain.txt | bzip2 -c >> packed",
         CaptureFormat::Bzip2, CaptureEncoding::Utf8},
        {"UTF-16LE with a byte-order mark, as PowerShell's > writes",
         "printf '\\377\\376' > packed && iconv -f UTF-8 -t UTF-16LE plain.txt >> packed", CaptureFormat::Text,
         CaptureEncoding::Utf16Le},
        {"UTF-16LE without a mark", "iconv -f UTF-8 -t UTF-16LE plain.txt > packed", CaptureFormat::Text,
         CaptureEncoding::Utf16Le},
        {"UTF-16BE with a mark", "printf '\\376\\377' > packed && iconv -f UTF-8 -t UTF-16BE plain.txt >> packed",
         CaptureFormat::Text, CaptureEncoding::Utf16Be},
        {"UTF-16BE without a mark", "iconv -f UTF-8 -t UTF-16BE plain.txt > packed", CaptureFormat::Text,
         CaptureEncoding::Utf16Be},
        {"UTF-8 with a mark", "printf '\\357\\273\\277' > packed && cat plain.txt >> packed", CaptureFormat::Text,
         CaptureEncoding::Utf8},
        {"UTF-16LE in gzip", "iconv -f UTF-8 -t UTF-16LE plain.txt | gzip -c > packed", CaptureFormat::Gzip,
         CaptureEncoding::Utf16Le},
        {"UTF-16LE in xz", "iconv -f UTF-8 -t UTF-16LE plain.txt | xz -c > packed", CaptureFormat::Xz,
         CaptureEncoding::Utf16Le},
        {"bugreport zip, deflated",
         "cp plain.txt bugreport-dev.txt && zip -q packed.zip bugreport-dev.txt && mv packed.zip packed",
         CaptureFormat::Zip, CaptureEncoding::Utf8},
        {"bugreport zip, stored",
         "cp plain.txt bugreport-dev.txt && zip -q -0 packed.zip bugreport-dev.txt && mv packed.zip packed",
         CaptureFormat::Zip, CaptureEncoding::Utf8},
        {"bugreport zip of UTF-16BE text",
         "iconv -f UTF-8 -t UTF-16BE plain.txt > bugreport-dev.txt && zip -q packed.zip bugreport-dev.txt && "
         "mv packed.zip packed",
         CaptureFormat::Zip, CaptureEncoding::Utf16Be},
    };
    for (const RoundTrip& c : cases) {
        const Ran made = Shell("rm -f packed bugreport-dev.txt && " + std::string(c.command));
        ASSERT_EQ(made.status, 0) << c.name << ": " << made.err;
        std::string error;
        std::unique_ptr<ByteSource> source = OpenCapture(Path("packed"), error);
        ASSERT_TRUE(source) << c.name << ": " << error;
        EXPECT_EQ(source->Format(), c.format) << c.name;
        EXPECT_EQ(source->Encoding(), c.encoding) << c.name;
        const Drained read = Drain(Path("packed"));
        EXPECT_EQ(read.error, "") << c.name;
        EXPECT_TRUE(read.text == plain) << c.name << ": " << read.text.size() << " bytes read of " << plain.size();
        // Standard input as a pipe gives the same bytes (a zip goes through its temporary copy).
        const Ran piped = Shell("cat packed | '" + kTool + "' --no-timeline --no-summary - && '" + kTool +
                                "' --no-timeline packed > file.out && cat packed | '" + kTool +
                                "' --no-timeline - > pipe.out && "
                                "sed 's/^read packed /read <stdin> /; s/^summary of packed /summary of <stdin> /' file.out | "
                                "cmp - pipe.out");
        EXPECT_EQ(piped.status, 0) << c.name << ": " << piped.err << piped.out;
    }
}

struct Damage {
    const char* name;
    const char* command;  // writes `bad` (from plain.txt)
    const char* check;    // the real tool's own test of `bad`
    const char* error;    // part of our reason, empty when it reads
    bool whole;           // the damage is past the text: all of it is handed on before the error
};

TEST_F(Sources, RefusesWhatTheRealToolsRefuseAndHandsOnTheTextBefore) {
    const std::string plain = Capture(1024 * 1024);
    Write("plain.txt", plain);
    // Byte offsets from the end: a gzip ends in its CRC and its length, four bytes each.
    const Damage cases[] = {
        {"gzip with a wrong CRC",
         "gzip -c plain.txt > bad && printf '\\125' | dd of=bad bs=1 seek=$(( $(stat -c %s bad) - 8 )) conv=notrunc "
         "2>/dev/null",
         "gzip -t bad", "corrupt gzip data: incorrect data check", true},
        {"gzip with a wrong length",
         "gzip -c plain.txt > bad && printf '\\125' | dd of=bad bs=1 seek=$(( $(stat -c %s bad) - 1 )) conv=notrunc "
         "2>/dev/null",
         "gzip -t bad", "corrupt gzip data: incorrect length check", true},
        {"gzip without its trailer", "gzip -c plain.txt | head -c -8 > bad", "gzip -t bad", "truncated gzip data",
         true},
        {"gzip cut in half", "gzip -c plain.txt > whole && head -c $(( $(stat -c %s whole) / 2 )) whole > bad",
         "gzip -t bad", "truncated gzip data", false},
        {"gzip with garbage after it", "gzip -c plain.txt > bad && printf 'junk' >> bad", "gzip -t bad",
         "corrupt gzip data: bytes after its last member", true},
        {"xz cut in half", "xz -c plain.txt > whole && head -c $(( $(stat -c %s whole) / 2 )) whole > bad",
         "xz -t bad", "corrupt or truncated xz data", false},
        {"xz without its last bytes", "xz -c plain.txt | head -c -4 > bad", "xz -t bad",
         "corrupt or truncated xz data", false},
        {"bzip2 cut in half", "bzip2 -c plain.txt > whole && head -c $(( $(stat -c %s whole) / 2 )) whole > bad",
         "bzip2 -t bad", "corrupt or truncated bzip2 data", false},
        {"bzip2 without its last bytes", "bzip2 -c plain.txt | head -c -4 > bad", "bzip2 -t bad",
         "corrupt or truncated bzip2 data", false},
        {"bzip2's magic before no bzip2 stream", "printf 'BZh9 is not a bzip2 stream.\\n' > bad", "bzip2 -t bad",
         "corrupt or truncated bzip2 data: its header is not valid", false},
        {"zip whose entry has a wrong CRC",
         "cp plain.txt bugreport-dev.txt && zip -q bad.zip bugreport-dev.txt && mv bad.zip bad && "
         "python3 -c \"import sys; b = bytearray(open('bad', 'rb').read()); b[14] ^= 1; "
         "b[b.find(b'PK\\x01\\x02') + 16] ^= 1; open('bad', 'wb').write(b)\"",
         "unzip -tq bad", "corrupt zip entry", true},
        {"gzip as it should be", "gzip -c plain.txt > bad", "gzip -t bad", "", true},
        // The shapes of a zip bomb: two entries of the directory sharing their bytes, or one inside
        // another's; the bugreport text is read from either, and a reader that looks no further
        // reads what unzip -t refuses.
        {"zip whose two entries are the same bytes",
         "cp plain.txt bugreport-dev.txt && cp plain.txt other.txt && zip -q bad.zip bugreport-dev.txt other.txt && "
         "mv bad.zip bad && python3 -c \"import struct; b = bytearray(open('bad', 'rb').read()); "
         "c = b.find(b'PK\\x01\\x02'); c2 = b.find(b'PK\\x01\\x02', c + 4); b[c2 + 42:c2 + 46] = b[c + 42:c + 46]; "
         "open('bad', 'wb').write(b)\"",
         "unzip -tq bad", "corrupt zip: the entries", false},
        {"zip whose entry begins inside another's data",
         "cp plain.txt bugreport-dev.txt && printf 'x' > other.txt && zip -q -0 bad.zip bugreport-dev.txt other.txt && "
         "mv bad.zip bad && python3 -c \"import struct; b = bytearray(open('bad', 'rb').read()); "
         "first = b.find(b'PK\\x03\\x04'); second = b.find(b'PK\\x03\\x04', first + 4); "
         "b[second - 1000:second - 1000 + 35] = b[second:second + 35]; "
         "c = b.find(b'PK\\x01\\x02'); c2 = b.find(b'PK\\x01\\x02', c + 4); "
         "b[c2 + 42:c2 + 46] = struct.pack('<I', second - 1000); open('bad', 'wb').write(b)\"",
         "unzip -tq bad", "corrupt zip: the entries", false},
        {"zip whose central directory lies past its end",
         "cp plain.txt bugreport-dev.txt && zip -q bad.zip bugreport-dev.txt && mv bad.zip bad && "
         "python3 -c \"import struct; b = bytearray(open('bad', 'rb').read()); e = b.rfind(b'PK\\x05\\x06'); "
         "b[e + 16:e + 20] = struct.pack('<I', len(b) + 100); open('bad', 'wb').write(b)\"",
         "unzip -tq bad", "corrupt zip: its central directory lies past the end of the file", false},
        {"zip whose end record counts an entry more than its directory holds",
         "cp plain.txt bugreport-dev.txt && zip -q bad.zip bugreport-dev.txt && mv bad.zip bad && "
         "python3 -c \"import struct; b = bytearray(open('bad', 'rb').read()); e = b.rfind(b'PK\\x05\\x06'); "
         "b[e + 8:e + 12] = struct.pack('<HH', 2, 2); open('bad', 'wb').write(b)\"",
         "unzip -tq bad", "corrupt zip: its central directory is too small for its 2 entries", false},
        // unzip -t judges an entry by its data and local header: a directory's size or CRC that
        // differs is no damage to it, nor to the reader.
        {"zip whose directory alone gives another size and CRC",
         "cp plain.txt bugreport-dev.txt && zip -q bad.zip bugreport-dev.txt && mv bad.zip bad && "
         "python3 -c \"import struct; b = bytearray(open('bad', 'rb').read()); c = b.find(b'PK\\x01\\x02'); "
         "b[c + 24:c + 28] = struct.pack('<I', struct.unpack('<I', b[c + 24:c + 28])[0] + 1); b[c + 16] ^= 1; "
         "open('bad', 'wb').write(b)\"",
         "unzip -tq bad", "", true},
        {"zip as it should be", "cp plain.txt bugreport-dev.txt && zip -q bad.zip bugreport-dev.txt && mv bad.zip bad",
         "unzip -tq bad", "", true},
    };
    for (const Damage& c : cases) {
        ASSERT_EQ(Shell("rm -f bad whole bugreport-dev.txt other.txt && " + std::string(c.command)).status, 0) << c.name;
        const bool toolRefuses = Shell(c.check).status != 0;
        const Drained read = Drain(Path("bad"));
        EXPECT_EQ(!read.error.empty(), toolRefuses) << c.name << ": " << c.check << " and our reader disagree";
        EXPECT_NE(read.error.find(c.error), std::string::npos) << c.name << ": " << read.error;
        // Whatever was handed on is the capture's own text, and a capture broken late hands on most of it.
        EXPECT_EQ(plain.compare(0, read.text.size(), read.text), 0) << c.name << ": text not of the capture";
        if (read.opened) {
            EXPECT_GT(read.text.size(), plain.size() / 4) << c.name << ": the text before the damage is lost";
        }
        if (c.whole) {
            EXPECT_EQ(read.text.size(), plain.size()) << c.name << ": the text before the damage is lost";
        }
    }
}

struct Unicode {
    const char* name;
    std::string bytes;
    std::string text;  // what comes out
    CaptureEncoding encoding;
};

TEST_F(Sources, ConvertsUtf16AndMarksWhatCannotBeConverted) {
    const std::string le = std::string("1\0002\0\n\0", 6);
    const Unicode cases[] = {
        {"a lone high surrogate", std::string("\xff\xfe" "a\0\x00\xd8" "b\0\n\0", 10), "a\xef\xbf\xbd" "b\n",
         CaptureEncoding::Utf16Le},
        {"an odd byte at the end", le + "x", "12\n\xef\xbf\xbd", CaptureEncoding::Utf16Le},
        {"a surrogate pair", std::string("\xfe\xff\0a\xd8\x3c\xdf\xac\0\n", 10), "a\xf0\x9f\x8e\xac\n",
         CaptureEncoding::Utf16Be},
        {"NUL bytes only are no UTF-16", std::string(8, '\0'), std::string(8, '\0'), CaptureEncoding::Utf8},
        {"one NUL among text is no UTF-16", std::string("ab\0d\n", 5), std::string("ab\0d\n", 5),
         CaptureEncoding::Utf8},
        {"two bytes only stay as they are", std::string("a\0", 2), std::string("a\0", 2), CaptureEncoding::Utf8},
    };
    for (const Unicode& c : cases) {
        Write("u.txt", c.bytes);
        std::string error;
        std::unique_ptr<ByteSource> source = OpenCapture(Path("u.txt"), error);
        ASSERT_TRUE(source) << c.name << ": " << error;
        EXPECT_EQ(source->Encoding(), c.encoding) << c.name;
        const Drained read = Drain(Path("u.txt"));
        EXPECT_EQ(read.error, "") << c.name;
        EXPECT_EQ(read.text, c.text) << c.name;
    }
    // A surrogate pair split by the converter's block: the real iconv is the reference.
    std::string wide = "a\n";
    while (wide.size() < 200000) wide += "\xf0\x9f\x8e\xac";
    Write("wide.txt", wide);
    ASSERT_EQ(Shell("iconv -f UTF-8 -t UTF-16LE wide.txt > wide16.txt").status, 0);
    EXPECT_TRUE(Drain(Path("wide16.txt")).text == wide);
}

struct Limit {
    const char* name;
    const char* command;  // writes `in` from plain.txt
    uint64_t maxBytes;
    uint64_t handedOn;  // text bytes read before the limit
    bool stops;
};

TEST_F(Sources, MaxBytesCountsTheTextAndStopsEvenAnEndlessOrInflatedCapture) {
    const std::string plain = Capture(300000);
    Write("plain.txt", plain);
    const uint64_t size = plain.size();
    const Limit cases[] = {
        {"a limit inside the file", "cp plain.txt in", 1000, 1000, true},
        {"a limit at the file's size", "cp plain.txt in", size, size, false},
        {"a limit past it", "cp plain.txt in", size + 1, size, false},
        {"a limit one byte short", "cp plain.txt in", size - 1, size - 1, true},
        {"gzip: the text is counted, not the compressed bytes", "gzip -c plain.txt > in", size - 1, size - 1, true},
        {"UTF-16: the converted text is counted", "iconv -f UTF-8 -t UTF-16LE plain.txt > in", 4096, 4096, true},
        // Deflate turns 64 MiB of one byte into a few tens of KiB: the limit stops the inflation.
        {"a gzip bomb", "head -c 67108864 /dev/zero | tr '\\0' x | gzip -c > in", 1 << 20, 1 << 20, true},
    };
    for (const Limit& c : cases) {
        ASSERT_EQ(Shell("rm -f in && " + std::string(c.command)).status, 0) << c.name;
        CaptureOptions options;
        options.maxBytes = c.maxBytes;
        const Drained read = Drain(Path("in"), options);
        EXPECT_EQ(read.text.size(), c.handedOn) << c.name;
        EXPECT_EQ(read.error.find("--max-bytes") != std::string::npos, c.stops) << c.name << ": " << read.error;
    }
    // A device that never ends.
    CaptureOptions options;
    options.maxBytes = 5 << 20;
    const Drained zero = Drain("/dev/zero", options);
    EXPECT_EQ(zero.text, std::string(5 << 20, '\0'));
    EXPECT_NE(zero.error.find("stopped after 5242880 bytes (--max-bytes)"), std::string::npos) << zero.error;
}

TEST_F(Sources, ZipEntryIsChosenFromTheWholeDirectoryForAFileAndForAPipe) {
    const std::string text = Slurp(kCaptures + "/mid_run.txt");
    Write("bugreport-a.txt", text.substr(0, text.find('\n') + 1));  // a log of one line, told by its name
    Write("bugreport-b.txt", text);
    Write("main_entry.txt", "bugreport-b.txt\n");
    // main_entry.txt far larger than an entry name, the name first: read whole, it would name nothing.
    ASSERT_EQ(Shell("mkdir long").status, 0);
    Write("long/main_entry.txt", "bugreport-b.txt" + std::string(100000, ' ') + "x\n");
    // An entry's name past 255 bytes: both bytes of its length count.
    const std::string deep = std::string(150, 'd') + "/" + std::string(150, 'e');
    const std::string deepEntry = deep + "/bugreport-c.txt";
    ASSERT_EQ(Shell("mkdir -p deep " + deep).status, 0);
    Write(deepEntry, text);
    Write("deep/main_entry.txt", deepEntry + "\n");
    const std::string deepZip = "zip -q z.zip bugreport-a.txt " + deepEntry + " && (cd deep && zip -q ../z.zip main_entry.txt)";
    struct Order {
        const char* name;
        const char* command;
        const char* entry;
    };
    const Order orders[] = {
        {"main_entry.txt between two bugreports", "zip -q z.zip bugreport-a.txt main_entry.txt bugreport-b.txt",
         "bugreport-b.txt"},
        {"main_entry.txt after both", "zip -q z.zip bugreport-a.txt bugreport-b.txt main_entry.txt",
         "bugreport-b.txt"},
        {"main_entry.txt first", "zip -q z.zip main_entry.txt bugreport-a.txt bugreport-b.txt", "bugreport-b.txt"},
        {"no main_entry.txt: the first bugreport", "zip -q z.zip bugreport-a.txt bugreport-b.txt", "bugreport-a.txt"},
        {"a main_entry.txt longer than a name is read as far as a name goes",
         "zip -q z.zip bugreport-a.txt bugreport-b.txt && (cd long && zip -q ../z.zip main_entry.txt)",
         "bugreport-b.txt"},
        {"an entry named in 317 bytes", deepZip.c_str(), deepEntry.c_str()},
    };
    for (const Order& o : orders) {
        ASSERT_EQ(Shell("rm -f z.zip && " + std::string(o.command)).status, 0) << o.name;
        for (const char* how : {"'%s' --no-timeline z.zip", "cat z.zip | '%s' --no-timeline -",
                                "'%s' --no-timeline - < z.zip"}) {
            char command[4096];
            std::snprintf(command, sizeof(command), how, kTool.c_str());
            const Ran ran = Shell(command);
            EXPECT_EQ(ran.status, 0) << o.name << " (" << how << "): " << ran.err;
            EXPECT_NE(ran.out.find("(bugreport zip, entry " + std::string(o.entry) + ")"), std::string::npos)
                    << o.name << " (" << how << "): " << ran.out;
        }
    }
}

struct ToolRun {
    const char* name;
    std::string command;  // run in the test's folder, the tool as "$T"
    int status;
    const char* out;  // must appear in standard output (empty: anything)
    const char* err;  // must appear in standard error (empty: nothing may)
};

TEST_F(Sources, TheToolReadsStandardInputAsAUserGivesIt) {
    Write("notes.txt", "not a bugreport\n");
    ASSERT_EQ(Shell("zip -q nobugreport.zip notes.txt").status, 0);
    const std::string midRun = "'" + kCaptures + "/mid_run.txt'";
    const char* read9 = "9 lines, 8 of the controller";
    // A gzip ends in its CRC and its length, four bytes each: this changes the CRC's first byte.
    const std::string wrongCrc = "printf '\\125' | dd of=bad.gz bs=1 seek=$(( $(stat -c %s bad.gz) - 8 )) conv=notrunc 2>/dev/null";
    const ToolRun runs[] = {
        {"standard input redirected from a file", "$T --no-timeline - < " + midRun, 0, "read <stdin> (text): 9 lines", ""},
        {"standard input named twice reads it once",
         "$T --no-timeline - - < " + midRun + " | grep -c '^read <stdin> (text): 9 lines'", 0, "1\n", ""},
        {"standard input named twice from a pipe",
         "cat " + midRun + " | $T --no-timeline - - | grep -c '^read <stdin> (text): 9 lines'", 0, "1\n", ""},
        {"a zip without a bugreport on a pipe", "cat nobugreport.zip | $T -", 2, "",
         "<stdin>: the zip holds no bugreport text (no main_entry.txt, no bugreport*.txt)"},
        {"a zip without a bugreport as a file", "$T nobugreport.zip", 2, "",
         "nobugreport.zip: the zip holds no bugreport text"},
        {"a zip on a pipe with no room for its temporary copy", "cat nobugreport.zip | TMPDIR=/nonexistent $T -", 2, "",
         "<stdin>: cannot keep the zip from the pipe in a temporary file: No such file or directory"},
        {"a file read with standard input closed", "$T --no-timeline " + midRun + " <&-", 0, read9, ""},
        {"standard input closed", "$T - <&-", 2, "", "<stdin>: cannot read standard input: Bad file descriptor"},
        // Offset 0 of a process's memory is never mapped: its first read fails.
        {"a capture whose first read fails", "$T /proc/self/mem", 2, "",
         "/proc/self/mem: cannot read the capture: Input/output error"},
        {"--max-bytes inside the capture", "$T --no-timeline --max-bytes 300 " + midRun, 2, "",
         "mid_run.txt: read failed after line 3: stopped after 300 bytes (--max-bytes)"},
        {"--max-bytes on an endless device", "$T --max-bytes 1000000 /dev/zero", 2, "",
         "/dev/zero: read failed after line 1: stopped after 1000000 bytes (--max-bytes)"},
        {"--max-bytes on endless random bytes", "$T --max-bytes 1000000 /dev/urandom > /dev/null", 2, "",
         "/dev/urandom: read failed after line "},
        {"a gzip with a wrong CRC as a file", "gzip -c " + midRun + " > bad.gz && " + wrongCrc + " && $T --no-timeline bad.gz",
         2, read9, "bad.gz: read failed after line 9: corrupt gzip data: incorrect data check"},
        {"a gzip with a wrong CRC on a pipe", "gzip -c " + midRun + " > bad.gz && " + wrongCrc +
         " && cat bad.gz | $T --no-timeline -", 2, read9, "<stdin>: read failed after line 9: corrupt gzip data: incorrect data check"},
        {"--max-bytes larger than the capture", "$T --no-timeline --max-bytes 100000 " + midRun, 0, read9, ""},
        {"--help names the endless devices", "$T --help", 0, "/dev/urandom", ""},
    };
    for (const ToolRun& r : runs) {
        const std::string command = "T='" + kTool + "'; " + r.command;
        const Ran ran = Shell(command);
        EXPECT_EQ(ran.status, r.status) << r.name << ": " << ran.err;
        EXPECT_NE(ran.out.find(r.out), std::string::npos) << r.name << ": " << ran.out;
        if (*r.err == '\0') {
            EXPECT_EQ(ran.err, "") << r.name;
        } else {
            EXPECT_NE(ran.err.find(r.err), std::string::npos) << r.name << ": " << ran.err;
        }
    }
}

// What a reader handed on: each line with the log it came from and its number there.
class Parts : public LibraryLineConsumer {
  public:
    void OnPart(const std::string& entry) override { mPart = entry; }
    void OnRestart(uint64_t, std::string_view) override { ++restarts; }
    void OnReconnect(uint64_t number, std::string_view) override { reconnections.push_back({mPart, number, ""}); }
    void OnLibraryLine(const LibraryLine& line) override {
        lines.push_back({mPart, line.number, std::string(line.text)});
    }
    struct Line {
        std::string part;
        uint64_t number;
        std::string message;
        bool operator==(const Line& other) const {
            return part == other.part && number == other.number && message == other.message;
        }
    };
    std::vector<Line> lines;
    std::vector<Line> reconnections;  // where each was, no message
    int restarts = 0;

  private:
    std::string mPart;
};

std::string Message(int session) {
    return "PerfController: Updated session (" + std::to_string(session) + ") fps info to 30.000000";
}

// Buffer dividers among a log's lines, in place of a session.
constexpr int kMain = -1, kSystem = -2;

std::string Divider(int marker) {
    return std::string("--------- beginning of ") + (marker == kMain ? "main" : "system") + "\n";
}

// The same controller line as a persisted log writes it (microseconds) and as the bugreport's
// system log does (the uid column, milliseconds).
std::string Persisted(int session) {
    if (session < 0) return Divider(session);
    return "12-22 21:00:" + std::to_string(10 + session) + ".000250  5  6 D VelPerfCtrl: " + Message(session) + "\n";
}
std::string Section(int session) {
    if (session < 0) return Divider(session);
    return "12-22 21:00:" + std::to_string(10 + session) + ".000  1046  5  6 D VelPerfCtrl: " + Message(session) + "\n";
}

constexpr char kLogd[] = "FS/data/misc/logd/";

struct PersistedCase {
    const char* name;
    std::vector<std::pair<std::string, std::vector<int>>> logs;  // in the zip's order
    std::vector<int> section;
    std::vector<std::pair<std::string, int>> expected;  // the log ("" the bugreport's text), session
    uint64_t repeated;  // the lines of the overlaps
    std::vector<std::pair<std::string, int>> reconnections = {};  // the log, and its divider's line there
};

TEST_F(Sources, ReadsPersistedLogsOldestFirstAndTheirOverlapOnce) {
    const std::vector<PersistedCase> cases = {
        {"the system log repeats the newest persisted log's last lines",
         {{"logcat", {3, 4, 5}}, {"logcat.002", {kMain, 1}}, {"logcat.001", {2}}},
         {4, 5, 6},
         {{"logcat.002", 1}, {"logcat.001", 2}, {"logcat", 3}, {"logcat", 4}, {"logcat", 5}, {"", 6}}, 2},
        {"a line written twice in one millisecond where the logs meet", {{"logcat", {kMain, 1, 2, 2, 3}}}, {2, 3, 4},
         {{"logcat", 1}, {"logcat", 2}, {"logcat", 2}, {"logcat", 3}, {"", 4}}, 2},
        {"logs that do not overlap are all read", {{"logcat", {kMain, 1, 2}}}, {3, 4},
         {{"logcat", 1}, {"logcat", 2}, {"", 3}, {"", 4}}, 0},
        {"a system log inside the persisted one adds nothing", {{"logcat", {kMain, 1, 2, 3}}}, {2},
         {{"logcat", 1}, {"logcat", 2}, {"logcat", 3}}, 1},
        {"a system log that begins like the log's tail and then differs is read whole", {{"logcat", {kMain, 1, 2, 3}}},
         {2, 9}, {{"logcat", 1}, {"logcat", 2}, {"logcat", 3}, {"", 2}, {"", 9}}, 0},
        {"the persisted log's last line again, after a first line that released the seam, is read",
         {{"logcat", {kMain, 1, 2}}}, {3, 2}, {{"logcat", 1}, {"logcat", 2}, {"", 3}, {"", 2}}, 0},
        {"numbered logs by their number, not their order or width",
         {{"logcat.002", {3}}, {"logcat.010", {kMain, 1}}, {"logcat.9", {2}}, {"logcat.001", {4}}},
         {5},
         {{"logcat.010", 1}, {"logcat.9", 2}, {"logcat.002", 3}, {"logcat.001", 4}, {"", 5}}, 0},
        {"other files beside the logs are not read", {{"logcat.bak", {1}}, {"logcat.x1", {2}}, {"event-log", {3}}},
         {4}, {{"", 4}}, 0},
        {"no persisted log: the system log alone", {}, {1, 2}, {{"", 1}, {"", 2}}, 0},
        // Every dump begins with a divider: the system log, and a persisted log after a restart.
        {"the system log begins with a divider and repeats the persisted log's end", {{"logcat", {kMain, 1, 2, 3}}},
         {kMain, 2, 3, 4}, {{"logcat", 1}, {"logcat", 2}, {"logcat", 3}, {"", 4}}, 2},
        {"another buffer's divider inside the overlap", {{"logcat", {kMain, 1, 2, 3, 4}}}, {kMain, 2, kSystem, 3, 4, 5},
         {{"logcat", 1}, {"logcat", 2}, {"logcat", 3}, {"logcat", 4}, {"", 5}}, 3},
        {"a buffer the system log begins after the overlap is its own, no reconnection",
         {{"logcat", {kMain, kSystem, 1, 2}}}, {kMain, 1, 2, kSystem, 3},
         {{"logcat", 1}, {"logcat", 2}, {"", 3}}, 2},
        {"a restarted persisting dumps the buffer again into the newer log",
         {{"logcat", {kMain, 2, 3, 4}}, {"logcat.001", {kMain, 1, 2, 3}}}, {},
         {{"logcat.001", 1}, {"logcat.001", 2}, {"logcat.001", 3}, {"logcat", 4}}, 2},
        {"a system log that begins with a divider and repeats nothing is a reconnection",
         {{"logcat", {kMain, 1, 2}}}, {kMain, 3, 4}, {{"logcat", 1}, {"logcat", 2}, {"", 3}, {"", 4}}, 0, {{"", 4}}},
        {"a rotated log without a divider follows on, overlap or not", {{"logcat", {3, 4}}, {"logcat.001", {kMain, 1, 2}}},
         {}, {{"logcat.001", 1}, {"logcat.001", 2}, {"logcat", 3}, {"logcat", 4}}, 0},
        // Where the tail repeats itself, the overlap is the longest repeat that reaches its end.
        {"the longest overlap, not the first one found", {{"logcat", {kMain, 1, 2, 1, 2}}}, {1, 2, 1, 2, 3},
         {{"logcat", 1}, {"logcat", 2}, {"logcat", 1}, {"logcat", 2}, {"", 3}}, 4},
        {"a longer overlap that fails leaves the shorter one", {{"logcat", {kMain, 1, 2, 1, 2}}}, {1, 2, 9},
         {{"logcat", 1}, {"logcat", 2}, {"logcat", 1}, {"logcat", 2}, {"", 9}}, 2},
        {"the lines after the shorter overlap held for a longer one are read", {{"logcat", {kMain, 5, 6, 7, 5, 6}}},
         {5, 6, 7, 9}, {{"logcat", 5}, {"logcat", 6}, {"logcat", 7}, {"logcat", 5}, {"logcat", 6}, {"", 7}, {"", 9}}, 2},
    };
    const std::string header = "========================================================\n"
                               "== dumpstate: 2026-12-22 21:40:00\n"
                               "------ SYSTEM LOG (logcat -v threadtime -v printable -v uid -d *:v) ------\n";
    for (const PersistedCase& c : cases) {
        std::vector<std::pair<std::string, std::string>> entries;
        std::string report = header;
        for (const int session : c.section) report += Section(session);
        report += "------ 0.1s was the duration of 'SYSTEM LOG' ------\n";
        entries.emplace_back("bugreport-dev.txt", report);
        for (const auto& [name, sessions] : c.logs) {
            std::string text;
            for (const int session : sessions) text += Persisted(session);
            entries.emplace_back(kLogd + name, text);
        }
        std::rotate(entries.begin(), entries.begin() + 1, entries.end());  // the bugreport last
        const std::string zip = Archive("persisted.zip", entries, false);

        // Each line's number is where it stands in its own log (a line written twice: the next one).
        std::vector<Parts::Line> expected;
        std::map<std::string, size_t> searchFrom;  // per entry and line
        for (const auto& [log, session] : c.expected) {
            const std::string name = log.empty() ? "" : kLogd + log;
            const std::string entryName = log.empty() ? "bugreport-dev.txt" : name;
            const auto entry = std::find_if(entries.begin(), entries.end(),
                                            [&entryName](const auto& e) { return e.first == entryName; });
            ASSERT_NE(entry, entries.end()) << c.name;
            const std::string line = log.empty() ? Section(session) : Persisted(session);
            size_t& from = searchFrom[entryName + "\n" + line];
            const size_t at = entry->second.find(line, from);
            ASSERT_NE(at, std::string::npos) << c.name;
            from = at + line.size();
            const uint64_t number = 1 + static_cast<uint64_t>(std::count(entry->second.begin(),
                                                                         entry->second.begin() + at, '\n'));
            expected.push_back({name, number, Message(session)});
        }
        Parts parts;
        CaptureCounts counts;
        std::string error;
        ASSERT_EQ(ReadCapture(zip, parts, counts, error), ReadResult::Read) << c.name << ": " << error;
        EXPECT_TRUE(parts.lines == expected) << c.name << ": " << parts.lines.size() << " lines handed on, "
                                             << expected.size() << " expected";
        EXPECT_EQ(counts.entry, "bugreport-dev.txt") << c.name;
        EXPECT_EQ(counts.repeated, c.repeated) << c.name;
        std::vector<Parts::Line> reconnections;
        for (const auto& [log, number] : c.reconnections)
            reconnections.push_back({log.empty() ? "" : kLogd + log, static_cast<uint64_t>(number), ""});
        EXPECT_TRUE(parts.reconnections == reconnections) << c.name << ": " << parts.reconnections.size()
                                                          << " reconnections";
        EXPECT_EQ(parts.restarts, 0) << c.name;
    }
}

// A device's log as a bugreport zip carries it, at the size of a real one: four persisted logs,
// rotated (no divider, no overlap) and once restarted (a dump of its own: dividers, and the buffer
// again from a line of the log before), then the system log, a dump again, in the bugreport's
// format. Every controller line of the device must be read once, in order, and the repeated
// figure must be exactly what the dumps wrote twice, counted by a getline loop over each entry.
// VEL_SEAM_LINES=N writes N lines of the device instead of 160,000 (the overlaps stay within the
// window the seam looks in), and the test prints how long the read took.
TEST_F(Sources, ReadsEveryLineOfABugreportsOverlappingDumpsOnceAtSize) {
    const char* wanted = std::getenv("VEL_SEAM_LINES");
    const size_t total = wanted != nullptr && std::atoll(wanted) >= 1000 ? static_cast<size_t>(std::atoll(wanted)) : 160000;
    struct Written {
        int64_t ms;
        int pid, tid;
        char priority;
        bool system;  // in the system buffer, else main
        std::string tag, message;
    };
    std::mt19937_64 random(20270103);
    std::vector<Written> device;
    int64_t ms = 36000000;  // 10:00:00.000
    int session = 0;
    for (size_t i = 0; i < total; ++i) {
        ms += static_cast<int64_t>(random() % 40);  // now and then two lines in one millisecond
        const uint64_t kind = random() % 100;
        if (kind < 12) {
            const int pid = 2000 + static_cast<int>(random() % 3);
            device.push_back({ms, pid, pid + 17, 'D', false, "VelPerfCtrl",
                              "PerfController: Updated session (" + std::to_string(++session) + ") fps info to 30.000000"});
        } else if (kind < 13 && !device.empty() && device.back().tag == "VelPerfCtrl") {
            device.push_back(device.back());  // the same line written twice in one millisecond
        } else if (kind < 40) {
            device.push_back({ms, 1000, 1042, 'I', true, "SystemServer", "service " + std::to_string(random() % 1000)});
        } else {
            device.push_back({ms, 612, 640, 'I', false, "ActivityManager",
                              "Start proc " + std::to_string(random()) + std::string(random() % 120, 'x')});
        }
    }
    auto time = [](int64_t at, bool usec) {
        char text[40];
        std::snprintf(text, sizeof text, "12-%02lld %02lld:%02lld:%02lld.%03lld%s", static_cast<long long>(22 + at / 86400000),
                      static_cast<long long>(at / 3600000 % 24),
                      static_cast<long long>(at / 60000 % 60), static_cast<long long>(at / 1000 % 60),
                      static_cast<long long>(at % 1000), usec ? "250" : "");
        return std::string(text);
    };
    // Lines [from, to) of the device as a persisted log writes them, or as the bugreport's system
    // log (the uid column, milliseconds); a dump names each buffer where it first reaches it.
    auto write = [&](size_t from, size_t to, bool dump, bool section) {
        std::string text;
        bool main = false, system = false;
        for (size_t i = from; i < to; ++i) {
            const Written& w = device[i];
            bool& begun = w.system ? system : main;
            if (dump && !begun) text += std::string("--------- beginning of ") + (w.system ? "system" : "main") + "\n";
            begun = true;
            text += time(w.ms, !section) + (section ? "  1046 " : " ") + std::to_string(w.pid) + "  " +
                    std::to_string(w.tid) + " " + w.priority + " " + w.tag + ": " + w.message + "\n";
        }
        return text;
    };
    // At 160,000 lines: 0 to 40,000, 40,000 to 80,000, 61,234 (18,766 again) to 110,000, 110,000 to
    // 140,000 and 118,000 (22,000 again) to the end.
    auto at = [total](size_t of160k) { return static_cast<size_t>(static_cast<uint64_t>(total) * of160k / 160000); };
    const size_t again1 = std::min<size_t>(at(18766), 200000), again2 = std::min<size_t>(at(22000), 200000);
    const std::vector<std::pair<std::string, std::string>> entries = {
        {std::string(kLogd) + "logcat.003", write(0, at(40000), true, false)},
        {std::string(kLogd) + "logcat.002", write(at(40000), at(80000), false, false)},  // rotated
        {std::string(kLogd) + "logcat.001", write(at(80000) - again1, at(110000), true, false)},  // restarted
        {std::string(kLogd) + "logcat", write(at(110000), at(140000), false, false)},
        {"bugreport-dev.txt", "== dumpstate: 2026-12-22 10:59:00\n"
                              "------ SYSTEM LOG (logcat -v threadtime -v printable -v uid -d *:v) ------\n" +
                                      write(at(140000) - again2, total, true, true) +
                                      "------ 0.1s was the duration of 'SYSTEM LOG' ------\n"},
    };
    // The plain count: a getline loop over each entry, and the device's own lines.
    uint64_t written = 0;
    for (const auto& [name, text] : entries) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) written += line.find("VelPerfCtrl") != std::string::npos;
    }
    std::vector<std::string> expected;
    for (const Written& w : device)
        if (w.tag == "VelPerfCtrl") expected.push_back(w.message);
    ASSERT_GT(written, expected.size() + 4000);  // the dumps overlap by thousands of controller lines

    const std::string zip = Archive("big.zip", entries, false);
    Parts parts;
    CaptureCounts counts;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ReadCapture(zip, parts, counts, error), ReadResult::Read) << error;
    std::cout << total << " lines of the device, " << counts.scan.lines << " read in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s from a zip of "
              << std::ifstream(zip, std::ios::binary | std::ios::ate).tellg() << " bytes, " << counts.repeated
              << " controller lines written twice read once\n";
    std::vector<std::string> read;
    for (const Parts::Line& line : parts.lines) read.push_back(line.message);
    EXPECT_EQ(read.size(), expected.size());
    EXPECT_TRUE(read == expected) << "the controller lines read differ from the device's";
    EXPECT_EQ(counts.library, expected.size());
    EXPECT_EQ(counts.repeated, written - expected.size());
    EXPECT_EQ(counts.persistedLogs, 4u);
    EXPECT_TRUE(parts.reconnections.empty()) << parts.reconnections.size() << " reconnections";
    EXPECT_EQ(parts.restarts, 0);
}

TEST_F(Sources, AFindingInAPersistedLogNamesItsEntry) {
    ASSERT_EQ(Shell("mkdir -p FS/data/misc/logd && cp '" + kCaptures +
                    "/policy_contradiction.txt' FS/data/misc/logd/logcat.001 && printf '== dumpstate: 2026-12-22 "
                    "22:20:00\n------ SYSTEM LOG (logcat) ------\n' > bugreport-a.txt && "
                    "zip -q -r z.zip bugreport-a.txt FS")
                      .status,
              0);
    for (const char* how : {"'%s' --check --observers-only --no-timeline z.zip", "cat z.zip | '%s' --check --observers-only --no-timeline -"}) {
        char command[4096];
        std::snprintf(command, sizeof(command), how, kTool.c_str());
        const Ran ran = Shell(command);
        EXPECT_EQ(ran.status, 1) << how << ": " << ran.err;
        EXPECT_NE(ran.out.find("!FS/data/misc/logd/logcat.001:13: hint 0x1502 applied"), std::string::npos)
                << how << ": " << ran.out;
        EXPECT_NE(ran.out.find("after 1 persisted logs"), std::string::npos) << how << ": " << ran.out;
    }
}

// What the seam hands on, and the connections it tells.
class SeamRecord : public SeamConsumer {
  public:
    void OnLine(uint64_t, std::string_view text) override { lines.emplace_back(text); }
    bool WantsEveryLine() const override { return false; }
    void OnConnection(uint64_t number, bool continuous) override { connections.emplace_back(number, continuous); }
    std::vector<std::string> lines;
    std::vector<std::pair<uint64_t, bool>> connections;
};

// The seam against the plainest statement of what it must do, on short logs of three texts and
// dividers (so that the tail repeats itself in every way): the later log's lines that are no
// divider, L, lose their first k, where k is the longest that L's first k lines are the earlier
// log's last k; all of L when L lies whole inside the earlier log. Every other round the seam
// compares the held lines all at once from the first place they may begin, as it does for a log
// that repeats itself more than kSeamPlacesMax times.
TEST(SeamFilterTest, DropsTheLongestOverlapWhateverTheTailRepeats) {
    const std::string divider = "--------- beginning of main";
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::string> earlier, later;
        const size_t earlierSize = random() % 9, laterSize = random() % 9;
        for (size_t i = 0; i < earlierSize; ++i) earlier.push_back(std::string(1, static_cast<char>('a' + random() % 3)));
        for (size_t i = 0; i < laterSize; ++i)
            later.push_back(random() % 5 == 0 ? divider : std::string(1, static_cast<char>('a' + random() % 3)));

        SeamRecord record;
        SeamFilter seam(record, round % 2 == 0 ? kSeamPlacesMax : 0);
        seam.SetLaterPart(true);
        for (size_t i = 0; i < earlier.size(); ++i) seam.OnLine(i + 1, earlier[i]);
        seam.StartPart();
        seam.SetLaterPart(false);
        for (size_t i = 0; i < later.size(); ++i) seam.OnLine(i + 1, later[i]);
        seam.EndPart();

        std::vector<std::string> lines;  // L
        for (const std::string& line : later)
            if (line != divider) lines.push_back(line);
        auto occurs = [&](size_t length) {  // L's first `length` lines somewhere in the earlier log
            for (size_t start = 0; start + length <= earlier.size(); ++start)
                if (std::equal(lines.begin(), lines.begin() + static_cast<long>(length), earlier.begin() + static_cast<long>(start)))
                    return true;
            return false;
        };
        size_t overlap = 0;
        const bool inside = !earlier.empty() && occurs(lines.size());
        if (inside) {
            overlap = lines.size();
        } else {
            for (size_t k = 1; k <= std::min(lines.size(), earlier.size()); ++k)
                if (std::equal(lines.begin(), lines.begin() + static_cast<long>(k), earlier.end() - static_cast<long>(k)))
                    overlap = k;
        }
        std::vector<std::string> expected = earlier;
        size_t dropped = 0;
        for (const std::string& line : later) {
            if (line != divider && dropped < overlap) {
                ++dropped;
                continue;
            }
            expected.push_back(line);
        }
        std::string name = round % 2 == 0 ? "place by place: earlier" : "all at once: earlier";
        for (const std::string& line : earlier) name += " " + line;
        name += ", later";
        for (const std::string& line : later) name += " " + (line == divider ? std::string("|") : line);
        ASSERT_EQ(record.lines, expected) << name;
        ASSERT_EQ(seam.Dropped(), overlap) << name;
        // A later log that begins with a divider is a connection of its own, continuous when it
        // repeats the earlier one's end or follows nothing.
        std::vector<std::pair<uint64_t, bool>> connections;
        if (!later.empty() && later[0] == divider) connections.emplace_back(1, earlier.empty() || inside || overlap > 0);
        ASSERT_EQ(record.connections, connections) << name;
    }
}

TEST(SeamKeyTest, OneLineWrittenWithAndWithoutTheModifiersIsOneKey) {
    const std::string plain = "12-22 21:00:11.000  5  6 D VelPerfCtrl: m";
    struct Row {
        const char* name;
        const char* line;
        bool same;
    };
    const Row rows[] = {
        {"with the uid column", "12-22 21:00:11.000  1046  5  6 D VelPerfCtrl: m", true},
        {"with microseconds", "12-22 21:00:11.000999  5  6 D VelPerfCtrl: m", true},
        {"with the year", "2026-12-22 21:00:11.000  5  6 D VelPerfCtrl: m", true},
        {"a millisecond later", "12-22 21:00:11.001  5  6 D VelPerfCtrl: m", false},
        {"another minute", "12-22 21:01:11.000  5  6 D VelPerfCtrl: m", false},
        {"another day", "12-23 21:00:11.000  5  6 D VelPerfCtrl: m", false},
        {"another tid", "12-22 21:00:11.000  5  7 D VelPerfCtrl: m", false},
        {"another priority", "12-22 21:00:11.000  5  6 I VelPerfCtrl: m", false},
        {"another message", "12-22 21:00:11.000  5  6 D VelPerfCtrl: n", false},
    };
    for (const Row& r : rows) EXPECT_EQ(SeamKey(r.line) == SeamKey(plain), r.same) << r.name;
    EXPECT_NE(SeamKey("not a log line"), SeamKey("not a log line either"));
}

// Reads a source opened on fd to its end, every part of it.
Drained DrainDescriptor(int fd) {
    Drained result;
    std::unique_ptr<ByteSource> source = OpenCaptureDescriptor(fd, result.error);
    if (!source) return result;
    result.opened = true;
    std::vector<char> block(65536);
    for (;;) {
        ssize_t count;
        while ((count = source->Read(block.data(), block.size())) > 0) result.text.append(block.data(), count);
        if (count < 0) {
            result.error = source->Error();
            return result;
        }
        if (source->MainPart() || !source->NextPart()) break;
        result.text += "\n--part--\n";
    }
    if (!source->MainPart()) result.error = source->Error();
    return result;
}

TEST_F(Sources, TheFuzzerSeedsReadAlikeFromAFileAndAPipe) {
    const std::string folder = VEL_SOURCE_CORPUS_DIR;
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr) << folder;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.' && std::string(entry->d_name) != "make_corpus.py") names.push_back(entry->d_name);
    closedir(dir);
    ASSERT_GE(names.size(), 20u) << "the seeds are missing: run make_corpus.py";
    for (const std::string& name : names) {
        const std::string bytes = Slurp(folder + "/" + name);
        const Drained fromFile = DrainDescriptor(open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_LE(bytes.size(), 65536u) << name << ": a seed larger than a pipe holds";
        ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << name;
        close(ends[1]);
        const Drained fromPipe = DrainDescriptor(ends[0]);
        EXPECT_EQ(fromPipe.opened, fromFile.opened) << name;
        EXPECT_TRUE(fromPipe.text == fromFile.text) << name;
        EXPECT_EQ(fromPipe.error, fromFile.error) << name;
        // The generator names what is broken so that a reader cannot pass it.
        const bool broken = name.find("-cut") != std::string::npos || name.find("-bad-") != std::string::npos ||
                            name == "zip-no-bugreport" || name == "zip-empty";
        EXPECT_EQ(!fromFile.error.empty(), broken) << name << ": " << fromFile.error;
        if (!broken) {
            EXPECT_NE(fromFile.text.find("VelPerfCtrl: Perf Control is enabled"), std::string::npos) << name;
        }
    }
}

#ifndef VEL_SANITIZED
TEST_F(Sources, AnInflatedCaptureIsReadInFlatMemory) {
    // 256 MiB of lines from a few hundred KiB of gzip, read under an address-space limit far below it.
    const std::string line = "12-22 21:00:00.000  5  6 I Other: filler";
    constexpr uint64_t kBytes = uint64_t{256} << 20;
    ASSERT_EQ(Shell("yes '" + line + "' | head -c " + std::to_string(kBytes) + " | gzip -1 -c > bomb.gz").status, 0);
    const Ran ran = Shell("ulimit -v 131072 && '" + kTool + "' --no-timeline bomb.gz");
    EXPECT_EQ(ran.status, 0) << ran.err;
    const uint64_t lines = (kBytes + line.size()) / (line.size() + 1);  // the last one cut
    EXPECT_NE(ran.out.find("read bomb.gz (gzip): " + std::to_string(lines) + " lines"), std::string::npos) << ran.out;
}
#endif

// Past the 4,096 that were once the most read, every persisted log is read, oldest first, and
// counted: none is dropped without a word.
TEST_F(Sources, ReadsEveryPersistedLogOfAZipThatHoldsThousands) {
    constexpr int kLogs = 5000;
    std::vector<std::pair<std::string, std::string>> entries;
    auto line = [](int i) {
        char time[40];
        std::snprintf(time, sizeof time, "12-22 %02d:%02d:%02d.000250", 10 + i / 3600, i / 60 % 60, i % 60);
        return std::string(time) + "  5  6 D VelPerfCtrl: " + Message(i) + "\n";
    };
    // logcat.4999 is the oldest; "logcat" the newest.
    for (int i = 0; i < kLogs; ++i)
        entries.emplace_back(std::string(kLogd) + "logcat" + (i == kLogs - 1 ? "" : "." + std::to_string(kLogs - 1 - i)),
                             line(i));
    entries.emplace_back("bugreport-dev.txt", "== dumpstate: 2026-12-22 21:40:00\n");
    const std::string zip = Archive("many.zip", entries, false);
    Parts parts;
    CaptureCounts counts;
    std::string error;
    ASSERT_EQ(ReadCapture(zip, parts, counts, error), ReadResult::Read) << error;
    EXPECT_EQ(counts.persistedLogs, static_cast<uint64_t>(kLogs));
    ASSERT_EQ(parts.lines.size(), static_cast<size_t>(kLogs));
    size_t inOrder = 0;
    for (int i = 0; i < kLogs; ++i) {
        const Parts::Line& got = parts.lines[static_cast<size_t>(i)];
        inOrder += got.message.find(Message(i)) != std::string::npos && got.number == 1 ? 1 : 0;
    }
    EXPECT_EQ(inOrder, static_cast<size_t>(kLogs)) << "each log's one line, oldest first";
    EXPECT_EQ(parts.lines.front().part, std::string(kLogd) + "logcat.4999");
    EXPECT_EQ(parts.lines.back().part, std::string(kLogd) + "logcat");
}

}  // namespace
}  // namespace vel::logcat
