// The controller instance: creation and sharing, binding of the client library, tear-down.

#include "vel/VelPerfController.h"

#include <dlfcn.h>

#include <string>

#include "PerfLog.h"

namespace vel {

// Defined in this order so that unload destroys mPerfController before sLock.
std::atomic<bool> VelPerfController::isInstCreated{false};
std::mutex VelPerfController::sLock;
std::shared_ptr<VelPerfController> VelPerfController::mPerfController;

namespace {

// The first call's path, kept out of line so that the fast path below needs no saved registers.
__attribute__((noinline)) std::shared_ptr<VelPerfController> CreateInstance() {
    std::lock_guard<std::mutex> guard(VelPerfController::sLock);
    if (VelPerfController::isInstCreated.load(std::memory_order_acquire)) return VelPerfController::mPerfController;

    // make_shared allocates before constructing, so a failed allocation leaves nothing behind,
    // and the assignment below cannot fail once the controller exists.
    VelPerfController::mPerfController = std::make_shared<VelPerfController>();
    if (!VelPerfController::mPerfController) {
        VEL_LOGE(message::kAllocationFailed);
        return nullptr;
    }
    VelPerfController::isInstCreated.store(true, std::memory_order_release);
    return VelPerfController::mPerfController;
}

}  // namespace

std::shared_ptr<VelPerfController> VelPerfController::GetPerfControllerInstance() {
    if (isInstCreated.load(std::memory_order_acquire)) return mPerfController;
    return CreateInstance();
}

VelPerfController::VelPerfController()
    : mPerfLibHandle(nullptr),
      mPerfLockHandle(0),
      mCurrentHintId(-1),
      mPerfLockAcq(nullptr),
      mPerfLockRel(nullptr),
      mPerfHint(nullptr) {
    VEL_LOGD(kLogClass2, message::kInit);
    // A constructor that throws gets no destructor: if anything after the open fails (a message
    // failing to allocate), close the client here before the failure goes on to the caller.
    try {
        init();
    } catch (...) {
        if (mPerfLibHandle != nullptr) dlclose(mPerfLibHandle);
        throw;
    }
}

VelPerfController::~VelPerfController() {
    if (mPerfLibHandle != nullptr) dlclose(mPerfLibHandle);
}

namespace {

// Looks name up in lib unless slot is already bound. False when it is missing; the caller writes
// the error, each entry point with a format of its own.
template <typename Fn>
bool BindEntryPoint(void* lib, const char* name, Fn& slot) {
    if (slot != nullptr) return true;
    slot = reinterpret_cast<Fn>(dlsym(lib, name));
    return slot != nullptr;
}

}  // namespace

void VelPerfController::init() {
    const std::string path = OS::SystemProperty::Get(kPerfLibProperty, "");
    if (path.empty()) {
        VEL_LOGE(message::kNoPath);
        return;
    }
    if (mPerfLibHandle == nullptr) {
        mPerfLibHandle = dlopen(path.c_str(), RTLD_NOW);
        if (mPerfLibHandle == nullptr) {
            const char* error = dlerror();
            VEL_LOGE(message::kOpenFailed, path.c_str(), error != nullptr ? error : "");
            return;
        }
    }
    if (!BindEntryPoint(mPerfLibHandle, kPerfLockAcqSymbol, mPerfLockAcq)) {
        VEL_LOGE(message::kNoLockAcq, path.c_str());
        return;
    }
    if (!BindEntryPoint(mPerfLibHandle, kPerfLockRelSymbol, mPerfLockRel)) {
        VEL_LOGE(message::kNoLockRel, path.c_str());
        return;
    }
    if (!BindEntryPoint(mPerfLibHandle, kPerfHintSymbol, mPerfHint)) {
        VEL_LOGE(message::kNoHint, path.c_str());
        return;
    }
    VEL_LOGD(kLogClass2, message::kBound);
}

}  // namespace vel
