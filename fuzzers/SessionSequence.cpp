// The sequence runner and its model. The model is written from the rules of the policy and the
// actuators alone and never asks the library for a decision; it only shares the map type, so that
// both visit the sessions in the same order and add their rates in the same order.

#include "SessionSequence.h"

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "HostBase.h"
#include "HostLog.h"
#include "PerfClient.h"
#include "PerfServiceProtocol.h"
#include "PerfServiceRecorder.h"
#include "vel/VelComponentObserver.h"
#include "vel/VelPerfController.h"

namespace vel::fuzz {
namespace {

using host::PerfCall;
using host::PerfEntry;

// Longer inputs are cut off here, so one input's cost stays bounded; bytes after the last step are
// ignored.
constexpr size_t kMaxSteps = 512;
using host::kEndHint;
using host::kSchedBoostOpcode;
constexpr unsigned kObservers = 4;

// Reads the input byte by byte; past the end it yields zeros.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    // Checked only between steps. A step that runs out of bytes midway still completes with zeros,
    // so every input is a valid sequence.
    bool AtEnd() const { return mPos >= mSize; }
    uint8_t Byte() { return mPos < mSize ? mData[mPos++] : 0; }
    uint32_t Word() {
        uint32_t value = 0;
        // The first byte read becomes the highest: 3F 80 00 00 gives 0x3F800000, which as a float
        // is 1.0.
        for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
        return value;
    }

  private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

struct Size {
    uint32_t width, height;
};
// 3840x2160, 2160x3840 and 1x8294400 all have the pixel count the high range asks for, while
// 4096x2160 just misses it. 65536x65536 is 2^32, which would wrap to 0 in a 32-bit product.
const Size kSizes[] = {{1920, 1080}, {3840, 2160}, {2160, 3840}, {4096, 2160}, {640, 480},
                       {65536, 65536}, {1, 8294400}, {0, 0}};
// Values sit on both sides of the range edges, shifted by one because a total starts at -1. For a
// single session 46 gives 45, still in the low range, and 47 gives 46, outside it; 217 and 265
// give 216 and 264, the ends of the high range, while 216.5 and 266 fall outside.
const float kRates[] = {-1.0f, 0.0f, 0.5f, 1.0f, 23.0f, 24.0f, 30.0f, 46.0f, 47.0f, 216.5f, 217.0f, 240.0f,
                        264.0f, 265.0f, 266.0f, NAN, INFINITY, -INFINITY, 1e-30f, -0.5f};
// Negative answers are failures, 0 is neither a failure nor a handle to give back, and positive
// ones are handles. The lowest int is written as a subtraction because its magnitude does not fit
// in an int literal.
const int kAnswers[] = {-1, -2, 0, 1, 2, 3, 7, 100, 0x7fffffff, -0x7fffffff - 1, 5, 6};
const int kHints[] = {0x1502, 0x1505, 0x1503, 0, -1, 0x1504};
const uint32_t kLogLevels[] = {0, 1, 2, 3, 0x01000003, 0x02000003};

struct Record {
    float fps;
    bool auxFlag, boostOnStart;
    uint32_t kind, width, height;
};

// The service as the stand-in answers it: scripted answers first, then a fixed one, else handles
// 1, 2, 3, ... (the end hint -1, a release 0).
struct ServiceModel {
    // Both arrays are indexed by the PerfEntry value, so its three enumerators must stay 0, 1 and
    // 2.
    std::array<std::deque<int>, 3> queued;
    std::array<std::optional<int>, 3> fixed;
    // Advances only when an automatic handle is given out; scripted and fixed answers use up no
    // number, and neither does the end hint.
    int nextHandle = 1;

    int Answer(PerfEntry entry, int hintId) {
        const auto e = static_cast<size_t>(entry);
        if (!queued[e].empty()) {
            const int answer = queued[e].front();
            queued[e].pop_front();
            return answer;
        }
        if (fixed[e]) return *fixed[e];
        if (entry == PerfEntry::LockRel) return 0;
        if (entry == PerfEntry::Hint && hintId == kEndHint) return -1;
        return nextHandle++;
    }
};

// The controller as the rules describe it.
struct ControllerModel {
    // Which entry points the client variant provides. An unbound one makes no call, so nothing is
    // recorded for it.
    bool acqBound = false, relBound = false, hintBound = false;
    // Above 0 a handle is held; 0 means none; below 0 the last request failed, and that value
    // stays until a release clears it or a new request overwrites it.
    int handle = 0;
    // The hint id in force, or -1. Acquire stores its opcode here as well, so the next evaluation
    // sees a value that matches neither hint.
    int hint = -1;
    std::unordered_map<uint32_t, Record> table;
    ServiceModel service;
    // Calls expected since the last comparison; the runner empties it after each step.
    std::vector<PerfCall> calls;

    int LockAcq(int limit, int opcode) {
        const int answer = service.Answer(PerfEntry::LockAcq, 0);
        calls.push_back(host::LockAcqCall(limit, opcode, answer));
        return answer;
    }
    int LockRel(int h) {
        const int answer = service.Answer(PerfEntry::LockRel, 0);
        calls.push_back(host::LockRelCall(h, answer));
        return answer;
    }
    int Hint(int id) {
        const int answer = service.Answer(PerfEntry::Hint, id);
        calls.push_back(host::HintCall(id, answer));
        return answer;
    }

    // Without a bound acquire entry this still succeeds and records the opcode, leaving the handle
    // as it was. When the service fails the request, the negative answer stays in handle and hint
    // keeps its former value.
    bool Acquire(uint32_t kind) {
        static const int kOpcodes[] = {0x00000000, 0x41C04000, 0x41C00000};
        if (kind > 2) return false;  // outside the per-kind table: refused, nothing sent
        if (handle >= 1) return false;
        if (acqBound) {
            handle = LockAcq(0, kOpcodes[kind]);
            if (handle < 0) return false;
        }
        hint = kOpcodes[kind];
        return true;
    }
    // The answer is only tested for failure and its handle is not kept, so a boost neither blocks
    // a later hint nor is given back by Release. An unbound entry counts as success.
    bool SchedBoost(uint32_t limit) { return !acqBound || LockAcq(static_cast<int>(limit), kSchedBoostOpcode) >= 0; }
    // Refused while a handle is held, so a caller must release first. An answer of 0 counts as
    // success: hint becomes id although there is no handle to release later.
    int PowerHint(int id) {
        if (!hintBound || handle > 0) return -1;
        handle = Hint(id);
        if (handle < 0) return -1;
        hint = id;
        return 0;
    }
    // A failed request is forgotten without a call, and hint is left alone. If the service refuses
    // the release, handle and hint both stay, so a later release tries again. The end hint goes
    // out only after a successful release, and its answer is dropped, so it does not become the
    // held handle.
    void Release() {
        if (handle < 0) {
            handle = 0;
            return;
        }
        if (handle == 0 || !relBound) return;
        if (LockRel(handle) != 0) return;
        handle = 0;
        hint = -1;
        if (hintBound) Hint(kEndHint);
    }
    void Evaluate() {
        int wanted = -1;
        if (!table.empty()) {
            // Starting at -1 lowers every total by one: a single session at 240 fps totals 239 and
            // lies in the high range, and one at 0.5 fps totals -0.5 and gets no hint. A NaN rate
            // makes the total NaN, which fails every comparison below and also ends in no hint.
            float total = -1.0f;
            bool uhd = false, veto = false;
            for (const auto& entry : table) {
                const Record& r = entry.second;
                // One session of kind 2, or one with no rate reported yet, rules out a hint for
                // the whole table, whatever the others add up to.
                if (r.kind == 2 || r.fps == -1.0f) {
                    veto = true;
                    break;
                }
                if (static_cast<uint64_t>(r.width) * r.height == 8294400u) uhd = true;
                total += r.fps;
            }
            if (!veto && total >= 0.0f && total <= 45.0f) wanted = 0x1502;
            else if (!veto && total >= 216.0f && total <= 264.0f && uhd && table.size() == 1) wanted = 0x1505;
        }
        // Only a held handle is released. A hint that was answered with 0 therefore stays recorded
        // in hint even when nothing is wanted any more.
        if (wanted == -1) {
            if (handle >= 1) Release();
            return;
        }
        // The hint already in force is not sent again. A refused one never reached hint, so each
        // later evaluation that wants it asks once more.
        if (wanted == hint) return;
        // If this release fails, the handle is still positive and PowerHint returns without a
        // call, so the old hint remains in force.
        if (handle >= 1) Release();
        PowerHint(wanted);
    }
    void Add(uint32_t id, bool aux, bool boost, uint32_t kind, uint32_t width, uint32_t height) {
        // An id already present keeps its first record, rate included, yet the boost or evaluation
        // below still follows the new call's flag. A fresh record has rate -1, so evaluating it
        // withdraws any hint whose handle is held; with boost set there is no evaluation and the
        // hint stays.
        table.try_emplace(id, Record{-1.0f, aux, boost, kind, width, height});
        if (boost) SchedBoost(2500);
        else Evaluate();
    }
    void Remove(uint32_t id) {
        const auto it = table.find(id);
        // An unknown id still triggers an evaluation, unlike in Update, where it is ignored.
        if (it == table.end()) {
            Evaluate();
            return;
        }
        // Read before the erase, which invalidates the iterator. A session enrolled with boost
        // leaves without an evaluation, so a held hint outlives it until something else evaluates.
        const bool boost = it->second.boostOnStart;
        table.erase(it);
        if (!boost) Evaluate();
    }
    void Update(uint32_t id, float fps) {
        const auto it = table.find(id);
        if (it == table.end()) return;
        it->second.fps = fps;
        Evaluate();
    }
};

bool SameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(a)) == 0; }

std::string Describe(const std::vector<PerfCall>& calls) {
    std::string out = "[";
    for (size_t i = 0; i < calls.size(); ++i) out += (i ? ", " : "") + host::ToString(calls[i]);
    return out + "]";
}

// Empty when the controller matches the model.
std::string Compare(const VelPerfController& c, const ControllerModel& m, const std::vector<PerfCall>& made) {
    std::ostringstream out;
    if (made != m.calls) out << "calls " << Describe(made) << " expected " << Describe(m.calls) << "; ";
    if (c.mPerfLockHandle != m.handle) out << "mPerfLockHandle " << c.mPerfLockHandle << " expected " << m.handle << "; ";
    if (c.mCurrentHintId != m.hint) out << "mCurrentHintId " << c.mCurrentHintId << " expected " << m.hint << "; ";
    if (c.mSessionInfo.size() != m.table.size()) {
        out << "table size " << c.mSessionInfo.size() << " expected " << m.table.size() << "; ";
    } else {
        // With equal sizes, finding each of the model's ids proves that the controller holds no
        // extra session.
        for (const auto& [id, r] : m.table) {
            const auto it = c.mSessionInfo.find(id);
            if (it == c.mSessionInfo.end()) {
                out << "session " << id << " missing; ";
                continue;
            }
            const VelPerfController::SessionStats& s = it->second;
            if (!SameFloat(s.fps, r.fps) || s.auxFlag != r.auxFlag || s.boostOnStart != r.boostOnStart ||
                static_cast<uint32_t>(s.kind) != r.kind || s.width != r.width || s.height != r.height)
                out << "session " << id << " differs; ";
        }
    }
    return out.str();
}

}  // namespace

void PinClients(const ClientPaths& paths) {
    // RTLD_NODELETE keeps a client mapped for the life of the process, so controllers that come
    // and go with each input do not unload and reload it. Null and empty paths are skipped.
    for (const char* path : {paths.full, paths.noLockAcq, paths.noLockRel, paths.noHint})
        if (path != nullptr && *path != '\0') dlopen(path, RTLD_NOW | RTLD_NODELETE);
}

std::string RunSessionSequence(const uint8_t* data, size_t size, const ClientPaths& paths) {
    Reader in(data, size);
    host::ResetPerfService();
    host::SetLogCapture(false);
    host::SetLogEcho(false);
    // The order in which bytes are taken from here on gives an input its meaning; moving a read
    // changes what saved inputs do.
    host::SetLogLevel(kLogLevels[in.Byte() % std::size(kLogLevels)]);

    ControllerModel model;
    const uint8_t variant = in.Byte() % 6;
    const char* path = "";
    // The flags expect lookups in the order acquire, release, hint, stopping at the first that
    // fails: without the release entry, only acquire counts as bound. The full client takes two of
    // the six values.
    switch (variant) {
        case 0:
        case 1:
            path = paths.full;
            model.acqBound = model.relBound = model.hintBound = true;
            break;
        case 2:
            path = paths.noLockAcq;  // the first lookup fails: nothing bound
            break;
        case 3:
            path = paths.noLockRel;
            model.acqBound = true;
            break;
        case 4:
            path = paths.noHint;
            model.acqBound = model.relBound = true;
            break;
        default:
            path = in.Byte() % 2 ? paths.unresolved : "";  // the open fails, or no property at all
            break;
    }
    if (*path != '\0') host::SetProperty(kPerfLibProperty, path);
    else host::ClearProperty(kPerfLibProperty);

    const auto controller = std::make_shared<VelPerfController>();
    // Cleared once the controller is built, so that the path does not carry over to the next
    // input.
    host::ClearProperty(kPerfLibProperty);

    // Observers forwarding to this input's controller rather than the process-wide one.
    std::array<std::unique_ptr<VelDefaultCompObserver>, kObservers> observers;
    std::array<uint32_t, kObservers> kinds{};
    const uint8_t kindBits = in.Byte();
    for (unsigned i = 0; i < kObservers; ++i) {
        // Kept beside the observers because model.Add needs the kind. Observers 0 and 3 share id 0
        // but may differ in kind; whichever starts first decides the kind in the table.
        kinds[i] = kindBits >> i & 1 ? 2 : 1;
        const uint32_t id = i == kObservers - 1 ? 0 : i;  // the last shares its id with the first
        observers[i] = std::make_unique<VelDefaultCompObserver>("c2.vel.fuzz", static_cast<ComponentKind>(kinds[i]),
                                                                id, false);
        observers[i]->mController = controller;
    }

    // The model is still untouched here, so building the controller must have made no service call
    // and left an empty table, no handle and no hint.
    std::string failure = Compare(*controller, model, host::TakePerfCalls());
    // Stops at the first difference, since later ones could merely follow from it.
    for (size_t step = 0; failure.empty() && step < kMaxSteps && !in.AtEnd(); ++step) {
        const uint8_t op = in.Byte();
        std::ostringstream what;  // a result that differs from the model's
        // Taken for every operation, even those that use no observer, so a step consumes at least
        // two bytes.
        const unsigned o = in.Byte() % kObservers;
        VelDefaultCompObserver& observer = *observers[o];
        const uint32_t oid = observer.mId;
        switch (op % 20) {
            case 0: {  // observer started
                const Size s = kSizes[in.Byte() % std::size(kSizes)];
                const uint8_t flags = in.Byte();
                // Boost is set for one flag pattern in four, because a boosted start skips the
                // evaluation: flags 0 boosts, flags 2 does not.
                const bool aux = flags & 1, boost = (flags >> 1) % 4 == 0;
                observer.onStarted(s.width, s.height, aux, boost);
                model.Add(oid, aux, boost, kinds[o], s.width, s.height);
                break;
            }
            case 1:
            case 2: {
                const float fps = kRates[in.Byte() % std::size(kRates)];
                observer.onFPSChange(fps);
                model.Update(oid, fps);
                break;
            }
            case 3:
                observer.onStopped();
                model.Remove(oid);
                break;
            case 4:
                observer.onReleased();
                model.Remove(oid);
                break;
            case 5:
                observer.onError();
                model.Remove(oid);
                break;
            // The model has no counterpart: the comparison after the step checks that nothing
            // changed and no call was made.
            case 6:
                observer.onTripped();
                break;
            case 7: {  // direct enrolment with any id and kind
                // Ids 0 to 2 collide with the observers' sessions, 3 to 5 are reached only
                // directly. Each value is read in a statement of its own, because the order in
                // which call arguments are evaluated is unspecified.
                const uint32_t id = in.Byte() % 6;
                const uint32_t kind = in.Byte() % 5;
                const Size s = kSizes[in.Byte() % std::size(kSizes)];
                const uint8_t flags = in.Byte();
                controller->AddSession(id, flags & 1, flags & 2, static_cast<ComponentKind>(kind), s.width, s.height);
                model.Add(id, flags & 1, flags & 2, kind, s.width, s.height);
                break;
            }
            case 8: {  // direct rate update with raw bits
                const uint32_t id = in.Byte() % 6;
                // Raw bits reach floats the rate table lacks, such as denormals and NaNs with
                // other payloads.
                const uint32_t bits = in.Word();
                float fps;
                std::memcpy(&fps, &bits, sizeof(fps));
                controller->updateSessionStats(id, fps);
                model.Update(id, fps);
                break;
            }
            case 9: {
                const uint32_t id = in.Byte() % 6;
                controller->RemoveSession(id);
                model.Remove(id);
                break;
            }
            case 10: {
                const uint32_t kind = in.Byte() % 4;
                // The first argument is not passed to the model, so it must not influence the
                // result. Kind 3 lies outside the opcode table and must be refused.
                const bool got = controller->acquire(in.Byte(), static_cast<ComponentKind>(kind));
                // The model's call also changes its state, so it has to run exactly once, whatever
                // the controller returned.
                if (got != model.Acquire(kind)) what << "acquire returned " << got << "; ";
                break;
            }
            case 11:
                controller->release();
                model.Release();
                break;
            case 12: {
                const int id = kHints[in.Byte() % std::size(kHints)];
                const int got = controller->powerHint(id);
                if (got != model.PowerHint(id)) what << "powerHint returned " << got << "; ";
                break;
            }
            case 13: {
                const uint8_t pick = in.Byte();
                const uint32_t limit = pick % 3 == 0 ? 2500 : pick % 3 == 1 ? 0 : in.Word();
                const bool got = controller->schedBoost(limit);
                if (got != model.SchedBoost(limit)) what << "schedBoost returned " << got << "; ";
                break;
            }
            case 14: {
                // The evaluator runs under the caller's lock and must not take it again, as a
                // std::mutex is not recursive.
                std::lock_guard<std::mutex> guard(controller->mLock);
                controller->PowerHintEvaluator();
                model.Evaluate();
                break;
            }
            case 15:
            case 16:
            case 17: {  // queue answers for one entry point
                const auto entry = static_cast<PerfEntry>(op % 20 - 15);
                const unsigned count = 1 + in.Byte() % 3;
                std::vector<int> answers;
                for (unsigned i = 0; i < count; ++i) answers.push_back(kAnswers[in.Byte() % std::size(kAnswers)]);
                host::QueueAnswers(entry, answers);
                auto& queue = model.service.queued[static_cast<size_t>(entry)];
                queue.insert(queue.end(), answers.begin(), answers.end());
                break;
            }
            case 18: {
                const auto entry = static_cast<PerfEntry>(in.Byte() % 3);
                const int answer = kAnswers[in.Byte() % std::size(kAnswers)];
                host::SetDefaultAnswer(entry, answer);
                // Answers already queued for this entry are still used up first.
                model.service.fixed[static_cast<size_t>(entry)] = answer;
                break;
            }
            default: {
                const auto entry = static_cast<PerfEntry>(in.Byte() % 3);
                host::SetAutoAnswer(entry);
                // Automatic handles resume from where the count stopped, not from 1.
                model.service.fixed[static_cast<size_t>(entry)].reset();
                break;
            }
        }
        const std::string differences = Compare(*controller, model, host::TakePerfCalls());
        // Without this the next comparison would expect this step's calls a second time.
        model.calls.clear();
        if (!differences.empty() || !what.str().empty())
            failure = "step " + std::to_string(step) + " op " + std::to_string(op % 20) + ": " + what.str() + differences;
    }
    host::ClearLogLevel();
    return failure;
}

}  // namespace vel::fuzz
