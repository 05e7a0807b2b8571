// The recogniser against the library itself: every message the controller writes, on every path
// the stand-ins can reach, is recognised as the message whose format the library passed, with the
// values it printed.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Messages.h"
#include "StandIns.h"
#include "vel/VelPerfController.h"

namespace vel::logcat {
namespace {

using test::StandInTest;

// Runs VelPerfController through a list of scenarios and passes what it logs to Recognize,
// expecting the message id whose format string the log record carries. A Drive pairs a client
// library path with calls on the controller. The fixture test sets the property, runs the drive
// and reads the records, gathering the ids in one set to check coverage at the end. The value
// tests need no controller: they give Recognize fixed texts and compare the values it takes out,
// or expect a refusal.
struct Drive {
    const char* name;
    const char* client;  // property value; null leaves it unset
    std::function<void(VelPerfController&)> run;
};

constexpr ComponentKind kDecoder = COMPONENT_KIND_DECODER;

// Built on the first call and kept, so the reference stays valid. The drives are judged together,
// so dropping one can fail the coverage loop of the test.
const std::vector<Drive>& Drives() {
    static const std::vector<Drive> drives = {
        {"no property", nullptr, [](VelPerfController& c) { c.powerHint(0x1502); }},
        {"a missing file", "/nonexistent/libvelperf_client.so", [](VelPerfController&) {}},
        {"no perf_lock_acq", VEL_CLIENT_NO_LOCK_ACQ_PATH, [](VelPerfController& c) { c.acquire(0, kDecoder); }},
        {"no perf_lock_rel", VEL_CLIENT_NO_LOCK_REL_PATH, [](VelPerfController&) {}},
        {"no perf_hint", VEL_CLIENT_NO_HINT_PATH, [](VelPerfController&) {}},
        {"the policy's road", VEL_CLIENT_FULL_PATH,
         [](VelPerfController& c) {
             c.AddSession(7, false, false, kDecoder, 3840, 2160);
             c.updateSessionStats(7, 240.0f);
             c.updateSessionStats(7, 29.5f);
             c.RemoveSession(7);
             c.RemoveSession(7);
             c.updateSessionStats(4294967295u, 30.0f);  // written with %d: -1
             c.AddSession(8, false, true, kDecoder, 1920, 1080);
             c.updateSessionStats(8, -1.0f);
             // %f writes NaN and infinity as words, not digits, so the recogniser must accept more
             // than a decimal number here.
             c.updateSessionStats(8, std::numeric_limits<float>::quiet_NaN());
             c.updateSessionStats(8, std::numeric_limits<float>::infinity());
         }},
        {"refusals", VEL_CLIENT_FULL_PATH,
         [](VelPerfController& c) {
             // Answers have to be queued before the calls that are to receive them.
             host::QueueAnswers(host::PerfEntry::LockAcq, {-1, -1});
             c.schedBoost(2500);
             c.acquire(0, kDecoder);
             c.release();
             host::QueueAnswers(host::PerfEntry::Hint, {-3, 5, 0});
             c.powerHint(0x1502);
             c.powerHint(0x1505);
             c.powerHint(0x1502);
             host::QueueAnswers(host::PerfEntry::LockRel, {1, 0});
             c.release();
             c.release();
             c.acquire(0, COMPONENT_KIND_ENCODER);
             c.acquire(0, COMPONENT_KIND_OTHER);
             // The cast gives a kind that is none of the named ones used above, for the message
             // about an invalid component kind.
             c.acquire(0, static_cast<ComponentKind>(7));
         }},
    };
    return drives;
}

class MessagesTest : public StandInTest {};

TEST_F(MessagesTest, RecognisesEveryMessageAsTheLibraryWritesIt) {
    host::SetLogLevel(test::kAllDebugClasses);
    std::set<MessageId> seen;
    for (const Drive& drive : Drives()) {
        if (drive.client != nullptr) {
            host::SetProperty("ro.vendor.extension_library", drive.client);
        } else {
            // Cleared rather than left alone, since an earlier drive or test may have set it.
            host::ClearProperty("ro.vendor.extension_library");
        }
        host::ResetPerfService();
        // The result is dropped on purpose: records left from before would otherwise be checked as
        // this drive's.
        host::TakeLogRecords();
        {
            // The inner block destroys the controller before the records are taken, so whatever
            // its destructor logs is checked too.
            VelPerfController controller;
            drive.run(controller);
        }
        for (const host::LogRecord& record : host::TakeLogRecords()) {
            const auto message = Recognize(record.priority, record.text);
            ASSERT_TRUE(message) << drive.name << ": not recognised: " << record.text;
            // Being recognised is not enough: a text matched to the wrong message fails here,
            // where the characters of both format strings are compared.
            EXPECT_STREQ(FormatOf(message->id), record.format.c_str()) << drive.name << ": " << record.text;
            seen.insert(message->id);
        }
    }
    // Every message but the one for an empty instance reference, which no path reaches.
    for (int id = static_cast<int>(MessageId::PerfHintInit); id <= static_cast<int>(MessageId::RateUpdated); ++id) {
        // Ids are walked as integers, so they must run without gaps from PerfHintInit to
        // RateUpdated. An id placed after RateUpdated would not be checked for coverage.
        const MessageId message = static_cast<MessageId>(id);
        if (message == MessageId::AllocFailed) continue;
        EXPECT_EQ(seen.count(message), 1u) << "never written: " << FormatOf(message);
    }
}

struct Values {
    const char* text;
    int priority;
    MessageId id;
    // Holds both %d and %u values: the cases run from -2147483648 to 4294967295, more than one
    // 32-bit type can take.
    int64_t number;
    double fps;
    const char* text1;
    const char* text2;
};

TEST(MessagesValuesTest, TakesBackThePrintedValues) {
    // The lock value is hexadecimal, so 0X41C04000 comes back as 1103118336, while zero is a bare
    // 0 because %#X gives it no prefix. In the dlopen case the error holds quotes of its own, so
    // it must end at the last quote, not the next one.
    const Values cases[] = {
        {"PerfController: Updated session (7) fps info to 240.000000", 3, MessageId::RateUpdated, 7, 240.0, "", ""},
        {"PerfController: Updated session (-1) fps info to -nan", 3, MessageId::RateUpdated, -1, NAN, "", ""},
        {"PerfController: Updated session (2) fps info to -inf", 3, MessageId::RateUpdated, 2, -INFINITY, "", ""},
        {"Perf Lock Decoder(0X41C04000) acquired.", 3, MessageId::LockTaken, 0x41C04000, 0, "Decoder", "acquired"},
        {"Perf Lock Other(0) control is not enabled.", 3, MessageId::LockTaken, 0, 0, "Other", "control is not enabled"},
        {"Failed to open /v/lib.so, Error: \"dlopen failed: \"x\" not found\"", 6, MessageId::OpenFailed, 0, 0,
         "/v/lib.so", "dlopen failed: \"x\" not found"},
        {"mPerfHint & mPerfLockHandle do not have appropriate values mPerfLockHandle = -3", 6, MessageId::HintBlocked,
         -3, 0, "", ""},
        {"PerfController: Enrolling session - -2147483648 for perfController analysis", 3, MessageId::Enrolling,
         -2147483648LL, 0, "", ""},
        {"Perf Lock requested for invalid component kind 4294967295.", 6, MessageId::LockInvalidKind, 4294967295LL, 0,
         "", ""},
    };
    for (const Values& c : cases) {
        const auto message = Recognize(c.priority, c.text);
        ASSERT_TRUE(message) << c.text;
        EXPECT_EQ(message->id, c.id) << c.text;
        EXPECT_EQ(message->number, c.number) << c.text;
        // NaN is not equal even to itself, so EXPECT_EQ would fail on a correct result.
        if (std::isnan(c.fps)) {
            EXPECT_TRUE(std::isnan(message->fps)) << c.text;
        } else {
            EXPECT_EQ(message->fps, c.fps) << c.text;
        }
        EXPECT_EQ(message->text1, c.text1) << c.text;
        EXPECT_EQ(message->text2, c.text2) << c.text;
    }
}

TEST(MessagesValuesTest, RefusesTextsTheControllerDoesNotWrite) {
    // 29.9x0030 has six characters after the point, so counting them is not enough. 2147483648 and
    // -2147483649 lie one beyond the range of %d, and 4294967296 one beyond that of %u.
    const std::pair<int, const char*> cases[] = {
        {5, "Perf Hint Init"},                                                  // right text, wrong priority
        {3, "Perf Hint Init "},                                                 // trailing space
        {3, "Power hint is set successfully with Hint ID - "},                  // number cut off
        {3, "Power hint is set successfully with Hint ID - 12x"},
        {3, "PerfController: Updated session (7) fps info to 240.0"},           // not %f's six decimals
        {3, "PerfController: Updated session (7) fps info to 240.000000 "},
        {3, "PerfController: Updated session (7) fps info to 29.9x0030"},           // a letter among the six
        {3, "PerfController: Updated session (7) fps info to 29.00000x"},
        {3, "Perf Lock Decoder(0x41c04000) acquired."},                         // not %#X
        // %d and %u of 32-bit values: never more than ten digits, never out of range.
        {3, "PerfController: Enrolling session - 123456789012345678901 for perfController analysis"},
        {3, "PerfController: Enrolling session - 12345678901 for perfController analysis"},
        {3, "PerfController: Enrolling session - 2147483648 for perfController analysis"},
        {3, "PerfController: Enrolling session - -2147483649 for perfController analysis"},
        {6, "Perf Lock requested for invalid component kind 4294967296."},
        {6, "Perf Lock requested for invalid component kind -1."},
        {6, "Could not find symbol \"perf_hint\" in /v/lib.so"},                // the message keeps its typo
        {3, ""},
    };
    for (const auto& [priority, text] : cases) EXPECT_FALSE(Recognize(priority, text)) << text;
}

}  // namespace
}  // namespace vel::logcat
