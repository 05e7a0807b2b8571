// The observer factory and the default observer that forwards component events to the controller.

#include "vel/VelComponentObserver.h"

#include "vel/VelPerfController.h"

namespace vel {

VelComponentObserver::~VelComponentObserver() = default;

int VelComponentObserver::Create(const std::string& name, ComponentKind kind, unsigned int id,
                                 std::unique_ptr<VelComponentObserver>* out, bool perfControl) {
    if (out == nullptr) return -1;
    auto observer = std::make_unique<VelDefaultCompObserver>(name, kind, id, perfControl);
    // unique_ptr's assignment stores the new observer before destroying the old one.
    *out = std::move(observer);
    return 0;
}

VelDefaultCompObserver::VelDefaultCompObserver(const std::string& name, ComponentKind kind, unsigned int id,
                                               bool perfControl)
    : mId(id), mName(name), mKind(kind) {
    const bool controllable = kind == COMPONENT_KIND_DECODER || kind == COMPONENT_KIND_ENCODER;
    if (controllable && perfControl) mController = VelPerfController::GetPerfControllerInstance();
}

VelDefaultCompObserver::~VelDefaultCompObserver() = default;

void VelDefaultCompObserver::onStarted(unsigned int width, unsigned int height, bool auxFlag, bool boostOnStart) {
    // The component reports dimensions first; the controller takes the flags first.
    if (mController) mController->AddSession(mId, auxFlag, boostOnStart, mKind, width, height);
}

void VelDefaultCompObserver::onStopped() {
    if (mController) mController->RemoveSession(mId);
}

void VelDefaultCompObserver::onReleased() {
    if (mController) mController->RemoveSession(mId);
}

void VelDefaultCompObserver::onTripped() {}

void VelDefaultCompObserver::onFPSChange(float fps) {
    if (mController) mController->updateSessionStats(mId, fps);
}

void VelDefaultCompObserver::onError() {
    if (mController) mController->RemoveSession(mId);
}

}  // namespace vel
