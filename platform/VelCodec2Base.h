// What this library imports from the vendor's codec base library, libvelcodec2_base.so.
// Only these declarations are relied on; the base library itself lives outside this tree.
#pragma once

#include <cstdint>
#include <string>

#define VEL_BASE_API __attribute__((visibility("default")))

namespace vel {

// Kind of a codec component, passed by value as a 32-bit number. Only 0, 1 and 2 mean anything here:
// 1 and 2 may join performance control, 2 vetoes every power hint, and all three index the lock table.
enum ComponentKind : uint32_t {
    COMPONENT_KIND_OTHER = 0,
    COMPONENT_KIND_DECODER = 1,
    COMPONENT_KIND_ENCODER = 2,
};

// Printable name of a kind; the text is static and must not be kept or freed.
VEL_BASE_API const char* Str(ComponentKind kind);

namespace OS {
struct SystemProperty {
    // Current text of the property named by key, or a copy of defaultValue when it is unset.
    VEL_BASE_API static std::string Get(const char* key, const char* defaultValue);
};
}  // namespace OS

// Process-wide log-level word. Bits 24..31 select modules, bits 0 and 1 enable debug classes 1 and 2.
// This library only reads it, afresh at every gated log site.
VEL_BASE_API extern uint32_t gC2LogLevel;

}  // namespace vel
