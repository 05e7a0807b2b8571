/*
 * Settles which format a trace is written in and builds the encoder for it. The chosen format is
 * passed on to the factory, and callers see either encoder only as a TraceOutput.
 */
#include "TraceFormat.h"

#include "JsonTraceOutput.h"
#include "ProtoTraceOutput.h"

namespace vel::timeline {

namespace {

// The size test comes first because the subtraction is unsigned: a path shorter than the tail
// would wrap to a huge offset.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool ChooseTraceFormat(const std::string& path, const std::string& option, TraceFormat& format, std::string& error) {
    if (option == "json") format = TraceFormat::Json;
    else if (option == "proto") format = TraceFormat::Proto;
    else if (!option.empty()) {
        error = "option '--trace-format' must be json or proto";
        return false;
    } else {
        // Reached only without an option, so "run.pftrace" with the option "json" still gives
        // JSON.
        format = EndsWith(path, ".pftrace") || EndsWith(path, ".perfetto-trace") ? TraceFormat::Proto
                                                                                  : TraceFormat::Json;
    }
    return true;
}

std::unique_ptr<TraceOutput> MakeTraceOutput(TraceFormat format, std::ostream& out,
                                             std::optional<int64_t> originRealtimeNs) {
    if (format == TraceFormat::Proto) return std::make_unique<ProtoTraceOutput>(out, originRealtimeNs);
    return std::make_unique<JsonTraceOutput>(out);
}

}  // namespace vel::timeline
