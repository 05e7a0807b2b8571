// Replacement of every global operator new and delete form; see FailingAllocator.h.

#include "FailingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vel::test {
namespace {

// Sends the global forms of new through two malloc-backed helpers, each of which first asks a
// shared counter whether this request is the one to fail. A test arms the counter with a request
// number, runs its code, then disarms it to read how many requests were reached. The state is
// process-wide, so while armed the requests of every thread count. Memory comes from malloc or
// posix_memalign alone, which is why each form of delete can end in free.
std::atomic<bool> gArmed{false};
std::atomic<long> gReached{0};
std::atomic<long> gFailAt{0};

bool FailThisOne() {
    if (!gArmed.load(std::memory_order_acquire)) return false;
    // fetch_add returns the old count, so adding 1 gives this request's own number. With failAt 3
    // the third request sees 2 + 1 and fails, and the fourth sees 4 and goes on. Numbers start at
    // 1, so a failAt of 0 matches none.
    return gReached.fetch_add(1) + 1 == gFailAt.load();
}

void* Allocate(std::size_t size) {
    if (FailThisOne()) throw std::bad_alloc();
    // malloc(0) may return null, which would pass for exhausted memory, while new must give a
    // non-null pointer even for size zero.
    void* memory = std::malloc(size != 0 ? size : 1);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    if (FailThisOne()) throw std::bad_alloc();
    const std::size_t align = static_cast<std::size_t>(alignment);
    void* memory = nullptr;
    // posix_memalign refuses an alignment below sizeof(void*), so with 8-byte pointers a request
    // for 4 is raised to 8.
    if (posix_memalign(&memory, align < sizeof(void*) ? sizeof(void*) : align, size != 0 ? size : 1) != 0)
        throw std::bad_alloc();
    return memory;
}

}  // namespace

void ArmAllocations(long failAt) {
    gReached.store(0);
    gFailAt.store(failAt);
    // Set last, with release, so that a thread which sees the flag also sees the count reset and
    // the new failAt.
    gArmed.store(true, std::memory_order_release);
}

long DisarmAllocations() {
    gArmed.store(false, std::memory_order_release);
    return gReached.load();
}

}  // namespace vel::test

using vel::test::Allocate;
using vel::test::AllocateAligned;

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return AllocateAligned(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
