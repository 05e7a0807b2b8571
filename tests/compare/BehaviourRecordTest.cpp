// The record a play writes for a comparison, read back a command at a time: every text the
// scenario or the library can hold comes back as it was, across the reader's block boundaries, and
// a record that is cut or malformed is said to be so rather than read short.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "BehaviourRecord.h"

namespace {

using vel::compare::BehaviourReader;
using vel::compare::BehaviourWriter;
using vel::compare::CommandRecord;
using vel::timeline::Event;
using vel::timeline::EventType;

// The text in a file of its own, open for reading, removed at the end.
class RecordFile {
  public:
    // The duplicate descriptor keeps the temporary file alive after fclose closes the stream's
    // own. The two share one file offset, which the write left at the end, so without the seek
    // back to 0 a reader would find nothing.
    explicit RecordFile(const std::string& text) {
        std::FILE* file = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
        mFd = dup(fileno(file));
        std::fclose(file);
        lseek(mFd, 0, SEEK_SET);
    }
    ~RecordFile() { close(mFd); }
    // A copy would hold the same descriptor number, and the second destructor would close it
    // again.
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    int fd() const { return mFd; }

  private:
    int mFd = -1;
};

// Priority and tag are set for every type. The tab in the tag puts a separator inside that field
// too, so a log line tests the escaping even when its text is plain.
Event Make(EventType type, int64_t at, uint32_t line, const std::string& text) {
    Event event;
    event.type = type;
    event.at = at;
    event.line = line;
    event.text = text;
    event.priority = vel::timeline::kPriorityDebug;
    event.tag = "Tag\twith tab";
    return event;
}

// Next returns false both at a proper end and at a problem, and the record it was filling is then
// dropped. Callers tell the two apart by asking Problem() afterwards.
std::vector<CommandRecord> ReadAll(BehaviourReader& reader) {
    std::vector<CommandRecord> records;
    for (CommandRecord record; reader.Next(record);) records.push_back(record);
    return records;
}

TEST(BehaviourRecordTest, EveryTextComesBackAsItWasAcrossBlockBoundaries) {
    // Enough commands for the reader's 64 KiB blocks to cut lines in many places; each text holds
    // the record's separators and its escape.
    std::ostringstream text;
    BehaviourWriter writer(text);
    std::vector<CommandRecord> expected;
    // The fourth text holds a backslash followed by the letter t, which must not come back as a
    // tab. The empty one checks that a field with no characters is still a field.
    const std::vector<std::string> awkward = {"plain", "tab\there", "line\nend", "back\\slash\\t", "cr\r", "\\",
                                              "", "\xff\xfe not UTF-8"};
    writer.OnEvent(Make(EventType::Log, 0, 0, "before any command"));
    expected.push_back({0, 0, "", {}, {"D Tag\twith tab: before any command"}});
    for (uint32_t i = 1; i <= 5000; ++i) {
        const std::string& word = awkward[i % awkward.size()];
        CommandRecord record{int64_t{i} * 1000, i, "dec.onFPSChange(" + word + ")", {}, {}};
        writer.OnEvent(Make(EventType::Command, record.at, i, record.command));
        // Calls run through 0, 1 and 2 per command, and the number at the end shows their order: i
        // = 5 takes the lone backslash and gives perf_hint(\0), then perf_hint(\1).
        for (uint32_t j = 0; j < i % 3; ++j) {
            writer.OnEvent(Make(EventType::ServiceCall, record.at, 0, "perf_hint(" + word + std::to_string(j) + ")"));
            record.calls.push_back("perf_hint(" + word + std::to_string(j) + ")");
        }
        writer.OnEvent(Make(EventType::Log, record.at, 0, word));
        record.logs.push_back("D Tag\twith tab: " + word);
        Event expectation = Make(EventType::Expectation, record.at, i, "expect " + word);
        expectation.passed = i % 2 == 0;
        expectation.detail = word;
        writer.OnEvent(expectation);
        expected.push_back(record);
    }
    writer.Finish(0);
    // 3 << 16 is 196608 bytes, three full blocks, so the reader has to cross at least three
    // boundaries.
    ASSERT_GT(text.str().size(), size_t{3} << 16);
    const RecordFile file(text.str());
    BehaviourReader reader(file.fd());
    const std::vector<CommandRecord> records = ReadAll(reader);
    EXPECT_EQ(reader.Problem(), "");
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].at, expected[i].at) << i;
        EXPECT_EQ(records[i].line, expected[i].line) << i;
        EXPECT_EQ(records[i].command, expected[i].command) << i;
        EXPECT_EQ(records[i].calls, expected[i].calls) << i;
        EXPECT_EQ(records[i].logs, expected[i].logs) << i;
    }
    // Expectations are gathered while the commands are read, so they are complete only after
    // ReadAll. The leading log adds none, which makes command i's expectation entry i - 1.
    ASSERT_EQ(reader.Expectations().size(), 5000u);
    for (uint32_t i = 1; i <= 5000; ++i) {
        const auto& expectation = reader.Expectations()[i - 1];
        EXPECT_EQ(expectation.line, i);
        EXPECT_EQ(expectation.held, i % 2 == 0);
        EXPECT_EQ(expectation.why, awkward[i % awkward.size()]);
    }
}

TEST(BehaviourRecordTest, ACutOrMalformedRecordIsSaidToBeOne) {
    struct Case {
        const char* name;
        std::string text;
        size_t commands;  // read before the problem
        std::string problem;
    };
    // A command is handed out only once what follows it has been read without a problem up to the
    // next command or the end. A bad S line therefore takes its command with it (0 read), while in
    // the last row the second C line has already closed the first command (1 read).
    const std::vector<Case> cases = {
            {"empty", "", 0, ""},
            {"expectations alone make no command", "E\t3\t1\texpect no call\t\n", 0, ""},
            {"a command", "C\t0\t2\tclient full\n", 1, ""},
            {"cut inside a line", "C\t0\t2\tclient full\nS\tperf_hint(1", 0, "the record ends inside a line"},
            {"an unknown kind", "C\t0\t2\tx\nQ\twhat\n", 0, "a malformed record line"},
            {"a time that is no number", "C\tsoon\t2\tx\n", 0, "a malformed record line"},
            {"a call with a field too many", "C\t0\t2\tx\nS\ta\tb\n", 0, "a malformed record line"},
            {"a later command cut short", "C\t0\t2\tx\nC\t5\n", 1, "a malformed record line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordFile file(c.text);
        BehaviourReader reader(file.fd());
        EXPECT_EQ(ReadAll(reader).size(), c.commands);
        EXPECT_EQ(reader.Problem(), c.problem);
    }
}

}  // namespace
