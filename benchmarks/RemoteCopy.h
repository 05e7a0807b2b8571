// A shared_ptr copy made in a shared library of its own and called across the library boundary,
// as GetPerfControllerInstance is: the floor's cost plus the call through the procedure linkage
// table and the loads through the global offset table that any exported accessor pays.
#pragma once

#include <memory>

#define VEL_BENCH_REMOTE_API __attribute__((visibility("default")))

namespace vel::bench {

VEL_BENCH_REMOTE_API void SetRemoteSource(std::shared_ptr<void> source);
VEL_BENCH_REMOTE_API std::shared_ptr<void> RemoteCopy();

}  // namespace vel::bench
