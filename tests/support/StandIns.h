// Test fixture over the host stand-ins: a clean property store, log-level word, log capture and
// service script for every test, and helpers to read what the controller wrote and called.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostBase.h"
#include "HostLog.h"
#include "PerfClient.h"
#include "PerfServiceRecorder.h"
#include "StandInPaths.h"

namespace vel::test {

constexpr int kDebug = 3;
constexpr int kWarn = 5;
constexpr int kError = 6;
constexpr uint32_t kAllDebugClasses = 0x3;

// The numbers the controller sends to the service, as the tests write them.
constexpr int kHintLow = 0x1502;
constexpr int kHintEnd = 0x1503;
constexpr int kHintHigh = 0x1505;
constexpr int kLockOpcodeKind1 = 0x41C04000;
constexpr int kLockOpcodeKind2 = 0x41C00000;
constexpr int kBoostOpcode = 0x40C00000;

struct Message {
    int priority;
    std::string text;
    bool operator==(const Message& other) const { return priority == other.priority && text == other.text; }
};

inline std::ostream& operator<<(std::ostream& out, const Message& message) {
    return out << host::LogPriorityLetter(message.priority) << " \"" << message.text << "\"";
}

// Messages that several suites expect, written out once.
inline Message HintSet(int hintId) {
    return {kDebug, "Power hint is set successfully with Hint ID - " + std::to_string(hintId)};
}
inline Message Released(int hintId) { return {kDebug, "Perf Lock is released for HintID - " + std::to_string(hintId)}; }
inline Message HintRefused(int handle) {
    return {kError,
            "mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = " + std::to_string(handle)};
}
inline Message AlreadyRemoved(int id) {
    return {kWarn, "PerfController: Session (" + std::to_string(id) + ") has already been removed from PerfController"};
}

}  // namespace vel::test

namespace vel::host {
inline std::ostream& operator<<(std::ostream& out, const PerfCall& call) { return out << ToString(call); }
}  // namespace vel::host

namespace vel::test {

using host::HintCall;
using host::LockAcqCall;
using host::LockRelCall;
using host::PerfCall;
using host::PerfEntry;

class StandInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host::ClearAllProperties();
        host::ClearLogLevel();
        host::ResetPerfService();
        host::SetLogCapture(true);
        host::TakeLogRecords();
    }
    void TearDown() override {
        host::SetLogCapture(false);
        host::TakeLogRecords();
        host::ClearAllProperties();
        host::ClearLogLevel();
    }

    static void UseClient(const char* path) { host::SetProperty(kPerfLibProperty, path); }

    // Everything logged since the last call, under the controller's tag only.
    static std::vector<Message> TakeMessages() {
        std::vector<Message> messages;
        for (const auto& record : host::TakeLogRecords()) {
            EXPECT_EQ(record.tag, "VelPerfCtrl") << record.text;
            messages.push_back({record.priority, record.text});
        }
        return messages;
    }

    static std::vector<host::PerfCall> TakeCalls() { return host::TakePerfCalls(); }
};

}  // namespace vel::test
