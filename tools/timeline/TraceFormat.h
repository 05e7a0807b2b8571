// Which file format a trace is written in: Perfetto's protobuf for a name ending in ".pftrace" or
// ".perfetto-trace", JSON otherwise, unless --trace-format says.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "TraceOutput.h"

namespace vel::timeline {

enum class TraceFormat { Json, Proto };

// option: the --trace-format value ("json", "proto"), empty when not given. False when the
// option names no format; error then says why.
bool ChooseTraceFormat(const std::string& path, const std::string& option, TraceFormat& format, std::string& error);

// The output for a format. originRealtimeNs: see ProtoTraceOutput.
std::unique_ptr<TraceOutput> MakeTraceOutput(TraceFormat format, std::ostream& out,
                                             std::optional<int64_t> originRealtimeNs);

}  // namespace vel::timeline
