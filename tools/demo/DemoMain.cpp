// Plays one 3840x2160 session at 240 fps through the library and the host stand-ins, and prints
// each event with the log lines and service calls it caused.

#include <cstdio>
#include <functional>
#include <memory>

#include "HostBase.h"
#include "HostLog.h"
#include "PerfServiceRecorder.h"
#include "vel/VelComponentObserver.h"

namespace {

// The action runs to its end before anything is collected, so log lines print ahead of service
// calls even where the two were interleaved.
void Step(const char* event, const std::function<void()>& action) {
    std::printf("event %s\n", event);
    // Flushed before the action, so the event's heading is already out if the action crashes or
    // writes to stderr.
    std::fflush(stdout);
    action();
    for (const auto& record : vel::host::TakeLogRecords())
        std::printf("  log %c %s: %s\n", vel::host::LogPriorityLetter(record.priority), record.tag.c_str(),
                    record.text.c_str());
    for (const auto& call : vel::host::TakePerfCalls()) std::printf("  service %s\n", vel::host::ToString(call).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CLIENT_LIBRARY\n", argv[0]);
        return 2;
    }
    // The host is set up before the first Step, so that Create already runs under these settings.
    vel::host::SetProperty("ro.vendor.extension_library", argv[1]);
    vel::host::SetLogLevel(0x3);
    vel::host::SetLogEcho(false);
    vel::host::SetLogCapture(true);

    // Outlives the steps because Create fills it and later actions use it; it is destroyed after
    // the last Step, so nothing its destructor causes is printed.
    std::unique_ptr<vel::VelComponentObserver> observer;
    Step("Create(\"demo.decoder\", kind 1, id 1, perfControl)", [&] {
        vel::VelComponentObserver::Create("demo.decoder", vel::COMPONENT_KIND_DECODER, 1, &observer, true);
    });
    // The label is hand-written text, so change it together with the call.
    Step("onStarted(3840, 2160, false, false)", [&] { observer->onStarted(3840, 2160, false, false); });
    Step("onFPSChange(240.0)", [&] { observer->onFPSChange(240.0f); });
    Step("onStopped()", [&] { observer->onStopped(); });
    return 0;
}
