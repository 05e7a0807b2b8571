// The C library's own allocator, for a test executable that replaces malloc and its relatives:
// a replacement forwards here, since these never call back into the replacements.
#pragma once

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

// Exported, whatever the build's default visibility, so that a replacement in the executable
// interposes for every library of the process.
#define VEL_INTERPOSE __attribute__((visibility("default")))
