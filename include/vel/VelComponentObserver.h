// What a codec component sees of this library: an observer for its lifecycle events, obtained
// from a factory. The default observer forwards the events of performance-controlled components
// to the process-wide VelPerfController.
#pragma once

#include <memory>
#include <string>

#include "VelCodec2Base.h"
#include "vel/VelExport.h"

namespace vel {

class VelPerfController;

// Lifecycle interface of one codec component. The order of the virtual operations is part of the
// library's binary interface.
class VEL_EXPORT VelComponentObserver {
  public:
    virtual ~VelComponentObserver();
    virtual void onStarted(unsigned int width, unsigned int height, bool auxFlag, bool boostOnStart) = 0;
    virtual void onStopped() = 0;
    virtual void onReleased() = 0;
    virtual void onTripped() = 0;
    virtual void onFPSChange(float fps) = 0;
    virtual void onError() = 0;

    // Stores a new default observer in *out (destroying the one it held, after the store) and
    // returns 0; returns -1 for a null out. If construction fails, the failure propagates and
    // *out keeps what it held.
    static int Create(const std::string& name, ComponentKind kind, unsigned int id,
                      std::unique_ptr<VelComponentObserver>* out, bool perfControl);
};

// Bound to the controller for kinds 1 and 2 with perfControl, unbound (every event a no-op)
// otherwise; the choice is made once, in the constructor. Keeps no lock.
class VEL_EXPORT VelDefaultCompObserver : public VelComponentObserver {
  public:
    VelDefaultCompObserver(const std::string& name, ComponentKind kind, unsigned int id, bool perfControl);
    // Does not remove the session: only a stop, release or error event does.
    ~VelDefaultCompObserver() override;

    void onStarted(unsigned int width, unsigned int height, bool auxFlag, bool boostOnStart) override;
    void onStopped() override;
    void onReleased() override;
    // Reaches nothing; only the virtual table refers to it.
    VEL_HIDDEN void onTripped() override;
    void onFPSChange(float fps) override;
    void onError() override;

    std::shared_ptr<VelPerfController> mController;  // empty when unbound
    unsigned int mId;                                // session id chosen by the component
    std::string mName;                               // kept for the observer's life only
    ComponentKind mKind;
};

}  // namespace vel
