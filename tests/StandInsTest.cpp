// The host stand-ins keep the forms the library relies on: the base library's property read,
// kind names and log-level word, the log's records, and the client variants' entry points with
// the service model behind them.

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "AndroidLog.h"
#include "PerfServiceProtocol.h"
#include "StandIns.h"

namespace vel::test {
namespace {

using StandInsTest = StandInTest;

static_assert(sizeof(ComponentKind) == 4, "component kinds pass as 32-bit numbers");
static_assert(std::is_same_v<decltype(gC2LogLevel), uint32_t>, "the log-level word is 32 bits unsigned");
// Renumbering a kind stops the build here, before a test can run with shifted indexes.
static_assert(COMPONENT_KIND_OTHER == 0 && COMPONENT_KIND_DECODER == 1 && COMPONENT_KIND_ENCODER == 2,
              "the kinds that index the lock table");

TEST_F(StandInsTest, PropertyReadAnswersTheValueOrACopyOfTheDefault) {
    constexpr char kKey[] = "ro.vendor.extension_library";
    struct Case {
        const char* name;
        const char* setTo;  // nullptr: cleared
        const char* defaultValue;
        std::string expected;
    };
    const Case kCases[] = {
        {"an unset property gives the default", nullptr, "fallback", "fallback"},
        {"an unset property with an empty default gives an empty text", nullptr, "", ""},
        {"a set property gives its text, not the default", "/vendor/lib64/libperf.so", "fallback",
         "/vendor/lib64/libperf.so"},
        {"a property set to the empty text stays empty", "", "fallback", ""},
        {"a null default reads as empty", nullptr, nullptr, ""},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // Null and empty text are different cases: null clears the key, while "" sets it to an
        // empty value, which must win over "fallback".
        if (row.setTo != nullptr) {
            host::SetProperty(kKey, row.setTo);
        } else {
            // The rows share one key, so each must set or clear it. Without this, the last row
            // would read the empty text left by the row before and pass without trying the null
            // default.
            host::ClearProperty(kKey);
        }
        EXPECT_EQ(OS::SystemProperty::Get(kKey, row.defaultValue), row.expected);
    }
}

TEST_F(StandInsTest, PropertiesAreKeptPerKeyAndClearedTogether) {
    host::SetProperty("a.key", "one");
    host::SetProperty("b.key", "two");
    // Clearing one key must leave the other readable, which the read of b.key below checks before
    // everything is cleared.
    host::ClearProperty("a.key");
    EXPECT_EQ(OS::SystemProperty::Get("a.key", "unset"), "unset");
    EXPECT_EQ(OS::SystemProperty::Get("b.key", "unset"), "two");
    host::ClearAllProperties();
    EXPECT_EQ(OS::SystemProperty::Get("b.key", "unset"), "unset");
}

TEST_F(StandInsTest, EveryMeaningfulKindHasItsOwnPrintableName) {
    // Copied into strings so that the comparisons below are by content; two distinct pointers
    // could still hold the same name.
    const std::string other = Str(COMPONENT_KIND_OTHER);
    const std::string decoder = Str(COMPONENT_KIND_DECODER);
    const std::string encoder = Str(COMPONENT_KIND_ENCODER);
    for (const std::string& name : {other, decoder, encoder}) {
        EXPECT_FALSE(name.empty());
        // Accepts printable ASCII only. A byte of 0x80 or more fails whether char is signed
        // (negative, below 0x20) or unsigned (above 0x7e).
        for (char c : name) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << name;
    }
    EXPECT_NE(other, decoder);
    EXPECT_NE(decoder, encoder);
    EXPECT_NE(other, encoder);
    // 7 is none of the three kinds above, yet the lookup must still return a pointer rather than
    // null.
    EXPECT_NE(Str(static_cast<ComponentKind>(7)), nullptr);
}

TEST_F(StandInsTest, LogLevelWordIsSetAndClearedByTheControls) {
    host::SetLogLevel(0x01000003u);
    EXPECT_EQ(gC2LogLevel, 0x01000003u);
    // With all 32 bits set, any narrowing or masking of the word on its way through would show.
    host::SetLogLevel(0xFFFFFFFFu);
    EXPECT_EQ(gC2LogLevel, 0xFFFFFFFFu);
    host::ClearLogLevel();
    EXPECT_EQ(gC2LogLevel, 0u);
}

TEST_F(StandInsTest, LogKeepsPriorityTagFormattedTextAndFormat) {
    // The return value is the length of the formatted text without its terminator, as with printf.
    EXPECT_EQ(__android_log_print(kError, "VelPerfCtrl", "Failed to open %s, Error: \"%s\"", "/x.so", "gone"),
              static_cast<int>(std::string("Failed to open /x.so, Error: \"gone\"").size()));
    // The # flag with an upper-case X also gives an upper-case prefix, hence "0X41C04000" in the
    // expected text.
    __android_log_print(kDebug, "OtherTag", "%#X|%d", 0x41C04000, -1);
    const std::vector<host::LogRecord> records = host::TakeLogRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].priority, kError);
    EXPECT_EQ(records[0].tag, "VelPerfCtrl");
    EXPECT_EQ(records[0].text, "Failed to open /x.so, Error: \"gone\"");
    // The raw format is kept beside the finished text, so a message can be recognised whatever its
    // arguments were.
    EXPECT_EQ(records[0].format, "Failed to open %s, Error: \"%s\"");
    EXPECT_EQ(records[1].priority, kDebug);
    EXPECT_EQ(records[1].tag, "OtherTag");
    EXPECT_EQ(records[1].text, "0X41C04000|-1");
    EXPECT_EQ(records[1].format, "%#X|%d");
    EXPECT_TRUE(host::TakeLogRecords().empty()) << "taking the records empties the store";
}

TEST_F(StandInsTest, LogTruncatesLongTextsAndCapturesOnlyWhenAsked) {
    // 3000 characters go in and the first 1023 come back; the rest is dropped without an error.
    const std::string longText(3000, 'x');
    __android_log_print(kWarn, "VelPerfCtrl", "%s", longText.c_str());
    // Switching capture off affects later messages only: the long record is still there to be
    // taken, and "not kept" never joins it.
    host::SetLogCapture(false);
    __android_log_print(kWarn, "VelPerfCtrl", "not kept");
    const std::vector<host::LogRecord> records = host::TakeLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, std::string(1023, 'x'));
}

TEST_F(StandInsTest, PriorityLettersFollowTheLog) {
    // Priorities 2 to 7 have letters. 0, 8 and -1 lie outside that range and must give '?' instead
    // of reading past a table.
    const std::pair<int, char> kLetters[] = {{2, 'V'}, {3, 'D'}, {4, 'I'}, {5, 'W'},
                                             {6, 'E'}, {7, 'F'}, {0, '?'}, {8, '?'}, {-1, '?'}};
    for (const auto& [priority, letter] : kLetters) EXPECT_EQ(host::LogPriorityLetter(priority), letter) << priority;
}

// A client variant opened the way the controller opens it, closed at the end of the scope.
class OpenedClient {
  public:
    // A failed dlopen leaves the handle null and raises nothing, so callers must check handle()
    // before they use the library.
    OpenedClient(const char* path, int mode) : mHandle(dlopen(path, mode)) {}
    ~OpenedClient() {
        if (mHandle != nullptr) dlclose(mHandle);
    }
    // The object owns its handle. A copy would make two destructors close the same one and could
    // unload the library while it is in use.
    OpenedClient(const OpenedClient&) = delete;
    OpenedClient& operator=(const OpenedClient&) = delete;
    void* handle() const { return mHandle; }
    // The null check comes first because dlsym may take a null handle as a request to search the
    // global scope. A client that failed to open therefore reports no entry points.
    bool Has(const char* symbol) const { return mHandle != nullptr && dlsym(mHandle, symbol) != nullptr; }

  private:
    void* mHandle;
};

TEST_F(StandInsTest, ClientVariantsExportExactlyTheirEntryPoints) {
    struct Case {
        const char* name;
        const char* path;
        // Expected result under RTLD_NOW only; the unresolved client is refused here but opens
        // with lazy binding in the next test.
        bool opensNow;
        bool lockAcq, lockRel, hint;
    };
    const Case kCases[] = {
        {"the full client has all three", VEL_CLIENT_FULL_PATH, true, true, true, true},
        {"one client lacks perf_lock_acq", VEL_CLIENT_NO_LOCK_ACQ_PATH, true, false, true, true},
        {"one client lacks perf_lock_rel", VEL_CLIENT_NO_LOCK_REL_PATH, true, true, false, true},
        {"one client lacks perf_hint", VEL_CLIENT_NO_HINT_PATH, true, true, true, false},
        {"the unresolved client refuses immediate binding", VEL_CLIENT_UNRESOLVED_PATH, false, false, false, false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // The counts run on across rows, so each row compares against its own starting values.
        const int loads = host::ClientLoadCount();
        const int unloads = host::ClientUnloadCount();
        {
            // The inner scope ends the client's life before the unload count is read. A refused
            // open must move neither count.
            OpenedClient client(row.path, RTLD_NOW | RTLD_LOCAL);
            EXPECT_EQ(client.handle() != nullptr, row.opensNow) << dlerror();
            EXPECT_EQ(client.Has("perf_lock_acq"), row.lockAcq);
            EXPECT_EQ(client.Has("perf_lock_rel"), row.lockRel);
            EXPECT_EQ(client.Has("perf_hint"), row.hint);
            EXPECT_EQ(host::ClientLoadCount(), loads + (row.opensNow ? 1 : 0));
        }
        EXPECT_EQ(host::ClientUnloadCount(), unloads + (row.opensNow ? 1 : 0)) << "closing runs the unload note";
    }
}

TEST_F(StandInsTest, UnresolvedClientOpensWithLazyBinding) {
#if defined(__ANDROID__)
    GTEST_SKIP() << "bionic binds every symbol when it loads a library, whatever the mode";
#endif
    // Lazy binding puts off resolving functions until their first call, so the missing symbol does
    // not stop the load. The test only looks up addresses and calls none of them.
    OpenedClient client(VEL_CLIENT_UNRESOLVED_PATH, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(client.handle(), nullptr) << dlerror();
    EXPECT_TRUE(client.Has("perf_lock_acq"));
    EXPECT_TRUE(client.Has("perf_lock_rel"));
    EXPECT_TRUE(client.Has("perf_hint"));
}

// The full client's entry points, bound by their plain names with the forms the controller uses.
struct ClientEntries {
    PerfLockAcqFn lockAcq;
    PerfLockRelFn lockRel;
    PerfHintFn hint;
};

// Checks nothing: the client must be open and have all three entries, so callers assert the handle
// first. The pointers are valid only while the client stays open.
ClientEntries Bind(const OpenedClient& client) {
    return {reinterpret_cast<PerfLockAcqFn>(dlsym(client.handle(), "perf_lock_acq")),
            reinterpret_cast<PerfLockRelFn>(dlsym(client.handle(), "perf_lock_rel")),
            reinterpret_cast<PerfHintFn>(dlsym(client.handle(), "perf_hint"))};
}

TEST_F(StandInsTest, ClientRecordsEveryArgumentAndTheListContents) {
    OpenedClient client(VEL_CLIENT_FULL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(client.handle(), nullptr);
    const ClientEntries entries = Bind(client);

    int boost[] = {0x40C00000, 1};
    // Lists hold opcode and value pairs, and the count passed with them is in ints, not pairs: 2
    // for the list above, 4 for this one.
    int twoPairs[] = {0x41C04000, 1, 0x41C00000, 7};
    EXPECT_EQ(entries.lockAcq(0, 2500, boost, 2), 1);
    EXPECT_EQ(entries.lockAcq(3, 0, twoPairs, 4), 2);
    // Locks and hints draw from one run of handles, so the two locks took 1 and 2 and this hint
    // gets 3.
    EXPECT_EQ(entries.hint(0x1505, nullptr, 0, -1), 3);
    EXPECT_EQ(entries.hint(0x1502, "text", 4, 5), 4);
    EXPECT_EQ(entries.hint(0x1503, nullptr, 0, -1), -1);
    EXPECT_EQ(entries.lockRel(3), 0);

    // HintCall fills in the plain form, with null text, 0 and -1, so the call that carried "text",
    // 4 and 5 needs its fields overwritten.
    host::PerfCall withText = host::HintCall(0x1502, 4);
    withText.args = {0x1502, 4, 5};
    withText.textIsNull = false;
    withText.text = "text";
    // Built by hand because it has a non-zero first argument and two pairs. {3, 0, 4} are the
    // scalar arguments, the list's contents follow separately, and the final 2 is the answer.
    const host::PerfCall odd{host::PerfEntry::LockAcq, {3, 0, 4}, {0x41C04000, 1, 0x41C00000, 7}, true, {}, 2};
    // The order matters: the records must match the calls as they were made.
    const std::vector<host::PerfCall> expected = {host::LockAcqCall(2500, 0x40C00000, 1), odd,
                                                  host::HintCall(0x1505, 3), withText,
                                                  host::HintCall(0x1503, -1), host::LockRelCall(3, 0)};
    EXPECT_EQ(host::PerfCalls(), expected) << "reading leaves the calls in place";
    EXPECT_EQ(host::TakePerfCalls(), expected);
    EXPECT_TRUE(host::TakePerfCalls().empty());
    EXPECT_EQ(host::ToString(expected[0]), "perf_lock_acq(0, 2500, [0x40c00000, 1], 2) -> 1");
    EXPECT_EQ(host::ToString(expected[2]), "perf_hint(0x1505, null, 0, -1) -> 3");
}

// The service model, the tools and the fuzzer's model take these from one header; the tests pin
// the values the controller must send.
TEST_F(StandInsTest, SharedServiceNumbersAreTheOnesTheControllerSends) {
    EXPECT_EQ(host::kEndHint, kHintEnd);
    EXPECT_EQ(host::kSchedBoostOpcode, kBoostOpcode);
}

TEST_F(StandInsTest, ClientAnswersFromTheQueueThenTheDefaultThenAutomatically) {
    OpenedClient client(VEL_CLIENT_FULL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(client.handle(), nullptr);
    const ClientEntries entries = Bind(client);
    int list[] = {0x41C04000, 1};

    // Queued answers are used once each, in order, and 0 counts as a real answer. The calls below
    // give -5, then 0, then 42 for as long as the default stands.
    host::QueueAnswers(host::PerfEntry::LockAcq, {-5, 0});
    host::SetDefaultAnswer(host::PerfEntry::LockAcq, 42);
    EXPECT_EQ(entries.lockAcq(0, 0, list, 2), -5);
    EXPECT_EQ(entries.lockAcq(0, 0, list, 2), 0);
    EXPECT_EQ(entries.lockAcq(0, 0, list, 2), 42);
    EXPECT_EQ(entries.lockAcq(0, 0, list, 2), 42);
    // Dropping the default brings back automatic handles. The four scripted answers used none up,
    // so the next is 1.
    host::SetAutoAnswer(host::PerfEntry::LockAcq);
    EXPECT_EQ(entries.lockAcq(0, 0, list, 2), 1) << "automatic handles start at 1";

    host::QueueAnswers(host::PerfEntry::Hint, {0});
    EXPECT_EQ(entries.hint(0x1503, nullptr, 0, -1), 0) << "a queued answer beats the end hint's -1";
    EXPECT_EQ(entries.hint(0x1503, nullptr, 0, -1), -1);
    // Only one automatic handle has been given so far, to the last lock. Neither the queued 0 nor
    // the end hint's -1 took one, so this is 2.
    EXPECT_EQ(entries.hint(0x1505, nullptr, 0, -1), 2) << "handles are shared by lock and hint";

    host::SetDefaultAnswer(host::PerfEntry::LockRel, -1);
    EXPECT_EQ(entries.lockRel(2), -1);
    // Automatic mode for a release answers 0 rather than a handle.
    host::SetAutoAnswer(host::PerfEntry::LockRel);
    EXPECT_EQ(entries.lockRel(2), 0);

    // The entry still answers while recording is off; only the record is left out.
    host::SetPerfCallRecording(false);
    EXPECT_EQ(entries.lockRel(9), 0);
    const std::vector<host::PerfCall> calls = host::TakePerfCalls();
    // Five locks, three hints and two releases make 10; the release of 9 is not among them.
    ASSERT_EQ(calls.size(), 10u) << "the unrecorded call is missing";
    EXPECT_EQ(calls.back(), host::LockRelCall(2, 0));

    host::ResetPerfService();
    // Set between two resets so that the second has something to forget: a surviving default would
    // answer 77 instead of 1.
    host::SetDefaultAnswer(host::PerfEntry::Hint, 77);
    host::ResetPerfService();
    EXPECT_EQ(entries.hint(0x1505, nullptr, 0, -1), 1) << "a reset forgets scripts and restarts handles";
    EXPECT_EQ(host::TakePerfCalls().size(), 1u) << "a reset turns recording back on";
}

// Without build-folder paths (a vendor tree's build) the clients are looked for beside the binary.
TEST_F(StandInsTest, StandInPathsWithoutABuildFolderAreBesideTheRunningBinary) {
    // Linux links /proc/self/exe to the running program, so the folder found does not depend on
    // the working directory.
    const std::filesystem::path binary = std::filesystem::read_symlink("/proc/self/exe");
    const char* full = BesideBinary("libvelperf_client_full.so");
    EXPECT_EQ(std::string(full), (binary.parent_path() / VEL_STANDIN_FOLDER / "libvelperf_client_full.so").string());
    // EXPECT_EQ on two const char pointers compares addresses, so this demands the same stored
    // string, not merely equal text.
    EXPECT_EQ(BesideBinary("libvelperf_client_full.so"), full) << "tables keep the pointer, so it must not change";
    // This one compares text. If both names shared one buffer, the second call would overwrite the
    // first path and the two would match.
    EXPECT_STRNE(BesideBinary("libvelperf_client_no_hint.so"), full);
}

}  // namespace
}  // namespace vel::test
