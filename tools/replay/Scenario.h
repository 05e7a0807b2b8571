// A scenario: the parsed form of a scenario file, checked as a whole before anything is played.
// The language has this one header; its parser (a line at a time) is ScenarioParser.cpp, the
// reading of a file in two passes ScenarioReader.cpp, and the printer ScenarioPrinter.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PerfServiceRecorder.h"
#include "TimelinePrinter.h"
#include "ToolFiles.h"

namespace vel::replay {

// A line of a scenario, counted from 1; 0 in a message about the whole file. 64 bits, so a scenario
// of any length is counted without wrapping.
using LineNumber = int64_t;

// One argument position of a service call as an expectation states it; Any matches every value.
struct CallItem {
    enum class Type { Int, Null, Text, List, Any };
    Type type = Type::Any;
    int64_t value = 0;
    std::string text;
    std::vector<int32_t> list;  // the width the service's lists have
    bool operator==(const CallItem& other) const;
};

// A service call to look for: the entry point, optionally the arguments, optionally the answer.
struct CallPattern {
    std::optional<host::PerfEntry> entry;  // empty: any call
    std::optional<std::vector<CallItem>> items;
    std::optional<int64_t> answer;
};

// The argument positions of a recorded call, in the form a pattern is compared with.
std::vector<CallItem> ItemsOf(const host::PerfCall& call);
bool Matches(const CallPattern& pattern, const host::PerfCall& call);

struct Expectation {
    enum class What { Hint, Lock, Sessions, Controller, Result, Log, Call };
    What what = What::Hint;
    bool negated = false;     // "expect no log ..." / "expect no call ..."
    int64_t value = 0;        // Hint, Lock, Sessions, Result; Controller: 1 present, 0 absent
    int priority = 0;         // Log: 0 any
    std::optional<std::string> text;  // Log: exact text, or a part of it when contains
    bool contains = false;
    CallPattern call;
};

enum class EventKind { Started, Stopped, Released, Tripped, FpsChange, Error };

enum class ControllerMethod {
    Init, Acquire, Release, SchedBoost, PowerHint, AddSession, RemoveSession, UpdateSessionStats, Evaluate
};

struct Command {
    enum class Type { Property, LogLevel, Answer, Create, Destroy, Event, Controller, Note, Expect };
    enum class AnswerMode { Next, Default, Auto };

    Type type = Type::Note;
    LineNumber line = 0;
    int64_t timeUs = 0;  // virtual time at which the command runs
    std::string text;    // the command as written, without its time
    // Inside a setup block: played as any other, but the lines it makes the library write are not
    // part of the run's log (a capture written from the run leaves them out).
    bool setup = false;

    // Property: the value to set; none means unset.
    std::optional<std::string> property;
    // LogLevel
    uint32_t logLevel = 0;
    // Answer
    host::PerfEntry entry = host::PerfEntry::LockAcq;
    AnswerMode answerMode = AnswerMode::Auto;
    std::vector<int> answers;
    // Create / Destroy / Event: handle is the scenario's name of the observer; empty for Create
    // into a null out.
    std::string handle;
    std::string name;
    uint32_t kind = 0;
    uint32_t id = 0;
    bool perfControl = false;
    EventKind event = EventKind::Started;
    uint32_t width = 0;
    uint32_t height = 0;
    bool auxFlag = false;
    bool boostOnStart = false;
    float fps = 0.0f;
    // Controller
    ControllerMethod method = ControllerMethod::Init;
    uint32_t limit = 0;  // schedBoost limit; acquire's ignored first argument
    int32_t hintId = 0;
    // Expect
    Expectation expect;
};

// What is wrong with a line, or with the whole input when line is 0.
struct ParseError {
    LineNumber line;
    std::string message;
};

struct Scenario {
    std::string file;
    std::vector<Command> commands;  // only the lines that parsed
    std::vector<ParseError> errors;
    // Client variants the scenario names, for a check before anything is played.
    std::vector<std::pair<LineNumber, std::string>> clientVariants;
};

// Parses a scenario one line at a time, keeping only what later lines are checked against (the
// time, the observer names, the line that creates the controller). clientDir is where the client
// variants live; a client line becomes a property command naming the variant's file there.
class ScenarioParser {
  public:
    explicit ScenarioParser(std::string clientDir);
    // The command on line number (counted from 1), or nothing for a blank line, a comment, a line
    // that opens or closes a setup block, or a bad line; a bad line is added to errors(), its
    // message cut to kMaxMessageBytes. Memory stays within a small multiple of the line's length,
    // whatever the line holds.
    std::optional<Command> ParseLine(const std::string& line, LineNumber number);
    // After the last line: a setup block still open is an error on the line that opened it.
    void Finish();
    const std::vector<ParseError>& errors() const { return mErrors; }
    const std::vector<std::pair<LineNumber, std::string>>& clientVariants() const { return mClientVariants; }

    static constexpr size_t kMaxMessageBytes = 512;

  private:
    std::string mClientDir;
    std::set<std::string> mHandles;
    int64_t mNow = 0;
    LineNumber mControllerLine = 0;  // first line that creates the controller, 0 while none has
    LineNumber mSetupLine = 0;       // the line that opened the setup block in force, 0 outside one
    std::vector<ParseError> mErrors;
    std::vector<std::pair<LineNumber, std::string>> mClientVariants;
};

// Parses a whole scenario held in memory; LF, CR LF and CR all end a line.
Scenario ParseScenario(const std::string& file, const std::string& content, const std::string& clientDir);

// A scenario file read in two passes, a line at a time: Check parses every line and reports
// every bad one, then Play parses the lines again and hands each command over as it is read. So
// nothing is played from a file with a bad line, and memory does not grow with the file. Input
// that cannot be read twice (standard input, a pipe) is kept in a temporary file during Check, up
// to a bound. A line ends at LF, CR LF or CR. The reading stops, with an error for the whole
// input, at a line longer than kMaxLineBytes (an endless line is not a scenario), after
// kMaxErrors bad lines, and at the start when the first kTextCheckBytes are not text (a NUL byte,
// or bytes that are not UTF-8 outside a string or a comment). Both passes stop at the same place.
class ScenarioReader {
  public:
    static constexpr size_t kMaxLineBytes = 4u << 20;
    static constexpr size_t kMaxErrors = 20;
    static constexpr uint64_t kTextCheckBytes = 64u << 10;
    static constexpr uint64_t kMaxSpoolBytes = uint64_t{256} << 20;

    // Opens path; "-" is standard input, named kStandardInput in messages. Input that must be kept
    // for the second pass may take up to spoolLimit bytes.
    explicit ScenarioReader(const std::string& path, uint64_t spoolLimit = kMaxSpoolBytes);
    // Reads an already open stream, named name in messages; in stays the caller's.
    ScenarioReader(std::FILE* in, std::string name, uint64_t spoolLimit = kMaxSpoolBytes);
    ~ScenarioReader();
    ScenarioReader(const ScenarioReader&) = delete;
    ScenarioReader& operator=(const ScenarioReader&) = delete;

    const std::string& file() const { return mFile; }
    // Device and inode of the opened input, if it has them (to refuse writing over it).
    const std::optional<cli::FileIdentity>& identity() const { return mIdentity; }

    // First pass: the errors (one about the whole input is on line 0) and the client variants
    // named; the commands are not kept. A readable input without any command is an error too.
    Scenario Check(const std::string& clientDir);
    // Second pass, after Check: each command that parsed, in order. False, with why in changed,
    // when the input no longer gives the commands Check found.
    bool Play(const std::string& clientDir, const std::function<void(const Command&)>& play, ParseError* changed);

  private:
    enum class LineStatus { Line, End, TooLong, Failed, NotText };
    void Describe(std::FILE* in);
    LineStatus ReadLine(std::FILE* in, std::string& line);
    bool Pass(std::FILE* in, ScenarioParser& parser, std::vector<ParseError>& errors,
              const std::function<bool(const Command&)>& each, bool spool);

    std::string mFile;
    std::FILE* mIn = nullptr;
    bool mOwned = false;
    bool mSeekable = false;
    int mError = 0;  // from opening
    std::optional<cli::FileIdentity> mIdentity;
    std::FILE* mSpool = nullptr;
    uint64_t mSpoolLimit;
    uint64_t mSpooled = 0;
    long mStart = 0;       // where the input stood when opened (standard input may not be at 0)
    size_t mCommands = 0;  // found by Check
    uint64_t mOffset = 0;  // bytes read in this pass
    bool mChecked = false; // the first pass is over
    bool mNotText = false; // the first pass refused the input as not text
};

// The name standard input has in messages.
constexpr char kStandardInput[] = "<stdin>";

// Reads a whole file through a ScenarioReader and keeps its commands; an unreadable file yields
// one error on line 0.
Scenario LoadScenario(const std::string& file, const std::string& clientDir);

// "file:line: message", or "file: message" for line 0 (the whole file); the message made printable.
std::string FormatError(const std::string& file, const ParseError& error);

// The printer: the text forms the parser reads, so that printing a command and parsing the text
// gives the same command again (its line and written text aside).

// A string in double quotes, with the escapes the parser reads.
std::string PrintString(const std::string& text);
// A frame rate that parses to exactly this float (nan, inf and -inf included).
std::string PrintRate(float fps);
// A signed 32-bit value as a scenario writes an id: 0x hexadecimal, with a sign when negative.
std::string PrintSignedHex(int64_t value);
// A virtual time for "at", in seconds with every microsecond: 1.500000s.
std::string PrintTime(int64_t us);
// One command without its time, as a line of a scenario states it.
std::string PrintCommand(const Command& command);

// Writes commands as a scenario, in order: each at its time ("at T" on a line whose time moved),
// setup blocks opened and closed around the commands marked setup, comments where given. The
// commands' times must not go back.
class ScenarioPrinter {
  public:
    // A line of its own: "# text".
    void Comment(const std::string& text);
    // The command, with "  # comment" after it when comment is not empty.
    void Add(const Command& command, const std::string& comment = {});
    // The text, with an open setup block closed; the printer is empty afterwards.
    std::string Finish();
    // The text so far, for a writer that passes it on in parts (a setup block stays open); the
    // printer goes on from there.
    std::string Drain();

  private:
    void Setup(bool setup);
    std::string mText;
    bool mSetup = false;
    int64_t mNow = 0;
};

// A token as a message shows it: printable, and cut after kShownTokenBytes with a marker giving
// its whole length, e.g. abcd...(1048576 bytes).
constexpr size_t kShownTokenBytes = 64;
std::string Shown(const std::string& token);

}  // namespace vel::replay
