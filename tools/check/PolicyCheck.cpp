// The check of a capture: per pid, the contract's model and the observers' model beside it (or
// the observers' alone), their findings as contradictions and notes, and the verdict.

#include "PolicyCheck.h"

#include <algorithm>
#include <memory>
#include <string>

#include "ContractCheck.h"
#include "Escape.h"
#include "ObserverProcess.h"

namespace vel::logcat {

// One process under the contract: its control parts, which decide, and what the rates allow of
// the ways through the observers' own operations.
class ContractProcess {
  public:
    explicit ContractProcess(int64_t pid) : rates(pid, true) {}
    // This part judges each line first. Its Step decides whether the line is a contradiction, is
    // handed on to rates, or becomes a note about a direct call.
    check::contract::ContractCheck check;
    // Consumes a line only when check explains it without a direct call; for the other lines it is
    // restarted at that line instead.
    ProcessCheck rates;
};

namespace {

// The direct calls that may write the line where the sessions' rates call for no such line: the
// operation that writes it, or an evaluation where the observers run none.
const char* CallsAgainstTheRates(MessageId id) {
    // Each text has to begin with the operation that writes the line: OnContractMessage cuts it at
    // the first space or comma to fill the note's short call name.
    switch (id) {
        case MessageId::HintSet:
        case MessageId::HintFailed:
        case MessageId::HintBlocked:
            return "powerHint() or PowerHintEvaluator()";
        case MessageId::Released:
        case MessageId::ReleaseFailed:
        case MessageId::EndHintAnswered:
            return "release() or PowerHintEvaluator()";
        default:
            return "powerHint(), release() or PowerHintEvaluator()";
    }
}

}  // namespace

PolicyCheck::PolicyCheck(CheckMode mode) : mMode(mode) {}
// Defined here, where ContractProcess is a complete type, because the unique_ptr values of
// mContracts need its destructor.
PolicyCheck::~PolicyCheck() = default;

std::string FindingPlace(const std::string& capture, uint64_t line, bool packet) {
    return cli::Printable(capture) + (packet ? ":packet " : ":") + std::to_string(line);
}

// Drops what is known per pid but keeps the findings, their order and mUnchecked, so Print covers
// every capture since construction. Stretches still open are forgotten without Resume: their
// resumed stays 0, and Print says nothing of a later restart of the check.
void PolicyCheck::StartCapture(const std::string& capture) {
    mCapture = capture;
    mPackets = false;
    mProcesses.clear();
    mContracts.clear();
    mRecent.clear();
    mOpenUnchecked.clear();
}

// Closes the pid's open unchecked stretch, if it has one. The map holds an index into mUnchecked,
// which stays valid when the vector grows, as a pointer would not.
void PolicyCheck::Resume(int64_t pid, uint64_t line, bool byRestart) {
    auto open = mOpenUnchecked.find(pid);
    if (open == mOpenUnchecked.end()) return;
    mUnchecked[open->second].resumed = line;
    mUnchecked[open->second].byRestart = byRestart;
    mOpenUnchecked.erase(open);
}

void PolicyCheck::OnRestart(uint64_t line) {
    // What the old boot's instances did says nothing of the new boot's, whatever their pids.
    mProcesses.clear();
    mContracts.clear();
    // The recency list goes with the maps, or pids of the old boot would take up places in it.
    // Resume below erases the entry it closes, so that loop takes begin() afresh each time until
    // none is left.
    mRecent.clear();
    while (!mOpenUnchecked.empty()) Resume(mOpenUnchecked.begin()->first, line, true);
}

void PolicyCheck::OnMessage(uint64_t line, int64_t pid, const Message& message) {
    if (mMode == CheckMode::Contract) {
        OnContractMessage(line, pid, message);
        return;
    }
    auto& process = mProcesses[pid];
    if (!process) process = std::make_unique<ProcessCheck>(pid);
    Touch(pid);
    // Asked before Consume sees the line, while the process is still suspended. Closing the old
    // stretch first also matters if this same line yields a note, which opens a new one under the
    // same pid.
    if (message.id == MessageId::PerfHintInit && process->Suspended()) Resume(pid, line, false);
    ProcessCheck::Finding finding = process->Consume(line, message);
    if (finding.contradiction) {
        mContradictions.push_back({mCapture, line, *finding.contradiction, pid, mPackets});
        // mOrder keeps the sequence across the two lists: false stands for the next contradiction,
        // true for the next note. Each push to either list needs its matching push here.
        mOrder.push_back(false);
        if (mListener) mListener->OnContradiction(mContradictions.back());
    }
    if (finding.note) {
        mNotes.push_back({mCapture, line, pid, *finding.note, finding.call, mPackets});
        mOrder.push_back(true);
        // Taken before the push below, so the size is the index the new entry will get: with two
        // entries already there, it is 2.
        mOpenUnchecked[pid] = mUnchecked.size();
        mUnchecked.push_back({mCapture, pid, line, finding.call, finding.what, 0, false, mPackets});
        if (mListener) mListener->OnNote(mNotes.back());
    }
}

void PolicyCheck::OnContractMessage(uint64_t line, int64_t pid, const Message& message) {
    auto& process = mContracts[pid];
    if (!process) process = std::make_unique<ContractProcess>(pid);
    Touch(pid);
    const check::contract::ContractCheck::Step step = process->check.Consume(line, message);
    if (!step.explained) {
        // No state explains this line, so the rates start over from it rather than carry on from
        // what came before.
        process->rates.Restart(line, true);
        mContradictions.push_back({mCapture, line, step.why, pid, mPackets});
        mOrder.push_back(false);
        if (mListener) mListener->OnContradiction(mContradictions.back());
        return;
    }
    const char* unit = mPackets ? "packets " : "lines ";
    if (step.withoutCall) {
        // A way through the observers' own operations explains it, if the rates allow that way.
        const uint64_t since = process->rates.KnownSince();
        // Both values are read before Consume, which may change them. The start of the span must
        // be the one known before this line, and only a change from false to true adds to
        // mRatesOverWork; the first such change also fixes mFirstOverWork.
        const bool overWork = process->rates.OverWork();
        const ProcessCheck::Finding finding = process->rates.Consume(line, message);
        if (!overWork && process->rates.OverWork() && mRatesOverWork++ == 0) mFirstOverWork = {pid, line};
        if (!finding.contradiction) return;
        const char* calls = CallsAgainstTheRates(message.id);
        const std::string where = since != 0 ? std::string(" between ") + unit + std::to_string(since) + " and " +
                                                       std::to_string(line)
                                             : std::string(" before ") + (mPackets ? "packet " : "line ") +
                                                       std::to_string(line);
        AddNote({mCapture, line, pid, "explained only by a direct call of " + std::string(calls) + where + ": " +
                                              *finding.contradiction,
                 std::string(calls).substr(0, std::string(calls).find_first_of(" ,")), mPackets});
        return;
    }
    // A direct call lies outside what the rates follow, so they restart here too. The flag is set
    // as soon as one of the possible ways includes a new process.
    process->rates.Restart(line, std::any_of(step.ways.begin(), step.ways.end(), [](uint16_t way) {
                               return (way & check::contract::kNewProcess) != 0;
                           }));
    process->check.Agreed();
    // One way with the call before the capture is enough for that wording, even when step.since is
    // known.
    const bool earlier = std::any_of(step.ways.begin(), step.ways.end(),
                                     [](uint16_t way) { return (way & check::contract::kCallEarlier) != 0; });
    const std::string where = earlier ? std::string(" before the capture")
                              : step.since != 0 ? std::string(" between ") + unit + std::to_string(step.since) +
                                                          " and " + std::to_string(line)
                                                : std::string(" before ") + (mPackets ? "packet " : "line ") +
                                                          std::to_string(line);
    const std::string call = check::contract::CallNames(step.ways, message);
    const std::string text = "explained only by " + check::contract::Explanation(step.ways, message, pid) + where;
    AddNote({mCapture, line, pid, text, call, mPackets});
}

void PolicyCheck::AddNote(const Note& note) {
    // Comes before the bound, so the listener hears of the notes that are not kept as well.
    if (mListener) mListener->OnNote(note);
    // Kept for the verdict up to a bound: code that calls the controller directly writes a note
    // every few lines, and a capture may hold millions.
    if (mNotes.size() >= kNotesKept) {
        // Nothing is pushed to mOrder for a dropped note: Print takes one element of mNotes for
        // each true and would otherwise read past its end.
        ++mNotesNotKept;
        return;
    }
    mNotes.push_back(note);
    mOrder.push_back(true);
}

// Only the processes that wrote last keep the steps they remembered: a capture of many short-lived
// processes would otherwise keep every one's, and its memory grow with the capture.
void PolicyCheck::Touch(int64_t pid) {
    // The front is the pid that wrote last, so a run of lines from one process costs no search.
    if (!mRecent.empty() && mRecent.front() == pid) return;
    const auto at = std::find(mRecent.begin(), mRecent.end(), pid);
    if (at != mRecent.end()) mRecent.erase(at);
    mRecent.insert(mRecent.begin(), pid);
    // A call adds at most one pid, so dropping the last one restores the bound. With a bound of 2,
    // pid 9 turns 7, 5 into 9, 7, 5, and 5 loses its remembered steps. Its process stays in the
    // map and is still checked.
    if (mRecent.size() <= kRememberingProcesses) return;
    // Looked up with find, since operator[] would leave a null entry for a pid the other mode's
    // map holds.
    const auto oldest = mProcesses.find(mRecent.back());
    if (oldest != mProcesses.end()) oldest->second->DropRemembered();
    const auto contract = mContracts.find(mRecent.back());
    if (contract != mContracts.end()) contract->second->rates.DropRemembered();
    mRecent.pop_back();
}

size_t PolicyCheck::SetsRemembered() const {
    size_t sets = 0;
    for (const auto& [pid, process] : mProcesses) sets += process->SetsRemembered();
    for (const auto& [pid, process] : mContracts) sets += process->rates.SetsRemembered();
    return sets;
}

// The largest figure of a single process, not a sum, and 0 when there is none. Processes cleared
// by a new capture or boot no longer count.
size_t PolicyCheck::MostSessionsKept() const {
    size_t most = 0;
    for (const auto& [pid, process] : mProcesses) most = std::max(most, process->MostSessionsKept());
    for (const auto& [pid, process] : mContracts) most = std::max(most, process->rates.MostSessionsKept());
    return most;
}

void PolicyCheck::Print(std::ostream& out) const {
    // One position in each list; mOrder tells which to advance. The order false, true, false
    // prints the first contradiction, the first note, then the second contradiction.
    size_t contradiction = 0, note = 0;
    for (bool isNote : mOrder) {
        if (isNote) {
            const Note& n = mNotes[note++];
            out << FindingPlace(n.capture, n.line, n.packet) << ": note: " << cli::Printable(n.text) << "\n";
        } else {
            const Contradiction& c = mContradictions[contradiction++];
            out << FindingPlace(c.capture, c.line, c.packet) << ": " << cli::Printable(c.why) << "\n";
        }
    }
    if (mNotesNotKept != 0)
        out << "check: " << mNotesNotKept << " more note" << (mNotesNotKept == 1 ? "" : "s")
            << ", shown where their lines are, not repeated here\n";
    if (mMode == CheckMode::ObserversOnly)
        out << "check: assumes the controller is driven through its observers only, the log-level word stays the "
               "same during the capture, and no line of the controller was lost inside it\n";
    else
        out << "check: allows a direct call of any of the controller's operations at any point; assumes the "
               "log-level word stays the same in a process instance, and no line of the controller was lost "
               "inside the capture\n";
    if (mRatesOverWork != 0)
        out << "check: the sessions' rates were not held against the lines of " << mRatesOverWork
            << " process instance" << (mRatesOverWork == 1 ? "" : "s") << " past a bound on their work, the first "
            << (mPackets ? "from packet " : "from line ") << mFirstOverWork.second << " of pid " << mFirstOverWork.first
            << "\n";
    for (const Unchecked& u : mUnchecked) {
        const char* unit = u.packet ? "packet " : "line ";
        out << "check: pid " << u.pid << " checked up to " << unit << u.from << ": ";
        out << u.what << " at " << unit << u.from;
        out << " of " << cli::Printable(u.capture);
        // Zero means the stretch was never closed, so the pid stayed unchecked to the end of its
        // capture.
        if (u.resumed != 0)
            out << "; checked again from " << unit << u.resumed
                << (u.byRestart ? " (a new boot)" : " (its next \"Perf Hint Init\")");
        out << "\n";
    }
    out << Verdict() << "\n";
}

// Notes do not count here, kept or not: a capture with notes alone still gives "check: no
// contradiction".
std::string PolicyCheck::Verdict() const {
    const size_t found = mContradictions.size();
    const std::string verdict = found == 0 ? "check: no contradiction"
                                           : "check: " + std::to_string(found) + (found == 1 ? " contradiction" : " contradictions");
    return mMode == CheckMode::ObserversOnly ? verdict + " (observers only)" : verdict;
}

}  // namespace vel::logcat

