// A scenario: the parsed form of a scenario file, checked as a whole before anything is played.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PerfServiceRecorder.h"

namespace vel::replay {

// One argument position of a service call as an expectation states it; Any matches every value.
struct CallItem {
    enum class Type { Int, Null, Text, List, Any };
    Type type = Type::Any;
    int64_t value = 0;
    std::string text;
    std::vector<int64_t> list;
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
    int line = 0;
    int64_t timeUs = 0;  // virtual time at which the command runs
    std::string text;    // the command as written, without its time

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

struct ParseError {
    int line;
    std::string message;
};

struct Scenario {
    std::string file;
    std::vector<Command> commands;  // only the lines that parsed
    std::vector<ParseError> errors;
    // Client variants the scenario names, for a check before anything is played.
    std::vector<std::pair<int, std::string>> clientVariants;
};

// Parses a whole scenario. clientDir is where the client variants live; a client line becomes
// a property command naming the variant's file there.
Scenario ParseScenario(const std::string& file, const std::string& content, const std::string& clientDir);

// Reads and parses a file; an unreadable file yields one error on line 0.
Scenario LoadScenario(const std::string& file, const std::string& clientDir);

// "file:line: message"
std::string FormatError(const std::string& file, const ParseError& error);

}  // namespace vel::replay
