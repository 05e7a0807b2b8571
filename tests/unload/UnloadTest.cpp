// Unloading the library tears the controller down: the client library is closed when the last
// reference to the controller goes, whether that is the library's own static one or a copy that
// outlives it.

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "StandIns.h"
#include "vel/VelPerfController.h"

namespace vel::test {
namespace {

using GetInstanceFn = std::shared_ptr<VelPerfController> (*)();
constexpr char kGetInstance[] = "_ZN3vel17VelPerfController25GetPerfControllerInstanceEv";
constexpr int kOpenMode = RTLD_NOW | RTLD_LOCAL;

bool HooksLoaded() {
    void* handle = dlopen(VEL_HOOKS_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

GetInstanceFn FindGetInstance(void* hooks) { return reinterpret_cast<GetInstanceFn>(dlsym(hooks, kGetInstance)); }

class UnloadTest : public StandInTest {
  protected:
    void SetUp() override {
        StandInTest::SetUp();
        UseClient(VEL_CLIENT_FULL_PATH);
        ASSERT_FALSE(HooksLoaded()) << "the test binary must not be linked with the library";
    }
};

TEST_F(UnloadTest, ClosingTheLibraryClosesTheClientWhenNoCopyIsLeft) {
    const int loads = host::ClientLoadCount();
    const int unloads = host::ClientUnloadCount();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "first load" : "a second load starts afresh");
        void* hooks = dlopen(VEL_HOOKS_LIBRARY_PATH, kOpenMode);
        ASSERT_NE(hooks, nullptr) << dlerror();
        EXPECT_EQ(host::ClientLoadCount(), loads + round - 1) << "loading the library creates no controller";
        const GetInstanceFn getInstance = FindGetInstance(hooks);
        ASSERT_NE(getInstance, nullptr) << dlerror();
        {
            const std::shared_ptr<VelPerfController> first = getInstance();
            const std::shared_ptr<VelPerfController> second = getInstance();
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(first, second);
            EXPECT_NE(first->mPerfLibHandle, nullptr);
            EXPECT_EQ(first.use_count(), 3) << "the static reference and two copies";
            EXPECT_EQ(host::ClientLoadCount(), loads + round) << "the client is loaded once";
        }
        EXPECT_EQ(host::ClientUnloadCount(), unloads + round - 1) << "the static reference keeps the client";
        EXPECT_EQ(dlclose(hooks), 0) << dlerror();
        EXPECT_FALSE(HooksLoaded());
        EXPECT_EQ(host::ClientUnloadCount(), unloads + round) << "closing the library closes the client";
    }
}

TEST_F(UnloadTest, ClosingAnUnusedLibraryTouchesNoClient) {
    const int loads = host::ClientLoadCount();
    const int unloads = host::ClientUnloadCount();
    void* hooks = dlopen(VEL_HOOKS_LIBRARY_PATH, kOpenMode);
    ASSERT_NE(hooks, nullptr) << dlerror();
    EXPECT_EQ(dlclose(hooks), 0);
    EXPECT_FALSE(HooksLoaded());
    EXPECT_EQ(host::ClientLoadCount(), loads);
    EXPECT_EQ(host::ClientUnloadCount(), unloads);
}

// The copy that outlives the library's static reference, and the client unloads seen before it.
std::shared_ptr<VelPerfController> gHeldCopy;
int gUnloadsBefore = 0;

// Registered before the library is opened, so it runs after the library's static destructors.
void DropHeldCopyAtExit() {
    const long references = gHeldCopy.use_count();
    const int unloadsAtExit = host::ClientUnloadCount() - gUnloadsBefore;
    gHeldCopy.reset();
    const int unloadsAfterDrop = host::ClientUnloadCount() - gUnloadsBefore;
    fprintf(stderr, "at exit: references=%ld client_unloads=%d; after drop: client_unloads=%d\n", references,
            unloadsAtExit, unloadsAfterDrop);
}

void HoldACopyThroughExit() {
    gUnloadsBefore = host::ClientUnloadCount();
    const int loads = host::ClientLoadCount();
    atexit(DropHeldCopyAtExit);
    void* hooks = dlopen(VEL_HOOKS_LIBRARY_PATH, kOpenMode);
    const GetInstanceFn getInstance = hooks != nullptr ? FindGetInstance(hooks) : nullptr;
    if (getInstance == nullptr) {
        fprintf(stderr, "cannot reach the library: %s\n", dlerror());
        _exit(2);
    }
    gHeldCopy = getInstance();
    if (gHeldCopy == nullptr || gHeldCopy.use_count() != 2 || host::ClientLoadCount() != loads + 1) {
        fprintf(stderr, "expected one controller with the client loaded once\n");
        _exit(3);
    }
    exit(0);
}

TEST_F(UnloadTest, CopyOutlivingTheStaticReferenceKeepsTheClientUntilDropped) {
    // references=1: the static reference was gone when the handler ran, the client still loaded;
    // dropping the held copy then closed it.
    EXPECT_EXIT(HoldACopyThroughExit(), ::testing::ExitedWithCode(0),
                "at exit: references=1 client_unloads=0; after drop: client_unloads=1");
}

}  // namespace
}  // namespace vel::test
