// What the performance service and its callers agree on beyond the entry points' signatures: the
// numbers with a fixed meaning at the service, as the service's side knows them. The service model
// and the session fuzzer's model take them from here, apart from the library's own rules
// (perf/PolicyRules.h, which the tools take them from), so that each side checks the other.
#pragma once

namespace vel::host {

// The hint sent after every release of a held lock or hint; a device answers it with -1.
constexpr int kEndHint = 0x1503;
// The resource opcode of the scheduler boost, the first int of its (opcode, value) list.
constexpr int kSchedBoostOpcode = 0x40C00000;

}  // namespace vel::host
