// Plays a scenario's text through the library and reports what it wrote, for the synthesis's
// confirmation and the reducer's candidates.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vel::logcat {

// One log line a play wrote: the scenario line of the command that wrote it, its virtual time.
struct PlayedLine {
    int64_t scenarioLine = 0;
    int64_t timeUs = 0;
    int priority = 0;
    std::string text;
};
// Plays scenario text (clientDir: where `client VARIANT` finds the stand-ins) and gives the log
// lines it wrote and the number of its expectations that failed; false, with why, when the text
// does not parse or the play itself failed. Forks: the child plays and exits, so every play has
// a controller of its own and any number may run one after another.
bool PlayScenarioText(const std::string& text, const std::string& clientDir, std::vector<PlayedLine>& lines,
                      int& failedExpectations, std::string& why);

// A scenario's text, or a file that holds it (read from its start; a scenario of a long capture is
// tens of megabytes).
struct ScenarioSource {
    const std::string* text = nullptr;
    std::FILE* file = nullptr;
};
// The same, each line given to each as it comes rather than kept.
bool PlayScenario(const ScenarioSource& scenario, const std::string& clientDir,
                  const std::function<void(PlayedLine&&)>& each, int& failedExpectations, std::string& why);

}  // namespace vel::logcat
