#include "SlotCaller.h"

void VelSlotCallOnStarted(vel::VelComponentObserver* observer, unsigned int width, unsigned int height,
                          bool auxFlag, bool boostOnStart) {
    observer->onStarted(width, height, auxFlag, boostOnStart);
}

void VelSlotCallOnStopped(vel::VelComponentObserver* observer) { observer->onStopped(); }

void VelSlotCallOnReleased(vel::VelComponentObserver* observer) { observer->onReleased(); }

void VelSlotCallOnTripped(vel::VelComponentObserver* observer) { observer->onTripped(); }

void VelSlotCallOnFPSChange(vel::VelComponentObserver* observer, float fps) { observer->onFPSChange(fps); }

void VelSlotCallOnError(vel::VelComponentObserver* observer) { observer->onError(); }

void VelSlotCallDestroyInPlace(vel::VelComponentObserver* observer) { observer->~VelComponentObserver(); }

// The one place outside the library that owns an observer by raw pointer: the point is the
// virtual destructor's slot.
void VelSlotCallDelete(vel::VelComponentObserver* observer) { delete observer; }
