// What the performance service and its callers agree on beyond the entry points' signatures: the
// numbers with a fixed meaning at the service. The service model, the tools that read its calls
// and the fuzzer's model all take them from here.
#pragma once

namespace vel::host {

// The hint sent after every release of a held lock or hint; a device answers it with -1.
constexpr int kEndHint = 0x1503;
// The resource opcode of the scheduler boost, the first int of its (opcode, value) list.
constexpr int kSchedBoostOpcode = 0x40C00000;

}  // namespace vel::host
