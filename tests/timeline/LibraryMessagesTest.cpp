// The tools recognise the library's lines by the message rules of PolicyRules.h: drive the library
// down every path that writes and require that it writes exactly those formats, each at the
// priority its rule gives, under that tag.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "HostBase.h"
#include "PolicyRules.h"
#include "StandIns.h"
#include "vel/VelPerfController.h"

namespace vel::timeline {
namespace {

using test::kAllDebugClasses;

class LibraryMessagesTest : public test::StandInTest {
  protected:
    // Takes the records written since the last call, noting their formats and checking their tag.
    void Collect() {
        for (const auto& record : host::TakeLogRecords()) {
            EXPECT_EQ(record.tag, rules::kLogTag) << record.text;
            for (const message::Rule& rule : message::kEvery) {
                if (record.format == rule.format) {
                    EXPECT_EQ(record.priority, rule.priority) << record.text;
                }
            }
            written.insert(record.format);
        }
    }
    void Property(const char* path) {
        if (path == nullptr) host::ClearProperty(kPerfLibProperty);
        else host::SetProperty(kPerfLibProperty, path);
    }
    std::set<std::string> written;
};

// A binding outcome is written once per instance, so each has a process of its own.
struct Binding {
    const char* name;
    const char* path;  // null: the property unset
    const char* format;
};
std::ostream& operator<<(std::ostream& out, const Binding& binding) { return out << binding.name; }

class LibraryBindingMessageTest : public LibraryMessagesTest, public ::testing::WithParamInterface<Binding> {};

TEST_P(LibraryBindingMessageTest, EachBindingOutcomeWritesItsKnownFormat) {
    host::SetLogLevel(kAllDebugClasses);
    Property(GetParam().path);
    ASSERT_TRUE(VelPerfController::GetPerfControllerInstance());
    Collect();
    EXPECT_EQ(written, (std::set<std::string>{message::kInit, GetParam().format}));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LibraryBindingMessageTest,
                         ::testing::Values(Binding{"Unset", nullptr, message::kNoPath},
                                           Binding{"Missing", "/nonexistent/libvelperf_client.so", message::kOpenFailed},
                                           Binding{"NoLockAcq", VEL_CLIENT_NO_LOCK_ACQ_PATH, message::kNoLockAcq},
                                           Binding{"NoLockRel", VEL_CLIENT_NO_LOCK_REL_PATH, message::kNoLockRel},
                                           Binding{"NoHint", VEL_CLIENT_NO_HINT_PATH, message::kNoHint},
                                           Binding{"Full", VEL_CLIENT_FULL_PATH, message::kBound}),
                         [](const ::testing::TestParamInfo<Binding>& info) { return std::string(info.param.name); });

TEST_F(LibraryMessagesTest, TheLibraryWritesExactlyTheFormatsTheToolsKnow) {
    host::SetLogLevel(kAllDebugClasses);
    Property(VEL_CLIENT_FULL_PATH);
    const auto controller = VelPerfController::GetPerfControllerInstance();
    ASSERT_TRUE(controller);
    ASSERT_NE(controller->mPerfHint, nullptr);

    // The actuators, each outcome once.
    controller->acquire(0, static_cast<ComponentKind>(7));
    controller->acquire(0, COMPONENT_KIND_DECODER);
    controller->acquire(0, COMPONENT_KIND_DECODER);  // already held
    host::QueueAnswers(host::PerfEntry::LockRel, {3});
    controller->release();                            // refused
    host::QueueAnswers(host::PerfEntry::Hint, {5});
    controller->release();                            // the end hint answered with a handle
    controller->powerHint(0x1502);
    controller->powerHint(0x1505);                    // a handle is held
    controller->release();
    host::QueueAnswers(host::PerfEntry::Hint, {-2});
    controller->powerHint(0x1502);                    // refused
    controller->release();                            // clears the failed handle
    host::QueueAnswers(host::PerfEntry::LockAcq, {-1, -1});
    controller->acquire(0, COMPONENT_KIND_ENCODER);   // refused
    controller->schedBoost(2500);                     // refused
    controller->schedBoost(2500);
    controller->release();

    // The session table.
    controller->AddSession(1, false, false, COMPONENT_KIND_DECODER, 1920, 1080);
    controller->updateSessionStats(1, 30.0f);
    controller->updateSessionStats(9, 30.0f);
    controller->RemoveSession(1);
    controller->RemoveSession(1);
    Collect();

    std::set<std::string> known;
    for (const message::Rule& rule : message::kEvery) known.insert(rule.format);
    for (const std::string& format : written) EXPECT_EQ(known.count(format), 1u) << "not in PolicyRules.h: " << format;
    // Only a failed allocation of the instance writes this one (tests/allocfail reaches it); the
    // binding failures have a test each above.
    for (const char* format : {message::kAllocationFailed, message::kNoPath, message::kOpenFailed,
                               message::kNoLockAcq, message::kNoLockRel, message::kNoHint})
        known.erase(format);
    for (const std::string& format : known) EXPECT_EQ(written.count(format), 1u) << "never written: " << format;
}

}  // namespace
}  // namespace vel::timeline
