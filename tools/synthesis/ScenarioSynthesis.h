// Turns the controller lines of one process of a capture into a scenario of the replay tool that
// makes the library write the same lines, in the same order, at the same times relative to the
// first line (vel_logcat --scenario).
//
// What the log leaves unknown is chosen: each session's kind, size and boost flag, removals that
// wrote nothing, updates a hidden debug class kept out of the log, the service's answers, the
// client variant, and for a capture whose head is cut a prologue (the controller, the sessions
// named before their enrolment, the hint in force) played with the log off.
//
// How the search is bounded. It runs forward over the lines, one operation at a time, on a
// concrete model of the controller (ScenarioSynthesis.cpp). Every unknown is a choice point with a
// few options in order of preference; attributes nothing has needed yet stay open and are fixed
// at the first evaluation whose outcome depends on them. A failed line backtracks to the latest
// choice point (depth first). The search gives up after kStepsPerLine model steps per line (plus
// kBaseSteps), keeps at most kMaxChoicePoints choice points (older ones are committed), and tries
// at most kMaxSilentRun operations that write nothing in a row. It runs in up to eight attempts,
// each with its own bound: histories through the observers alone before those with direct calls
// of release(), powerHint() and schedBoost(); an operation's lines at one time before a device's
// spread of kOperationSpreadUs (the other way round when the capture's clock is a device's); and,
// for a capture whose first line could begin the controller's life, without a prologue before
// with one. The model only proposes: the
// scenario found is then played through the real library (in a child process, with the replay
// tool's player) and its lines compared with the capture's; a scenario that does not give the
// capture's lines is never written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Messages.h"

namespace vel::logcat {

constexpr uint64_t kBaseSteps = 200000;
constexpr uint64_t kStepsPerLine = 400;
constexpr size_t kMaxChoicePoints = 4096;
constexpr int kMaxSilentRun = 3;
// The most a device's clock moves while one operation writes its lines (the replay writes them all
// at one time); tried only when no history is found with the lines of each operation at one time.
constexpr int64_t kOperationSpreadUs = 10000;

struct LibraryLine;

// One controller line of the chosen process, as the synthesis keeps it: its values, 40 bytes (a
// million lines are kept). Its texts are its KeptLines' to give.
struct SynthesisLine {
    uint64_t number = 0;   // line in the capture
    int64_t timeUs = 0;    // capture clock
    int64_t value = 0;     // Message::number
    float fps = 0.0f;      // as the library printed it, from a float
    MessageId id = MessageId::PerfHintInit;
    uint8_t priority = 0;
    uint32_t texts = 0;    // 1 + the index of its texts, 0 for none (see KeptLines)
};

// The lines of one process, in capture order (a deque, so that keeping more never copies them
// all), with the texts only of the lines whose text is not what the message's format makes of the
// values, or that print a %s.
class KeptLines {
  public:
    void Add(const LibraryLine& line);
    // The last lines from start on, sharing this one's texts; this one must outlive it.
    KeptLines Tail(size_t start) const;

    size_t size() const { return mLines.size(); }
    bool empty() const { return mLines.empty(); }
    const SynthesisLine& operator[](size_t i) const { return mLines[i]; }
    std::deque<SynthesisLine>::const_iterator begin() const { return mLines.begin(); }
    std::deque<SynthesisLine>::const_iterator end() const { return mLines.end(); }

    std::string Text(const SynthesisLine& line) const;
    std::string_view Text1(const SynthesisLine& line) const;
    std::string_view Text2(const SynthesisLine& line) const;

  private:
    struct Texts {
        std::string text, text1, text2;
    };
    std::deque<SynthesisLine> mLines;
    std::shared_ptr<std::deque<Texts>> mTexts = std::make_shared<std::deque<Texts>>();
};

struct SynthesisOptions {
    std::string capture;     // as named in comments and messages
    int64_t pid = 0;
    std::string clientDir;   // where `client VARIANT` finds the client stand-ins
    // The first line the check flags, if any: the scenario then reproduces what comes before the
    // operation that writes it and states what the capture shows from there as expectations.
    std::optional<uint64_t> contradictionLine;
    std::string contradictionWhy;
    size_t skippedHead = 0;  // set by the synthesis: leading lines it does not reproduce
    // Histories through the observers alone: no direct call of release(), powerHint() or
    // schedBoost() explains a line an observer's event could write (for code that never calls the
    // controller directly). A per-kind lock and init() are direct calls whatever this says.
    bool observersOnly = false;
};

// The choices the synthesis made, for the summary and the tests.
struct SynthesisChoices {
    std::string client;            // variant, or the property's text
    uint32_t logLevel = 0;
    bool prologue = false;
    // Counted, not listed (a history may have a million); the scenario's comments name each.
    size_t removals = 0;  // removals that wrote nothing
    size_t hidden = 0;    // updates a hidden class kept out of the log
    size_t answers = 0;   // entries whose answers are scripted, other than the automatic ones
    size_t commands = 0;
    uint64_t steps = 0;            // model steps the search took
};

struct SynthesisResult {
    enum class Status { Reproduced, Contradiction, NotFound };
    Status status = Status::NotFound;
    // The scenario, in a temporary file (a long capture's is tens of megabytes); none when NotFound.
    std::shared_ptr<std::FILE> scenario;
    // Its text, for a scenario small enough to hold (the reducer's, the tests').
    std::string ScenarioText() const;
    // Copies it to out; false when it cannot be read or out cannot be written.
    bool CopyScenario(std::ostream& out) const;
    std::string why;               // NotFound: why; Contradiction: what fails where
    SynthesisChoices choices;
    uint64_t replayedLines = 0;    // lines confirmed by playing the scenario
    size_t skippedHead = 0;        // leading lines no operation begins with (a head cut inside one)
    // The scenario could not be written to its temporary file (the error's text): the output could
    // not be either, so the command reports it as a write of its output.
    std::string writeError;
    // Reproduced although the check flagged a line: the history found writes every line.
    bool checkOverruled = false;
};

// Finds a scenario for the lines (all of one process, in capture order) and confirms it by playing
// it through the library. Runs the library in a child process, so the caller's process never
// creates the controller.
SynthesisResult SynthesizeScenario(const KeptLines& lines, const SynthesisOptions& options);

}  // namespace vel::logcat
