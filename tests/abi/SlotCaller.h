// A caller compiled apart from the library: it sees only the public observer header and reaches
// every operation through the virtual table, as a codec component built elsewhere would.
#pragma once

#include "vel/VelComponentObserver.h"

#define VEL_SLOT_CALLER_API extern "C" __attribute__((visibility("default")))

VEL_SLOT_CALLER_API void VelSlotCallOnStarted(vel::VelComponentObserver* observer, unsigned int width,
                                              unsigned int height, bool auxFlag, bool boostOnStart);
VEL_SLOT_CALLER_API void VelSlotCallOnStopped(vel::VelComponentObserver* observer);
VEL_SLOT_CALLER_API void VelSlotCallOnReleased(vel::VelComponentObserver* observer);
VEL_SLOT_CALLER_API void VelSlotCallOnTripped(vel::VelComponentObserver* observer);
VEL_SLOT_CALLER_API void VelSlotCallOnFPSChange(vel::VelComponentObserver* observer, float fps);
VEL_SLOT_CALLER_API void VelSlotCallOnError(vel::VelComponentObserver* observer);
// Destroys the observer in place (complete-object destructor slot); the caller frees the storage.
VEL_SLOT_CALLER_API void VelSlotCallDestroyInPlace(vel::VelComponentObserver* observer);
// Destroys and frees the observer (deleting destructor slot).
VEL_SLOT_CALLER_API void VelSlotCallDelete(vel::VelComponentObserver* observer);
