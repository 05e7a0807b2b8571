// Summary and trace, both computed from the record of a run after it has been played.

#include "Report.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace vel::replay {

namespace {

// Turns the finished record of a run into two views of it: a text summary of totals, and a list of
// trace events. Both read the same lists of calls, logs and state samples and change nothing in
// the run, so they can be called in either order. State samples are read as steps: the values of
// one hold until the time of the next, and the last holds until the end of the run. The summary
// adds those steps up per hint, while the trace compares neighbouring samples and writes an event
// where something differs.
constexpr int kEndHint = 0x1503;
constexpr int kPriorityWarn = 5;
constexpr int kPriorityError = 6;

// Track ids of the trace, one per kind of line; sessions get one each from kFirstSessionTrack.
constexpr int kProcess = 1;
// Equal to kProcess without a clash: kProcess is written as the pid of an event and this as its
// tid.
constexpr int kScenarioTrack = 1;
constexpr int kServiceTrack = 2;
constexpr int kLogTrack = 3;
// The gap above kLogTrack leaves room for more fixed tracks. Session ids are not used as tids,
// since an id of 1, 2 or 3 would land on a fixed track.
constexpr int kFirstSessionTrack = 100;

// Ids that a successful perf_hint put in force (the end hint excluded); any other value of
// mCurrentHintId came from a per-kind lock.
std::set<int> AppliedHintIds(const Run& run) {
    // An answer of 0 counts as success here, as it does in PrintSummary; a negative one means the
    // hint was refused and its id stays out of the set.
    std::set<int> ids;
    for (const auto& timed : run.calls)
        if (timed.call.entry == host::PerfEntry::Hint && !timed.call.args.empty() && timed.call.args[0] != kEndHint &&
            timed.call.answer >= 0)
            ids.insert(timed.call.args[0]);
    return ids;
}

std::string Seconds(int64_t us) {
    // Six decimals keep the full microsecond: 1500000 becomes 1.500000s. The division is done in
    // double, which holds whole microsecond counts exactly up to 2^53.
    char text[40];
    std::snprintf(text, sizeof(text), "%.6fs", static_cast<double>(us) / 1e6);
    return text;
}

}  // namespace

// Makes one pass over the calls for the counters, one over the samples for the time in force and
// one over the logs, then prints. The maps are ordered, so hints come out by id and messages by
// text, and equal runs give equal summaries.
void PrintSummary(const Run& run, std::ostream& out) {
    std::map<int, int> applied;
    int hintFailures = 0, endHints = 0, locksTaken = 0, lockFailures = 0, boosts = 0, boostRefusals = 0;
    int hintReleases = 0, lockReleases = 0, releaseFailures = 0;
    // perf_lock_rel carries just a handle, so this map is what lets a release be credited to a
    // hint or to a lock. Entries stay after a release; a handle value given out again overwrites
    // its flag.
    std::map<int, bool> handleIsHint;  // handles held, by whether a hint or a lock gave them
    for (const auto& timed : run.calls) {
        const host::PerfCall& call = timed.call;
        // Stands for the hint id, or for the handle in a release; a call without arguments reads
        // as 0.
        const int first = call.args.empty() ? 0 : call.args[0];
        switch (call.entry) {
            case host::PerfEntry::Hint:
                if (first == kEndHint) {
                    ++endHints;
                } else if (call.answer >= 0) {
                    ++applied[first];
                    // An answer of 0 counts as applied but gives no handle, so there is nothing to
                    // remember for a later release.
                    if (call.answer > 0) handleIsHint[call.answer] = true;
                } else {
                    ++hintFailures;
                }
                break;
            case host::PerfEntry::LockAcq:
                // A lock request whose second argument is not 0 is counted as a boost. Its handle
                // is not recorded, so a release of it would fall under lock releases.
                if (call.args.size() > 1 && call.args[1] != 0) {
                    (call.answer >= 0 ? boosts : boostRefusals)++;
                } else if (call.answer >= 0) {
                    ++locksTaken;
                    if (call.answer > 0) handleIsHint[call.answer] = false;
                } else {
                    ++lockFailures;
                }
                break;
            case host::PerfEntry::LockRel:
                // Unlike the two acquiring calls, where 0 or more is success, a release succeeds
                // with exactly 0.
                if (call.answer != 0) {
                    ++releaseFailures;
                } else {
                    // A handle that no recorded call gave out is counted as a lock release.
                    const auto it = handleIsHint.find(first);
                    (it != handleIsHint.end() && it->second ? hintReleases : lockReleases)++;
                }
                break;
        }
    }

    // Time in force of each value mCurrentHintId took, up to the time of the last command.
    const std::set<int> hintIds = AppliedHintIds(run);
    std::map<int, int64_t> inForce;
    for (size_t i = 0; i < run.samples.size(); ++i) {
        const StateSample& sample = run.samples[i];
        // With samples at 1 s and 3 s and the end at 4 s, the first holds for 2 s and the second
        // for 1 s. Several samples at the same time add 0 for all but the last.
        const int64_t until = i + 1 < run.samples.size() ? run.samples[i + 1].timeUs : run.endUs;
        // A hint of -1 means none is in force, and without a controller there is no state to
        // count. The same value taken again later adds to its earlier time.
        if (sample.controller && sample.hint != -1) inForce[sample.hint] += until - sample.timeUs;
    }

    std::map<std::string, int> warnings, errors;
    for (const auto& timed : run.logs) {
        if (timed.record.priority == kPriorityWarn) ++warnings[timed.record.text];
        // Uses >= so that priorities above error are counted as errors too, while the warning
        // count takes its one priority exactly.
        if (timed.record.priority >= kPriorityError) ++errors[timed.record.text];
    }
    auto total = [](const std::map<std::string, int>& texts) {
        int sum = 0;
        for (const auto& [text, count] : texts) sum += count;
        return sum;
    };

    out << "summary of " << run.file << " (" << Seconds(run.endUs) << " virtual)\n";
    int appliedTotal = 0;
    std::string appliedList;
    for (const auto& [id, count] : applied) {
        appliedTotal += count;
        // The first entry opens the bracket and later ones add a comma, giving for example " (0x10
        // x2, 0x20 x1)"; the closing bracket is added after the loop only if something was listed.
        appliedList += (appliedList.empty() ? " (" : ", ") + Hex(id) + " x" + std::to_string(count);
    }
    if (!appliedList.empty()) appliedList += ")";
    out << "  hints applied:    " << appliedTotal << appliedList << ", failed " << hintFailures << "\n";
    out << "  hints released:   " << hintReleases << ", end hints sent " << endHints << "\n";
    out << "  time in force:    ";
    if (inForce.empty()) out << "none";
    for (auto it = inForce.begin(); it != inForce.end(); ++it)
        out << (it != inForce.begin() ? ", " : "") << (hintIds.count(it->first) != 0 ? "hint " : "lock opcode ")
            << Hex(it->first) << " " << Seconds(it->second);
    out << "\n";
    out << "  locks taken:      " << locksTaken << ", failed " << lockFailures << ", released " << lockReleases
        << ", release failures " << releaseFailures << "\n";
    out << "  sched boosts:     " << boosts << ", refused " << boostRefusals << "\n";
    out << "  warnings written: " << total(warnings) << "\n";
    for (const auto& [text, count] : warnings) out << "    " << count << " x W \"" << text << "\"\n";
    out << "  errors written:   " << total(errors) << "\n";
    for (const auto& [text, count] : errors) out << "    " << count << " x E \"" << text << "\"\n";
    out << "  expectations:     " << run.passed << " passed, " << run.failures.size() << " failed\n";
}

// Writes the track names first, then the instants, then the counters and session slices. The
// events are therefore not in time order across the array; each carries its own ts.
nlohmann::json BuildTrace(const Run& run) {
    using nlohmann::json;
    json events = json::array();
    // Names a track and sets its place with two metadata events. The sort index fixes the order
    // shown, independent of the tid.
    auto track = [&](int tid, const std::string& name, int sortIndex) {
        events.push_back({{"ph", "M"}, {"name", "thread_name"}, {"pid", kProcess}, {"tid", tid}, {"args", {{"name", name}}}});
        events.push_back({{"ph", "M"}, {"name", "thread_sort_index"}, {"pid", kProcess}, {"tid", tid},
                          {"args", {{"sort_index", sortIndex}}}});
    };
    events.push_back({{"ph", "M"}, {"name", "process_name"}, {"pid", kProcess}, {"args", {{"name", "replay " + run.file}}}});
    track(kScenarioTrack, "scenario", 0);
    track(kServiceTrack, "service calls", 1);
    track(kLogTrack, "warnings and errors", 2);

    for (const auto& command : run.commands)
        events.push_back({{"ph", "i"}, {"s", "t"}, {"name", command.text}, {"cat", "command"}, {"ts", command.timeUs},
                          {"pid", kProcess}, {"tid", kScenarioTrack}, {"args", {{"line", command.line}}}});
    for (const auto& timed : run.calls) {
        json args = {{"line", timed.line}, {"entry", host::PerfEntryName(timed.call.entry)},
                     {"args", timed.call.args}, {"answer", timed.call.answer}};
        // The list is added for this entry point alone, as the other two take none.
        if (timed.call.entry == host::PerfEntry::LockAcq) args["list"] = timed.call.list;
        events.push_back({{"ph", "i"}, {"s", "t"}, {"name", host::ToString(timed.call)}, {"cat", "service"},
                          {"ts", timed.timeUs}, {"pid", kProcess}, {"tid", kServiceTrack}, {"args", args}});
    }
    for (const auto& timed : run.logs) {
        if (timed.record.priority < kPriorityWarn) continue;
        const bool error = timed.record.priority >= kPriorityError;
        events.push_back({{"ph", "i"}, {"s", "t"}, {"name", timed.record.text}, {"cat", error ? "error" : "warning"},
                          {"ts", timed.timeUs}, {"pid", kProcess}, {"tid", kLogTrack},
                          {"args", {{"line", timed.line}, {"tag", timed.record.tag}}}});
    }

    // Counters where a value changes, and a slice per session from enrolment to removal.
    auto counter = [&](const std::string& name, const char* series, int64_t ts, double value) {
        events.push_back({{"ph", "C"}, {"name", name}, {"ts", ts}, {"pid", kProcess}, {"args", {{series, value}}}});
    };
    // A session seen in the samples and not yet gone. The view and line are those of the first
    // sample that held it, so the slice shows the session as it was enrolled.
    struct Open {
        int64_t since;
        SessionView view;
        int line;
    };
    std::map<uint32_t, Open> open;
    std::map<uint32_t, int> sessionTrack;
    std::map<uint32_t, float> lastFps;
    auto trackOf = [&](uint32_t id) {
        auto it = sessionTrack.find(id);
        if (it != sessionTrack.end()) return it->second;
        // Taken before the insertion below, so the first session gets 100 and the next 101. The
        // sort index is taken after it, giving 11 and 12, below the fixed tracks.
        const int tid = kFirstSessionTrack + static_cast<int>(sessionTrack.size());
        // The entry outlives the session, so an id enrolled again puts its second slice on the
        // same track.
        sessionTrack[id] = tid;
        track(tid, "session " + std::to_string(id), 10 + static_cast<int>(sessionTrack.size()));
        return tid;
    };
    // Writes the slice as one complete event with a start and a duration, which is why it can be
    // written only once the end is known.
    auto close = [&](uint32_t id, const Open& session, int64_t until) {
        const auto& view = session.view;
        events.push_back({{"ph", "X"}, {"name", "session " + std::to_string(id) + " " + std::to_string(view.width) + "x" +
                                                        std::to_string(view.height)},
                          {"cat", "session"}, {"ts", session.since}, {"dur", until - session.since},
                          {"pid", kProcess}, {"tid", trackOf(id)},
                          {"args", {{"id", id}, {"kind", view.kind}, {"width", view.width}, {"height", view.height},
                                    {"boostOnStart", view.boostOnStart}, {"enrolled at line", session.line}}}});
    };
    // Points into run.samples, which does not change during the loop; null marks the first sample,
    // for which every counter is written.
    const StateSample* previous = nullptr;
    for (const StateSample& sample : run.samples) {
        if (previous == nullptr || sample.hint != previous->hint)
            counter("hint in force", "mCurrentHintId", sample.timeUs, sample.hint);
        if (previous == nullptr || sample.lock != previous->lock)
            counter("lock handle", "mPerfLockHandle", sample.timeUs, sample.lock);
        if (previous == nullptr || sample.sessions.size() != previous->sessions.size())
            counter("sessions", "count", sample.timeUs, static_cast<double>(sample.sessions.size()));
        // Sessions that are gone are closed before new ones are opened. The iterator comes from
        // erase because the erased one is no longer valid.
        for (auto it = open.begin(); it != open.end();) {
            if (sample.sessions.count(it->first) == 0) {
                close(it->first, it->second, sample.timeUs);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& [id, view] : sample.sessions) {
            if (open.count(id) == 0) {
                trackOf(id);
                open[id] = {sample.timeUs, view, sample.line};
            }
            // NaN is unequal to itself, so the extra test keeps a rate that stays NaN from adding
            // an event at every sample.
            const auto last = lastFps.find(id);
            const bool same = last != lastFps.end() &&
                              (last->second == view.fps || (std::isnan(last->second) && std::isnan(view.fps)));
            if (!same) {
                // A rate not yet reported (-1), or not finite, shows as 0 on the counter.
                const double shown = std::isfinite(view.fps) && view.fps >= 0.0f ? view.fps : 0.0;
                // NaN and infinity have no form in JSON numbers, hence the replacement by 0;
                // lastFps still keeps the real value for the comparison.
                counter("fps session " + std::to_string(id), "fps", sample.timeUs, shown);
            }
            lastFps[id] = view.fps;
        }
        previous = &sample;
    }
    // Sessions still enrolled when the run ends get their slice up to the end time; without this
    // they would be missing from the trace.
    for (const auto& [id, session] : open) close(id, session, run.endUs);

    return json{{"traceEvents", events}, {"displayTimeUnit", "ms"}};
}

}  // namespace vel::replay
