#include "RemoteCopy.h"

namespace vel::bench {

// Exported like the controller's static reference, so it is reached through the offset table too.
VEL_BENCH_REMOTE_API std::shared_ptr<void> gRemoteSource;

void SetRemoteSource(std::shared_ptr<void> source) { gRemoteSource = std::move(source); }

std::shared_ptr<void> RemoteCopy() { return gRemoteSource; }

}  // namespace vel::bench
