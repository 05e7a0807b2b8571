// Marks the declarations that form the library's exported interface. Everything else is hidden:
// the library is built with hidden visibility and a version script that lists the same families.
#pragma once

#define VEL_EXPORT __attribute__((visibility("default")))
#define VEL_HIDDEN __attribute__((visibility("hidden")))
