// Delta debugging (ddmin) over the steps of a synthesised scenario. A step is one command with what
// it needs: its scripted answers and the creation of its observer; the creation is written again
// in front of the first kept step that uses the observer, so that every candidate parses. Only
// the kept step keeps its expectations, so the reduced scenario passes exactly when it still
// writes the kept line (or, for a contradiction, still fails there).
//
// Why a reducer of our own rather than an external one run with a test script: a step spans
// several lines that only make sense together (answers, an observer's creation, the command, its
// expectations), which a line-based reducer would take apart into candidates that do not parse;
// and each candidate here is played in a forked child of this process, with no file and no script
// per candidate, which keeps a play to about a millisecond. The steps are few (one per operation),
// so a plain ddmin over them is both simpler and faster. The plays are bounded (kMaxPlays): past
// the bound the smallest scenario found so far is kept.

#include "ScenarioMinimize.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>

namespace vel::logcat {

namespace {

constexpr uint64_t kMaxPlays = 20000;

struct Step {
    std::vector<std::string> answers;
    std::string observer;    // the observer the command uses (sN, ctl), or empty
    std::string createLine;  // the latest creation of that observer before the command
    std::string command;
    std::vector<std::string> expects;
    uint64_t firstLine = 0, lastLine = 0;  // capture lines the command stands for
    bool fixed = false;      // the end of the prologue's setup block: always kept
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// "at 1.000000s s7.onStopped()  # ..." -> "s7"
std::string ObserverOf(const std::string& line) {
    const size_t space = line.find(' ', 3);
    if (space == std::string::npos) return {};
    size_t at = space + 1, end = at;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
    if (end == at || end >= line.size()) return {};
    const std::string name = line.substr(at, end - at);
    if (name == "controller") return {};
    return name;
}

void LinesOfComment(const std::string& line, Step& step) {
    const size_t at = line.find("# capture line");
    if (at == std::string::npos) return;
    const char* p = line.c_str() + at + std::string("# capture line").size();
    if (*p == 's') ++p;
    char* end = nullptr;
    step.firstLine = std::strtoull(p, &end, 10);
    step.lastLine = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : step.firstLine;
}

}  // namespace

MinimizeResult MinimizeScenario(const std::string& scenario, const KeptLines& lines, uint64_t keep,
                                bool contradiction, const std::string& clientDir) {
    MinimizeResult result;
    std::vector<std::string> header;
    std::vector<Step> steps;
    std::vector<std::string> pendingAnswers;
    std::map<std::string, std::string> latestCreate;
    bool begun = false;
    std::istringstream in(scenario);
    for (std::string line; std::getline(in, line);) {
        if (StartsWith(line, "expect ")) {
            if (!steps.empty()) steps.back().expects.push_back(line);
            continue;
        }
        if (StartsWith(line, "answer ")) {
            pendingAnswers.push_back(line);
            begun = true;
            continue;
        }
        if (StartsWith(line, "setup end")) {
            Step step;
            step.command = line;
            step.fixed = true;
            steps.push_back(step);
            continue;
        }
        if (StartsWith(line, "at ")) {
            begun = true;
            const std::string observer = ObserverOf(line);
            const bool create = line.find(" = Create(") != std::string::npos;
            if (create && observer != "ctl") {
                // Without its time: it runs at the time of the step it is written before.
                latestCreate[observer] = line.substr(line.find(' ', 3) + 1);
                continue;
            }
            Step step;
            step.answers = std::move(pendingAnswers);
            pendingAnswers.clear();
            step.observer = observer;
            if (!observer.empty() && observer != "ctl") step.createLine = latestCreate[observer];
            step.command = line;
            LinesOfComment(line, step);
            steps.push_back(std::move(step));
            continue;
        }
        if (!begun) header.push_back(line);
    }
    size_t target = steps.size();
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i].firstLine != 0 && steps[i].firstLine <= keep && keep <= steps[i].lastLine) target = i;
    if (target == steps.size()) {
        result.why = "capture line " + std::to_string(keep) + " is not one the scenario writes";
        return result;
    }
    // The capture lines the kept step stands for, up to the kept one.
    std::vector<const SynthesisLine*> wanted;
    for (const SynthesisLine& line : lines)
        if (line.number >= steps[target].firstLine && line.number <= keep) wanted.push_back(&line);

    // The scenario of the kept steps, and the line of the kept command in it.
    auto build = [&](const std::vector<bool>& kept, int64_t& targetLine) {
        std::ostringstream out;
        int64_t number = 0;
        auto emit = [&](const std::string& line) {
            out << line << "\n";
            ++number;
        };
        for (const std::string& line : header) emit(line);
        std::map<std::string, std::string> created;
        for (size_t i = 0; i < steps.size(); ++i) {
            if (!kept[i]) continue;
            const Step& step = steps[i];
            for (const std::string& answer : step.answers) emit(answer);
            if (!step.createLine.empty() && created[step.observer] != step.createLine) {
                emit(step.createLine);
                created[step.observer] = step.createLine;
            }
            emit(step.command);
            if (i == target) {
                targetLine = number;
                // Only its lines: the hint and session count it stated depend on the steps left out.
                for (const std::string& expect : step.expects)
                    if (StartsWith(expect, "expect log ")) emit(expect);
            }
        }
        return out.str();
    };
    auto holds = [&](const std::vector<bool>& kept) {
        ++result.plays;
        int64_t targetLine = 0;
        const std::string text = build(kept, targetLine);
        std::vector<PlayedLine> played;
        int failed = 0;
        std::string why;
        if (!PlayScenarioText(text, clientDir, played, failed, why)) return false;
        std::vector<const PlayedLine*> written;
        for (const PlayedLine& line : played)
            if (line.scenarioLine == targetLine) written.push_back(&line);
        size_t at = 0;
        for (size_t w = 0; w < wanted.size(); ++w) {
            const bool flagged = contradiction && w + 1 == wanted.size();
            bool found = false;
            for (size_t k = at; k < written.size() && !found; ++k)
                if (written[k]->text == lines.Text(*wanted[w]) && written[k]->priority == wanted[w]->priority) {
                    found = true;
                    at = k + 1;
                }
            if (found == flagged) return false;
        }
        return true;
    };

    std::vector<bool> kept(steps.size(), true);
    std::vector<size_t> removable;
    for (size_t i = 0; i < steps.size(); ++i)
        if (i != target && !steps[i].fixed) removable.push_back(i);
    result.stepsBefore = steps.size();
    if (!holds(kept)) {
        result.why = "the scenario does not reproduce capture line " + std::to_string(keep) + " to begin with";
        return result;
    }
    size_t granularity = 2;
    while (removable.size() >= 1 && result.plays < kMaxPlays) {
        const size_t chunk = (removable.size() + granularity - 1) / granularity;
        bool reduced = false;
        for (size_t from = 0; from < removable.size() && result.plays < kMaxPlays; from += chunk) {
            std::vector<bool> candidate = kept;
            const size_t to = std::min(removable.size(), from + chunk);
            for (size_t i = from; i < to; ++i) candidate[removable[i]] = false;
            if (holds(candidate)) {
                kept = candidate;
                removable.erase(removable.begin() + static_cast<long>(from), removable.begin() + static_cast<long>(to));
                granularity = std::max<size_t>(granularity - 1, 2);
                reduced = true;
                break;
            }
        }
        if (reduced) continue;
        if (chunk <= 1) break;
        granularity = std::min(removable.size(), granularity * 2);
    }
    int64_t targetLine = 0;
    std::string text = build(kept, targetLine);
    size_t count = 0;
    for (const bool k : kept) count += k ? 1 : 0;
    result.stepsAfter = count;
    std::ostringstream note;
    note << "# Reduced by --minimal (delta debugging, " << result.plays << " plays) from " << result.stepsBefore
         << " to " << count << " steps that still " << (contradiction ? "fail at" : "write") << " capture line " << keep
         << ".\n";
    result.scenario = note.str() + text;
    result.ok = true;
    return result;
}

}  // namespace vel::logcat
