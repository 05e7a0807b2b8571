// Plays a scenario's text through the library in a forked child, so that each play starts with a
// process-wide controller of its own and the caller's process never creates one.

#include "ScenarioPlay.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <optional>

#include "Escape.h"
#include "Player.h"
#include "Scenario.h"

namespace vel::logcat {

namespace {

// Collects what a play writes, for the parent.
class PlayedSink : public timeline::EventSink {
  public:
    explicit PlayedSink(int fd) : mFd(fd) {}
    void OnEvent(const timeline::Event& event) override {
        // What a setup command writes is not compared with the capture.
        if (event.type != timeline::EventType::Log || event.setup) return;
        std::string text = event.text;
        for (char& c : text)
            if (c == '\n' || c == '\t') c = ' ';
        const std::string record = std::to_string(event.line) + "\t" + std::to_string(event.at) + "\t" +
                                   std::to_string(event.priority) + "\t" + text + "\n";
        Write(record);
    }
    void Finish(timeline::TimeUs) override {}
    // Records go to the parent in blocks, not a write each.
    void Write(const std::string& record) {
        mPending += record;
        if (mPending.size() >= kBlock) Flush();
    }
    void Flush() {
        size_t done = 0;
        while (done < mPending.size()) {
            const ssize_t wrote = write(mFd, mPending.data() + done, mPending.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) break;
            done += static_cast<size_t>(wrote);
        }
        mPending.clear();
    }

  private:
    static constexpr size_t kBlock = 65536;
    int mFd;
    std::string mPending;
};


// Calls each(line, number) for every line of text; LF, CR LF and CR end a line, as in a file.
template <typename Each>
bool ForEachLine(const std::string& text, Each each) {
    replay::LineNumber number = 1;
    for (size_t at = 0; at < text.size(); ++number) {
        const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        if (!each(text.substr(at, end - at), number)) return false;
        at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return true;
}

// The record that says the text does not parse, for the parent: the error's line and message.
std::string ErrorRecord(const replay::ParseError& error) {
    std::string message = cli::Printable(error.message);
    for (char& c : message)
        if (c == '\n' || c == '\t') c = ' ';
    return "error\t" + std::to_string(error.line) + "\t" + message + "\n";
}

// The same for a file, read from its start, a line at a time.
template <typename Each>
bool ForEachLine(std::FILE* file, Each each) {
    std::rewind(file);
    replay::LineNumber number = 1;
    std::string line;
    for (int c = std::getc(file); c != EOF; ++number) {
        line.clear();
        for (; c != EOF && c != '\n' && c != '\r'; c = std::getc(file)) line.push_back(static_cast<char>(c));
        if (c == '\r' && (c = std::getc(file)) == '\n') c = std::getc(file);
        else if (c == '\n') c = std::getc(file);
        if (!each(line, number)) return false;
    }
    return true;
}

// Parses the text a line at a time, playing each command as it is read: no command is kept, so a
// scenario of a million lines plays in the memory of one, and the text is read once. The first
// error stops the play (what was played before it is then of no use) and is the last record.
template <typename Text>
std::string PlayEachLine(Text text, const std::string& clientDir, PlayedSink& sink) {
    replay::ScenarioParser parser(clientDir);
    replay::Player player("", sink);
    player.Start();
    ForEachLine(text, [&](const std::string& line, replay::LineNumber number) {
        std::optional<replay::Command> command = parser.ParseLine(line, number);
        if (!parser.errors().empty()) return false;
        if (command) player.Play(*command);
        return true;
    });
    if (parser.errors().empty()) parser.Finish();
    if (!parser.errors().empty()) return ErrorRecord(parser.errors().front());
    return "failed\t" + std::to_string(player.Finish().failures.size()) + "\n";
}

// Parses a record the child wrote into a played line, given to each; false for a closing record
// (with parseError set for the one that says the text does not parse).
bool ReadRecord(const std::string& record, const std::function<void(PlayedLine&&)>& each, int& failedExpectations,
                std::string& parseError) {
    const size_t a = record.find('\t');
    if (a == std::string::npos) return true;
    if (record.compare(0, a, "failed") == 0) {
        failedExpectations = std::atoi(record.c_str() + a + 1);
        return false;
    }
    if (record.compare(0, a, "error") == 0) {
        const size_t b = record.find('\t', a + 1);
        const long line = std::atol(record.c_str() + a + 1);
        parseError = (line != 0 ? "its line " + std::to_string(line) + ": " : std::string()) +
                     (b == std::string::npos ? std::string() : record.substr(b + 1));
        return false;
    }
    const size_t b = record.find('\t', a + 1), c = b == std::string::npos ? b : record.find('\t', b + 1);
    if (c == std::string::npos) return true;
    PlayedLine line;
    line.scenarioLine = std::atoll(record.c_str());
    line.timeUs = std::atoll(record.c_str() + a + 1);
    line.priority = std::atoi(record.c_str() + b + 1);
    line.text = record.substr(c + 1);
    each(std::move(line));
    return true;
}

}  // namespace

bool PlayScenario(const ScenarioSource& scenario, const std::string& clientDir,
                  const std::function<void(PlayedLine&&)>& each, int& failedExpectations, std::string& why) {
    int fds[2];
    if (pipe(fds) != 0) {
        why = std::string("cannot play the scenario: ") + std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        why = std::string("cannot play the scenario: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        PlayedSink sink(fds[1]);
        int status = 0;
        try {
            sink.Write(scenario.file != nullptr ? PlayEachLine(scenario.file, clientDir, sink)
                                                : PlayEachLine(*scenario.text, clientDir, sink));
            sink.Flush();
        } catch (...) {
            status = 3;
        }
        close(fds[1]);
        _exit(status);
    }
    close(fds[1]);
    // The records are read as they come, each into a played line, so that only the lines are kept.
    failedExpectations = -1;
    std::string partial, parseError;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size_t begin = 0;
        for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
            if (buffer[i] != '\n') continue;
            partial.append(buffer + begin, i - begin);
            ReadRecord(partial, each, failedExpectations, parseError);
            partial.clear();
            begin = i + 1;
        }
        partial.append(buffer + begin, static_cast<size_t>(got) - begin);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "the play of the scenario failed";
        return false;
    }
    if (!parseError.empty()) {
        why = "the scenario written does not parse: " + parseError;
        return false;
    }
    if (failedExpectations < 0) {
        why = "the play of the scenario ended early";
        return false;
    }
    return true;
}


bool PlayScenarioText(const std::string& text, const std::string& clientDir, std::vector<PlayedLine>& lines,
                      int& failedExpectations, std::string& why) {
    ScenarioSource scenario;
    scenario.text = &text;
    return PlayScenario(
            scenario, clientDir, [&](PlayedLine&& line) { lines.push_back(std::move(line)); }, failedExpectations,
            why);
}

}  // namespace vel::logcat
