// Exact counts of what the calling thread does between StartCounting and StopCounting: heap
// allocations through operator new or the C allocator, and pthread_mutex_lock calls, made by any
// library in the process. Other threads are not counted.
#pragma once

namespace vel::test {

struct Counts {
    long allocations = 0;
    long mutexLocks = 0;
};

void StartCounting();
Counts StopCounting();

}  // namespace vel::test
