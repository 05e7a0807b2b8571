// Plays a scenario's text through the library in a forked child, so that each play starts with a
// process-wide controller of its own and the caller's process never creates one.

#include "ScenarioPlay.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Player.h"
#include "Scenario.h"

namespace vel::logcat {

namespace {

// Collects what a play writes, for the parent.
class PlayedSink : public timeline::EventSink {
  public:
    // The descriptor is borrowed; whoever created the sink closes it.
    explicit PlayedSink(int fd) : mFd(fd) {}
    void OnEvent(const timeline::Event& event) override {
        // What a setup command writes is not compared with the capture.
        if (event.type != timeline::EventType::Log || event.setup) return;
        // Works on a copy, since the event is const. A newline left in the text would end the
        // record early, so the parent gets spaces in place of newlines and tabs.
        std::string text = event.text;
        for (char& c : text)
            if (c == '\n' || c == '\t') c = ' ';
        const std::string record = std::to_string(event.line) + "\t" + std::to_string(event.at) + "\t" +
                                   std::to_string(event.priority) + "\t" + text + "\n";
        Write(record);
    }
    void Finish(timeline::TimeUs) override {}
    void Write(const std::string& record) {
        // A pipe may take only part of a record, so the rest is sent from where the last write
        // stopped. An interrupted write is retried; any other failure drops the remainder.
        size_t done = 0;
        while (done < record.size()) {
            const ssize_t wrote = write(mFd, record.data() + done, record.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return;
            done += static_cast<size_t>(wrote);
        }
    }

  private:
    int mFd;
};


}  // namespace

bool PlayScenarioText(const std::string& text, const std::string& clientDir, std::vector<PlayedLine>& lines,
                      int& failedExpectations, std::string& why) {
    // Parsed before the fork, so a parse error is reported without starting a child. Only the
    // first error is told.
    const replay::Scenario scenario = replay::ParseScenario("", text, clientDir);
    if (!scenario.errors.empty()) {
        const replay::ParseError& error = scenario.errors.front();
        why = "the scenario written does not parse: " +
              (error.line != 0 ? "its line " + std::to_string(error.line) + ": " : std::string()) +
              replay::Printable(error.message);
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        why = std::string("cannot play the scenario: ") + std::strerror(errno);
        return false;
    }
    // Empties the stdio buffers first, or the child would inherit pending output and could write
    // it a second time.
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
            const replay::PlayResult result = replay::Play(scenario, sink);
            // Comes last and marks a play that ran to its end. Its first field is a word, so it
            // cannot be mistaken for a log record, which starts with a number.
            sink.Write("failed\t" + std::to_string(result.failures.size()) + "\n");
        } catch (...) {
            // An exception must not unwind into the caller's code inside the child; the nonzero
            // status tells the parent instead.
            status = 3;
        }
        close(fds[1]);
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent.
        _exit(status);
    }
    // While the parent holds its own write end, the read loop below would never see the end of the
    // pipe.
    close(fds[1]);
    std::string all;
    char buffer[65536];
    // Drains the pipe before waiting: a child blocked on a full pipe would never exit, and both
    // processes would hang.
    for (;;) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        all.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Also catches a child killed by a signal; no line has been handed to the caller yet.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "the play of the scenario failed";
        return false;
    }
    std::istringstream in(all);
    // Stays -1 unless the closing record arrives, which is how a cut-off play is told from one
    // with 0 failures.
    failedExpectations = -1;
    for (std::string record; std::getline(in, record);) {
        const size_t a = record.find('\t');
        if (a == std::string::npos) continue;
        if (record.compare(0, a, "failed") == 0) {
            failedExpectations = std::atoi(record.c_str() + a + 1);
            continue;
        }
        // For "12\t1500\t4\tabc" the tabs are at 2, 7 and 9, so the time is 4 characters from 3
        // and the text starts at 10. A missing second tab carries over to the third, so one test
        // skips both kinds of incomplete record.
        const size_t b = record.find('\t', a + 1), c = b == std::string::npos ? b : record.find('\t', b + 1);
        if (c == std::string::npos) continue;
        PlayedLine line;
        line.scenarioLine = std::atoll(record.substr(0, a).c_str());
        line.timeUs = std::atoll(record.substr(a + 1, b - a - 1).c_str());
        line.priority = std::atoi(record.substr(b + 1, c - b - 1).c_str());
        line.text = record.substr(c + 1);
        // Appends to what the caller passed; the vector is not cleared here.
        lines.push_back(std::move(line));
    }
    if (failedExpectations < 0) {
        why = "the play of the scenario ended early";
        return false;
    }
    return true;
}


}  // namespace vel::logcat
