// See LoaderAllocator.h. The loader takes its allocator from the process's global scope once the
// C library is relocated, so these definitions serve it too. Each forwards to the C library's own
// allocator, so nothing here allocates on its own account.

#include "LoaderAllocator.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "LibcAllocator.h"

namespace {

thread_local bool tArmed = false;
thread_local bool tInLoader = false;
thread_local long tReached = 0;
thread_local long tFailAt = 0;
std::atomic<long> gDlopenCalls{0};

// True when this allocation is the one to fail.
bool FailThisOne() {
    if (!tArmed || !tInLoader) return false;
    if (++tReached != tFailAt) return false;
    errno = ENOMEM;
    return true;
}

using DlopenFn = void* (*)(const char*, int);

}  // namespace

namespace vel::test {

void ArmLoaderAllocations(long failAt) {
    tReached = 0;
    tFailAt = failAt;
    tArmed = true;
}

long DisarmLoaderAllocations() {
    tArmed = false;
    return tReached;
}

long DlopenCalls() { return gDlopenCalls.load(); }

}  // namespace vel::test

extern "C" {

VEL_INTERPOSE void* dlopen(const char* file, int mode) {
    static const DlopenFn real = reinterpret_cast<DlopenFn>(dlsym(RTLD_NEXT, "dlopen"));
    gDlopenCalls.fetch_add(1);
    tInLoader = true;
    void* handle = real(file, mode);
    tInLoader = false;
    return handle;
}

VEL_INTERPOSE void* malloc(size_t size) { return FailThisOne() ? nullptr : __libc_malloc(size); }
VEL_INTERPOSE void* calloc(size_t count, size_t size) { return FailThisOne() ? nullptr : __libc_calloc(count, size); }
VEL_INTERPOSE void* realloc(void* pointer, size_t size) {
    return FailThisOne() ? nullptr : __libc_realloc(pointer, size);
}
VEL_INTERPOSE void free(void* pointer) { __libc_free(pointer); }
VEL_INTERPOSE void* aligned_alloc(size_t alignment, size_t size) {
    return FailThisOne() ? nullptr : __libc_memalign(alignment, size);
}
VEL_INTERPOSE void* memalign(size_t alignment, size_t size) {
    return FailThisOne() ? nullptr : __libc_memalign(alignment, size);
}
VEL_INTERPOSE int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (FailThisOne()) return ENOMEM;
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return ENOMEM;
    *out = pointer;
    return 0;
}

}  // extern "C"
