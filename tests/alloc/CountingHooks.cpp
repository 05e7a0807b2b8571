// Replacements that count: the executable's definitions take precedence over the C and C++
// runtimes' for every library loaded into the process. Each forwards to the C library's own
// allocator, so nothing here allocates or locks on its own account.

#include "CountingHooks.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "LibcAllocator.h"

namespace {

// These per-thread variables are all the state the hooks share. The allocating functions add to
// tAllocations through NoteAllocation and pthread_mutex_lock adds to tMutexLocks, both only while
// tCounting is set on the calling thread, so StartCounting, the measured work and StopCounting
// must run on the same thread. Frees are passed on without being counted.
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
thread_local long tMutexLocks = 0;

void NoteAllocation() {
    if (tCounting) ++tAllocations;
}

using MutexLockFn = int (*)(pthread_mutex_t*);
// Null until the first lock taken in the process, then the definition that this executable's own
// one hides.
MutexLockFn gRealMutexLock = nullptr;

// Goes straight to __libc_memalign and not through the counting malloc, so it has to note the
// allocation itself. A size of 0 is raised to 1, so that a null result can only mean failure.
void* AlignedOrThrow(size_t size, std::align_val_t alignment) {
    NoteAllocation();
    void* pointer = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}

// Does not count, because the malloc whose result it checks has done so already.
void* OrThrow(void* pointer) {
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}

}  // namespace

namespace vel::test {

// Calling this again while counting throws away the totals so far. They are zeroed before the flag
// is raised.
void StartCounting() {
    tAllocations = 0;
    tMutexLocks = 0;
    tCounting = true;
}

Counts StopCounting() {
    tCounting = false;
    Counts counts;
    counts.allocations = tAllocations;
    counts.mutexLocks = tMutexLocks;
    return counts;
}

}  // namespace vel::test

extern "C" {

VEL_INTERPOSE void* malloc(size_t size) {
    NoteAllocation();
    return __libc_malloc(size);
}

VEL_INTERPOSE void* calloc(size_t count, size_t size) {
    NoteAllocation();
    return __libc_calloc(count, size);
}

// Each call counts as one allocation, even when the block is resized where it stands.
VEL_INTERPOSE void* realloc(void* pointer, size_t size) {
    NoteAllocation();
    return __libc_realloc(pointer, size);
}

VEL_INTERPOSE void free(void* pointer) { __libc_free(pointer); }

VEL_INTERPOSE void* aligned_alloc(size_t alignment, size_t size) {
    NoteAllocation();
    return __libc_memalign(alignment, size);
}

VEL_INTERPOSE int posix_memalign(void** out, size_t alignment, size_t size) {
    // Refused requests are not counted. With 8-byte pointers an alignment of 24 passes the first
    // test, being a multiple of 8, but 24 & 23 is 16, so it is refused as no power of two.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    NoteAllocation();
    void* pointer = __libc_memalign(alignment, size);
    // On failure the error is the return value and *out is left untouched.
    if (pointer == nullptr) return ENOMEM;
    *out = pointer;
    return 0;
}

VEL_INTERPOSE int pthread_mutex_lock(pthread_mutex_t* mutex) {
    // RTLD_NEXT searches after this executable. A default lookup would find this very function,
    // and the call below would recurse without end.
    if (gRealMutexLock == nullptr)
        gRealMutexLock = reinterpret_cast<MutexLockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    // Counted before the lock is obtained, so a call that has to wait counts as well.
    // pthread_mutex_trylock is not replaced and stays out of the total.
    if (tCounting) ++tMutexLocks;
    return gRealMutexLock(mutex);
}

}  // extern "C"

// operator new goes through malloc above, so it is counted there once.
VEL_INTERPOSE void* operator new(size_t size) { return OrThrow(malloc(size == 0 ? 1 : size)); }
VEL_INTERPOSE void* operator new[](size_t size) { return OrThrow(malloc(size == 0 ? 1 : size)); }
// The nothrow forms hand a null result to the caller, so they skip OrThrow.
VEL_INTERPOSE void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
VEL_INTERPOSE void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
VEL_INTERPOSE void* operator new(size_t size, std::align_val_t alignment) { return AlignedOrThrow(size, alignment); }
VEL_INTERPOSE void* operator new[](size_t size, std::align_val_t alignment) { return AlignedOrThrow(size, alignment); }
VEL_INTERPOSE void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    NoteAllocation();
    return __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
}
// The scalar form does the counting; a note here as well would count the allocation twice.
VEL_INTERPOSE void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}

// Every delete form can end in __libc_free, because memory from __libc_malloc and from
// __libc_memalign is released the same way, whatever its size or alignment.
VEL_INTERPOSE void operator delete(void* pointer) noexcept { __libc_free(pointer); }
VEL_INTERPOSE void operator delete[](void* pointer) noexcept { __libc_free(pointer); }
VEL_INTERPOSE void operator delete(void* pointer, size_t) noexcept { __libc_free(pointer); }
VEL_INTERPOSE void operator delete[](void* pointer, size_t) noexcept { __libc_free(pointer); }
VEL_INTERPOSE void operator delete(void* pointer, const std::nothrow_t&) noexcept { __libc_free(pointer); }
VEL_INTERPOSE void operator delete[](void* pointer, const std::nothrow_t&) noexcept { __libc_free(pointer); }
VEL_INTERPOSE void operator delete(void* pointer, std::align_val_t) noexcept { __libc_free(pointer); }
VEL_INTERPOSE void operator delete[](void* pointer, std::align_val_t) noexcept { __libc_free(pointer); }
VEL_INTERPOSE void operator delete(void* pointer, size_t, std::align_val_t) noexcept { __libc_free(pointer); }
VEL_INTERPOSE void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { __libc_free(pointer); }
VEL_INTERPOSE void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(pointer); }
VEL_INTERPOSE void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(pointer); }
