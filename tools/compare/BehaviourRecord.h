// What one play did, as two plays are compared: every command with the service calls and log lines
// it caused, and every expectation with its outcome, one record line each. A play through a chosen
// build writes it to standard output; the comparison reads two of them a command at a time, so it
// holds one command of each, whatever the length of the scenario.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Event.h"

namespace vel::compare {

// Writes the record of a play as its events come, flushing the stream after each line.
// Owns nothing; the stream's failures are the caller's to see.
class BehaviourWriter : public timeline::EventSink {
  public:
    explicit BehaviourWriter(std::ostream& out) : mOut(out) {}
    void OnEvent(const timeline::Event& event) override;
    void Finish(timeline::TimeUs) override { mOut.flush(); }

  private:
    std::ostream& mOut;
};

// One command and what it caused, in the order it happened.
struct CommandRecord {
    timeline::TimeUs at = 0;
    uint32_t line = 0;        // 0: what came before the first command
    std::string command;      // as written in the scenario
    std::vector<std::string> calls;  // "perf_hint(0x1502, null, 0, -1) -> 1"
    std::vector<std::string> logs;   // "D VelPerfController: Perf Hint Init"
};

struct ExpectationRecord {
    uint32_t line = 0;
    bool held = false;
    std::string text;  // as written
    std::string why;   // when it failed
};

// Reads a record from a descriptor (a pipe from the play), a command at a time. Does not own fd.
class BehaviourReader {
  public:
    explicit BehaviourReader(int fd) : mFd(fd) {}

    // The next command with everything it caused; false at the end of the record (or at a
    // malformed line or a failed read: Problem says which).
    bool Next(CommandRecord& record);
    // Every expectation read so far, in scenario order.
    const std::vector<ExpectationRecord>& Expectations() const { return mExpectations; }
    // Empty while the record read well; else what was wrong with it.
    const std::string& Problem() const { return mProblem; }

  private:
    bool ReadLine(std::string& line);
    // Fills in the command of a command line; false when it is malformed.
    bool Start(const std::vector<std::string>& fields, CommandRecord& record);
    // Files a call, log or expectation line; false when it is malformed.
    bool Take(const std::vector<std::string>& fields, CommandRecord& record);

    int mFd;
    std::string mBuffer;
    size_t mStart = 0;
    bool mEnd = false;
    std::vector<std::string> mPending;  // a command line read ahead
    std::vector<ExpectationRecord> mExpectations;
    std::string mProblem;
};

}  // namespace vel::compare
