// The C allocator made to fail inside the dynamic loader only: this executable wraps dlopen and
// replaces malloc and its relatives, and while armed the Nth C allocation made inside a dlopen on
// the arming thread returns null. Allocations elsewhere, operator new included, never fail.
#pragma once

namespace vel::test {

// Starts counting the C allocations inside dlopen from zero; the one numbered failAt (1-based)
// fails, 0 fails none.
void ArmLoaderAllocations(long failAt);
// Stops counting; returns how many were reached while armed.
long DisarmLoaderAllocations();
// dlopen calls made through the wrapper since the process started.
long DlopenCalls();

}  // namespace vel::test
