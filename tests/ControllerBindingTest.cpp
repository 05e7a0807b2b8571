// The controller instance: creation and sharing, binding of the client library named by the
// property with each of its outcomes, a second init(), and closing the client on destruction.

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "StandIns.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

// Written out rather than taken from the library's headers, so a misspelt name there shows.
constexpr char kProperty[] = "ro.vendor.extension_library";

// An unset property and an empty one are separate cases: nullopt clears it, while an empty string
// is really written. Both are expected to end in the same "path does not exist" error, so a row
// has to choose between them explicitly.
void SetPerfLibrary(const std::optional<std::string>& value) {
    if (value) {
        host::SetProperty(kProperty, value->c_str());
    } else {
        host::ClearProperty(kProperty);
    }
}

// The loader's own error text for opening path the way the controller opens it.
std::string LoaderError(const std::string& path) {
    // RTLD_NOW resolves symbols during the open, so a library with an undefined function fails
    // here and not at its first call. The flags have to stay equal to the controller's, or the two
    // error texts could differ.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        dlclose(handle);
        // A path that opens after all yields a marker that contains none of the loader phrases the
        // rows look for, so the row fails visibly. The handle is closed first so that this probe
        // keeps no reference to the library.
        return "(opened)";
    }
    // dlerror() hands out the last error once and then clears it, so it is read once into a
    // variable. The null check matters because a std::string cannot be built from a null pointer.
    const char* error = dlerror();
    return error != nullptr ? error : "";
}

// Tells whether a slot holds exactly the address that lib exports under the name. The null checks
// come first for a reason: a missing symbol makes dlsym return null, which would equal an empty
// slot and count as bound, and a null lib can mean the default search scope to dlsym.
bool Points(void* lib, const char* symbol, const void* slot) {
    return lib != nullptr && slot != nullptr && dlsym(lib, symbol) == slot;
}

// Gives each test a private directory with one file that is not a library and one path at which
// nothing exists, so both kinds of failed open can be provoked without relying on the machine's
// own files.
class ControllerBindingTest : public StandInTest {
  protected:
    void SetUp() override {
        StandInTest::SetUp();
        host::SetLogLevel(kAllDebugClasses);
        // GoogleTest's temporary folder: TMPDIR or /tmp on a host, /data/local/tmp on a device.
        std::string pattern = ::testing::TempDir() + "vel-binding-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern must be a writable string and holds the
        // real directory name only after this call. The paths below are built from it and have to
        // follow.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mDir = pattern;
        mNotElf = mDir + "/libnot_a_library.so";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test can try to load the file. The text is longer than an ELF header (64 bytes
        // in the 64-bit format), so the loader has enough bytes to judge the contents.
        std::ofstream(mNotElf) << "This text file only carries a library's name; the loader must refuse it.\n"
                               << std::string(200, '#') << "\n";
        mMissing = mDir + "/libabsent.so";
    }
    void TearDown() override {
        // The file goes first because rmdir removes only an empty directory. mMissing needs no
        // cleanup, since nothing creates it.
        unlink(mNotElf.c_str());
        rmdir(mDir.c_str());
        StandInTest::TearDown();
    }

    std::string mDir;
    std::string mNotElf;
    std::string mMissing;
};

// Opens the path itself to obtain the text, so it must be called while the path is in the state
// the controller will meet: for mNotElf, after SetUp has written the file.
Message OpenFailed(const std::string& path) {
    return {kError, "Failed to open " + path + ", Error: \"" + LoaderError(path) + "\""};
}

// Same wording as the formats listed in EachBindingErrorIsWrittenWithAFormatOfItsOwn, with symbol
// and path filled in. Messages are compared whole, so both places have to change together.
Message SymbolMissing(const char* symbol, const std::string& path) {
    return {kError, std::string("Could notfind symbol \"") + symbol + "\" in " + path};
}

// Words of the loader's error for the failures the rows meet: the C library's loader on a host,
// bionic's on a device.
#if defined(__ANDROID__)
constexpr char kLoaderMissingFile[] = "not found";
constexpr char kLoaderUndefinedSymbol[] = "cannot locate symbol \"vel_client_missing_dependency\"";
#else
// These are fragments looked up with find(), since the full text also carries the path and other
// details that differ between systems.
constexpr char kLoaderMissingFile[] = "No such file";
constexpr char kLoaderUndefinedSymbol[] = "undefined symbol: vel_client_missing_dependency";
#endif

// Belongs to construction and not to init(): the rows for a second init() expect kEnabled or an
// error without this line before it.
const Message kInit{kDebug, "Perf Hint Init"};
// Expected only where all three slots end up bound. It is logged again by a second init() that
// finds everything in place.
const Message kEnabled{kDebug, "Perf Control is enabled"};
const Message kNoPath{kError, "Perf library path does not exist"};

// The symbols are bound in the order perf_lock_acq, perf_lock_rel, perf_hint, and the first one
// missing ends the binding with a single error. Slots bound before it stay bound, and the library
// stays loaded until the destructor closes it. Without perf_lock_rel, for example, the row expects
// loaded and lockAcq true, lockRel and hint false.
TEST_F(ControllerBindingTest, EachBindingOutcomeLogsItsReasonAndLeavesItsSlots) {
    struct Case {
        const char* name;
        std::optional<std::string> property;
        std::vector<Message> messages;
        bool loaded, lockAcq, lockRel, hint;
        const char* loaderPhrase;  // words of the loader's error that show the row meets its failure
    };
    const std::string unresolved = VEL_CLIENT_UNRESOLVED_PATH;
    // The whole table is built before the first row runs, so OpenFailed probes its paths here. The
    // load and unload counts are sampled later, inside the loop, and are unaffected by these
    // probes.
    const std::vector<Case> cases = {
        {"an unset property binds nothing", std::nullopt, {kInit, kNoPath}, false, false, false, false, nullptr},
        {"an empty property binds nothing", std::string(), {kInit, kNoPath}, false, false, false, false, nullptr},
        {"a missing file is reported with the loader's text", mMissing, {kInit, OpenFailed(mMissing)}, false, false,
         false, false, kLoaderMissingFile},
        {"a file that is no library is refused", mNotElf, {kInit, OpenFailed(mNotElf)}, false, false, false, false,
         "ELF"},
        {"a client needing lazy binding is refused by immediate binding", unresolved,
         {kInit, OpenFailed(unresolved)}, false, false, false, false, kLoaderUndefinedSymbol},
        {"without perf_lock_acq no slot is bound", std::string(VEL_CLIENT_NO_LOCK_ACQ_PATH),
         {kInit, SymbolMissing("perf_lock_acq", VEL_CLIENT_NO_LOCK_ACQ_PATH)}, true, false, false, false, nullptr},
        {"without perf_lock_rel only the lock slot is bound", std::string(VEL_CLIENT_NO_LOCK_REL_PATH),
         {kInit, SymbolMissing("perf_lock_rel", VEL_CLIENT_NO_LOCK_REL_PATH)}, true, true, false, false, nullptr},
        {"without perf_hint the lock and release slots are bound", std::string(VEL_CLIENT_NO_HINT_PATH),
         {kInit, SymbolMissing("perf_hint", VEL_CLIENT_NO_HINT_PATH)}, true, true, true, false, nullptr},
        {"the full client binds all three", std::string(VEL_CLIENT_FULL_PATH), {kInit, kEnabled}, true, true, true,
         true, nullptr},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Both sides of the message comparison take their text from the same loader, so they would
        // also agree on a failure of the wrong kind. If the unresolved client were simply absent,
        // both would report a missing file; the phrase is what catches that.
        if (row.loaderPhrase != nullptr) {
            EXPECT_NE(row.messages.back().text.find(row.loaderPhrase), std::string::npos) << row.messages.back();
        }
        SetPerfLibrary(row.property);
        TakeMessages();
        // The counters run on from row to row, so they are sampled here and compared as
        // differences.
        const int loads = host::ClientLoadCount();
        const int unloads = host::ClientUnloadCount();
        {
            // The inner block ends the controller's life at a known point: the unload count must
            // be unchanged inside it and may rise only after it.
            VelPerfController controller;
            EXPECT_EQ(TakeMessages(), row.messages);
            EXPECT_EQ(controller.mPerfLibHandle != nullptr, row.loaded);
            EXPECT_EQ(host::ClientLoadCount(), loads + (row.loaded ? 1 : 0));
            void* lib = controller.mPerfLibHandle;
            EXPECT_EQ(Points(lib, "perf_lock_acq", reinterpret_cast<void*>(controller.mPerfLockAcq)), row.lockAcq);
            EXPECT_EQ(Points(lib, "perf_lock_rel", reinterpret_cast<void*>(controller.mPerfLockRel)), row.lockRel);
            EXPECT_EQ(Points(lib, "perf_hint", reinterpret_cast<void*>(controller.mPerfHint)), row.hint);
            // Points() is false for an empty slot and also for one holding a wrong address.
            // Checking for null as well pins down that an unbound slot is really empty, which is
            // how a caller can tell that it must not be used.
            EXPECT_EQ(controller.mPerfLockAcq == nullptr, !row.lockAcq);
            EXPECT_EQ(controller.mPerfLockRel == nullptr, !row.lockRel);
            EXPECT_EQ(controller.mPerfHint == nullptr, !row.hint);
            // A fresh controller holds nothing: handle 0 and hint id -1 are the idle values,
            // whatever the outcome of the binding.
            EXPECT_EQ(controller.mPerfLockHandle, 0);
            EXPECT_EQ(controller.mCurrentHintId, -1);
            EXPECT_TRUE(controller.mSessionInfo.empty());
            EXPECT_EQ(host::ClientUnloadCount(), unloads);
        }
        EXPECT_EQ(host::ClientUnloadCount(), unloads + (row.loaded ? 1 : 0)) << "the destructor closes the client";
        EXPECT_TRUE(TakeCalls().empty()) << "binding calls nothing";
    }
}

// A log that keeps the format apart from the text sees each error as its own format, not as the
// text of a shared one.
TEST_F(ControllerBindingTest, EachBindingErrorIsWrittenWithAFormatOfItsOwn) {
    const struct {
        const char* name;
        std::optional<std::string> property;
        const char* format;
    } cases[] = {
        {"no path", std::string(), "Perf library path does not exist"},
        {"the open fails", mMissing, "Failed to open %s, Error: \"%s\""},
        {"perf_lock_acq is missing", std::string(VEL_CLIENT_NO_LOCK_ACQ_PATH),
         "Could notfind symbol \"perf_lock_acq\" in %s"},
        {"perf_lock_rel is missing", std::string(VEL_CLIENT_NO_LOCK_REL_PATH),
         "Could notfind symbol \"perf_lock_rel\" in %s"},
        {"perf_hint is missing", std::string(VEL_CLIENT_NO_HINT_PATH), "Could notfind symbol \"perf_hint\" in %s"},
    };
    // Turns the debug lines off, so that the construction message is not recorded and the single
    // record expected below is the error itself.
    host::SetLogLevel(0);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SetPerfLibrary(row.property);
        host::TakeLogRecords();
        VelPerfController controller;
        const std::vector<host::LogRecord> records = host::TakeLogRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, kError);
        EXPECT_EQ(records[0].format, row.format);
    }
}

// Calling init() again resumes an incomplete binding. A loaded library is kept and filled slots
// are left alone, but the property is read again and its value goes into the error text. So after
// noHint then full, perf_hint is still looked up in the first library, and the message names the
// full client's path although that file was not opened.
TEST_F(ControllerBindingTest, SecondInitFillsInOnlyWhatIsAbsent) {
    struct Case {
        const char* name;
        std::optional<std::string> first;
        std::optional<std::string> second;
        std::vector<Message> messages;  // of the second init() only
        bool lockAcq, lockRel, hint;
        int newLoads;
    };
    const std::string full = VEL_CLIENT_FULL_PATH;
    const std::string noHint = VEL_CLIENT_NO_HINT_PATH;
    const std::vector<Case> cases = {
        {"a bound controller opens and looks up nothing again", full, full, {kEnabled}, true, true, true, 0},
        {"an emptied property is reported and the binding kept", full, std::string(), {kNoPath}, true, true, true, 0},
        {"an unset property is reported and the binding kept", full, std::nullopt, {kNoPath}, true, true, true, 0},
        {"a new path is not opened while a library is loaded", full, mMissing, {kEnabled}, true, true, true, 0},
        {"a controller that found no path binds once it has one", std::nullopt, full, {kEnabled}, true, true, true, 1},
        {"a controller whose open failed opens the new path", mMissing, full, {kEnabled}, true, true, true, 1},
        {"a missing symbol is looked up again and missed again", noHint, noHint,
         {SymbolMissing("perf_hint", noHint)}, true, true, false, 0},
        {"the lookup stays in the loaded library and names the new path", noHint, full,
         {SymbolMissing("perf_hint", full)}, true, true, false, 0},
        {"a library without perf_lock_acq stays without it", std::string(VEL_CLIENT_NO_LOCK_ACQ_PATH), full,
         {SymbolMissing("perf_lock_acq", full)}, false, false, false, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SetPerfLibrary(row.first);
        // The constructor performs the first binding under row.first. Its messages are discarded
        // and the load count is taken after it, so what follows measures the second init() alone.
        VelPerfController controller;
        void* const lib = controller.mPerfLibHandle;
        const PerfLockAcqFn lockAcq = controller.mPerfLockAcq;
        const PerfLockRelFn lockRel = controller.mPerfLockRel;
        const PerfHintFn hint = controller.mPerfHint;
        const int loads = host::ClientLoadCount();
        TakeMessages();

        SetPerfLibrary(row.second);
        controller.init();
        EXPECT_EQ(TakeMessages(), row.messages);
        EXPECT_EQ(host::ClientLoadCount(), loads + row.newLoads);
        // lib is null for the two rows whose first binding opened nothing. There the second init()
        // has to open the new path, which newLoads = 1 records.
        if (lib != nullptr) {
            EXPECT_EQ(controller.mPerfLibHandle, lib) << "a loaded library is kept";
        }
        EXPECT_NE(controller.mPerfLibHandle, nullptr);
        void* const now = controller.mPerfLibHandle;
        EXPECT_EQ(Points(now, "perf_lock_acq", reinterpret_cast<void*>(controller.mPerfLockAcq)), row.lockAcq);
        EXPECT_EQ(Points(now, "perf_lock_rel", reinterpret_cast<void*>(controller.mPerfLockRel)), row.lockRel);
        EXPECT_EQ(Points(now, "perf_hint", reinterpret_cast<void*>(controller.mPerfHint)), row.hint);
        EXPECT_EQ(controller.mPerfHint == nullptr, !row.hint);
        // A slot that was already filled must keep the very same address; an empty one may have
        // been filled since, so it is not compared.
        if (lockAcq != nullptr) {
            EXPECT_EQ(controller.mPerfLockAcq, lockAcq);
        }
        if (lockRel != nullptr) {
            EXPECT_EQ(controller.mPerfLockRel, lockRel);
        }
        if (hint != nullptr) {
            EXPECT_EQ(controller.mPerfHint, hint);
        }
    }
}

TEST_F(ControllerBindingTest, DestructionGivesNothingBackButClosesTheClient) {
    SetPerfLibrary(std::string(VEL_CLIENT_FULL_PATH));
    const int unloads = host::ClientUnloadCount();
    {
        VelPerfController controller;
        ASSERT_EQ(controller.powerHint(0x1505), 0);
        // Makes sure that a hint is really held. Otherwise the empty call list after destruction
        // would prove nothing.
        ASSERT_GT(controller.mPerfLockHandle, 0);
        TakeCalls();
        TakeMessages();
    }
    EXPECT_TRUE(TakeCalls().empty()) << "a held hint is not released at destruction";
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_EQ(host::ClientUnloadCount(), unloads + 1);
}

TEST_F(ControllerBindingTest, FirstRequestCreatesTheInstanceAndLaterOnesShareIt) {
    SetPerfLibrary(std::string(VEL_CLIENT_FULL_PATH));
    const int loads = host::ClientLoadCount();
    // The test needs static state with no instance in it; one left over from an earlier test would
    // be handed out and the binding messages would be absent.
    EXPECT_FALSE(VelPerfController::isInstCreated.load());
    EXPECT_EQ(VelPerfController::mPerfController, nullptr);

    const std::shared_ptr<VelPerfController> first = VelPerfController::GetPerfControllerInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(VelPerfController::isInstCreated.load());
    EXPECT_EQ(VelPerfController::mPerfController, first);
    EXPECT_EQ(TakeMessages(), (std::vector<Message>{kInit, kEnabled}));

    // With the property cleared, a second request that bound again would log kNoPath, so the empty
    // log further down shows that it did not.
    SetPerfLibrary(std::nullopt);
    const std::shared_ptr<VelPerfController> second = VelPerfController::GetPerfControllerInstance();
    EXPECT_EQ(second, first);
    EXPECT_EQ(first.use_count(), 3) << "the static reference and two copies";
    EXPECT_TRUE(TakeMessages().empty()) << "a later request neither constructs nor reads the property";
    EXPECT_EQ(host::ClientLoadCount(), loads + 1);
    EXPECT_NE(first->mPerfHint, nullptr);
}

TEST_F(ControllerBindingTest, InstanceWithoutPathIsStillHandedOut) {
    const std::shared_ptr<VelPerfController> controller = VelPerfController::GetPerfControllerInstance();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(TakeMessages(), (std::vector<Message>{kInit, kNoPath}));
    EXPECT_EQ(controller->mPerfLibHandle, nullptr);
    EXPECT_EQ(controller->mPerfLockAcq, nullptr);
    EXPECT_EQ(controller->mPerfLockRel, nullptr);
    EXPECT_EQ(controller->mPerfHint, nullptr);
    EXPECT_TRUE(VelPerfController::isInstCreated.load());
    // A usable path that appears later changes nothing for the shared instance, because
    // GetPerfControllerInstance() returns the existing object without binding. Picking up the new
    // path takes an explicit init(), as in SecondInitFillsInOnlyWhatIsAbsent.
    SetPerfLibrary(std::string(VEL_CLIENT_FULL_PATH));
    EXPECT_EQ(VelPerfController::GetPerfControllerInstance(), controller) << "a failed binding is not retried";
    EXPECT_EQ(controller->mPerfLibHandle, nullptr);
}

TEST_F(ControllerBindingTest, ConcurrentFirstRequestsMakeOneInstanceAndOpenTheClientOnce) {
    constexpr int kThreads = 32;
    SetPerfLibrary(std::string(VEL_CLIENT_FULL_PATH));
    const int loads = host::ClientLoadCount();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Sized in advance so that each thread writes its own element and the vector is not resized
    // while they run; no lock is needed.
    std::vector<std::shared_ptr<VelPerfController>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop changes it while the threads run; everything
        // else is shared by reference and outlives them through the joins.
        threads.emplace_back([&, i] {
            // Each thread reports in and then spins on go. The main thread opens the gate once all
            // 32 have arrived, so that the first requests fall as close together as possible.
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            results[i] = VelPerfController::GetPerfControllerInstance();
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    // The joins must come before results is read: they guarantee that the writes of all threads
    // are finished and visible here.
    for (std::thread& thread : threads) thread.join();

    ASSERT_NE(results[0], nullptr);
    for (const auto& result : results) EXPECT_EQ(result, results[0]);
    EXPECT_EQ(VelPerfController::mPerfController, results[0]);
    // 32 copies in results plus the static reference make 33. A higher count would mean a
    // reference kept somewhere else.
    EXPECT_EQ(results[0].use_count(), kThreads + 1);
    EXPECT_EQ(host::ClientLoadCount(), loads + 1);
    EXPECT_EQ(TakeMessages(), (std::vector<Message>{kInit, kEnabled})) << "one construction, one binding";
}

}  // namespace
}  // namespace vel::test
