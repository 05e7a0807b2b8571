// Controls of the host stand-in for the codec base library: what tests and tools use to set the
// system properties and the log-level word that the real platform would provide.
#pragma once

#include <cstdint>

#include "VelCodec2Base.h"

namespace vel::host {

VEL_BASE_API void SetProperty(const char* key, const char* value);
VEL_BASE_API void ClearProperty(const char* key);
VEL_BASE_API void ClearAllProperties();

VEL_BASE_API void SetLogLevel(uint32_t level);
VEL_BASE_API void ClearLogLevel();

}  // namespace vel::host
