// The summary: counts of semantic events and intervals of mCurrentHintId, kept per process.

#include "Summary.h"

#include "Escape.h"
#include "TimelinePrinter.h"

namespace vel::timeline {

using cli::Printable;

SummaryWriter::SummaryWriter(std::ostream& out, SummaryOptions options) : mOut(out), mOptions(std::move(options)) {}

// The first event of any type creates the process's entry, so a process whose Process event is
// absent still gets a block, with an empty subject and start 0. The id enters mOrder just once, on
// insertion, because the map sorts by id and would lose the order of appearance.
SummaryWriter::Process& SummaryWriter::Of(uint32_t process) {
    const auto [it, added] = mProcesses.try_emplace(process);
    if (added) mOrder.push_back(process);
    return it->second;
}

void SummaryWriter::CloseInterval(Process& process, TimeUs at) {
    // Clearing open makes a second close harmless: after ProcessEnded has closed the interval,
    // Finish adds nothing more.
    if (!process.open) return;
    // Intervals with an equal key add up: one from 100 to 250 and another from 400 to 450 give
    // 200. The same value under another holder or held flag has its own total.
    process.figures.inForce[process.current] += at - process.since;
    process.open = false;
}

void SummaryWriter::OnEvent(const Event& event) {
    Process& process = Of(event.process);
    Figures& figures = process.figures;
    switch (event.type) {
        case EventType::Process:
            // The detail, when there is one, takes precedence over the text as the heading's
            // subject.
            process.subject = event.detail.empty() ? event.text : event.detail;
            process.start = event.at;
            process.instance = event.passed;  // a log may begin after the creation
            break;
        case EventType::ProcessEnded:
            CloseInterval(process, event.at);
            process.instance = false;
            process.end = event.at;
            break;
        case EventType::ControllerCreated:
            CloseInterval(process, event.at);
            process.instance = true;
            break;
        case EventType::InForce:
            // The running interval ends even if the new value opens none. With value 5 at 100 and
            // -1 at 300, value 5 gains 200 and the time after 300 counts for nothing until a later
            // InForce event opens an interval.
            CloseInterval(process, event.at);
            if (process.instance && event.source != Holder::None && event.value != -1) {
                // An event without a handle counts as held; just a handle that is present and 0
                // marks the value as recorded with nothing held.
                const bool held = !(event.handle && *event.handle == 0);
                process.current = {event.value, event.source, held};
                process.since = event.at;
                process.open = true;
            }
            break;
        case EventType::Expectation:
            (event.passed ? figures.passed : figures.failed)++;
            break;
        case EventType::Log:
            if (event.priority == kPriorityWarn) ++figures.warnings[event.text];
            // Priorities above error count as errors too, whereas a warning must match its
            // priority exactly.
            if (event.priority >= kPriorityError) ++figures.errors[event.text];
            break;
        case EventType::HintApplied:
            ++figures.applied[event.value];
            break;
        case EventType::HintFailed:
            ++figures.hintFailures;
            break;
        case EventType::HintReleased:
            ++figures.hintReleases;
            break;
        case EventType::LockTaken:
            ++figures.locksTaken;
            break;
        case EventType::LockFailed:
            ++figures.lockFailures;
            break;
        case EventType::LockReleased:
            ++figures.lockReleases;
            break;
        case EventType::ReleaseFailed:
            ++figures.releaseFailures;
            break;
        case EventType::EndHint:
            ++figures.endHints;
            break;
        case EventType::Boost:
            ++figures.boosts;
            break;
        case EventType::BoostRefused:
            ++figures.boostRefusals;
            break;
        default:
            break;
    }
}

void SummaryWriter::Finish(TimeUs endUs) {
    bool first = true;
    for (uint32_t id : mOrder) {
        Process& process = mProcesses[id];
        const TimeUs end = process.end ? *process.end : endUs;
        // This must come before Print, which reads just the closed totals: a value still in force
        // at the end would otherwise lose its last stretch.
        CloseInterval(process, end);
        if (!first) mOut << "\n";
        first = false;
        Print(process, end);
    }
}

SummaryWriter::Figures SummaryWriter::FiguresOf(uint32_t process) const {
    // A lookup with find, unlike Of, adds no entry for an unknown id.
    const auto it = mProcesses.find(process);
    return it == mProcesses.end() ? Figures{} : it->second.figures;
}

void SummaryWriter::Print(const Process& process, TimeUs endUs) const {
    const Figures& f = process.figures;
    // Sums occurrences, not distinct texts: one text seen 3 times and another seen once give 4.
    auto total = [](const std::map<std::string, int>& texts) {
        int sum = 0;
        for (const auto& entry : texts) sum += entry.second;
        return sum;
    };
    mOut << "summary of " << Printable(process.subject) << " (" << Seconds(endUs - process.start) << " " << mOptions.clock
         << ")\n";
    int appliedTotal = 0;
    std::string appliedList;
    for (const auto& [id, count] : f.applied) {
        appliedTotal += count;
        // The first entry opens the parenthesis and later ones follow a comma; with no hints the
        // list stays empty, so the line shows a bare 0.
        appliedList += (appliedList.empty() ? " (" : ", ") + Hex(id) + " x" + std::to_string(count);
    }
    if (!appliedList.empty()) appliedList += ")";
    mOut << "  hints applied:    " << appliedTotal << appliedList << ", failed " << f.hintFailures << "\n";
    mOut << "  hints released:   " << f.hintReleases << ", end hints sent " << f.endHints << "\n";
    mOut << "  time in force:    ";
    if (f.inForce.empty()) mOut << "none";
    for (auto it = f.inForce.begin(); it != f.inForce.end(); ++it) {
        // Entries come sorted by value, then holder, then held, so one value can appear more than
        // once in the line.
        const auto& [value, holder, held] = it->first;
        mOut << (it != f.inForce.begin() ? ", " : "") << (holder == Holder::Hint ? "hint " : "lock opcode ")
             << Hex(value) << " " << Seconds(it->second) << (held ? "" : " (recorded, nothing held)");
    }
    mOut << "\n";
    mOut << "  locks taken:      " << f.locksTaken << ", failed " << f.lockFailures << ", released " << f.lockReleases
         << ", release failures " << f.releaseFailures << "\n";
    mOut << "  sched boosts:     " << f.boosts << ", refused " << f.boostRefusals << "\n";
    mOut << "  warnings written: " << total(f.warnings) << "\n";
    // Texts are listed in the map's string order, not by count or time.
    for (const auto& [text, count] : f.warnings) mOut << "    " << count << " x W \"" << Printable(text) << "\"\n";
    mOut << "  errors written:   " << total(f.errors) << "\n";
    for (const auto& [text, count] : f.errors) mOut << "    " << count << " x E \"" << Printable(text) << "\"\n";
    // The switch affects this line alone; passed and failed are still counted for FiguresOf.
    if (mOptions.expectations)
        mOut << "  expectations:     " << f.passed << " passed, " << f.failed << " failed\n";
}

}  // namespace vel::timeline
