// A counting replacement of the global operator new that can fail exactly the Nth allocation made
// while armed. Every form of new counts, the nothrow forms fail by returning null.
#pragma once

namespace vel::test {

// Starts counting from zero; the allocation numbered failAt (1-based) fails, 0 fails none.
void ArmAllocations(long failAt);
// Stops counting; returns how many allocations were reached while armed.
long DisarmAllocations();

}  // namespace vel::test
