/*
 * Reads the captures, feeding each controller line both to a per-process store and to the policy
 * check, then settles on a single process to reproduce. The check's first finding for that process
 * becomes the line where the synthesis expects the scenario to fail. The synthesis result may then
 * be reduced to fewer steps before it is written, and the exit status follows from the result's
 * status. The order matters: the check must give its verdict before it is released, and the output
 * file is opened only after synthesis and reduction have succeeded, so an earlier failure leaves
 * it untouched.
 */
#include "ScenarioCommand.h"

#include <sys/stat.h>

#include <map>
#include <memory>

#include "CaptureReader.h"
#include "Escape.h"
#include "LogcatRun.h"
#include "OutputFile.h"
#include "PolicyCheck.h"
#include "ScenarioMinimize.h"
#include "ScenarioSynthesis.h"
#include "TimelinePrinter.h"

namespace vel::logcat {

namespace {

using cli::Printable;

// Keeps every controller line per process, and checks them, for the synthesis.
class Collect : public LibraryLineConsumer {
  public:
    explicit Collect(CheckMode mode) : check(std::make_unique<PolicyCheck>(mode)) {}
    void OnLibraryLine(const LibraryLine& line) override {
        // A new pid starts at 0 and is appended to the order once, so the order is that of first
        // appearance. Lines are counted even for processes whose lines are not kept, which lets
        // the error for a wrong pid still list every process.
        auto [it, added] = counts.try_emplace(line.pid, 0);
        if (added) order.push_back(line.pid);
        ++it->second;
        // Only the process to reproduce is kept, when it is named.
        if (!only || *only == line.pid) lines[line.pid].Add(line);
        // The check sees every process, even when only one is kept; its findings are filtered by
        // pid later.
        check->OnMessage(line.number, line.pid, line.message);
    }
    void OnRestart(uint64_t number, std::string_view) override {
        // Only the first restart is remembered; 0 stands for none seen.
        if (restartLine == 0) restartLine = number;
        check->OnRestart(number);
    }
    // When unset, the lines of all processes are kept until one is chosen.
    std::optional<int64_t> only;
    std::map<int64_t, KeptLines> lines;
    std::map<int64_t, uint64_t> counts;
    std::vector<int64_t> order;
    uint64_t restartLine = 0;
    // A line the check flags is where the scenario fails; by default only a line that no caller of
    // the exported operations can make the controller write.
    // Let go once its verdict is taken, before the synthesis needs the memory.
    std::unique_ptr<PolicyCheck> check;
};

// Builds text such as "812 (40 lines), 977 (3 lines)" in order of first appearance, for the
// messages that ask for a pid.
std::string ProcessList(const Collect& collect) {
    std::string list;
    for (const int64_t pid : collect.order)
        list += (list.empty() ? "" : ", ") + std::to_string(pid) + " (" +
                std::to_string(collect.counts.at(pid)) + " lines)";
    return list;
}

}  // namespace

int RunScenarioCommand(const std::vector<std::string>& captures, const ScenarioCommandOptions& options,
                       std::ostream& out, std::ostream& err) {
    Collect collect(options.observersOnly ? CheckMode::ObserversOnly : CheckMode::Contract);
    collect.only = options.pid;
    std::string names;
    for (const std::string& capture : captures) {
        const std::string name = DisplayName(capture);
        names += (names.empty() ? "" : " ") + name;
        collect.check->StartCapture(name);
        CaptureCounts counts;
        std::string error;
        // Only an unreadable capture stops the command. Any other result goes on with the lines
        // that were delivered, and the next capture adds to the same collection.
        if (ReadCapture(capture, collect, counts, error, options.read) == ReadResult::Unreadable) {
            err << Printable(name) << ": " << Printable(error.empty() ? "unreadable" : error) << "\n";
            return kExitTrouble;
        }
    }
    // Tested before the process is picked, because a restart in any of the captures rules out the
    // whole set.
    if (collect.restartLine != 0) {
        err << "vel_logcat: the captures hold a new boot (before line " << collect.restartLine
            << "); a scenario plays one process of one boot: cut the capture there\n";
        return kExitContradiction;
    }
    if (collect.order.empty()) {
        err << "vel_logcat: " << Printable(names) << " holds no line of the controller: nothing to reproduce\n";
        return kExitContradiction;
    }
    int64_t pid = collect.order.front();
    if (options.pid) {
        // Passing this test also guarantees that lines were kept for this pid, since the same pid
        // was the filter while reading. The later lookups with at() rely on that.
        if (collect.counts.count(*options.pid) == 0) {
            err << "vel_logcat: no line of the controller in pid " << *options.pid
                << "; the processes are: " << ProcessList(collect) << "\n";
            return kExitTrouble;
        }
        pid = *options.pid;
    } else if (collect.order.size() > 1) {
        err << "vel_logcat: the captures hold " << collect.order.size()
            << " processes with the controller; name one with --pid: " << ProcessList(collect) << "\n";
        return kExitTrouble;
    }

    SynthesisOptions synthesis;
    synthesis.capture = names;
    synthesis.pid = pid;
    synthesis.clientDir = options.clientDir;
    synthesis.observersOnly = options.observersOnly;
    // Findings come in the order the check made them, so the first one with this pid is taken and
    // later ones are ignored. With none, the contradiction line stays unset, which later code
    // reads as "not flagged".
    for (const Contradiction& c : collect.check->Contradictions())
        if (c.pid == pid) {
            synthesis.contradictionLine = c.line;
            synthesis.contradictionWhy = c.why;
            break;
        }
    // Must follow the loop above, which reads the findings. No capture may be read into the
    // collection after this, because the line handler calls the check without testing for null.
    collect.check.reset();
    // The lines of the other processes are of no more use either.
    for (auto it = collect.lines.begin(); it != collect.lines.end();)
        it = it->first == pid ? std::next(it) : collect.lines.erase(it);
    // Can be decided only now, since the flagged line is the default line to keep. It also
    // guarantees that one of the two is set where the reduction picks its line.
    if (options.minimal && !options.keep && !synthesis.contradictionLine) {
        err << "vel_logcat: error: --minimal needs --keep LINE (a controller line of the capture) when the capture "
               "does not contradict the policy\nRun 'vel_logcat --help' for usage.\n";
        return kExitTrouble;
    }
    if (options.keep) {
        bool found = false;
        // A kept line must belong to the chosen process; a line of another pid, or one that is not
        // from the controller, is refused before the costly synthesis.
        for (const SynthesisLine& line : collect.lines.at(pid)) found = found || line.number == *options.keep;
        if (!found) {
            err << "vel_logcat: line " << *options.keep << " of " << Printable(names)
                << " is no line of the controller in pid " << pid << "\n";
            return kExitTrouble;
        }
    }
    SynthesisResult result = SynthesizeScenario(collect.lines.at(pid), synthesis);
    if (!result.writeError.empty()) {
        err << Printable(options.output) << ": cannot write the scenario: " << result.writeError << "\n";
        return kExitTrouble;
    }
    if (result.status == SynthesisResult::Status::NotFound) {
        err << "vel_logcat: no scenario reproduces pid " << pid << " of " << Printable(names) << ": "
            << Printable(result.why) << "; nothing written\n";
        return kExitContradiction;
    }
    std::string minimalNote, minimalText;
    if (options.minimal) {
        const bool contradiction = result.status == SynthesisResult::Status::Contradiction && !options.keep;
        // An explicit --keep wins over the flagged line; the dereference holds because of the
        // earlier test that one of them exists.
        const uint64_t keep = options.keep ? *options.keep : *synthesis.contradictionLine;
        const MinimizeResult reduced =
                MinimizeScenario(result.ScenarioText(), collect.lines.at(pid), keep, contradiction, options.clientDir);
        if (!reduced.ok) {
            err << "vel_logcat: cannot reduce the scenario: " << Printable(reduced.why) << "; nothing written\n";
            return kExitContradiction;
        }
        minimalText = reduced.scenario;
        minimalNote = "; reduced to " + std::to_string(reduced.stepsAfter) + " of " +
                      std::to_string(reduced.stepsBefore) + " steps that still " +
                      (contradiction ? "fail at" : "write") + " line " + std::to_string(keep) + " (" +
                      std::to_string(reduced.plays) + " plays)";
        // Without this the command would return the contradiction status for a reduced scenario
        // that no longer reaches the flagged line.
        if (!contradiction && result.status == SynthesisResult::Status::Contradiction) {
            // The kept line comes before the flagged one: the reduced scenario passes.
            result.status = SynthesisResult::Status::Reproduced;
        }
    }
    // Each step runs only while the reason is still empty, so the file is committed only after a
    // successful open and copy, and the first failure is the one reported.
    cli::OutputFile file;
    std::string why = file.Open(options.output, "scenario", options.specialOutput);
    if (why.empty()) {
        if (options.minimal) file.Stream() << minimalText;
        else if (!result.CopyScenario(file.Stream())) why = "cannot copy the scenario from its temporary file";
        if (why.empty()) why = file.Commit();
    }
    if (!why.empty()) {
        err << Printable(options.output) << ": " << why << "\n";
        return kExitTrouble;
    }
    const SynthesisChoices& choices = result.choices;
    // The stream is set back to decimal right after the log level; otherwise the counts that
    // follow would print in hex, 12 removals as "c".
    out << "wrote " << Printable(options.output) << ": " << choices.commands << " commands for "
        << collect.lines.at(pid).size() << " controller lines of pid " << pid << " (client " << Printable(choices.client)
        << ", loglevel 0x" << std::hex << choices.logLevel << std::dec << (choices.prologue ? ", a prologue" : "")
        << ", " << choices.removals << " unseen removals, " << choices.hidden << " hidden updates, "
        << choices.answers << " scripted answers); played: " << result.replayedLines << " lines agree";
    out << minimalNote;
    if (result.checkOverruled)
        out << "; the check flags line " << synthesis.contradictionLine.value_or(0)
            << ", but this history writes every line (the check does not foresee it)";
    if (result.skippedHead > 0)
        out << "; the first " << result.skippedHead
            << " lines not reproduced (the end of an operation the capture's head cut off)";
    out << "\n";
    // The scenario is already written at this point: the status says that it fails where the
    // capture does, not that the command failed.
    if (result.status == SynthesisResult::Status::Contradiction) {
        err << Printable(names) << ":" << synthesis.contradictionLine.value_or(0) << ": " << Printable(result.why)
            << "\n";
        return kExitContradiction;
    }
    return kExitClean;
}

}  // namespace vel::logcat
