// Drives the toy decoder through libvelcodec2_hooks with the property pointed at the client variant
// given as the first argument, scripts the service model and reads back what reached it.
#include <cstdio>
#include <string>
#include <vector>

#include "HostBase.h"
#include "HostLog.h"
#include "PerfServiceRecorder.h"
#include "ToyDecoder.h"
#include "vel/VelPerfController.h"

namespace {

using vel::host::PerfCall;

constexpr int kErrorPriority = 6;
constexpr int kEndHint = 0x1503;

int gFailures = 0;

void Check(bool ok, const std::string& where, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED %s: %s\n", where.c_str(), what.c_str());
    ++gFailures;
}

std::string Describe(const std::vector<PerfCall>& calls) {
    std::string text = "[";
    for (const auto& call : calls) text += (text.size() > 1 ? ", " : "") + vel::host::ToString(call);
    return text + "]";
}

void CheckCalls(const std::string& where, const std::vector<PerfCall>& expected) {
    const std::vector<PerfCall> calls = vel::host::TakePerfCalls();
    Check(calls == expected, where, "service calls " + Describe(calls) + ", expected " + Describe(expected));
}

void CheckErrors(const std::string& where, const std::vector<std::string>& expected) {
    std::vector<std::string> errors;
    for (const auto& record : vel::host::TakeLogRecords()) {
        if (record.priority >= kErrorPriority) errors.push_back(record.text);
    }
    std::string text;
    for (const auto& error : errors) text += " \"" + error + "\"";
    Check(errors == expected, where, "errors logged:" + (text.empty() ? std::string(" none") : text));
}

int HintInForce() { return vel::VelPerfController::GetPerfControllerInstance()->mCurrentHintId; }

struct Case {
    const char* name;
    unsigned int width;
    unsigned int height;
    float fps;
    bool refused;  // the service answers the hint with a failure
    int hint;      // the hint the session calls for
};

const Case kCases[] = {
        {"2160p at 240 fps", 3840, 2160, 240.0f, false, 0x1505},
        {"720p at 30 fps", 1280, 720, 30.0f, false, 0x1502},
        {"2160p at 240 fps, hint refused", 3840, 2160, 240.0f, true, 0x1505},
};

void Run(const Case& c, unsigned int sessionId) {
    const std::string name = c.name;
    vel::host::ResetPerfService();
    if (c.refused) vel::host::QueueAnswers(vel::host::PerfEntry::Hint, {-1});
    vel::host::TakeLogRecords();

    toy::ToyDecoder decoder("c2.toy.hevc.decoder", sessionId);
    decoder.start(c.width, c.height);
    // No rate reported yet: nothing to ask for.
    CheckCalls(name + ", start", {});
    Check(HintInForce() == -1, name + ", start", "hint in force " + std::to_string(HintInForce()));

    decoder.frameRateChanged(c.fps);
    const std::vector<PerfCall> applied = vel::host::TakePerfCalls();
    const int handle = applied.size() == 1 ? applied[0].answer : 0;
    Check(applied == std::vector<PerfCall>{vel::host::HintCall(c.hint, handle)}, name + ", rate",
          "service calls " + Describe(applied));
    Check(c.refused ? handle < 0 : handle > 0, name + ", rate", "hint answered " + std::to_string(handle));
    Check(HintInForce() == (c.refused ? -1 : c.hint), name + ", rate",
          "hint in force " + std::to_string(HintInForce()));
    CheckErrors(name + ", rate", c.refused ? std::vector<std::string>{"Failed to set Power hint"}
                                           : std::vector<std::string>{});

    decoder.stop();
    // An applied hint is given back by its handle and followed by the end hint; a refused one
    // leaves nothing to give back.
    CheckCalls(name + ", stop",
               c.refused ? std::vector<PerfCall>{}
                         : std::vector<PerfCall>{vel::host::LockRelCall(handle, 0), vel::host::HintCall(kEndHint, -1)});
    Check(HintInForce() == -1, name + ", stop", "hint in force " + std::to_string(HintInForce()));
    CheckErrors(name + ", stop", {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CLIENT_LIBRARY\n", argv[0]);
        return 2;
    }
    // Read once, when the first performance-controlled observer creates the controller.
    vel::host::SetProperty(vel::kPerfLibProperty, argv[1]);
    vel::host::SetLogCapture(true);

    unsigned int sessionId = 1;
    for (const Case& c : kCases) Run(c, sessionId++);
    Check(vel::host::ClientLoadCount() == 1, "client", "loaded " + std::to_string(vel::host::ClientLoadCount()) + " times");

    std::printf("%d case(s) run, %s\n", static_cast<int>(sizeof kCases / sizeof kCases[0]),
                gFailures == 0 ? "all checks held" : "some checks failed");
    return gFailures == 0 ? 0 : 1;
}
