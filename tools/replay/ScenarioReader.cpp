// The scenario file read a line at a time in two passes: the first judges every line (and keeps
// what cannot be read twice), the second hands each command on as it is read again.

#include "Scenario.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Escape.h"

namespace vel::replay {

using cli::Printable;

namespace {

// The length of the UTF-8 character at text[at], or 0 when the bytes there are not one.
size_t Utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3, low = lead == 0xe0 ? 0xa0 : 0x80, high = lead == 0xed ? 0x9f : 0xbf;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4, low = lead == 0xf0 ? 0x90 : 0x80, high = lead == 0xf4 ? 0x8f : 0xbf;
    else return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
    return length;
}

// Where a line has a byte that is not UTF-8 outside a string and a comment (inside them any byte
// goes to the library as written), or npos.
size_t NotUtf8Outside(const std::string& line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (!quoted && c == '#') return std::string::npos;
        if (c == '"') quoted = !quoted;
        if (quoted && c == '\\') {
            i += 2;
            continue;
        }
        if (quoted) {
            ++i;
            continue;
        }
        const size_t length = Utf8Length(line, i);
        if (length == 0) return i;
        i += length;
    }
    return std::string::npos;
}

std::string Hex(unsigned char byte) {
    char text[5];
    std::snprintf(text, sizeof(text), "\\x%02x", byte);
    return text;
}

}  // namespace

ScenarioReader::ScenarioReader(const std::string& path, uint64_t spoolLimit)
    : mFile(path == "-" ? kStandardInput : path), mSpoolLimit(spoolLimit) {
    errno = 0;
    if (path == "-") {
        mIn = stdin;
    } else {
        mIn = std::fopen(path.c_str(), "rb");
        mOwned = mIn != nullptr;
    }
    if (mIn == nullptr) {
        mError = errno != 0 ? errno : ENOENT;
        return;
    }
    Describe(mIn);
}

ScenarioReader::ScenarioReader(std::FILE* in, std::string name, uint64_t spoolLimit)
    : mFile(std::move(name)), mIn(in), mSpoolLimit(spoolLimit) {
    Describe(mIn);
}

void ScenarioReader::Describe(std::FILE* in) {
    // A closed standard input has no descriptor: the first file opened later would take its
    // place and be read as the scenario.
    struct stat info{};
    if (fstat(fileno(in), &info) != 0) {
        mError = errno;
        return;
    }
    mIdentity = cli::FileIdentity{info.st_dev, info.st_ino};
    mSeekable = S_ISREG(info.st_mode) && (mStart = std::ftell(in)) >= 0;
    if (S_ISDIR(info.st_mode)) mError = EISDIR;
}

ScenarioReader::~ScenarioReader() {
    if (mOwned) std::fclose(mIn);
    if (mSpool != nullptr) std::fclose(mSpool);
}

ScenarioReader::LineStatus ScenarioReader::ReadLine(std::FILE* in, std::string& line) {
    line.clear();
    int c = 0;
    while ((c = getc_unlocked(in)) != EOF) {
        ++mOffset;
        if (c == '\n') return LineStatus::Line;
        if (c == '\r') {
            const int next = getc_unlocked(in);
            if (next == '\n') ++mOffset;
            else if (next != EOF) ungetc(next, in);
            return LineStatus::Line;
        }
        // Text never holds a NUL: the first one in the first block shows the input is not text,
        // before a line of binary data is read to its end.
        if (c == 0 && !mChecked && mOffset <= kTextCheckBytes) return LineStatus::NotText;
        if (line.size() >= kMaxLineBytes) return LineStatus::TooLong;
        line.push_back(static_cast<char>(c));
    }
    if (std::ferror(in)) return LineStatus::Failed;
    return line.empty() ? LineStatus::End : LineStatus::Line;
}

// Reads every line once, parsing it, until the end, a read error, an over-long line, input that
// is not text, or too many errors; returns false with the error noted in errors when reading had
// to stop.
bool ScenarioReader::Pass(std::FILE* in, ScenarioParser& parser, std::vector<ParseError>& errors,
                          const std::function<bool(const Command&)>& each, bool spool) {
    std::string line;
    mOffset = 0;
    for (LineNumber number = 1;; ++number) {
        errno = 0;
        const uint64_t lineStart = mOffset;
        const LineStatus status = ReadLine(in, line);
        if (status == LineStatus::End) return true;
        if (status == LineStatus::Failed) {
            const int error = errno != 0 ? errno : EIO;
            errors.push_back({number == 1 ? 0 : number, std::string("cannot read the scenario: ") + std::strerror(error)});
            return false;
        }
        if (status == LineStatus::TooLong) {
            errors.push_back({number, "line longer than " + std::to_string(kMaxLineBytes >> 20) +
                                              " MiB; nothing after it is read"});
            return false;
        }
        // Only the first pass judges the bytes: the second reads what the first accepted (from the
        // spool, with its line ends made LF, so at other offsets).
        const size_t notUtf8 = !mChecked && lineStart < kTextCheckBytes ? NotUtf8Outside(line) : std::string::npos;
        if (status == LineStatus::NotText || (notUtf8 != std::string::npos && lineStart + notUtf8 < kTextCheckBytes)) {
            const std::string what = status == LineStatus::NotText
                                             ? "a NUL byte"
                                             : "byte " + Hex(static_cast<unsigned char>(line[notUtf8])) +
                                                       ", not UTF-8, outside a string";
            const uint64_t column = status == LineStatus::NotText ? line.size() + 1 : notUtf8 + 1;
            mNotText = true;
            errors.push_back({0, "not a text file (" + what + " on line " + std::to_string(number) + ", column " +
                                         std::to_string(column) + "); a scenario is UTF-8 text"});
            return false;
        }
        if (spool) {
            mSpooled += line.size() + 1;
            if (mSpooled > mSpoolLimit) {
                const bool mebibytes = mSpoolLimit % (1u << 20) == 0;
                errors.push_back({0, "more than " + std::to_string(mebibytes ? mSpoolLimit >> 20 : mSpoolLimit) +
                                             (mebibytes ? " MiB" : " bytes") +
                                             " to keep for playing; give a scenario this long as a file"});
                return false;
            }
            if (std::fwrite(line.data(), 1, line.size(), mSpool) != line.size() || std::fputc('\n', mSpool) == EOF) {
                errors.push_back({0, std::string("cannot keep the input for playing: ") +
                                             std::strerror(errno != 0 ? errno : EIO)});
                return false;
            }
        }
        std::optional<Command> command = parser.ParseLine(line, number);
        if (parser.errors().size() > kMaxErrors) {
            errors.push_back({0, "too many errors, stopping at line " + std::to_string(number) + " (the first " +
                                         std::to_string(kMaxErrors) + " are shown; nothing after it is read)"});
            return false;
        }
        if (command && !each(*command)) return true;
    }
}

Scenario ScenarioReader::Check(const std::string& clientDir) {
    Scenario scenario;
    scenario.file = mFile;
    if (mError != 0) {
        scenario.errors.push_back({0, std::string("cannot read the scenario: ") + std::strerror(mError)});
        return scenario;
    }
    // What cannot be read a second time is kept in a temporary file while it is checked.
    if (!mSeekable) {
        mSpool = std::tmpfile();
        if (mSpool == nullptr) {
            scenario.errors.push_back({0, std::string("cannot keep the input for playing: ") + std::strerror(errno)});
            return scenario;
        }
    }
    ScenarioParser parser(clientDir);
    std::vector<ParseError> stops;
    const bool whole = Pass(mIn, parser, stops, [this](const Command&) { ++mCommands; return true; }, !mSeekable);
    if (whole) parser.Finish();
    mChecked = true;
    errno = 0;
    if (whole && mSpool != nullptr && std::fflush(mSpool) != 0)
        stops.push_back({0, std::string("cannot keep the input for playing: ") + std::strerror(errno != 0 ? errno : EIO)});
    scenario.errors = parser.errors();
    if (scenario.errors.size() > kMaxErrors) scenario.errors.resize(kMaxErrors);
    // Input that is not text has no lines to speak of: the bad ones before the refusal are noise.
    if (mNotText) scenario.errors.clear();
    scenario.errors.insert(scenario.errors.end(), stops.begin(), stops.end());
    if (scenario.errors.empty() && mCommands == 0)
        scenario.errors.push_back({0, "no command in the scenario, only blank lines and comments"});
    scenario.clientVariants = parser.clientVariants();
    return scenario;
}

bool ScenarioReader::Play(const std::string& clientDir, const std::function<void(const Command&)>& play,
                          ParseError* changed) {
    // Check has said why an input it could not open or keep gives nothing to play.
    if (mError != 0 || (!mSeekable && mSpool == nullptr)) return mCommands == 0;
    std::FILE* in = mSpool != nullptr ? mSpool : mIn;
    if (std::fseek(in, mSpool != nullptr ? 0 : mStart, SEEK_SET) != 0) {
        *changed = {0, std::string("cannot read the scenario again: ") + std::strerror(errno)};
        return false;
    }
    ScenarioParser parser(clientDir);
    std::vector<ParseError> stops;
    size_t played = 0;
    Pass(in, parser, stops, [&](const Command& command) {
        if (played == mCommands) return false;
        ++played;
        play(command);
        return true;
    }, false);
    if (played != mCommands) {
        *changed = {0, "the scenario changed while it was played (" + std::to_string(played) + " of " +
                               std::to_string(mCommands) + " commands read again)"};
        return false;
    }
    return true;
}

Scenario LoadScenario(const std::string& file, const std::string& clientDir) {
    ScenarioReader reader(file);
    Scenario scenario = reader.Check(clientDir);
    if (!scenario.errors.empty() && scenario.errors.back().line == 0) return scenario;
    ParseError changed{0, {}};
    reader.Play(clientDir, [&](const Command& command) { scenario.commands.push_back(command); }, &changed);
    if (!changed.message.empty()) scenario.errors.push_back(changed);
    return scenario;
}

std::string FormatError(const std::string& file, const ParseError& error) {
    if (error.line == 0) return Printable(file) + ": " + Printable(error.message);
    return Printable(file) + ":" + std::to_string(error.line) + ": " + Printable(error.message);
}

}  // namespace vel::replay
